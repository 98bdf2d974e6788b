import collections as collections
import math as math
from collections.abc import Iterable, Sequence
from typing import Any

from . import iso6346 as iso6346

def _spec_ok(category: str, text: str, registry: Any = None) -> bool: ...
def edit_distance(a: str, b: str) -> int: ...
# A view that read nothing is None or an empty list.
def has_consensus(
    views: Sequence[list[tuple[str, float]] | None], max_ratio: float = 0.3
) -> bool: ...
def fuse_candidates(
    views: Iterable[list[tuple[str, float]] | None],
    category: str,
    registry: Any = None,
    require_consensus: bool = True,
    max_ratio: float = 0.3,
) -> tuple[str, float, bool, str]: ...
def group_key(file_name: str) -> str: ...
