"""swell, a rate-scalable wavelet video codec, for numpy.

Frames are uint8 arrays in planar YUV: Y of shape (frames, height, width) and U, V at
their chroma sizes (4:2:0: half as tall and half as wide; 4:2:2: as tall, half as wide).
A stream encoded at a rate (bits per luma pixel) decodes at that rate or any lower one.

    import swell
    data = swell.encode((y, u, v), rate=0.5)
    y2, u2, v2 = swell.decode(data, rate=0.25)
    print(swell.psnr((y, u, v), (y2, u2, v2)))

The library's errors raise swell.Error, a ValueError carrying the library's code and
message. The GIL is released while the library codes, so threads encode or decode side
by side. swell.dask runs encoding and decoding on Dask's distributed scheduler.
"""

from __future__ import annotations

import math

import numpy as np

from . import _swell

__all__ = ["Error", "Encoder", "Decoder", "encode", "decode", "decode_gop", "info", "extract", "psnr", "version",
           "gop_budget", "bytes_for_budget", "FRAMES_PER_GOP"]

Error = _swell.Error
Error.__module__ = "swell"

FRAMES_PER_GOP = 16
_TRAILER = False  # the library's encoder writes the stream alone; the trailer is added here


def version() -> str:
    """The library's version, "X.Y.Z"."""
    return _swell.version()


# ---------------------------------------------------------------------------------
# Arguments


def _layout_code(layout) -> int:
    if str(layout) in ("420", "422"):
        return int(layout)
    raise ValueError(f"layout must be '420' or '422', not {layout!r}")


def _chroma_shape(layout: int, height: int, width: int) -> tuple[int, int]:
    # An odd size rounds up, as Y4M has it.
    return ((height + 1) // 2 if layout == 420 else height), (width + 1) // 2


def _check_fps(fps) -> tuple[int, int]:
    try:
        numerator, denominator = (int(x) for x in fps)
    except (TypeError, ValueError):
        raise ValueError(f"fps must be a pair (numerator, denominator), not {fps!r}") from None
    if not (0 < numerator < 2**31 and 0 < denominator < 2**31):
        raise ValueError(f"fps terms must be from 1 to 2^31 - 1, not {numerator}:{denominator}")
    return numerator, denominator


def _check_threads(threads) -> int:
    threads = int(threads)
    if not 0 <= threads <= 256:
        raise ValueError(f"threads must be from 0 (every CPU) to 256, not {threads}")
    return threads


def _check_plane(plane, name: str) -> np.ndarray:
    if not isinstance(plane, np.ndarray):
        plane = np.asarray(plane)
    if plane.dtype != np.uint8:
        raise TypeError(f"{name} must be uint8, not {plane.dtype}")
    return plane


def _frame_list(frames, layout: int) -> tuple[list, int, int]:
    """The frames as a list of (y, u, v) 2-D views, with the picture's width and height."""
    if (isinstance(frames, (tuple, list)) and len(frames) == 3
            and all(isinstance(p, np.ndarray) and p.ndim == 3 for p in frames)):
        y, u, v = (_check_plane(p, n) for p, n in zip(frames, "YUV"))
        if not (y.shape[0] == u.shape[0] == v.shape[0]):
            raise ValueError(f"Y, U and V hold different frame counts: {y.shape[0]}, {u.shape[0]}, {v.shape[0]}")
        listed = [(y[i], u[i], v[i]) for i in range(y.shape[0])]
    else:
        listed = [tuple(frame) for frame in frames]
    if not listed:
        raise ValueError("no frames to encode")
    height, width = _check_frame(listed[0], layout, None)
    for frame in listed[1:]:
        _check_frame(frame, layout, (height, width))
    return listed, width, height


def _check_frame(frame, layout: int, size) -> tuple[int, int]:
    if len(frame) != 3:
        raise ValueError(f"a frame is three planes (Y, U, V), not {len(frame)}")
    y, u, v = (_check_plane(p, n) for p, n in zip(frame, "YUV"))
    if y.ndim != 2:
        raise ValueError(f"a frame's Y is a 2-D array, not {y.ndim}-D")
    if size is not None and y.shape != size:
        raise ValueError(f"frames of different sizes: {size[1]}x{size[0]} and {y.shape[1]}x{y.shape[0]}")
    chroma = _chroma_shape(layout, *y.shape)
    for plane, name in ((u, "U"), (v, "V")):
        if plane.shape != chroma:
            raise ValueError(f"{name} of a {y.shape[1]}x{y.shape[0]} {layout} frame has shape {chroma}, "
                             f"not {plane.shape}")
    return y.shape


# ---------------------------------------------------------------------------------
# Encoding


def encode(frames, rate: float, layout="420", fps=(25, 1), threads: int = 0, bare: bool = False) -> bytes:
    """Encodes frames into a stream, as `swell encode` does.

    frames: the planes (Y, U, V), each of shape (frames, rows, columns), or a sequence
    of frames, each (y, u, v) of 2-D planes; uint8, any strides. A frame count that is
    not a whole number of GOPs of 16 is completed by repeating the last frame.
    rate: bits per luma pixel. layout: "420" or "422". fps: (numerator, denominator).
    threads: 0 for every CPU the process may use; the bytes are the same at every count.
    The trailer after the stream records the layout, fps, frame count and picture size;
    bare=True leaves it out, and the bytes are then those of enc420/enc422.
    """
    code = _layout_code(layout)
    numerator, denominator = _check_fps(fps)
    listed, width, height = _frame_list(frames, code)
    gop_count = (len(listed) + FRAMES_PER_GOP - 1) // FRAMES_PER_GOP
    if _coded_as_given(width, height):
        encoder = _swell.Encoder(width, height, float(rate), code, gop_count, _check_threads(threads), _TRAILER,
                                 numerator, denominator)
        stream, lengths = encoder.send(listed) + encoder.flush(), encoder.lengths
    else:
        stream, lengths = _encode_padded(listed, width, height, float(rate), code, gop_count, _check_threads(threads))
    if bare:
        return stream
    return stream + _trailer(code, (numerator, denominator), len(listed), (width, height), lengths)


def _coded_as_given(width: int, height: int) -> bool:
    return all(side % 8 == 0 and 32 <= side for side in (width, height))


def _encode_padded(listed, width, height, rate, layout, gop_count, threads):
    """Any picture size: GOP by GOP through the library's padding encoder (the push
    encoder takes the sizes the format codes as they are)."""
    _swell.check_gop_settings(width, height, rate, layout, gop_count)
    blocks = []
    for g in range(gop_count):
        frames = listed[g * FRAMES_PER_GOP:(g + 1) * FRAMES_PER_GOP]
        frames += [frames[-1]] * (FRAMES_PER_GOP - len(frames))
        packed = b"".join(np.ascontiguousarray(plane).tobytes() for frame in frames for plane in frame)
        blocks.append(_swell.encode_gop(width, height, rate, layout, gop_count, threads, g, packed))
    return b"".join(blocks) + _swell.stream_tail(), [len(block) for block in blocks]


def _trailer(layout: int, fps, frames: int, size, lengths, sample_aspect=None, colour_range=None) -> bytes:
    fields = {"layout": layout, "frame_rate": tuple(fps), "frame_count": frames, "picture_size": tuple(size)}
    if sample_aspect is not None:
        fields["sample_aspect"] = tuple(sample_aspect)
    if colour_range is not None:
        fields["colour_range"] = colour_range
    return _swell.trailer_bytes(fields, list(lengths))


class Encoder:
    """Encodes frames that arrive one at a time.

    Every push() returns the stream bytes finished so far (often none) and flush() the
    rest (and the trailer, unless bare); together they are the bytes encode() writes
    for the same frames. Give the
    frame count where it is known: otherwise the first GOP's block, which carries the
    count, and everything after it wait for flush().
    """

    def __init__(self, width: int, height: int, rate: float, layout="420", fps=(25, 1), threads: int = 0,
                 frames: int | None = None, bare: bool = False):
        self._layout = _layout_code(layout)
        numerator, denominator = _check_fps(fps)
        if frames is not None and frames < 1:
            raise ValueError(f"frames must be at least 1, not {frames}")
        gop_count = 0 if frames is None else (frames + FRAMES_PER_GOP - 1) // FRAMES_PER_GOP
        self._size = (int(height), int(width))
        self._encoder = _swell.Encoder(int(width), int(height), float(rate), self._layout, gop_count,
                                       _check_threads(threads), _TRAILER, numerator, denominator)
        self._fps = (numerator, denominator)
        self._bare = bare
        self._frames = 0
        self._flushed = False

    def push(self, frame) -> bytes:
        """Takes one frame (y, u, v) and returns the stream bytes it finished."""
        if self._flushed:
            raise ValueError("the encoder has been flushed")
        frame = tuple(frame)
        _check_frame(frame, self._layout, self._size)
        self._frames += 1
        return self._encoder.send([frame])

    def flush(self) -> bytes:
        """Ends the stream: the last GOP completed by repeating the last frame, then the tail."""
        if self._flushed:
            raise ValueError("the encoder has been flushed")
        if self._frames == 0:
            raise ValueError("no frames to encode")
        self._flushed = True
        stream = self._encoder.flush()
        if self._bare:
            return stream
        return stream + _trailer(self._layout, self._fps, self._frames, self._size[::-1], self._encoder.lengths)


# ---------------------------------------------------------------------------------
# Decoding


def decode(data, rate: float | None = None, threads: int = 0, layout=None) -> tuple[np.ndarray, np.ndarray,
                                                                                      np.ndarray]:
    """Decodes a stream into new arrays (Y, U, V), each (frames, rows, columns).

    data: the stream, any bytes-like object. rate: bits per luma pixel, at most the
    stored rate (None: the stored rate). layout: the stream's chroma layout (None: the
    one its trailer records, else 4:2:0). The frames are those the trailer records,
    cropped to its picture size; a bare stream gives whole GOPs at the coded size.
    """
    header = _swell.walk(data, True)  # every block checked against the data before the frames are allocated
    recorded = _recorded(data)
    code = _layout_from(recorded, layout)
    decoder = _swell.Decoder(code, _check_threads(threads))
    with memoryview(data) as view:
        view = view.cast("B")
        decoder.send(view[:16])
        if rate is not None:
            decoder.set_budget(0, _budget_for_rate(header, rate))
        decoder.send(view[16:])
    decoder.finish()
    planes = _frames_arrays(header["gop_count"] * FRAMES_PER_GOP, header, code)
    received, ended = decoder.receive(*planes, 0)
    if not ended and not decoder.end():
        raise _library_error(-5)  # more frames than the header has GOPs
    return _cropped(planes, recorded, code)


def _cropped(planes, recorded: dict, layout: int):
    """The frames the user gave: the trailer's frame count, cropped to its picture size."""
    frames = recorded.get("frame_count", planes[0].shape[0])
    height, width = recorded.get("picture_height", planes[0].shape[1]), recorded.get("picture_width",
                                                                                      planes[0].shape[2])
    if (frames, height, width) == planes[0].shape:
        return planes
    ch, cw = _chroma_shape(layout, height, width)
    return planes[0][:frames, :height, :width], planes[1][:frames, :ch, :cw], planes[2][:frames, :ch, :cw]


def _layout_from(recorded: dict, layout) -> int:
    """The trailer's layout; a layout given that contradicts it is refused."""
    if layout is None:
        return int(recorded.get("layout", 420))
    code = _layout_code(layout)
    if "layout" in recorded and int(recorded["layout"]) != code:
        raise ValueError(f"layout {code} contradicts the stream's trailer, which records {recorded['layout']}")
    return code


def _budget_for_rate(header: dict, rate: float) -> int:
    rate = float(np.float32(rate))
    if not rate > 0:
        raise _library_error(-19)
    if rate > header["rate"]:
        raise _library_error(-20)
    return _swell.gop_budget(header["width"], header["height"], rate)


def _library_error(status: int) -> Error:
    message = _swell.error_codes()[status]
    error = Error(message)
    error.code, error.message = status, message
    return error


class Decoder:
    """Decodes stream bytes that arrive in pieces.

    feed() takes the next bytes and returns the GOPs they finished, each (y, u, v) of
    16 frames at the coded size (the trailer, which records the real frame count and
    picture size, comes last: decode() applies it); finish() says the stream has ended
    and returns the rest. decode_gop()
    decodes any GOP whose block has arrived at any budget, apart from the others (a
    player switching rate at GOP boundaries): the decoder keeps the bytes it was fed.
    """

    def __init__(self, rate: float | None = None, threads: int = 0, layout="420"):
        self._layout = _layout_code(layout)
        self._rate = None if rate is None else float(rate)
        self._decoder = _swell.Decoder(self._layout, _check_threads(threads))
        self._info: dict | None = None
        self._pending = None  # arrays of the GOP coming out
        self._filled = 0  # frames of it out so far
        self._ended = False
        self._finished = False
        self._data = bytearray()  # everything fed, for decode_gop
        self._blocks: list[dict] = []  # walked so far

    @property
    def info(self) -> dict | None:
        """The stream header (width, height, gop_count, rate, gop_budget) once it has arrived."""
        return None if self._info is None else dict(self._info)

    @property
    def done(self) -> bool:
        """True once every frame is out and the end of the last block has been checked."""
        return self._ended

    def feed(self, data) -> list[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Takes the next bytes of the stream; returns the GOPs decoded with them."""
        with memoryview(data) as view:
            view = view.cast("B")
            if self._info is None and self._rate is not None and len(self._data) < 16:
                # The budget is set before the bytes of block 0 past the header go in.
                head = view[:16 - len(self._data)]
                self._decoder.send(head)
                self._data += head
                view = view[len(head):]
                self._start()
            self._decoder.send(view)
            self._data += view
        return self._drain()

    def set_budget(self, k: int, budget: int) -> None:
        """GOP k and every later one decode at `budget` bytes (at most the stored budget): a
        player changing its rate at GOP boundaries. Each GOP's frames are those of decoding
        the whole stream at its budget. In time before block k's bytes are fed."""
        self._decoder.set_budget(int(k), int(budget))

    def finish(self) -> list[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Ends the stream; returns the GOPs still to come. A damaged stream raises swell.Error."""
        self._decoder.finish()
        self._finished = True
        return self._drain()

    def _start(self) -> bool:
        if self._info is None:
            self._info = self._decoder.info()
            if self._info is None:
                return False
            if self._rate is not None:
                self._decoder.set_budget(0, _budget_for_rate(self._info, self._rate))
        return True

    def _drain(self):
        if not self._start():
            if self._finished:
                self._decoder.end()  # raises: the stream is shorter than its header
            return []
        gops = []
        while not self._ended:
            if self._pending is None:
                self._pending, self._filled = _frames_arrays(FRAMES_PER_GOP, self._info, self._layout), 0
            received, self._ended = self._decoder.receive(*self._pending, self._filled)
            self._filled += received
            if self._filled == FRAMES_PER_GOP or (self._ended and self._filled):
                gops.append(tuple(p[:self._filled] for p in self._pending))
                self._pending = None
            elif not received:
                break
        return gops

    def decode_gop(self, k: int, budget: int | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """GOP k's 16 frames at a byte budget (None: the stored one), from the bytes fed so far.

        The frames are those that decoding the whole stream at that budget gives for GOP
        k. Raises swell.Error (need more data) until enough of block k has arrived.
        """
        if len(self._blocks) <= k:
            self._blocks = _swell.walk(self._data, False)["gops"]
        with memoryview(self._data) as data:
            if k < len(self._blocks):
                block = self._blocks[k]
                with data[block["offset"]:block["offset"] + block["length"]] as view:
                    return decode_gop(data, k, view, budget, self._layout)
            header = _swell.stream_info(data)
            if not 0 <= k < header["gop_count"]:
                raise ValueError(f"GOP {k} is not in a stream of {header['gop_count']} GOPs")
            with data[len(data):] as view:
                return decode_gop(data, k, view, budget, self._layout)  # raises: need more data



def decode_gop(header, k: int, block, budget: int | None = None, layout="420",
               threads: int = 0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """GOP k alone: its 16 frames (Y, U, V) at a byte budget, from the block's bytes.

    header: the stream's first 16 bytes (or more). block: block k from its patch byte
    on, at least bytes_for_budget(its length, budget) of it; what follows is read as the
    end of the stream. budget: bytes, at most the stored gop_budget (None: that one).
    The frames equal those that decoding the whole stream at that budget gives for GOP k.
    """
    code = _layout_code(layout)
    stream = _swell.stream_info(header)
    if budget is None:
        budget = stream["gop_budget"]
    planes = _frames_arrays(FRAMES_PER_GOP, stream, code)
    _swell.decode_gop(header, int(k), block, int(budget), code, _check_threads(threads), *planes)
    return planes


def gop_budget(width: int, height: int, rate: float) -> int:
    """floor(2 x width x height x rate) - 1: the byte budget of every block at a rate."""
    return _swell.gop_budget(int(width), int(height), float(rate))


def bytes_for_budget(block_length: int, budget: int) -> int:
    """The bytes of a block (from its patch byte) that a decoder at `budget` reads at most:
    a client fetches that prefix, knowing only the block's length."""
    return _swell.bytes_for_budget(int(block_length), int(budget))


def _frames_arrays(frames: int, header: dict, layout: int):
    height, width = header["height"], header["width"]
    chroma = _chroma_shape(layout, height, width)
    return (np.empty((frames, height, width), np.uint8), np.empty((frames, *chroma), np.uint8),
            np.empty((frames, *chroma), np.uint8))


# ---------------------------------------------------------------------------------
# Walking, extracting, comparing


def info(data) -> dict:
    """What `swell info --json` reports of a stream: its header, size, every GOP block
    and the trailer (None where there is none; trailer_ignored says why one is not used)."""
    walked = _swell.walk(data, True)
    found = _swell.read_trailer(data)
    file_size = len(memoryview(data).cast("B"))
    trailer = found.get("trailer")
    frames = trailer.get("frame_count") if trailer else None
    if frames is None:
        frames = walked["gop_count"] * FRAMES_PER_GOP
    pixels = float(frames) * walked["height"] * walked["width"]
    result = {key: walked[key] for key in ("width", "height", "gop_count", "rate", "gop_budget")}
    result["file_size"] = file_size
    result["bits_per_pixel"] = found["stream_bytes"] * 8.0 / pixels if pixels > 0 else 0.0
    result["gops"] = [dict(gop, means=list(gop["means"])) for gop in walked["gops"]]
    result["stream_bytes"] = found["stream_bytes"]
    result["trailer_bytes"] = found.get("size", 0)
    result["trailer"] = None if trailer is None else {
        key: list(value) if isinstance(value, tuple) else value for key, value in trailer.items()}
    result["trailer_ignored"] = None if found["status"] in ("found", "none") else found["status"]
    return result


def _recorded(data) -> dict:
    """The trailer's fields where the stream has one that holds, else {}."""
    found = _swell.read_trailer(data)
    return found.get("trailer", {}) if found["status"] == "found" else {}


def extract(data, rate: float, layout=None) -> bytes:
    """The stream at a lower rate: what a decoder at `rate` reads of every block.

    Decoding the result at any rate up to `rate` gives the frames decoding `data` gives.
    The trailer is kept, with the index of the new stream; a bare stream stays bare.
    """
    found = _swell.read_trailer(data)
    recorded = found.get("trailer", {}) if found["status"] == "found" else {}
    with memoryview(data) as view:
        with view.cast("B")[:found["stream_bytes"]] as stream_part:  # what follows the tail is not the stream's
            stream = _swell.extract(stream_part, float(rate), _layout_from(recorded, layout))
    if not recorded:
        return stream  # a bare stream stays bare
    lengths = [gop["length"] for gop in _swell.walk(stream, True)["gops"]]
    return stream + _swell.trailer_bytes(_fields_of(recorded), lengths)


def _fields_of(recorded: dict) -> dict:
    """A trailer read back as the fields trailer_bytes() writes."""
    fields = {key: recorded[key] for key in ("frame_rate", "frame_count", "sample_aspect", "colour_range")
              if key in recorded}
    if "layout" in recorded:
        fields["layout"] = int(recorded["layout"])
    if "picture_width" in recorded:
        fields["picture_size"] = (recorded["picture_width"], recorded["picture_height"])
    return fields


def psnr(reference, decoded) -> dict:
    """PSNR in dB of Y, U, V and all samples, as `swell psnr` computes it.

    Both are (Y, U, V) of the same shapes. Each plane's squared error is summed exactly
    per frame, then over the frames in order; the result is 10 log10(255^2 / MSE), inf
    for identical planes.
    """
    if len(reference) != 3 or len(decoded) != 3:
        raise ValueError("psnr compares two (Y, U, V) triples")
    totals = []
    frames = None
    for name, a, b in zip("YUV", reference, decoded):
        a, b = _check_plane(a, name), _check_plane(b, name)
        if a.shape != b.shape:
            raise ValueError(f"{name} planes of different shapes: {a.shape} and {b.shape}")
        if a.ndim == 2:
            a, b = a[None], b[None]
        if a.ndim != 3:
            raise ValueError(f"{name} must be (frames, rows, columns), not {a.ndim}-D")
        if frames is not None and a.shape[0] != frames:
            raise ValueError("Y, U and V hold different frame counts")
        frames = a.shape[0]
        squared = 0.0
        for f in range(frames):
            d = a[f].astype(np.int32) - b[f].astype(np.int32)
            squared += float(np.square(d).sum(dtype=np.int64))
        totals.append((squared, a.size))
    if not frames:
        raise ValueError("no frames to compare")

    def of(squared: float, samples: int) -> float:
        if squared == 0:
            return math.inf
        return 10.0 * math.log10(255.0 * 255.0 / (squared / samples))

    result = {name: of(*total) for name, total in zip("yuv", totals)}
    result["all"] = of(totals[0][0] + totals[1][0] + totals[2][0], totals[0][1] + totals[1][1] + totals[2][1])
    result["frames"] = frames
    return result
