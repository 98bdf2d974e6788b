import collections as collections
import math as math
from typing import Any

from . import iso6346 as iso6346

def _spec_ok(category: str, text: str, registry: Any = None) -> bool: ...
def edit_distance(a: str, b: str) -> int: ...
