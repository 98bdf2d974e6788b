"""Post-processing core of the velkor container-number reader.

Extension modules: ``fusion``, ``merge``, ``charset``, ``exif``, ``topics`` and
``iso6346``, the container-number rules the others call.  Import each one on
its own, e.g. ``from velkor import fusion``.  ``python -m velkor help`` prints
the long-form help topics; ``python -m velkor example`` runs the gate-capture
example on the sample capture the package carries (``velkor/sample``).
"""

from ._version import __version__

__all__ = ["__version__"]
