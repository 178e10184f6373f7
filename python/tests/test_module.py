"""The numpy module against the programs: the same streams, frames, reports and errors."""

import json
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import swell
from conftest import Clip, read_planes, run

LAYOUTS = ("420", "422")


def same_planes(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_encode_and_decode_give_the_programs_files_and_frames(clips, tmp_path, layout):
    clip = clips[layout]
    expected = clip.swell_encode(tmp_path / "s.bin", 0.75)
    stream = swell.encode(clip.planes, 0.75, layout=layout, threads=2)
    assert stream == expected
    # A sequence of frames gives the same stream.
    frames = [(clip.planes[0][i], clip.planes[1][i], clip.planes[2][i]) for i in range(clip.frames)]
    assert swell.encode(frames, 0.75, layout=layout, threads=1) == expected
    bare = swell.encode(clip.planes, 0.75, layout=layout, bare=True)
    assert bare == clip.swell_encode(tmp_path / "bare.bin", 0.75, "--bare")
    assert swell.decode(bare, layout=layout)[0].shape[0] == 32  # whole GOPs: no trailer tells the count

    for rate in (None, 0.3):
        arguments = [] if rate is None else ["--rate", rate]
        run("swell", "decode", tmp_path / "s.bin", tmp_path / "d.yuv", "--raw", "--layout", layout, "--quiet",
            *arguments)
        decoded = read_planes(tmp_path / "d.yuv", clip.width, clip.height, layout)
        assert same_planes(swell.decode(stream, rate=rate), decoded)  # the layout from the trailer
        assert same_planes(swell.decode(stream, rate=rate, layout=layout, threads=3), decoded)


@pytest.mark.parametrize("layout, width, height", [("420", 33, 17), ("422", 7, 3), ("420", 1, 1)])
def test_any_picture_size_gives_the_programs_file_and_frames(tmp_path, layout, width, height):
    rng = np.random.default_rng(width)
    ch, cw = ((height + 1) // 2 if layout == "420" else height), (width + 1) // 2
    planes = [rng.integers(0, 256, shape, dtype=np.uint8) for shape in ((18, height, width), (18, ch, cw),
                                                                          (18, ch, cw))]
    (tmp_path / "in.yuv").write_bytes(b"".join(p[i].tobytes() for i in range(18) for p in planes))
    run("swell", "encode", tmp_path / "in.yuv", tmp_path / "s.bin", "--size", f"{width}x{height}", "--layout", layout,
        "--rate", 2.0, "--quiet")
    stream = swell.encode(planes, 2.0, layout=layout)
    assert stream == (tmp_path / "s.bin").read_bytes()
    run("swell", "decode", tmp_path / "s.bin", tmp_path / "d.yuv", "--raw", "--rate", 1.0, "--quiet")
    decoded = swell.decode(stream, rate=1.0)
    assert decoded[0].shape == (18, height, width)
    assert same_planes(decoded, read_planes(tmp_path / "d.yuv", width, height, layout))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_encoder_pushed_by_frames_gives_the_stream_of_encode(clips, layout):
    clip = clips[layout]
    expected = swell.encode(clip.planes, 0.5, layout=layout)
    for frames in (clip.frames, None):  # the count known at the start, and not
        encoder = swell.Encoder(clip.width, clip.height, 0.5, layout=layout, frames=frames, threads=1)
        pieces = [encoder.push((clip.planes[0][i], clip.planes[1][i], clip.planes[2][i])) for i in range(clip.frames)]
        pieces.append(encoder.flush())
        assert b"".join(pieces) == expected
        if frames is not None:
            assert pieces[15] != b""  # one thread: GOP 0 is out once its 16th frame is in


@pytest.mark.parametrize("piece", (1, 7, 4096))
def test_decoder_fed_in_pieces_gives_the_frames_of_decode(clips, piece):
    clip = clips["422"]
    stream = swell.encode(clip.planes, 0.5, layout="422", bare=True)  # whole GOPs, as a pipe gives them
    expected = swell.decode(stream, rate=0.2, layout="422")
    decoder = swell.Decoder(rate=0.2, layout="422")
    gops = []
    for start in range(0, len(stream), piece):
        gops += decoder.feed(stream[start:start + piece])
    gops += decoder.finish()
    assert decoder.done and decoder.info["gop_count"] == 2
    assert same_planes([np.concatenate([g[p] for g in gops]) for p in range(3)], expected)


def test_one_gop_alone_at_a_budget_is_that_gop_of_the_whole_decode(clips):
    clip = clips["420"]
    stream = swell.encode(clip.planes, 1.0, bare=True)
    info = swell.info(stream)
    decoder = swell.Decoder()
    decoder.feed(stream[:20])
    with pytest.raises(swell.Error) as caught:
        decoder.decode_gop(1, 100)  # block 1 has not arrived
    assert caught.value.code == -1
    decoder.feed(stream[20:])
    for rate in (1.0, 0.5, 0.13, 0.01):
        budget = swell.gop_budget(64, 48, rate)
        whole = swell.decode(stream, rate=rate)
        for block in info["gops"]:
            k, offset = block["index"], block["offset"]
            # The fetch bound's prefix of the block is all it needs.
            prefix = stream[offset:offset + swell.bytes_for_budget(block["length"], budget)]
            expected = [p[16 * k:16 * k + 16] for p in whole]
            assert same_planes(swell.decode_gop(stream[:16], k, prefix, budget), expected), (rate, k)
            assert same_planes(decoder.decode_gop(k, budget), expected), (rate, k)


def test_a_budget_changed_at_a_gop_boundary_decodes_each_gop_as_its_whole_stream_decode(clips):
    clip = clips["422"]
    stream = swell.encode(clip.planes, 1.0, layout="422", bare=True)
    rates = (0.2, 0.7)
    decoder = swell.Decoder(rate=rates[0], layout="422")
    gops = decoder.feed(stream[:20])
    decoder.set_budget(1, swell.gop_budget(64, 48, rates[1]))
    gops += decoder.feed(stream[20:]) + decoder.finish()
    for k, rate in enumerate(rates):
        whole = swell.decode(stream, rate=rate, layout="422")
        assert same_planes(gops[k], [p[16 * k:16 * k + 16] for p in whole]), k


def test_strided_and_non_contiguous_planes_encode_as_packed_ones(clips):
    clip = clips["420"]
    y, u, v = clip.planes
    expected = swell.encode(clip.planes, 0.5)
    # Every other column of a wider array, rows of a Fortran-ordered copy, planes inside a larger buffer.
    wide = np.zeros((y.shape[0], y.shape[1], 2 * y.shape[2]), np.uint8)
    wide[:, :, ::2] = y
    fortran = np.asfortranarray(u)
    padded = np.zeros((v.shape[0], v.shape[1] + 3, v.shape[2] + 5), np.uint8)
    padded[:, 2:-1, 3:-2] = v
    planes = (wide[:, :, ::2], fortran, padded[:, 2:-1, 3:-2])
    assert not any(p.flags.c_contiguous for p in planes)
    assert swell.encode(planes, 0.5) == expected
    reversed_frames = [(y[i], u[i], v[i]) for i in reversed(range(y.shape[0]))][::-1]
    assert swell.encode(reversed_frames, 0.5) == expected


def test_info_extract_and_psnr_report_what_the_command_reports(clips, tmp_path):
    clip = clips["420"]
    stream = clip.swell_encode(tmp_path / "s.bin", 1.0)
    report = json.loads(run("swell", "info", tmp_path / "s.bin", "--json").stdout)
    assert swell.info(stream) == report
    assert report["trailer"]["frame_count"] == 20

    run("swell", "extract", tmp_path / "s.bin", tmp_path / "e.bin", "--rate", 0.4, "--quiet")
    assert swell.extract(stream, 0.4) == (tmp_path / "e.bin").read_bytes()
    assert swell.extract(stream, 1.0) == stream

    decoded = swell.decode(stream, rate=0.4)
    source = clip.planes
    run("swell", "decode", tmp_path / "s.bin", tmp_path / "d.yuv", "--raw", "--rate", 0.4, "--quiet")
    line = run("swell", "psnr", clip.raw, tmp_path / "d.yuv", "--size", "64x48", "--layout", "420")
    figures = line.stdout.decode().splitlines()[-1].split()  # PSNR Y a dB U b dB V c dB all d dB
    result = swell.psnr(source, decoded)
    assert [f"{result[k]:.3f}" for k in ("y", "u", "v", "all")] == figures[2::3]
    assert result["frames"] == 20
    assert swell.psnr(source, source)["all"] == float("inf")


# ---------------------------------------------------------------------------------
# Errors


def library_error(call):
    with pytest.raises(swell.Error) as caught:
        call()
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.message == str(error) and swell._swell.error_codes()[error.code] == error.message
    return error.message


def test_the_library_errors_raise_swell_error_with_its_message(clips):
    clip = clips["420"]
    stream = swell.encode(clip.planes, 0.5)
    wide = [np.zeros((1, 32, 8200), np.uint8), np.zeros((1, 16, 4100), np.uint8), np.zeros((1, 16, 4100), np.uint8)]
    cases = [
        (lambda: swell.encode(clip.planes, 0.0), "rate must be above 0"),
        (lambda: swell.encode(clip.planes, 1e9), "rate too large: a GOP's byte budget must fit in a 32-bit integer"),
        (lambda: swell.encode(wide, 0.5), "picture height or width above 8192"),
        (lambda: swell.decode(stream[:3]), "stream ends inside its header"),
        (lambda: swell.decode(b"\xff" * 64), "corrupt stream: invalid encoded rate"),
        (lambda: swell.decode(stream[:100]), "corrupt stream: GOP block outside the file"),
        (lambda: swell.decode(stream, rate=0.0), "decoding rate must be above 0"),
        (lambda: swell.decode(stream, rate=0.6), "decoding rate above the stream's rate"),
        (lambda: swell.info(stream[:-700]), "corrupt stream: GOP block outside the file"),
        (lambda: swell.extract(stream, 0.6), "decoding rate above the stream's rate"),
        (lambda: swell.Decoder().finish(), "stream ends inside its header"),
        (lambda: swell.decode_gop(stream, 0, stream, 10**6), "decoding rate above the stream's rate"),
        (lambda: swell.decode_gop(b"\xff" * 16, 0, stream, 100), "corrupt stream: invalid encoded rate"),
    ]
    for call, message in cases:
        assert library_error(call) == message


def test_arguments_outside_the_contract_raise_before_the_library_runs(clips):
    y, u, v = clips["420"].planes
    cases = [
        (TypeError, lambda: swell.encode((y.astype(np.int16), u, v), 0.5)),
        (ValueError, lambda: swell.encode((y, u[:, :-1], v), 0.5)),
        (ValueError, lambda: swell.encode((y, u, v[:-1]), 0.5)),
        (ValueError, lambda: swell.encode((y, u, v), 0.5, layout="444")),
        (ValueError, lambda: swell.encode((y, u, v), 0.5, fps=(0, 1))),
        (ValueError, lambda: swell.encode((y, u, v), 0.5, threads=-1)),
        (ValueError, lambda: swell.encode([], 0.5)),
        (ValueError, lambda: swell.Encoder(64, 48, 0.5).push((y[0], u[0], v[0, :-1]))),
        (ValueError, lambda: swell.Encoder(64, 48, 0.5).flush()),
        (ValueError, lambda: swell.psnr((y, u, v), (y[:-1], u, v))),
    ]
    for kind, call in cases:
        with pytest.raises(kind) as caught:
            call()
        assert not isinstance(caught.value, swell.Error)


# ---------------------------------------------------------------------------------
# Threads


def test_another_thread_runs_while_one_encodes(tmp_path):
    clip = Clip(tmp_path, 352, 288, 48, "420")
    seen = []  # the other thread's clock readings
    window = {}
    stop = threading.Event()

    def count():
        while not stop.is_set():
            seen.append(time.monotonic())
            time.sleep(0.001)

    def encode():
        window["start"] = time.monotonic()
        swell.encode(clip.planes, 2.0, threads=1)
        window["end"] = time.monotonic()

    counter = threading.Thread(target=count)
    counter.start()
    encoder = threading.Thread(target=encode)
    encoder.start()
    encoder.join()
    stop.set()
    counter.join()
    # Had the encoder kept the GIL, the other thread could not run until it returned:
    # its readings would leave out most of the encode's window.
    start, end = window["start"], window["end"]
    tenths = {int(10 * (t - start) / (end - start)) for t in seen if start < t < end}
    assert len(tenths) >= 6, f"the other thread ran in {sorted(tenths)} of ten slices of {end - start:.3f} s"
