"""tools/install_pythons.py takes the Debian archive from the machine's apt
sources, in both of apt's formats, and says so when they name none."""

import importlib.util
import pathlib

import pytest

TOOL = pathlib.Path(__file__).parent.parent / "tools" / "install_pythons.py"
if not TOOL.exists():  # the sdist's tests without the tools
    pytest.skip("tools/install_pythons.py is not here", allow_module_level=True)
spec = importlib.util.spec_from_file_location("install_pythons", TOOL)
install_pythons = importlib.util.module_from_spec(spec)
spec.loader.exec_module(install_pythons)

ONE_LINE = """\
# the machine's mirror
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://mirror.test/debian/ bookworm main contrib
deb-src http://mirror.test/debian bookworm main
deb http://third-party.test/apt stable contrib
"""
DEB822 = """\
Types: deb
# http://snapshot.test/archive/debian/20250520T000000Z
URIs: http://deb822.test/debian
Suites: bookworm
  bookworm-updates
Components: main

Enabled: no
Types: deb
URIs: http://disabled.test/debian
Suites: sid
Components: main
"""


def sources(tmp_path, **files):
    (tmp_path / "sources.list.d").mkdir()
    for name, text in files.items():
        (tmp_path / name.replace("__", "/").replace("_", ".")).write_text(text)
    return tmp_path


def test_both_formats_are_read_in_apts_order(tmp_path):
    root = sources(tmp_path, sources_list=ONE_LINE, sources_list_d__x_sources=DEB822,
                   sources_list_d__y_list_disabled="deb http://ignored.test/debian sid main\n")
    assert install_pythons.apt_sources(root) == [
        ("http://mirror.test/debian/", ["bookworm"], ["main", "contrib"]),
        ("http://mirror.test/debian", ["bookworm"], ["main"]),
        ("http://third-party.test/apt", ["stable"], ["contrib"]),
        ("http://deb822.test/debian", ["bookworm", "bookworm-updates"], ["main"]),
    ]


def test_the_first_main_archive_that_serves_the_suites(tmp_path):
    root = sources(tmp_path, sources_list=ONE_LINE, sources_list_d__x_sources=DEB822)
    asked = []

    def serves(uri):
        asked.append(uri)
        return "deb822" in uri

    assert install_pythons.debian_archive(root, serves=serves) == "http://deb822.test/debian"
    # Each archive once, without its trailing slash; no third-party one.
    assert asked == ["http://mirror.test/debian", "http://deb822.test/debian"]
    with pytest.raises(LookupError, match="none of the archives .* serves"):
        install_pythons.debian_archive(root, serves=lambda uri: False)


def test_no_archive_configured_is_said(tmp_path):
    root = sources(tmp_path, sources_list="deb http://third-party.test/apt stable contrib\n")
    with pytest.raises(LookupError, match="name no archive with a main component"):
        install_pythons.debian_archive(root, serves=lambda uri: True)
