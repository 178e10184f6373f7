"""Fixtures of the Python package's tests: the build's programs and small clips they make.

SWELL_BUILD_DIR names the build tree (ctest sets it, with PYTHONPATH=<build>/python).
"""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

BUILD = Path(os.environ.get("SWELL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "release")).resolve()


def program(name: str) -> str:
    for path in (BUILD / name, BUILD / "tools" / name):
        if path.exists():
            return str(path)
    raise FileNotFoundError(f"{name} is not in the build tree {BUILD}")


def run(*arguments, **kwargs) -> subprocess.CompletedProcess:
    """Runs a program of the build, which must succeed."""
    return subprocess.run([program(arguments[0]), *map(str, arguments[1:])], check=True, capture_output=True,
                          **kwargs)


def chroma_shape(layout: str, height: int, width: int) -> tuple:
    return ((height + 1) // 2 if layout == "420" else height), (width + 1) // 2


def read_planes(path, width: int, height: int, layout: str):
    """A raw planar file as (Y, U, V) arrays."""
    data = np.fromfile(path, np.uint8)
    ch, cw = chroma_shape(layout, height, width)
    frame = width * height + 2 * ch * cw
    assert data.size % frame == 0
    frames = data.reshape(-1, frame)
    y = frames[:, :width * height].reshape(-1, height, width)
    u = frames[:, width * height:width * height + ch * cw].reshape(-1, ch, cw)
    v = frames[:, width * height + ch * cw:].reshape(-1, ch, cw)
    return y, u, v


def write_y4m(path, planes, layout: str, fps=(25, 1), frame_parameters=False):
    """planes as a Y4M file; with frame_parameters, some FRAME lines carry parameters."""
    y, u, v = planes
    tag = "C420jpeg" if layout == "420" else "C422"
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{y.shape[2]} H{y.shape[1]} F{fps[0]}:{fps[1]} Ip A1:1 {tag}\n".encode())
        for i in range(y.shape[0]):
            f.write(b"FRAME Ixyz XNOTE=1\n" if frame_parameters and i % 3 == 1 else b"FRAME\n")
            for plane in (y[i], u[i], v[i]):
                f.write(np.ascontiguousarray(plane).tobytes())


class Clip:
    """A synthetic raw clip from make_sample, with its planes."""

    def __init__(self, directory: Path, width: int, height: int, frames: int, layout: str, seed: int = 7):
        self.width, self.height, self.frames, self.layout = width, height, frames, layout
        self.raw = directory / f"clip_{width}x{height}_{layout}_{frames}.yuv"
        run("make_sample", self.raw, height, width, frames, layout, seed)
        self.planes = read_planes(self.raw, width, height, layout)

    def swell_encode(self, output, rate: float, *options) -> bytes:
        run("swell", "encode", self.raw, output, "--size", f"{self.width}x{self.height}", "--layout", self.layout,
            "--rate", rate, "--quiet", *options)
        return Path(output).read_bytes()


@pytest.fixture(scope="session")
def clips(tmp_path_factory):
    """Two-GOP clips of both layouts, the last GOP cut short."""
    directory = tmp_path_factory.mktemp("clips")
    return {layout: Clip(directory, 64, 48, 20, layout) for layout in ("420", "422")}
