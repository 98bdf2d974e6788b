import inspect
import os
import pathlib
import re

import pytest
from hypothesis import given, settings, strategies as st

from velkor import fusion
from support import assert_no_leak, same_from_threads


def plain_key(file_name):
    stem = os.path.splitext(os.path.basename(file_name))[0]
    m = re.match(r"([^-]+-[^-]+)", stem)
    return m.group(1) if m else stem


def test_module_holds_exactly_its_functions_and_imports():
    # os and re are the function's business at call time, not module globals
    names = {k for k in vars(fusion) if not k.startswith("__")}
    assert names == {"_spec_ok", "edit_distance", "has_consensus", "fuse_candidates",
                     "fuse", "Fused", "group_key", "collections", "math", "iso6346"}


def test_signature_and_doc():
    f = fusion.group_key
    assert f.__annotations__ == {"file_name": "str", "return": "str"}
    assert f.__defaults__ is None
    assert str(inspect.signature(f)) == "(file_name: 'str') -> 'str'"
    assert "'1-122700001-OCR-AH-A01.jpg' -> '1-122700001'." in f.__doc__
    assert f(file_name="1-2-3") == "1-2"
    with pytest.raises(TypeError, match=r"group_key\(\) missing 1 required positional"):
        f()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        f("a", "b")


@pytest.mark.parametrize("name,key", [
    ("1-122700001-OCR-AH-A01.jpg", "1-122700001"),
    ("/data/gate/2024-05-01/1-122700001-OCR-AH-A01.jpg", "1-122700001"),
    ("captures/1-122700001-OCR-LB-A03.png", "1-122700001"),
    ("1-122700001.jpg", "1-122700001"),
    ("image.jpg", "image"),
    ("-122700001-OCR.jpg", "-122700001-OCR"),
    ("1--122700001.jpg", "1--122700001"),
    ("1-.jpg", "1-"),
    ("a-b-c.tar.gz", "a-b"),
    ("x.y-z.jpg", "x.y-z"),
    ("dir/", ""),
    ("/", ""),
    ("", ""),
    # leading dots are not an extension; a later dot is
    (".hidden", ".hidden"),
    ("..", ".."),
    ("..a-b", "..a-b"),
    ("..a-b-c", "..a-b"),
    (".a-b.jpg", ".a-b"),
    ("a-b.", "a-b"),
    ("1-2.d/3-4-5", "3-4"),      # a dot in a directory is not the component's
    ("1 2-3 4-5.jpg", "1 2-3 4"),
    ("é-가나-\U0001F6A2.jpg", "é-가나"),
    ("a\nb-c\nd-e", "a\nb-c\nd"),  # newlines are ordinary characters
    ("a-b\n.jpg", "a-b\n"),
    ("a\\b-c-d", "a\\b-c"),       # only "/" separates components
])
def test_keys(name, key):
    assert fusion.group_key(name) == key == plain_key(name)


def test_an_unchanged_name_is_returned_itself():
    name = "1-122700001"
    assert fusion.group_key(name) is name
    assert type(fusion.group_key("a-b-c")) is str


names = st.text(st.sampled_from("ab1-./\n é가\U0001F6A2"), max_size=20)


@settings(max_examples=2000, deadline=None)
@given(names)
def test_equals_the_path_and_pattern_formulation(name):
    assert fusion.group_key(name) == plain_key(name)


@settings(max_examples=300, deadline=None)
@given(st.text(max_size=30))
def test_any_text(name):
    assert fusion.group_key(name) == plain_key(name)


class Name(str):
    pass


@pytest.mark.parametrize("name", [Name("dir/1-2-3.jpg"), pathlib.PurePosixPath("d/1-2-3.jpg")])
def test_other_path_types_as_the_path_functions_take_them(name):
    assert fusion.group_key(name) == plain_key(name) == "1-2"


@pytest.mark.parametrize("name", [b"d/1-2-3.jpg", None, 5])
def test_what_the_path_functions_refuse(name):
    with pytest.raises(TypeError):
        plain_key(name)
    with pytest.raises(TypeError):
        fusion.group_key(name)


def test_no_leaks():
    assert_no_leak(fusion.group_key, "/data/gate/1-122700001-OCR-AH-A01.jpg")
    assert_no_leak(fusion.group_key, "가-나-다.jpg")
    assert_no_leak(fusion.group_key, "plain")
    assert_no_leak(fusion.group_key, Name("d/1-2-3.jpg"), calls=500)
    assert_no_leak(fusion.group_key, b"1-2", calls=500, expect=TypeError)
    assert_no_leak(fusion.group_key, expect=TypeError)


def test_same_results_from_threads():
    same_from_threads(fusion.group_key, [("/a/1-122700001-OCR-AH-A01.jpg",), ("x.y-z.jpg",),
                                         ("é-가나-\U0001F6A2.jpg",), (Name("1-2-3"),)])
