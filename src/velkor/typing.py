"""Types for annotating code that calls velkor.

The extension modules' stubs use these names, and so can a caller::

    from velkor import fusion
    from velkor.typing import Mode, View

    def accepted(views: list[View]) -> bool:
        text, confidence, conforms, mode = fusion.fuse_candidates(views, "container_no")
        return mode == "candidate_sum" and conforms

Everything here is a plain typing construct: importing this module costs the
import of ``typing`` and nothing of the extensions.
"""

from collections.abc import Sequence
from typing import Literal, NotRequired, Protocol, TypeAlias, TypedDict

__all__ = ["Box", "Candidate", "Category", "Fragment", "Location", "MergeHow", "Mode",
           "Registry", "View"]

Candidate: TypeAlias = tuple[str, float]
"""One beam-search candidate: (text, natural log probability)."""

View: TypeAlias = list[Candidate]
"""One view's beam-search result, the most probable candidate first.  An
empty list, or ``None`` where a view is accepted, means the view read
nothing."""

Category: TypeAlias = Literal["container_no", "iso_type", "owner_code", "serial"]
"""The field categories that have rules of their own.  Any other value,
``None`` included, means free text: only non-emptiness is checked."""

Mode: TypeAlias = Literal[
    "empty", "single_view", "no_consensus", "candidate_sum", "positional_vote", "fallback"
]
"""How :func:`velkor.fusion.fuse_candidates` or :func:`velkor.fusion.fuse`
found its answer."""

MergeHow: TypeAlias = Literal["joined", "computed_check_digit", "failed"]
"""Which rule produced a :class:`velkor.merge.MergeResult`."""


Box: TypeAlias = Sequence[float]
"""A detector box: (left, top, right, bottom) in image coordinates, y growing
downward.  Items past the fourth are ignored; ints, floats or any numbers
that add, subtract, divide and compare serve."""


class Fragment(Protocol):
    """A detector fragment as :mod:`velkor.merge` reads it: any object with
    these attributes (a dataclass, a named tuple, a SimpleNamespace).  Its
    ``text`` is not read; it travels with the fragment for the caller."""

    @property
    def category(self) -> object:
        """The detector's label; ``"owner_code"`` and ``"serial"`` matter."""
        ...

    @property
    def box(self) -> Box:
        """Where the fragment is, a :data:`Box`."""
        ...


class Location(TypedDict):
    """What :func:`velkor.exif.location` returns for a photograph that records
    where it was taken."""

    lat: float
    """Latitude in decimal degrees, north positive, to 6 places."""
    lon: float
    """Longitude in decimal degrees, east positive, to 6 places."""
    alt: NotRequired[float]
    """Altitude in metres, negative below sea level, to 1 place."""
    accuracy_m: NotRequired[float]
    """The recorded horizontal positioning error in metres, to 1 place."""


class Registry(Protocol):
    """An owner-code registry of the caller's: anything with
    ``is_registered``.  A registry whose truth value is false counts as
    none."""

    def is_registered(self, owner_code: str, /) -> bool:
        """Whether the 4-character owner code is registered."""
        ...
