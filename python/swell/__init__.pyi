from typing import Iterable, Literal, Sequence, TypedDict, Union

import numpy as np
import numpy.typing as npt

Layout = Union[Literal["420", "422"], Literal[420, 422]]
Plane = npt.NDArray[np.uint8]
Frame = tuple[Plane, Plane, Plane]
Planes = tuple[Plane, Plane, Plane]
Frames = Union[Planes, Sequence[Frame], Iterable[Frame]]

FRAMES_PER_GOP: int

class Error(ValueError):
    """An error of the swell library."""
    code: int
    message: str

class GopInfo(TypedDict):
    index: int
    offset: int
    length: int
    overshoot: int
    top_plane: int
    means: list[int]

class TrailerInfo(TypedDict, total=False):
    layout: str
    frame_rate: list[int]
    frame_count: int
    picture_width: int
    picture_height: int
    sample_aspect: list[int]
    colour_range: str
    indexed: bool

class StreamInfo(TypedDict):
    width: int
    height: int
    gop_count: int
    rate: float
    gop_budget: int
    file_size: int
    bits_per_pixel: float
    gops: list[GopInfo]
    stream_bytes: int
    trailer_bytes: int
    trailer: TrailerInfo | None
    trailer_ignored: str | None

class Header(TypedDict):
    width: int
    height: int
    gop_count: int
    rate: float
    gop_budget: int

class Psnr(TypedDict):
    y: float
    u: float
    v: float
    all: float
    frames: int

def version() -> str: ...
def encode(frames: Frames, rate: float, layout: Layout = "420", fps: tuple[int, int] = (25, 1),
           threads: int = 0, bare: bool = False) -> bytes: ...

class Encoder:
    def __init__(self, width: int, height: int, rate: float, layout: Layout = "420",
                 fps: tuple[int, int] = (25, 1), threads: int = 0, frames: int | None = None,
                 bare: bool = False) -> None: ...
    def push(self, frame: Frame) -> bytes: ...
    def flush(self) -> bytes: ...

def decode(data: bytes | bytearray | memoryview, rate: float | None = None, threads: int = 0,
           layout: Layout | None = None) -> Planes: ...

class Decoder:
    def __init__(self, rate: float | None = None, threads: int = 0, layout: Layout = "420") -> None: ...
    @property
    def info(self) -> Header | None: ...
    @property
    def done(self) -> bool: ...
    def feed(self, data: bytes | bytearray | memoryview) -> list[Planes]: ...
    def finish(self) -> list[Planes]: ...
    def decode_gop(self, k: int, budget: int | None = None) -> Planes: ...
    def set_budget(self, k: int, budget: int) -> None: ...

def decode_gop(header: bytes | bytearray | memoryview, k: int, block: bytes | bytearray | memoryview,
               budget: int | None = None, layout: Layout = "420", threads: int = 0) -> Planes: ...
def gop_budget(width: int, height: int, rate: float) -> int: ...
def bytes_for_budget(block_length: int, budget: int) -> int: ...

def info(data: bytes | bytearray | memoryview) -> StreamInfo: ...
def extract(data: bytes | bytearray | memoryview, rate: float, layout: Layout | None = None) -> bytes: ...
def psnr(reference: Planes, decoded: Planes) -> Psnr: ...
