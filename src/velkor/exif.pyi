from collections.abc import Iterable
from typing import Final, SupportsFloat

from .typing import Location

GPS_IFD: Final = 34853
_LAT_REF: Final = 1
_LAT: Final = 2
_LON_REF: Final = 3
_LON: Final = 4
_ALT_REF: Final = 5
_ALT: Final = 6
_ERROR: Final = 31

def _degrees(dms: Iterable[SupportsFloat | str], ref: object) -> float | None: ...
# Any object is accepted: one without Pillow's getexif() gives None.
def location(image: object) -> Location | None: ...
