"""The type stubs shipped in the package describe the built modules."""

import ast
import importlib
import importlib.machinery
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import velkor

pytest.importorskip("mypy")

PKG = pathlib.Path(velkor.__file__).parent


def built_modules():
    names = set()
    for path in PKG.iterdir():
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix):
                names.add(path.name[: -len(suffix)])
                break  # the platform-tagged suffix comes first; plain ".so" also matches
    return sorted(names)


def test_every_built_module_has_a_stub_and_the_marker():
    assert built_modules(), "no extension module found beside velkor/__init__.py"
    assert (PKG / "py.typed").exists()
    for name in built_modules():
        assert (PKG / f"{name}.pyi").exists(), name


def test_stubs_match_the_modules():
    modules = [f"velkor.{name}" for name in built_modules()]
    env = dict(os.environ, PYTHONPATH=str(PKG.parent))
    # Without --ignore-missing-stub: a public name the stub leaves out fails.
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", *modules],
                       capture_output=True, text=True, env=env, cwd=PKG.parent.parent)
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_example_type_checks_against_the_stubs(tmp_path):
    # The stubs must accept what a real caller writes, not only match the
    # runtime's names.
    example = pathlib.Path(__file__).parent.parent / "examples" / "gate_capture.py"
    env = dict(os.environ, PYTHONPATH=str(PKG.parent))
    r = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                        "--cache-dir", str(tmp_path), str(example)],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def stub_tree(name):
    return ast.parse((PKG / f"{name}.pyi").read_text(encoding="utf-8"))


@pytest.mark.parametrize("name", built_modules())
def test_stubs_publish_no_imports(name):
    # stubtest passes a stub that re-exports what the module merely imports
    # ("import math as math"); the modules' imports are theirs, not the
    # interface.
    for node in ast.walk(stub_tree(name)):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                assert alias.asname is None or alias.asname != alias.name.split(".")[-1], \
                    f"{name}.pyi line {node.lineno} re-exports {alias.name}"
        if isinstance(node, ast.Assign):
            assert "__all__" not in {getattr(t, "id", None) for t in node.targets}, name


def stub_functions(name):
    """(qualified name, ast.FunctionDef) of every function and method in a stub."""
    found = {}
    for node in stub_tree(name).body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = item
    return found


def stub_parameters(fn):
    """(name, kind, default) of a stub function's parameters, as inspect
    names them; a default is its literal value."""
    a = fn.args
    kinds = inspect.Parameter
    positional = [(p, kinds.POSITIONAL_ONLY) for p in a.posonlyargs] + \
                 [(p, kinds.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + \
               [ast.literal_eval(d) for d in a.defaults]
    out = [(p.arg, k, d) for (p, k), d in zip(positional, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, kinds.VAR_POSITIONAL, inspect.Parameter.empty))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, kinds.KEYWORD_ONLY,
                    inspect.Parameter.empty if d is None else ast.literal_eval(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, kinds.VAR_KEYWORD, inspect.Parameter.empty))
    return out


def native_functions(module):
    """(qualified name, function) of the module's native functions and of its
    classes' native methods, class methods and properties' getters."""
    def native(f):
        # Each module makes its own function type, all named velkor.function.
        return f"{type(f).__module__}.{type(f).__qualname__}" == "velkor.function"

    for key, value in vars(module).items():
        if native(value):
            yield key, value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in vars(value).items():
                if isinstance(member, classmethod):
                    member = member.__func__
                elif isinstance(member, property):
                    member = member.fget
                if native(member):
                    yield f"{key}.{attr}", member


@pytest.mark.parametrize("name", built_modules())
def test_every_native_signature_is_the_stubs(name):
    module = importlib.import_module(f"velkor.{name}")
    stubs = stub_functions(name)
    seen = 0
    for qualname, fn in native_functions(module):
        seen += 1
        assert qualname in stubs, f"velkor.{name}.{qualname} has no stub"
        runtime = [(p.name, p.kind, p.default) for p in fn.__signature__.parameters.values()]
        stub = stub_parameters(stubs[qualname])
        assert runtime == stub, f"velkor.{name}.{qualname}"
    assert seen, f"velkor.{name} has no native function"


CHECKED = """\
import pathlib

from velkor import charset, exif, fusion, merge
from velkor.typing import Location, View

views: list[View | None] = [[("MSKU2666542", -0.08)], None, []]
text, confidence, conforms, mode = fusion.fuse_candidates(views, "container_no")
if mode == "candidate_summ":  # E: comparison-overlap
    pass
fusion.fuse_candidates(views, "container")  # E: arg-type
fusion.fuse_candidates(views, None)
fusion.edit_distance([1, 2], (3,))
charset.Tokenizer.from_file(pathlib.Path("charset.txt"))
charset.Tokenizer.from_dataset(pathlib.Path("data"))
where: Location | None = exif.location(object())
if where is not None:
    print(where["lat"] + where.get("alt", 0.0))
    where["altitude"]  # E: typeddict-item
if merge.merge_owner_serial("TGHU", "759933").how == "repaired":  # E: comparison-overlap
    pass
"""


def test_the_stubs_catch_misspelt_modes_categories_and_keys(tmp_path):
    source = tmp_path / "caller.py"
    source.write_text(CHECKED)
    env = dict(os.environ, PYTHONPATH=str(PKG.parent))
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", str(tmp_path / "cache"), str(source)],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    want = {(n, line.split("# E: ")[1]) for n, line in enumerate(CHECKED.splitlines(), 1)
            if "# E: " in line}
    got = {(int(m[1]), m[2]) for m in
           re.finditer(r"^.*?:(\d+): error: .*\[([\w-]+)\]$", r.stdout, re.M)}
    assert got == want, r.stdout + r.stderr
