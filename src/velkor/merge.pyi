# The module also holds what it imports (dataclass, iso6346); they are not
# part of its interface, so the stub imports them privately.
from collections.abc import Collection, Sequence
from dataclasses import dataclass
from typing import Protocol, TypeVar

from . import iso6346
from .typing import MergeHow

# A box is (left, top, right, bottom), y growing downward.
_Box = Sequence[float]

class _Fragment(Protocol):
    @property
    def category(self) -> object: ...
    @property
    def box(self) -> _Box: ...

_F = TypeVar("_F", bound=_Fragment)
_A = TypeVar("_A", bound=_Fragment)
_B = TypeVar("_B", bound=_Fragment)

@dataclass(frozen=True)
class MergeResult:
    number: str | None
    ok: bool
    how: MergeHow
    owner: str = ""
    serial: str = ""

def merge_owner_serial(owner: str, serial: str) -> MergeResult: ...
def pair_fragments(fragments: Collection[_F]) -> list[tuple[_F, _F]]: ...
def _center(box: _Box) -> tuple[float, float]: ...
def order_fragment(owner: _A, serial: _B) -> tuple[_A | _B, _A | _B]: ...
