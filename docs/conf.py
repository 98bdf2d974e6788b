"""Sphinx configuration of the velkor documentation (built by tools/docs)."""

import os
import pathlib
import re
import sys
import tomllib

import velkor

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "docs" / "_ext"))

with open(ROOT / "pyproject.toml", "rb") as f:
    _project = tomllib.load(f)["project"]

project = "velkor"
author = "the velkor developers"
copyright = "the velkor developers"
release = velkor.__version__
version = ".".join(release.split(".")[:2])
if release != _project["version"]:
    raise RuntimeError(f"the installed velkor is {release}, this tree {_project['version']}: "
                       "install the tree first (tools/docs does)")

# Sphinx 9 would otherwise document an extension module by executing its
# stub, which has the types but not the documentation strings: autodoc
# imports the modules themselves and stub_signatures takes the signatures
# from the stubs.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "myst_parser",
    "stub_signatures",
]
# Only docs/changelog.rst reads Markdown: it includes CHANGELOG.md.
source_suffix = {".rst": "restructuredtext"}

exclude_patterns = ["_build"]
default_role = "py:obj"
nitpicky = True
# Built offline, so the standard library's own pages are not at hand for
# cross-references; builtins and typing names resolve without them, these
# few do not.
nitpick_ignore = [
    ("py:class", "os.PathLike"),
    ("py:class", "PIL.Image.Image"),
    ("py:class", "numpy.ndarray"),
    ("py:class", "re.Pattern"),
    ("py:class", "NoneType"),
]
nitpick_ignore_regex = [("py:class", r"collections\.abc\.\w+")]

# Signatures come from the stubs (stub_signatures), not from the modules'
# recorded annotations; the documentation strings come from the modules.
autodoc_typehints = "signature"
autodoc_member_order = "bysource"
autodoc_default_options = {"exclude-members": "__weakref__, __dict__, __init__"}
python_use_unqualified_type_names = True
python_maximum_signature_line_length = 88
add_module_names = False

html_theme = "alabaster"
html_title = f"velkor {release}"
# Wide enough at 1280 pixels for the examples' 88 columns beside the
# sidebar; narrower windows wrap code (_static/velkor.css) rather than
# scroll it.
html_theme_options = {"description": _project["description"], "page_width": "1240px",
                      "sidebar_width": "230px", "body_max_width": "none"}
html_static_path = ["_static"]
html_css_files = ["velkor.css"]
templates_path = ["_templates"]
# The version, under the project's name on every page.
html_sidebars = {"**": ["about.html", "version.html", "searchfield.html", "navigation.html",
                        "relations.html"]}

# Every example runs from the project's root: a few read examples/data.  The
# modules' own documentation strings show their examples as run inside the
# module, with its names at hand.
doctest_global_setup = f"""
import os
os.chdir({str(ROOT)!r})
from velkor.charset import Tokenizer
from velkor.merge import merge_owner_serial
"""


# The module docstrings name command-line options (--help, --trigger) in
# plain text, where the typesetting of dashes would print "--" as an en
# dash; shown as code, they keep both hyphens, as they are typed.
_OPTION = re.compile(r"(?<![\w`-])(--[A-Za-z][\w-]*)")


def _options_as_code(app, what, name, obj, options, lines):
    for i, line in enumerate(lines):
        if not line.lstrip().startswith((">>>", "...")):
            lines[i] = _OPTION.sub(r"``\1``", line)


def setup(app):
    app.connect("autodoc-process-docstring", _options_as_code)
