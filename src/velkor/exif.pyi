from typing import Any

GPS_IFD: int
_LAT_REF: int
_LAT: int
_LON_REF: int
_LON: int
_ALT_REF: int
_ALT: int
_ERROR: int

def _degrees(dms: Any, ref: str) -> float | None: ...
def location(image: Any) -> dict[str, float] | None: ...
