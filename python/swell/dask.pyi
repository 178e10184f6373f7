from dataclasses import dataclass
from typing import Any, Callable, Iterable, Union

from . import Layout

@dataclass
class Source:
    path: str
    width: int
    height: int
    layout: int
    fps: tuple[int, int] | None
    offsets: list[int]
    sample_aspect: tuple[int, int] | None
    colour_range: str | None
    @property
    def frame_bytes(self) -> int: ...
    @property
    def frames(self) -> int: ...
    @property
    def gop_count(self) -> int: ...
    def gop_offsets(self, index: int) -> list[int]: ...

def scan_source(path: str, size: tuple[int, int] | None = None, layout: Layout | None = None) -> Source: ...
def encode(client: Any, source: str, output: str, rate: float, *, size: tuple[int, int] | None = None,
           layout: Layout | None = None, fps: tuple[int, int] | None = None, bare: bool = False,
           threads: int = 1, progress: Callable[[int, int], None] | None = None) -> int: ...
def encode_many(client: Any, jobs: Iterable[Union[tuple[str, str], dict[str, Any]]], rate: float, *,
                bare: bool = False, threads: int = 1, progress: bool = True) -> list[int]: ...
def decode(client: Any, stream: str, output: str, rate: float | None = None, *, layout: Layout | None = None,
           raw: bool = False, fps: tuple[int, int] | None = None, gops_per_task: int = 1, threads: int = 1,
           progress: Callable[[int, int], None] | None = None) -> int: ...
