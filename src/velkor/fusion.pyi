# The module also holds the modules it imports (collections, math, iso6346);
# they are not part of its interface, so the stub leaves them out.
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

from .typing import Category, Mode, Registry, View

def _spec_ok(category: Category | None, text: str, registry: Registry | None = None) -> bool: ...
def edit_distance(a: Sequence[object], b: Sequence[object]) -> int: ...
def has_consensus(views: Iterable[View | None], max_ratio: float = 0.3) -> bool: ...
def fuse_candidates(
    views: Iterable[View | None],
    category: Category | None,
    registry: Registry | None = None,
    require_consensus: bool = True,
    max_ratio: float = 0.3,
) -> tuple[str, float, bool, Mode]: ...
def group_key(file_name: str) -> str: ...

@dataclass(frozen=True)
class Fused:
    text: str
    confidence: float
    conforms: bool
    mode: Mode
    views: int
    read: int
    support: int
    first: int
    dissent: tuple[int, ...]
    unreadable: tuple[int, ...]

def fuse(
    views: Iterable[View | None],
    category: Category | None,
    registry: Registry | None = None,
    *,
    max_ratio: float = 0.3,
) -> Fused: ...
