"""The native function type every module uses: it must look and behave like
a Python function to callers that introspect, bind, pickle or mis-call it."""

import copy
import inspect
import os
import pathlib
import pickle
import pydoc
import shutil
import subprocess
import sys
import sysconfig
import weakref

import pytest

from velkor import fusion, iso6346

P = inspect.Parameter


def test_metadata():
    f = fusion._spec_ok
    assert f.__name__ == "_spec_ok"
    assert f.__qualname__ == "_spec_ok"
    assert f.__module__ == "velkor.fusion"
    assert f.__defaults__ == (None,)
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {"category": "str", "text": "str", "return": "bool"}
    assert f.__text_signature__ == "(category, text, registry=None)"
    assert fusion.edit_distance.__defaults__ is None
    assert "Levenshtein" in fusion.edit_distance.__doc__


def test_annotations_are_a_fresh_dict():
    a = fusion.edit_distance.__annotations__
    a["a"] = "int"
    assert fusion.edit_distance.__annotations__["a"] == "str"


def test_signature_names_kinds_defaults_annotations():
    sig = inspect.signature(fusion._spec_ok)
    assert [(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()] == [
        ("category", P.POSITIONAL_OR_KEYWORD, P.empty, "str"),
        ("text", P.POSITIONAL_OR_KEYWORD, P.empty, "str"),
        ("registry", P.POSITIONAL_OR_KEYWORD, None, P.empty),
    ]
    assert sig.return_annotation == "bool"
    assert str(sig) == "(category: 'str', text: 'str', registry=None) -> 'bool'"


def test_help_shows_signature_and_doc():
    # help() writes the signature as it writes a Python function's with the
    # same annotations; how it quotes them is the interpreter's affair.
    def edit_distance(a: "str", b: "str") -> "int":
        pass

    twin = pydoc.render_doc(edit_distance, renderer=pydoc.plaintext)
    expected = next(line.strip() for line in twin.splitlines()
                    if line.strip().startswith("edit_distance("))
    text = pydoc.render_doc(fusion.edit_distance, renderer=pydoc.plaintext)
    assert expected in text
    assert "Levenshtein" in text


@pytest.mark.parametrize("call,message", [
    (lambda: fusion.edit_distance("a"),
     "edit_distance() missing 1 required positional argument: 'b'"),
    (lambda: fusion.edit_distance(),
     "edit_distance() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: fusion.edit_distance("a", "b", "c"),
     "edit_distance() takes 2 positional arguments but 3 were given"),
    (lambda: fusion._spec_ok("a", "b", None, 1),
     "_spec_ok() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: fusion._spec_ok(registry=None),
     "_spec_ok() missing 2 required positional arguments: 'category' and 'text'"),
    (lambda: fusion.edit_distance("a", a="b"),
     "edit_distance() got multiple values for argument 'a'"),
    (lambda: fusion.edit_distance("a", c="b"),
     "edit_distance() got an unexpected keyword argument 'c'"),
    (lambda: iso6346.is_valid(),
     "is_valid() missing 1 required positional argument: 'text'"),
    (lambda: iso6346.is_valid("a", "b"),
     "is_valid() takes 1 positional argument but 2 were given"),
])
def test_wrong_calls_use_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_same_wording_as_a_python_function():
    def edit_distance(a, b):
        pass

    for args, kwargs in [((), {}), (("x",), {}), (("x", "y", "z"), {}),
                         (("x",), {"a": 1}), (("x",), {"zz": 1}), ((), {"b": 1})]:
        with pytest.raises(TypeError) as ours:
            fusion.edit_distance(*args, **kwargs)
        with pytest.raises(TypeError) as theirs:
            edit_distance(*args, **kwargs)
        assert str(ours.value) == str(theirs.value).replace(
            "test_same_wording_as_a_python_function.<locals>.", "")


@pytest.mark.parametrize("keyword", ["categroy", "Text", "TEXT", "registy", "reg", "tex",
                                     "texts", "é", "catégory", "x" * 45, "registryregistry",
                                     "b"])
def test_near_miss_keywords_read_as_a_python_functions(keyword):
    # From 3.13 the interpreter suggests the closest parameter name.
    def _spec_ok(category, text, registry=None):
        pass

    with pytest.raises(TypeError) as ours:
        fusion._spec_ok("a", "b", **{keyword: 1})
    with pytest.raises(TypeError) as theirs:
        _spec_ok("a", "b", **{keyword: 1})
    assert str(ours.value) == str(theirs.value).replace(
        "test_near_miss_keywords_read_as_a_python_functions.<locals>.", "")


def test_keywords_in_any_order():
    assert fusion.edit_distance(b="kitten", a="sitting") == 3
    assert fusion._spec_ok(text="", category=None) is False
    assert fusion._spec_ok("x", registry=None, text="a") is True


def test_binds_as_a_method_and_as_a_slot():
    class Pair:
        distance = fusion.edit_distance

        def __init__(self, s):
            self.s = s

        def __iter__(self):
            return iter(self.s)

        def __len__(self):
            return len(self.s)

    Sized = type("Sized", (object,), {"__len__": iso6346.compute_check_digit,
                                      "__getitem__": lambda self, i: "TEMU310825"[i]})
    p = Pair("kitten")
    assert p.distance("sitting") == 3
    assert inspect.signature(p.distance).parameters.keys() == {"b"}
    assert Pair.distance is fusion.edit_distance
    # len() goes through the slot with the instance as the argument
    with pytest.raises(TypeError):
        len(Sized())


def test_pickles_and_copies_by_reference():
    for f in (fusion._spec_ok, fusion.edit_distance, iso6346.repair):
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(f, proto)) is f
        assert copy.copy(f) is f and copy.deepcopy(f) is f


def test_function_type_names_its_package():
    # The type's own __module__ is a str (a descriptor for the instances'
    # __module__ must not stand in its place), so pickle refuses the type by
    # saying where it looked, in the words it has for any class of that name
    # it cannot find there.
    t = type(fusion.edit_distance)
    assert (t.__module__, t.__qualname__) == ("velkor", "function")
    assert fusion.edit_distance.__module__ == "velkor.fusion"
    twin = type("function", (), {"__module__": "velkor"})
    with pytest.raises(pickle.PicklingError) as expected:
        pickle.dumps(twin)
    with pytest.raises(pickle.PicklingError) as refused:
        pickle.dumps(t)
    assert str(refused.value) == str(expected.value)
    assert "velkor" in str(refused.value)


def test_function_type_cannot_be_instantiated():
    with pytest.raises(TypeError):
        type(fusion.edit_distance)()


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and sys.version_info < (3, 14),
    reason="free-threaded 3.13 makes modules, classes and functions immortal once a second "
           "thread has started (a plain Python module stays alive the same way)")
def test_functions_and_module_are_collected():
    # A function holds its module; the module's dict holds the function.  The
    # cycle must be collectable when a module is dropped from sys.modules.
    import gc
    import importlib

    import velkor

    saved = sys.modules.pop("velkor.fusion")
    try:
        mod = importlib.import_module("velkor.fusion")
        assert mod is not saved and mod.edit_distance("ab", "ba") == 2
        ref = weakref.ref(mod)
        del sys.modules["velkor.fusion"], velkor.fusion, mod
        gc.collect()
        assert ref() is None
    finally:
        sys.modules["velkor.fusion"] = velkor.fusion = saved


def test_globals_fall_back_to_the_builtins_as_in_a_python_module(monkeypatch):
    import builtins

    class Rules:
        @staticmethod
        def is_valid_size_type(text):
            return "from the builtins"

    monkeypatch.delattr(fusion, "iso6346")
    with pytest.raises(NameError, match="name 'iso6346' is not defined"):
        fusion._spec_ok("iso_type", "22G1")
    monkeypatch.setattr(builtins, "iso6346", Rules, raising=False)
    assert fusion._spec_ok("iso_type", "22G1") == "from the builtins"


# Keyword-only parameters, as the tokenizer's batch methods declare them:
# everything a caller sees compares with the same `def`.
def _decode_ctc_batch(self, indices, lengths: "Sequence[int] | None" = None, *,
                      workers: "int" = 1) -> "list[str]":
    pass


def _beam_search_batch(self, log_probs, lengths: "Sequence[int] | None" = None,
                       beam_width: "int" = 10, top_k: "int | None" = None, *,
                       workers: "int" = 1, from_logits: "bool" = False, offsets: "bool" = False,
                       keep_empty: "bool" = False) -> "list[list[tuple[str, float]]]":
    pass


KEYWORD_ONLY = [("decode_ctc_batch", _decode_ctc_batch),
                ("beam_search_batch", _beam_search_batch)]


@pytest.mark.parametrize("name,twin", KEYWORD_ONLY)
def test_keyword_only_metadata(name, twin):
    from velkor.charset import Tokenizer

    f = getattr(Tokenizer, name)
    kwdefaults = dict(twin.__kwdefaults__)
    assert f.__kwdefaults__ == kwdefaults and kwdefaults["workers"] == 1
    assert f.__defaults__ == twin.__defaults__
    assert str(inspect.signature(f)) == str(inspect.signature(twin))
    assert [(p.name, p.kind, p.default) for p in inspect.signature(f).parameters.values()] == \
        [(p.name, p.kind, p.default) for p in inspect.signature(twin).parameters.values()]
    assert f.__text_signature__.startswith("($self, ")
    assert f.__text_signature__.endswith(
        ", *, " + ", ".join(f"{k}={v!r}" for k, v in kwdefaults.items()) + ")")
    # A copy: changing it changes nothing.
    f.__kwdefaults__["workers"] = 0
    assert f.__kwdefaults__ == kwdefaults


@pytest.mark.parametrize("name,twin", KEYWORD_ONLY)
@pytest.mark.parametrize("args,kwargs", [
    ((1, 2, 3, 4, 5, 6, 7), {}),
    ((1, 2, 3, 4, 5, 6, 7), {"workers": 1}),
    ((1, 2, 3, 4, 5, 6), {"workers": 1, "lengths": 2}),
    ((1,), {}),
    ((1, 2), {"workers": 1, "nope": 2}),
    ((1, 2), {"worker": 1}),
    ((1, 2), {"workers": 1, "lengths": None, "indices": 3}),
    ((1,), {"workers": 1}),
    ((), {"workers": 1}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4, 5), {"workers": 2}),
])
def test_keyword_only_wrong_calls_read_as_a_python_functions(name, twin, args, kwargs):
    from velkor.charset import Tokenizer

    f = getattr(Tokenizer, name)
    try:
        twin(*args, **kwargs)
    except TypeError as e:
        theirs = str(e).replace("_" + name, name)
    else:
        return  # a call the twin accepts binds for ours too (tested elsewhere)
    with pytest.raises(TypeError) as ours:
        f(*args, **kwargs)
    assert str(ours.value) == theirs.replace(f"{name}()", f"Tokenizer.{name}()")


# A table entry and its implementation are held together by the build: an
# entry that names another number of parameters than the implementation
# takes must not compile.  The matching module must, or the check proves
# nothing.
SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
COMPILER = shutil.which(os.environ.get("CXX", "c++"))
PYTHON_H = pathlib.Path(sysconfig.get_paths()["include"]) / "Python.h"

COUNTED_MODULE = """
#include "capi/capi.hpp"
namespace {
PyObject* scale(PyObject*, PyObject* x, PyObject* factor) { return PyNumber_Multiply(x, factor); }
constexpr capi::Param scale_params[] = {PARAMS};
constexpr capi::FunctionSpec functions[] = {
    {.name = "scale", .params = scale_params, .impl = capi::impl<scale>}};
struct State : capi::ModuleState<State> {};
constexpr capi::ModuleSpec<State> spec{.doc = "", .functions = functions};
}  // namespace
CAPI_MODULE(velkor, counted, spec)
"""


@pytest.mark.skipif(not (SRC / "capi").is_dir() or COMPILER is None or not PYTHON_H.exists(),
                    reason="needs the sources, a C++ compiler and the interpreter's headers")
@pytest.mark.parametrize("params,builds", [
    ('{"x"}, {"factor", nullptr, 2.0}', True),
    ('{"x"}', False),
    ('{"x"}, {"factor"}, {"extra", nullptr, capi::None}', False),
])
def test_table_and_implementation_disagreeing_do_not_build(tmp_path, params, builds):
    source = tmp_path / "counted.cpp"
    source.write_text(COUNTED_MODULE.replace("PARAMS", params))
    # The compiler is no test subject: a sanitizer runtime preloaded for the
    # suite would report the compiler's own leaks.
    env = {k: v for k, v in os.environ.items()
           if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
    done = subprocess.run(
        [COMPILER, "-std=c++20", "-fsyntax-only", f"-I{SRC}", f"-I{PYTHON_H.parent}", str(source)],
        capture_output=True, text=True, env=env)
    assert (done.returncode == 0) == builds, done.stderr
    if not builds:
        assert "implementation_takes_other_parameters_than_its_table_names" in done.stderr
