"""swell on Dask's distributed scheduler: the GOPs of a clip coded on many workers.

The files live on storage every worker reads (a shared or network file system). The
client finds what each task needs (the frames' offsets, the blocks' offsets) once; every
task reads only its own part of the file and codes it; the client writes the results in
order. The output is byte for byte what `swell encode` and `swell decode` write. A worker
lost during a run costs only its tasks, which the scheduler runs again elsewhere.

    from distributed import Client, LocalCluster
    import swell.dask
    swell.dask.encode(Client(LocalCluster(n_workers=3)), "clip.y4m", "clip.bin", rate=0.5)
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Iterable

import mmap

import numpy as np

from . import FRAMES_PER_GOP, _budget_for_rate, _layout_from, _recorded, _check_fps, _check_threads, _chroma_shape, _layout_code, _swell, _trailer

__all__ = ["encode", "decode", "encode_many", "Source", "scan_source"]

_Y4M_SIGNATURE = b"YUV4MPEG2 "
_Y4M_MAX_LINE = 65536
_CHROMA_420 = ("420jpeg", "420mpeg2", "420paldv", "420")
_MAX_FRAMES = 2048 * FRAMES_PER_GOP


# ---------------------------------------------------------------------------------
# Sources: where every frame of a Y4M or raw file starts


@dataclass
class Source:
    """A video file as the tasks read it: its geometry and every frame's byte offset."""
    path: str
    width: int
    height: int
    layout: int  # 420 or 422
    fps: tuple[int, int] | None  # from the Y4M header; None when it has none
    offsets: list[int] = field(repr=False)  # of each frame's samples
    sample_aspect: tuple[int, int] | None = None  # from the Y4M header's A, where known
    colour_range: str | None = None  # "limited" or "full", from the Y4M header's XCOLORRANGE

    @property
    def frame_bytes(self) -> int:
        chroma_rows = (self.height + 1) // 2 if self.layout == 420 else self.height
        return self.width * self.height + 2 * ((self.width + 1) // 2) * chroma_rows

    @property
    def frames(self) -> int:
        return len(self.offsets)

    @property
    def gop_count(self) -> int:
        return (self.frames + FRAMES_PER_GOP - 1) // FRAMES_PER_GOP

    def gop_offsets(self, index: int) -> list[int]:
        """The offsets of GOP `index`'s frames (fewer than 16 for a last GOP cut short)."""
        return self.offsets[index * FRAMES_PER_GOP:(index + 1) * FRAMES_PER_GOP]


def _read_gop(path: str, frame_bytes: int, offsets: list[int]) -> bytearray:
    """A GOP's 16 frames, packed; one cut short ends on copies of its last frame."""
    out = bytearray(frame_bytes * FRAMES_PER_GOP)
    view = memoryview(out)
    with open(path, "rb", buffering=0) as f:
        for i, offset in enumerate(offsets):
            f.seek(offset)
            _read_exactly(f, view[i * frame_bytes:(i + 1) * frame_bytes], path)
    last = view[(len(offsets) - 1) * frame_bytes:len(offsets) * frame_bytes]
    for i in range(len(offsets), FRAMES_PER_GOP):
        view[i * frame_bytes:(i + 1) * frame_bytes] = last
    return out


def _read_exactly(f, view: memoryview, path: str) -> None:
    done = 0
    while done < len(view):
        got = f.readinto(view[done:])
        if not got:
            raise ValueError(f"{path} ends inside a frame: it changed after it was scanned")
        done += got


def _ratio(value: str) -> tuple[int, int] | None:
    numerator, _, denominator = value.partition(":")
    if not (numerator.isdigit() and denominator.isdigit() and 1 <= int(numerator) < 2**31
            and 1 <= int(denominator) < 2**31):
        return None
    return int(numerator), int(denominator)


def _parse_y4m_header(line: bytes, path: str) -> dict:
    header = {"width": None, "height": None, "layout": 420, "fps": None, "sample_aspect": None, "colour_range": None}
    for token in line[len(_Y4M_SIGNATURE):].decode("latin-1").split(" "):
        if not token:
            continue
        tag, value = token[0], token[1:]
        if tag in "WH":
            if not value.isdigit() or not 1 <= int(value) <= 65536:
                raise ValueError(f"{path}: Y4M header has an invalid {'width' if tag == 'W' else 'height'} {token!r}")
            header["width" if tag == "W" else "height"] = int(value)
        elif tag == "F":
            header["fps"] = None if value == "0:0" else _ratio(value)
            if value != "0:0" and header["fps"] is None:
                raise ValueError(f"{path}: Y4M header has an invalid frame rate {token!r}")
        elif tag == "A":
            header["sample_aspect"] = None if value == "0:0" else _ratio(value)
            if value != "0:0" and header["sample_aspect"] is None:
                raise ValueError(f"{path}: Y4M header has an invalid sample aspect {token!r}")
        elif tag == "I":
            if value not in ("p", "?"):
                raise ValueError(f"{path}: interlaced Y4M ({token}) is not supported; swell takes progressive video")
        elif tag == "C":
            if value in _CHROMA_420:
                header["layout"] = 420
            elif value == "422":
                header["layout"] = 422
            else:
                raise ValueError(f"{path}: Y4M chroma {token!r} is not supported; swell takes 8-bit 4:2:0 and 4:2:2")
        elif tag == "X" and value in ("COLORRANGE=FULL", "COLORRANGE=LIMITED"):
            header["colour_range"] = value.split("=")[1].lower()
    if header["width"] is None or header["height"] is None:
        raise ValueError(f"{path}: Y4M header has no {'width (W)' if header['width'] is None else 'height (H)'}")
    return header


def scan_source(path: str, size: tuple[int, int] | None = None, layout=None) -> Source:
    """Finds every frame of a Y4M file (by its FRAME lines, seeking over the samples) or
    of a raw file (size=(width, height) and layout needed: by arithmetic)."""
    with open(path, "rb") as f:
        first = f.read(len(_Y4M_SIGNATURE))
        if first == _Y4M_SIGNATURE:
            f.seek(0)
            line = f.readline(_Y4M_MAX_LINE + 1)
            if not line.endswith(b"\n"):
                raise ValueError(f"{path}: Y4M header has no line end in its first {_Y4M_MAX_LINE} bytes")
            header = _parse_y4m_header(line[:-1], path)
            width, height, code = header["width"], header["height"], header["layout"]
            if size is not None and tuple(size) != (width, height):
                raise ValueError(f"size {size[0]}x{size[1]} does not match the Y4M header of {path} "
                                 f"({width}x{height})")
            if layout is not None and _layout_code(layout) != code:
                raise ValueError(f"layout {layout} does not match the Y4M header of {path} ({code})")
            source = Source(path, width, height, code, header["fps"], [], header["sample_aspect"],
                            header["colour_range"])
            frame_bytes, end = source.frame_bytes, os.fstat(f.fileno()).st_size
            while True:
                line = f.readline(_Y4M_MAX_LINE + 1)
                if not line:
                    break
                if not (line.startswith(b"FRAME") and line[5:6] in (b"\n", b" ") and line.endswith(b"\n")):
                    raise ValueError(f"{path}: the frame header after {source.frames} frames is not a FRAME line")
                offset = f.tell()
                if offset + frame_bytes > end:
                    raise ValueError(f"{path} ends inside frame {source.frames}")
                source.offsets.append(offset)
                f.seek(frame_bytes, os.SEEK_CUR)
        else:
            if size is None or layout is None:
                raise ValueError(f"{path} is not a Y4M stream, so it is read as raw video, which needs size "
                                 f"(width, height) and layout")
            source = Source(path, int(size[0]), int(size[1]), _layout_code(layout), None, [])
            total = os.fstat(f.fileno()).st_size
            if total % source.frame_bytes:
                raise ValueError(f"{path} is {total} bytes, not a whole number of frames of {source.frame_bytes} bytes")
            source.offsets = list(range(0, total, source.frame_bytes))
    if not source.offsets:
        raise ValueError(f"{path} holds no frames")
    if source.frames > _MAX_FRAMES:
        raise ValueError(f"{path} has {source.frames} frames, more than the {_MAX_FRAMES} a stream holds")
    return source


# ---------------------------------------------------------------------------------
# Tasks


def _encode_gop_task(path: str, geometry: tuple, frame_bytes: int, offsets: list[int], rate: float, threads: int,
                     index: int) -> bytes:
    width, height, layout, gop_count = geometry
    return _swell.encode_gop(width, height, rate, layout, gop_count, threads, index,
                             _read_gop(path, frame_bytes, offsets))


def _gop_task_arguments(source: Source, index: int) -> tuple:
    geometry = (source.width, source.height, source.layout, source.gop_count)
    return source.path, geometry, source.frame_bytes, source.gop_offsets(index)


def _encode_file_task(source_path: str, output: str, rate: float, size, layout, fps, bare: bool, threads: int) -> int:
    source = scan_source(source_path, size, layout)
    lengths = []
    with _Output(output) as out:
        for index in range(source.gop_count):
            block = _encode_gop_task(*_gop_task_arguments(source, index), rate, threads, index)
            lengths.append(len(block))
            out.write(block)
        out.write(_end_of_stream(source, fps, bare, lengths))
        return out.length


def _end_of_stream(source: Source, fps, bare: bool, lengths: list[int]) -> bytes:
    """The tail, then the trailer `swell encode` writes of the source (none when bare)."""
    if bare:
        return _swell.stream_tail()
    fps = fps or source.fps or (25, 1)
    return _swell.stream_tail() + _trailer(source.layout, fps, source.frames, (source.width, source.height), lengths,
                                           source.sample_aspect, source.colour_range)


class _Output:
    """A file written as .NAME.XXXXXX beside it and renamed once complete."""

    def __init__(self, path: str):
        self.path = path
        directory = os.path.dirname(os.path.abspath(path))
        fd, self.temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
        self.file = os.fdopen(fd, "wb")
        self.length = 0

    def write(self, data) -> None:
        self.file.write(data)
        self.length += len(data)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.file.close()
        if kind is None:
            os.replace(self.temporary, self.path)
        else:
            os.unlink(self.temporary)
        return False


def _in_order(client, futures: list, write: Callable[[int, object], None],
              progress: Callable[[int, int], None] | None) -> None:
    """Hands every future's result to write() in index order, as the results arrive."""
    from distributed import as_completed

    index_of = {future.key: i for i, future in enumerate(futures)}
    waiting: dict[int, object] = {}
    next_index = 0
    done = 0
    for future in as_completed(futures):
        i = index_of[future.key]
        waiting[i] = future.result()
        futures[i] = None  # the result is here: the cluster may drop it
        done += 1
        while next_index in waiting:
            write(next_index, waiting.pop(next_index))
            next_index += 1
        if progress is not None:
            progress(done, len(index_of))


def _packed_frames(frames: int, width: int, height: int, layout: int):
    """A buffer of packed frames, and (Y, U, V) views of it that the decoder writes into."""
    ch, cw = _chroma_shape(layout, height, width)
    luma, chroma = width * height, ch * cw
    packed = np.empty((frames, luma + 2 * chroma), np.uint8)
    planes = (packed[:, :luma].reshape(frames, height, width),
              packed[:, luma:luma + chroma].reshape(frames, ch, cw),
              packed[:, luma + chroma:].reshape(frames, ch, cw))
    return packed, planes


def _decode_gops_task(path: str, header: bytes, blocks: list[tuple[int, int, int]], budget: int, layout: int,
                      threads: int, raw_output: str | None, frames: int, size: tuple[int, int]):
    """Decodes blocks (index, offset, length) straight into packed frames, cut to the
    first `frames` of the stream and cropped to `size`; writes them at their place in
    raw_output, or returns them."""
    info = _swell.stream_info(header)
    width, height = size
    cropped = (width, height) != (info["width"], info["height"])
    out_packed, out_planes = _packed_frames(0, width, height, layout)
    parts = []
    with open(path, "rb", buffering=0) as f:
        for index, offset, length in blocks:
            f.seek(offset)
            block = f.read(_swell.bytes_for_budget(length, budget))
            packed, planes = _packed_frames(FRAMES_PER_GOP, info["width"], info["height"], layout)
            _swell.decode_gop(header, index, block, budget, layout, threads, *planes)
            kept = max(0, min(FRAMES_PER_GOP, frames - index * FRAMES_PER_GOP))
            if cropped:
                out_packed, out_planes = _packed_frames(kept, width, height, layout)
                for target, plane in zip(out_planes, planes):
                    target[...] = plane[:kept, :target.shape[1], :target.shape[2]]
                parts.append(out_packed)
            else:
                parts.append(packed[:kept])
    data = np.concatenate(parts) if parts else out_packed
    if raw_output is None:
        return data
    fd = os.open(raw_output, os.O_WRONLY)
    try:
        position, view = blocks[0][0] * FRAMES_PER_GOP * data.shape[1], memoryview(data).cast("B")
        while view:
            written = os.pwrite(fd, view, position)
            view, position = view[written:], position + written
    finally:
        os.close(fd)
    return None


# ---------------------------------------------------------------------------------
# Jobs


def encode(client, source: str, output: str, rate: float, *, size: tuple[int, int] | None = None, layout=None,
           fps: tuple[int, int] | None = None, bare: bool = False, threads: int = 1,
           progress: Callable[[int, int], None] | None = None) -> int:
    """Encodes a Y4M or raw file on the cluster, one task per GOP; returns the stream's length.

    source and output are paths every worker (source) and the client (output) reach.
    A raw source needs size=(width, height) and layout; a Y4M source gives them. rate is
    in bits per luma pixel. fps overrides the Y4M header's frame rate in the trailer
    (25:1 where neither gives one); bare=True writes no trailer. threads: each task's
    own threads (1: the cluster's workers are the parallelism). progress(done, total), where given, is called as GOPs arrive.
    The output is the file `swell encode` writes of the same source at the same rate.
    """
    scanned = scan_source(source, size, layout)
    rate = float(rate)
    threads = _check_threads(threads)
    fps = None if fps is None else _check_fps(fps)
    # Settings checked here, once, rather than by every task.
    _swell.check_gop_settings(scanned.width, scanned.height, rate, scanned.layout, scanned.gop_count)
    futures = [client.submit(_encode_gop_task, *_gop_task_arguments(scanned, index), rate, threads, index, pure=False)
               for index in range(scanned.gop_count)]
    lengths = []
    with _Output(output) as out:
        def write(_, block):
            lengths.append(len(block))
            out.write(block)
        _in_order(client, futures, write, progress)
        out.write(_end_of_stream(scanned, fps, bare, lengths))
        return out.length


def encode_many(client, jobs: Iterable, rate: float, *, bare: bool = False, threads: int = 1,
                progress: bool = True) -> list[int]:
    """Encodes a library of files, one task per file, each written by its worker.

    jobs: (source, output) pairs, or dicts with keys source, output and optionally size,
    layout, fps and rate. Shows Dask's progress bar unless progress=False. Returns every
    stream's length, in the order of jobs.
    """
    from distributed import progress as progress_bar

    futures = []
    for job in jobs:
        if not isinstance(job, dict):
            source, output = job
            job = {"source": source, "output": output}
        futures.append(client.submit(_encode_file_task, job["source"], job["output"], float(job.get("rate", rate)),
                                     job.get("size"), job.get("layout"), job.get("fps"), bare,
                                     _check_threads(threads), pure=False))
    if progress and futures:
        progress_bar(futures)
    return client.gather(futures)


def decode(client, stream: str, output: str, rate: float | None = None, *, layout=None, raw: bool = False,
           fps: tuple[int, int] | None = None, gops_per_task: int = 1, threads: int = 1,
           progress: Callable[[int, int], None] | None = None) -> int:
    """Decodes a stream on the cluster, each task a range of GOPs; returns the frames written.

    output gets Y4M when it ends in .y4m (and raw is not set), raw planar YUV otherwise:
    for raw, the tasks write their frames at their offset into the output (which must be
    on storage they reach); for Y4M they return them and the client writes them in
    order. rate: bits per luma pixel, at most the stored one (None: the stored rate).
    The trailer gives the layout (a contradicting one is refused), the frame count, the
    picture size the frames are cropped to, and the Y4M header's rate (fps overrides),
    aspect and colour range.
    The output is the file `swell decode` writes of the same stream at the same rate.
    """
    threads = _check_threads(threads)
    with open(stream, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        with (mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else memoryview(b"")) as data:
            walked = _swell.walk(data, True)
            recorded = _recorded(data)
            header = bytes(data[:16])
    code = _layout_from(recorded, layout)
    budget = walked["gop_budget"] if rate is None else _budget_for_rate(walked, rate)
    width = recorded.get("picture_width", walked["width"])
    height = recorded.get("picture_height", walked["height"])
    ch, cw = _chroma_shape(code, height, width)
    frame_bytes = width * height + 2 * ch * cw
    frames = recorded.get("frame_count", walked["gop_count"] * FRAMES_PER_GOP)
    blocks = [(g["index"], g["offset"], g["length"]) for g in walked["gops"]]
    ranges = [blocks[i:i + gops_per_task] for i in range(0, len(blocks), gops_per_task)]
    y4m = output.lower().endswith(".y4m") and not raw

    with _Output(output) as out:
        if not y4m:
            out.file.truncate(frames * frame_bytes)
            out.file.flush()
            out.length = frames * frame_bytes
        futures = [client.submit(_decode_gops_task, stream, header, part, budget, code, threads,
                                 None if y4m else out.temporary, frames, (width, height), pure=False)
                   for part in ranges]
        if y4m:
            numerator, denominator = fps or recorded.get("frame_rate", (25, 1))
            aspect = recorded.get("sample_aspect", (1, 1))
            tag = "C420jpeg" if code == 420 else "C422"
            colour = {"full": " XCOLORRANGE=FULL", "limited": " XCOLORRANGE=LIMITED"}.get(
                recorded.get("colour_range"), "")
            out.write(f"YUV4MPEG2 W{width} H{height} F{numerator}:{denominator} Ip A{aspect[0]}:{aspect[1]} "
                      f"{tag}{colour}\n".encode())

            def write(_, data):
                for frame in data:
                    out.write(b"FRAME\n")
                    out.write(frame)
        else:
            def write(_, data):
                pass
        _in_order(client, futures, write, progress)
    return frames
