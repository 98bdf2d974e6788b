# The module also holds what it imports (dataclass, iso6346); they are not
# part of its interface, so the stub does not re-export them.
from collections.abc import Collection
from dataclasses import dataclass
from typing import TypeVar

from .typing import Box, Fragment, MergeHow

# The results hold the very objects passed in.
_F = TypeVar("_F", bound=Fragment)
_A = TypeVar("_A", bound=Fragment)
_B = TypeVar("_B", bound=Fragment)

@dataclass(frozen=True)
class MergeResult:
    number: str | None
    ok: bool
    how: MergeHow
    owner: str = ""
    serial: str = ""

def merge_owner_serial(owner: str, serial: str) -> MergeResult: ...
def pair_fragments(fragments: Collection[_F]) -> list[tuple[_F, _F]]: ...
def _center(box: Box) -> tuple[float, float]: ...
def order_fragment(owner: _A, serial: _B) -> tuple[_A | _B, _A | _B]: ...
