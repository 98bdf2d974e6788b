"""velkor.topics: the two tables and names, text and summary."""

import collections
import inspect
import types

import pytest

from velkor import topics
from support import assert_no_leak, run_in_subinterpreter, same_from_threads

CONSTANTS = {
    "trigger": ("TRIGGER_EN", "TRIGGER_KO"),
    "webhook": ("WEBHOOK_EN", "WEBHOOK_KO"),
    "settings": ("SETTINGS_EN", "SETTINGS_KO"),
}

SUMMARIES = {
    "trigger": ("when a photograph gets taken, and how a PLC asks for one",
                "언제 사진을 찍는가, PLC 가 그것을 어떻게 요청하는가"),
    "webhook": ("pushing every result somewhere as it happens",
                "결과가 나올 때마다 어딘가로 밀어 보내기"),
    "settings": ("every server setting and where a value can come from",
                 "서버 설정 전부와 값이 올 수 있는 자리"),
}


def test_module_holds_its_texts_tables_and_functions_and_imports_nothing():
    public = {k for k in vars(topics) if not k.startswith("__")}
    constants = {c for pair in CONSTANTS.values() for c in pair}
    assert public == constants | {"TOPICS", "SUMMARY", "names", "text", "summary"}
    assert not [v for v in vars(topics).values() if isinstance(v, types.ModuleType)]
    for c in constants:
        assert type(getattr(topics, c)) is str


def test_docstring_gives_the_reasons_for_the_shape():
    doc = " ".join(topics.__doc__.split())
    for reason in ["--help", "reference table", "seven flags", "--trigger",
                   "narratives, not tables", "epilog", "LINES", "i18n",
                   "half a page of English", "parse against"]:
        assert reason in doc


def test_topics_table_pairs_are_the_constants_themselves():
    assert list(topics.TOPICS) == ["trigger", "webhook", "settings"]
    for name, (en, ko) in CONSTANTS.items():
        pair = topics.TOPICS[name]
        assert type(pair) is tuple and len(pair) == 2
        assert pair[0] is getattr(topics, en)
        assert pair[1] is getattr(topics, ko)


def test_summary_table():
    assert list(topics.SUMMARY) == ["trigger", "webhook", "settings"]
    assert topics.SUMMARY == SUMMARIES
    assert all(type(pair) is tuple for pair in topics.SUMMARY.values())


def test_names_is_a_sorted_fresh_list():
    first = topics.names()
    assert first == ["settings", "trigger", "webhook"]
    first.append("extra")
    second = topics.names()
    assert second == ["settings", "trigger", "webhook"]
    assert second is not topics.names()


@pytest.mark.parametrize("args,kwargs,korean", [
    (("webhook",), {}, False),
    (("webhook", "en"), {}, False),
    (("webhook", "ko"), {}, True),
    (("webhook",), {"lang": "ko"}, True),
    ((), {"lang": "ko", "name": "webhook"}, True),
    (("webhook", "KO"), {}, False),
    (("webhook", "ko-KR"), {}, False),
    (("webhook", "ko_KR"), {}, False),
    (("webhook", " ko"), {}, False),
    (("webhook", "fr"), {}, False),
    (("webhook", ""), {}, False),
    (("webhook", None), {}, False),
    (("webhook", b"ko"), {}, False),
])
def test_only_exactly_ko_selects_korean(args, kwargs, korean):
    expected = topics.WEBHOOK_KO if korean else topics.WEBHOOK_EN
    assert topics.text(*args, **kwargs) is expected
    assert topics.summary(*args, **kwargs) == SUMMARIES["webhook"][korean]


@pytest.mark.parametrize("name", ["Trigger", "WEBHOOK", "setting", " settings", "settings\n",
                                  "help", "", b"trigger", 0, None, ("trigger",)])
def test_a_name_that_is_no_topic(name):
    for lang in ("en", "ko"):
        assert topics.text(name, lang) is None
        assert topics.summary(name, lang) == ""
        assert type(topics.summary(name, lang)) is str


@pytest.mark.parametrize("name", list(CONSTANTS))
def test_text_returns_the_object_held_in_the_table(name):
    en, ko = topics.TOPICS[name]
    assert topics.text(name) is en
    assert topics.text(name, "ko") is ko


def test_summary_of_trigger():
    assert topics.summary("trigger") == "when a photograph gets taken, and how a PLC asks for one"
    assert topics.summary("trigger", "ko") == "언제 사진을 찍는가, PLC 가 그것을 어떻게 요청하는가"


def test_language_is_compared_by_equality():
    class Lang(str):
        pass

    assert topics.text("trigger", Lang("ko")) is topics.TRIGGER_KO
    assert topics.text(Lang("trigger")) is topics.TRIGGER_EN

    class Broken:
        def __eq__(self, other):
            raise ZeroDivisionError("lang")
        __hash__ = object.__hash__

    with pytest.raises(ZeroDivisionError, match="lang"):
        topics.text("trigger", Broken())
    with pytest.raises(ZeroDivisionError, match="lang"):
        topics.summary("nothing", Broken())


@pytest.mark.parametrize("fn", [topics.text, topics.summary])
@pytest.mark.parametrize("name", [[], {}, {"trigger"}, ["trigger"]])
def test_a_name_that_cannot_be_a_key_raises_type_error(fn, name):
    with pytest.raises(TypeError, match="unhashable type"):
        fn(name)


@pytest.mark.parametrize("call,message", [
    (lambda: topics.text(), "text() missing 1 required positional argument: 'name'"),
    (lambda: topics.summary(lang="ko"),
     "summary() missing 1 required positional argument: 'name'"),
    (lambda: topics.text("a", "b", "c"),
     "text() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: topics.text("a", language="ko"),
     "text() got an unexpected keyword argument 'language'"),
    (lambda: topics.summary("a", name="b"), "summary() got multiple values for argument 'name'"),
    (lambda: topics.names("trigger"), "names() takes 0 positional arguments but 1 was given"),
    (lambda: topics.names(name="trigger"), "names() got an unexpected keyword argument 'name'"),
])
def test_wrong_calls(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_signatures_annotations_and_docstrings():
    assert str(inspect.signature(topics.names)) == "() -> 'list[str]'"
    assert topics.names.__annotations__ == {"return": "list[str]"}
    assert topics.names.__doc__ is None
    assert str(inspect.signature(topics.text)) == "(name: 'str', lang: 'str' = 'en') -> 'str | None'"
    assert topics.text.__annotations__ == {"name": "str", "lang": "str", "return": "str | None"}
    assert topics.text.__doc__ == (
        "The topic in the language asked for, or None if there is no such topic.")
    assert str(inspect.signature(topics.summary)) == "(name: 'str', lang: 'str' = 'en') -> 'str'"
    assert topics.summary.__annotations__ == {"name": "str", "lang": "str", "return": "str"}
    assert topics.summary.__doc__ is None
    for fn in (topics.names, topics.text, topics.summary):
        assert fn.__module__ == "velkor.topics"


def test_the_tables_are_read_as_they_are_at_the_call(monkeypatch):
    monkeypatch.setitem(topics.TOPICS, "extra", ("extra en", "extra ko"))
    assert topics.names() == ["extra", "settings", "trigger", "webhook"]
    assert topics.text("extra", "ko") == "extra ko"
    monkeypatch.setattr(topics, "TOPICS", {"only": ("en", "ko")})
    monkeypatch.setattr(topics, "SUMMARY", {"only": ("one", "하나")})
    assert topics.names() == ["only"]
    assert topics.text("only") == "en"
    assert topics.text("trigger") is None
    assert topics.summary("only", "ko") == "하나"
    assert topics.summary("trigger") == ""


class Table(collections.UserDict):
    """A mapping that is not a dict: the tables' generic path."""


@pytest.mark.parametrize("wrap", [types.MappingProxyType, Table, collections.OrderedDict])
def test_tables_that_are_not_plain_dicts_give_the_same_answers(monkeypatch, wrap):
    cases = [(n, lang) for n in ["trigger", "webhook", "settings", "Trigger", "x"]
             for lang in ["en", "ko", "KO"]]
    texts = [topics.text(*c) for c in cases]
    summaries = [topics.summary(*c) for c in cases]
    names = topics.names()
    monkeypatch.setattr(topics, "TOPICS", wrap(topics.TOPICS))
    monkeypatch.setattr(topics, "SUMMARY", wrap(topics.SUMMARY))
    assert [topics.text(*c) for c in cases] == texts
    assert all(a is b for a, b in zip((topics.text(*c) for c in cases), texts))
    assert [topics.summary(*c) for c in cases] == summaries
    assert topics.names() == names
    with pytest.raises(TypeError):
        topics.text([])


def test_pairs_that_are_not_tuples(monkeypatch):
    monkeypatch.setitem(topics.TOPICS, "listed", ["en", "ko"])
    monkeypatch.setitem(topics.SUMMARY, "short", ("only english",))
    assert topics.text("listed", "ko") == "ko"
    assert topics.summary("short") == "only english"
    with pytest.raises(IndexError):
        topics.summary("short", "ko")


def test_missing_table_is_a_name_error(monkeypatch):
    monkeypatch.delattr(topics, "TOPICS")
    with pytest.raises(NameError, match="TOPICS"):
        topics.names()
    with pytest.raises(NameError, match="TOPICS"):
        topics.text("trigger")


@pytest.mark.parametrize("fn,args,expect", [
    (topics.names, (), None),
    (topics.text, ("trigger", "ko"), None),
    (topics.text, ("no such topic",), None),
    (topics.summary, ("webhook",), None),
    (topics.summary, ("no such topic", "ko"), None),
    (topics.text, ([],), TypeError),
    (topics.summary, ({},), TypeError),
    (topics.text, (), TypeError),
])
def test_no_leaks(fn, args, expect):
    assert_no_leak(fn, *args, expect=expect)


def test_no_leaks_on_the_generic_path(monkeypatch):
    monkeypatch.setattr(topics, "TOPICS", Table(topics.TOPICS))
    assert_no_leak(topics.names)
    assert_no_leak(topics.text, "settings", "ko")


def test_same_from_threads():
    cases = [(n, lang) for n in ["trigger", "webhook", "settings", "nothing"]
             for lang in ["en", "ko"]]
    same_from_threads(topics.text, cases)
    same_from_threads(topics.summary, cases)


def test_in_a_subinterpreter():
    run_in_subinterpreter("""
        from velkor import topics
        assert topics.names() == ["settings", "trigger", "webhook"]
        assert topics.text("trigger", "ko") is topics.TRIGGER_KO
        assert topics.summary("webhook") == "pushing every result somewhere as it happens"
        assert topics.text("Trigger") is None
    """)
