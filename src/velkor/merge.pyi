from dataclasses import dataclass as dataclass
from typing import Any

from . import iso6346 as iso6346

@dataclass(frozen=True)
class MergeResult:
    number: str | None
    ok: bool
    how: str
    owner: str = ""
    serial: str = ""

def merge_owner_serial(owner: str, serial: str) -> MergeResult: ...
def pair_fragments(fragments: list[Any]) -> list[tuple[Any, Any]]: ...
def _center(box: Any) -> tuple[float, float]: ...
def order_fragment(owner: Any, serial: Any) -> tuple[Any, Any]: ...
