"""The reference pages name every public name of the modules, and the
documentation's build script is there.  (tools/docs builds the pages and runs
their examples; this only keeps the reference from falling behind.)"""

import importlib
import os
import pathlib
import re
import types

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
REFERENCE = ROOT / "docs" / "reference"

pytestmark = pytest.mark.skipif(not REFERENCE.is_dir(), reason="no docs/ beside the tests")

MODULES = ["fusion", "merge", "charset", "exif", "topics", "iso6346", "typing"]
DIRECTIVE = re.compile(r"^\s*\.\. (?:auto)?(?:function|class|method|classmethod|property|"
                       r"attribute|data)::[ \t]*(\S+)((?:\n {10,}\S+)*)", re.M)


def documented(page: str) -> set[str]:
    """The last component of every name the page's directives document."""
    names = set()
    for m in DIRECTIVE.finditer(page):
        for name in [m.group(1), *m.group(2).split()]:
            names.add(name.split("(")[0].rsplit(".", 1)[-1])
    for m in re.finditer(r"^\s*:members: (.+)$", page, re.M):
        names |= {n.strip() for n in m.group(1).split(",")}
    return names


def public(module) -> set[str]:
    names = set(getattr(module, "__all__", ()))
    if not names:
        # What the module imports (modules, dataclass) is not its interface.
        names = {k for k, v in vars(module).items()
                 if not k.startswith("_") and not isinstance(v, types.ModuleType)
                 and not (callable(v) and v.__module__ != module.__name__)}
    for name in list(names):
        value = getattr(module, name)
        if isinstance(value, type) and value.__module__ == module.__name__:
            names |= {k for k in vars(value) if not k.startswith("_")}
            # Attributes an instance sets for itself.
            names |= set(getattr(value, "__annotations__", {}))
    return names


@pytest.mark.parametrize("name", MODULES)
def test_every_public_name_has_a_reference_entry(name):
    module = importlib.import_module(f"velkor.{name}")
    page = (REFERENCE / f"{name}.rst").read_text(encoding="utf-8")
    assert f"velkor.{name}" in page.splitlines()[0]
    missing = public(module) - documented(page)
    assert not missing, f"docs/reference/{name}.rst documents none of {sorted(missing)}"


def test_the_build_script_is_there():
    script = ROOT / "tools" / "docs"
    assert script.is_file() and os.access(script, os.X_OK)
    assert "-W" in script.read_text() and "doctest" in script.read_text()
