"""Post-processing core of the velkor container-number reader.

Extension modules: ``fusion``, ``merge``, ``charset``, ``exif``, ``topics`` and
``iso6346``, the container-number rules the others call.  Import each one on
its own, e.g. ``from velkor import fusion``.  ``python -m velkor help`` prints
the long-form help topics.
"""

from ._version import __version__

__all__ = ["__version__"]
