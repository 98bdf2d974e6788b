"""The six long help texts: layout, the fixed items of each topic, the same
content in both languages, and command lines that parse."""

from __future__ import annotations

import argparse
import ipaddress
import re
import shlex
import unicodedata
import urllib.parse

import pytest

from velkor import topics

TEXTS = {(name, lang): pair[i] for name, pair in topics.TOPICS.items()
         for i, lang in enumerate(("en", "ko"))}
ALL = pytest.mark.parametrize("name,lang", list(TEXTS), ids=[f"{n}-{l}" for n, l in TEXTS])
BY_TOPIC = pytest.mark.parametrize("name", list(topics.TOPICS))

LEADS = {
    "trigger": ("When a photograph gets taken, and how a PLC asks for one.",
                "언제 사진을 찍는가, 그리고 PLC 가 그것을 어떻게 요청하는가."),
    "webhook": ("Pushing every result somewhere, instead of waiting to be asked.",
                "결과가 나올 때마다 어딘가로 밀어 보낸다. 물어보기를 기다리지 않는다."),
    "settings": ("Every server setting, and the places one can come from.",
                 "서버 설정 전부, 그리고 값이 올 수 있는 자리들."),
}

HEADINGS = {
    "trigger": [
        ("THE LAST FOUR ARE ONE DECISION", "뒤의 넷은 한 덩어리다"),
        ("0.0.0.0 IS NOT AN ADDRESS", "0.0.0.0 은 주소가 아니다"),
        ("8100 AND 8010 ARE DIFFERENT DOORS", "8100 과 8010 은 다른 문이다"),
        ("WHAT THE PLC ACTUALLY SENDS", "PLC 가 실제로 보내는 것"),
        ("OPEN THE FIREWALL. THIS IS WHERE IT USUALLY STOPS", "방화벽을 연다. 대개 여기서 막힌다"),
        ("CHECK IT WITH A BROWSER FIRST", "먼저 브라우저로 확인한다"),
        ("START HERE INSTEAD", "여기서부터 시작한다"),
    ],
    "webhook": [
        ("TRY IT WITH TWO TERMINALS", "터미널 두 개로 시험한다"),
        ("THE SETTINGS", "설정"),
    ],
    "settings": [
        ("THE ENVIRONMENT RULE", "환경변수 규칙"),
    ],
}

LANG_INDEX = {"en": 0, "ko": 1}


def width(line: str) -> int:
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def lines_of(text: str) -> list[str]:
    return text.split("\n")[:-1]


def indent(line: str) -> int:
    return len(line) - len(line.lstrip(" "))


def sections(name: str, lang: str) -> list[str]:
    """The text cut at its headings: the part before the first, then one per heading."""
    heads = {h[LANG_INDEX[lang]] for h in HEADINGS[name]}
    out: list[list[str]] = [[]]
    for line in lines_of(TEXTS[name, lang]):
        if line in heads:
            out.append([])
        else:
            out[-1].append(line)
    return ["\n".join(s) for s in out]


def commands(text: str) -> list[tuple[int, list[str]]]:
    """Every `velkor ...` example: (indent, its lines with continuations).
    A row of a command table keeps only the command, before its description."""
    found: list[tuple[int, list[str]]] = []
    lines = lines_of(text)
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(" ") and line.lstrip().startswith("velkor "):
            first = indent(line)
            block = [re.split(r" {2,}", line.strip())[0]]
            i += 1
            while i < len(lines) and lines[i].strip() and indent(lines[i]) == first + 2:
                block.append(lines[i].strip())
                i += 1
            found.append((first, block))
        else:
            i += 1
    return found


def joined(block: list[str]) -> str:
    return " ".join(block)


# ---------------------------------------------------------------- layout


@ALL
def test_starts_with_its_lead_line_and_a_blank_line(name, lang):
    lead = LEADS[name][LANG_INDEX[lang]]
    assert lead.endswith(".")
    assert TEXTS[name, lang].startswith(lead + "\n\n")
    assert TEXTS[name, lang][len(lead) + 2] != "\n"


@ALL
def test_ends_with_exactly_one_newline(name, lang):
    text = TEXTS[name, lang]
    assert text.endswith("\n") and not text.endswith("\n\n")


@ALL
def test_no_line_wider_than_79_columns(name, lang):
    wide = [(width(line), line) for line in lines_of(TEXTS[name, lang]) if width(line) > 79]
    assert not wide


@ALL
def test_prose_keeps_a_flag_with_its_value_and_a_word_with_its_particle(name, lang):
    # A reader looks for "--trigger-host 0.0.0.0" as it is typed; a Korean
    # line that opens with a bound word (만큼, 에는) reads as a new thought.
    text = TEXTS[name, lang]
    assert not re.findall(r"--[a-z-]+\n *[0-9]", text)
    assert not re.findall(r"(?m)^(?:만큼|에는|에|은|는|을|를|이다)(?: |$)", text)


@pytest.mark.parametrize("line,columns", [("abc", 3), ("설정", 4), ("PLC 가", 6),
                                          ("ＡＢ", 4), ("→", 1)])
def test_width_counts_wide_characters_twice(line, columns):
    assert width(line) == columns


@ALL
def test_plain_lines_and_single_blank_lines(name, lang):
    lines = lines_of(TEXTS[name, lang])
    assert not [line for line in lines if line != line.rstrip()]
    assert not [line for line in lines if any(unicodedata.category(c) == "Cc" for c in line)]
    assert not [i for i in range(1, len(lines)) if lines[i] == lines[i - 1] == ""]
    assert lines[-1] != ""


@ALL
def test_headings_in_order_on_lines_of_their_own(name, lang):
    lines = lines_of(TEXTS[name, lang])
    expected = [h[LANG_INDEX[lang]] for h in HEADINGS[name]]
    where = [lines.index(h) for h in expected]
    assert where == sorted(where)
    for i in where:
        assert lines[i - 1] == "" and lines[i + 1] == ""
    if lang == "en":
        assert all(h == h.upper() for h in expected)
        capitals = [line for line in lines[2:]
                    if line and line[0] != " " and line == line.upper()]
        assert capitals == expected
    else:
        assert not any(h[0] in lines for h in HEADINGS[name])


@ALL
def test_indents(name, lang):
    lines = lines_of(TEXTS[name, lang])
    depth = {indent(line) for line in lines if line}
    allowed = {0, 2, 4} | ({6} if name == "trigger" else set()) | ({28} if name == "webhook" else set())
    assert depth <= allowed


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_trigger_opens_with_its_example_over_four_lines(lang):
    lines = lines_of(TEXTS["trigger", lang])
    example = lines[2:6]
    assert [indent(line) for line in example] == [4, 6, 6, 6]
    assert example[0].lstrip().startswith("velkor watch --source ")
    assert example[1].lstrip().startswith("--server ")
    assert example[2].strip() == "--trigger http --trigger-host 0.0.0.0 --trigger-port 8100"
    assert example[3].lstrip().startswith("--trigger-token ")
    assert lines[6] == ""


@ALL
def test_command_continuations_are_two_further_and_carry_no_continuation_mark(name, lang):
    lines = lines_of(TEXTS[name, lang])
    for first, block in commands(TEXTS[name, lang]):
        assert first in (2, 4)
    marked = [line for line in lines if line.endswith(("\\", "^", "`"))]
    assert all(line.lstrip().startswith(("New-NetFirewallRule", "-Protocol")) for line in marked)


@pytest.mark.parametrize("name", list(topics.TOPICS))
def test_korean_particles_stand_apart_from_latin_words(name):
    # "PLC 가", "--token 과 ": a particle never runs into a Latin word or code token.
    assert not re.findall(r"[A-Za-z][가-힣]+", TEXTS[name, "ko"])


# ------------------------------------- what the prose must tell the reader


def prose_after(lines: list[str], start: int, name: str, lang: str) -> str:
    """The plain prose from `start` up to the next indented block or heading,
    joined into one line so that a phrase broken over lines still matches."""
    heads = {h[LANG_INDEX[lang]] for h in HEADINGS[name]}
    out = []
    for line in lines[start:]:
        if line.startswith(" ") or line in heads:
            break
        out.append(line)
    return " ".join(" ".join(out).split())


def broken_commands(name: str, lang: str) -> list[tuple[str, str]]:
    """(the command's first two words, the prose after it) for every `velkor`
    example broken over lines."""
    lines = lines_of(TEXTS[name, lang])
    found = []
    for i, line in enumerate(lines):
        if line.lstrip().startswith("velkor ") and i + 1 < len(lines) \
                and indent(lines[i + 1]) == indent(line) + 2:
            end = i + 1
            while end < len(lines) and indent(lines[end]) == indent(line) + 2 and lines[end]:
                end += 1
            found.append((" ".join(line.split()[:2]), prose_after(lines, end, name, lang)))
    return found


ONE_LINE = {"en": "type it as one line", "ko": "한 줄로 이어서 입력한다"}


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_every_broken_command_says_it_is_typed_as_one_line(lang):
    # Nothing else joins these lines: pasted as printed, each would run alone.
    broken = {name: broken_commands(name, lang) for name in topics.TOPICS}
    assert {name: [c for c, _ in found] for name, found in broken.items()} == {
        "trigger": ["velkor watch", "velkor fake-plc"],
        "webhook": ["velkor server"],
        "settings": [],
    }
    for name, found in broken.items():
        for command, after in found:
            assert ONE_LINE[lang] in after, (name, command)


QUERY_TOKEN_WARNING = {"en": (r"\blogs\b", r"\bprefer the header\b"),
                       "ko": (r"로그에", r"헤더 방식을 쓴다")}


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_the_query_string_token_comes_with_its_warning(lang):
    lines = lines_of(TEXTS["trigger", lang])
    (at,) = [i for i, line in enumerate(lines) if "?token=" in line]
    after = prose_after(lines, at + 1, "trigger", lang)
    assert all(re.search(p, after, re.I) for p in QUERY_TOKEN_WARNING[lang]), after


ALL_INTERFACES = {"en": "0.0.0.0 stands for every network interface of this machine",
                  "ko": "0.0.0.0 은 이 컴퓨터의 모든 네트워크 인터페이스를"}


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_0000_is_explained_as_every_interface_of_this_machine(lang):
    # In the prose before the two rows that compare it with leaving the option out.
    section = sections("trigger", lang)[2].split("\n")
    rows_at = next(i for i, line in enumerate(section) if line.startswith("  --trigger-host"))
    assert ALL_INTERFACES[lang] in " ".join(" ".join(section[:rows_at]).split())


# ------------------------------------------------ the firewall rule


FIREWALL = ['New-NetFirewallRule', '-DisplayName', 'velkor trigger 8100', '-Direction',
            'Inbound', '-Protocol', 'TCP', '-LocalPort', '8100', '-Profile', 'Any',
            '-Action', 'Allow', '-RemoteAddress']

DOC_NETS = [ipaddress.ip_network(n) for n in ("192.0.2.0/24", "198.51.100.0/24",
                                               "203.0.113.0/24")]


def firewall_rule(text: str) -> list[str]:
    lines = lines_of(text)
    start = next(i for i, line in enumerate(lines)
                 if line.lstrip().startswith("New-NetFirewallRule"))
    return lines[start:start + 3]


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_firewall_rule_is_one_command_however_it_is_pasted(lang):
    rule = firewall_rule(TEXTS["trigger", lang])
    assert [indent(line) for line in rule] == [2, 4, 4]
    # PowerShell's continuation: a space and a backtick ending the line.
    assert rule[0].endswith(" `") and rule[1].endswith(" `")
    assert not rule[2].endswith("`")
    words = shlex.split(" ".join(line.removesuffix(" `") for line in rule))
    assert words[:-1] == FIREWALL
    network = ipaddress.ip_network(words[-1])
    assert network.prefixlen == 24 and network in DOC_NETS
    # The paragraph after it: only the rule's three lines, then a blank one.
    lines = lines_of(TEXTS["trigger", lang])
    after = lines.index(rule[2]) + 1
    assert lines[after] == ""


def test_firewall_rule_is_the_same_in_both_languages():
    assert firewall_rule(TEXTS["trigger", "en"]) == firewall_rule(TEXTS["trigger", "ko"])


# ----------------------------------------- same content, both languages


FIXED_ITEM = re.compile(
    r"(?<![\w-])--?[A-Za-z][\w-]*"               # options, PowerShell parameters
    r"|VELKOR_SERVER_[A-Z_]*"                    # environment variables and the rule
    r"|[a-z]+://\S+"                             # addresses
    r"|(?<![\w.])\d+(?:[.:/,]\d+)*(?!\d)"        # numbers, ports, ranges, defaults
    r"|\b[a-z]+_[a-z_]+\b"                       # setting names
    r"|\b[a-z]+(?:,[a-z]+)+\b"                   # list values
    r"|\b(?:POST|GET|Authorization|Bearer|Enter|PowerShell|Windows|YAML|TOS|PLC|API|CA"
    r"|TLS|HTTP)\b",
    re.ASCII)


@BY_TOPIC
def test_each_section_carries_the_same_fixed_items_in_both_languages(name):
    en, ko = sections(name, "en"), sections(name, "ko")
    assert len(en) == len(ko) == len(HEADINGS[name]) + 1
    for i, (a, b) in enumerate(zip(en, ko)):
        assert set(FIXED_ITEM.findall(a)) == set(FIXED_ITEM.findall(b)), f"section {i}"


@BY_TOPIC
def test_command_lines_are_the_same_in_both_languages(name):
    en = commands(TEXTS[name, "en"])
    assert en and en == commands(TEXTS[name, "ko"])


# ----------------------------------------------- the fixed items


def rows(text: str, pattern: str) -> list[tuple[str, ...]]:
    return [m.groups() for m in re.finditer(pattern, text, re.M)]


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_settings_sources_and_the_environment_rule(lang):
    text = TEXTS["settings", lang]
    numbered = rows(text, r"^  (\d)\. (.+)$")
    assert [n for n, _ in numbered] == ["1", "2", "3", "4"]
    assert "YAML" in numbered[1][1] and "--config" in numbered[1][1]
    rule = "VELKOR_SERVER_<NAME>" if lang == "en" else "VELKOR_SERVER_<이름>"
    other = "VELKOR_SERVER_<이름>" if lang == "en" else "VELKOR_SERVER_<NAME>"
    assert rule in numbered[2][1]
    assert other not in text
    arrows = rows(text, r"^  ([a-z_]+) +-> +(VELKOR_SERVER_[A-Z_]+)$")
    assert arrows == [("webhook_retries", "VELKOR_SERVER_WEBHOOK_RETRIES"),
                      ("review_confidence", "VELKOR_SERVER_REVIEW_CONFIDENCE"),
                      ("max_upload_mb", "VELKOR_SERVER_MAX_UPLOAD_MB")]
    assert all(var == "VELKOR_SERVER_" + setting.upper() for setting, var in arrows)
    assert "read,review" in text
    assert re.search(r"1, true, yes,? (and )?on", " ".join(text.split()))
    if lang == "en":
        assert "Later wins:" in text
        assert text.index("Later wins:") < text.index("  1. ")


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_webhook_tables(lang):
    text = TEXTS["webhook", lang]
    lines = lines_of(text)
    flags = [i for i, line in enumerate(lines) if line.startswith("  --webhook")]
    assert [lines[i].split()[:2] for i in flags] == [["--webhook", "URL"],
                                                     ["--webhook-token", "TOKEN"]]
    # Descriptions start at column 28, and so do the lines that carry them on.
    for i in flags:
        assert width(re.match(r"  \S+ \S+ +", lines[i]).group()) == 28
        j = i + 1
        while lines[j] and j not in flags:
            assert indent(lines[j]) == 28
            j += 1
    assert flags[1] == flags[0] + 1
    assert lines[flags[1] + 1].startswith(" " * 28)
    assert "--token" in " ".join(lines[flags[1]:flags[1] + 4])
    table = rows(text, r"^  (VELKOR_SERVER_WEBHOOK_[A-Z_]+) +(\S+) +\S")
    assert table == [("VELKOR_SERVER_WEBHOOK_EVENTS", "read,review"),
                     ("VELKOR_SERVER_WEBHOOK_TIMEOUT", "5.0"),
                     ("VELKOR_SERVER_WEBHOOK_RETRIES", "2"),
                     ("VELKOR_SERVER_WEBHOOK_VERIFY_TLS", "true")]
    assert "timeout x (retries + 1)" in text
    assert "verify_tls" in text


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_webhook_sends_the_reader_to_the_settings_topic(lang):
    assert ["velkor help settings"] in [b for _, b in commands(TEXTS["webhook", lang])]
    assert ["velkor config"] in [b for _, b in commands(TEXTS["webhook", lang])]


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_trigger_tables(lang):
    text = TEXTS["trigger", lang]
    six = rows(text, r"^  (--(?:source|server|trigger[\w-]*)) {2,}\S")
    assert [f for (f,) in six] == ["--source", "--server", "--trigger", "--trigger-host",
                                   "--trigger-port", "--trigger-token"]
    modes = rows(text, r"^  --trigger (\S+) {2,}\S")
    assert [m for (m,) in modes] == ["key", "interval:5", "http"]
    hosts = rows(text, r"^  --trigger-host (\S.*?) {2,}\S")
    assert len(hosts) == 2 and hosts[1] == ("0.0.0.0",)
    doors = rows(text, r"^  (8100|8010) {2,}\S")
    assert doors == [("8100",), ("8010",)]
    assert re.search(r"^  Authorization: Bearer \S+$", text, re.M)
    assert "202" in text


# ------------------------------------------ command lines that parse


class Refused(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(message)


def port(value: str) -> int:
    n = int(value)
    if not 0 < n < 65536:
        raise ValueError(value)
    return n


def url(value: str) -> urllib.parse.SplitResult:
    parts = urllib.parse.urlsplit(value)
    if parts.scheme not in ("http", "https") or not parts.hostname or parts.port is None:
        raise ValueError(value)
    return parts


def source(value: str) -> str:
    if not re.fullmatch(r"webcam:\d+|rtsp://\S+", value):
        raise ValueError(value)
    return value


def trigger_mode(value: str) -> str:
    if not re.fullmatch(r"key|http|interval:\d+", value):
        raise ValueError(value)
    return value


FLAG = None  # an option that takes no value

# A hand copy of the reader's `velkor` command line, as far as the texts use
# it: its subcommands and options, and what each option takes.  The
# application's own parser is not in this package (`python -m velkor` has
# only `help`), so nothing checks this copy against it: when the command
# line changes, this table and the texts change with it.
CLI = {
    ("watch",): {"--source": source, "--server": url, "--trigger": trigger_mode,
                 "--trigger-host": str, "--trigger-port": port, "--trigger-token": str,
                 "--check": FLAG},
    ("server", "start"): {"--daemon": FLAG, "--port": port, "--webhook": url,
                          "--webhook-token": str, "--token": str, "--config": str},
    ("server", "stop"): {"--port": port},
    ("fake-gate",): {"--port": port},
    ("fake-plc",): {"--to": url, "--token": str, "--key": FLAG},
    ("config",): {"--env": FLAG},
    ("help",): {},
}


def make_parser() -> Parser:
    top = Parser(prog="velkor", allow_abbrev=False)
    commands_ = top.add_subparsers(dest="command", required=True)
    groups: dict[str, argparse._SubParsersAction] = {}
    for path, options in CLI.items():
        if len(path) == 1:
            sub = commands_.add_parser(path[0], allow_abbrev=False)
        else:
            if path[0] not in groups:
                group = commands_.add_parser(path[0], allow_abbrev=False)
                groups[path[0]] = group.add_subparsers(dest="action", required=True)
            sub = groups[path[0]].add_parser(path[1], allow_abbrev=False)
        for option, kind in options.items():
            if kind is FLAG:
                sub.add_argument(option, action="store_true")
            else:
                sub.add_argument(option, type=kind)
        if path == ("help",):
            sub.add_argument("topic", choices=topics.names())
    return top


def parsed(name: str, lang: str) -> list[tuple[str, argparse.Namespace]]:
    parser = make_parser()
    out = []
    for _, block in commands(TEXTS[name, lang]):
        line = joined(block)
        try:
            out.append((line, parser.parse_args(shlex.split(line)[1:])))
        except Refused as e:
            pytest.fail(f"{line!r} does not parse: {e}")
    return out


def all_parsed(langs=("en", "ko")) -> list[argparse.Namespace]:
    return [ns for name, lang in TEXTS if lang in langs for _, ns in parsed(name, lang)]


@ALL
def test_every_command_line_parses(name, lang):
    assert parsed(name, lang)


def test_the_parser_refuses_what_the_command_line_would():
    parser = make_parser()
    for line in ["watch --sourc webcam:0", "watch --trigger now", "server start --webhok x",
                 "server restart", "help Settings", "fake-plc --to http://192.0.2.20"]:
        with pytest.raises(Refused):
            parser.parse_args(shlex.split(line))


def test_every_subcommand_of_the_table_is_used():
    used = set()
    for ns in all_parsed():
        used.add((ns.command,) + ((ns.action,) if ns.command == "server" else ()))
    assert used == set(CLI)


@ALL
def test_every_option_the_prose_names_is_a_real_option(name, lang):
    known = {option for options in CLI.values() for option in options}
    named = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", TEXTS[name, lang])) - {"--help"}
    assert named <= known


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_the_same_doors_throughout(lang):
    by_command: dict[str, list[argparse.Namespace]] = {}
    for ns in all_parsed([lang]):
        by_command.setdefault(ns.command + (" " + ns.action if ns.command == "server" else ""),
                              []).append(ns)
    server_ports = {ns.port for ns in by_command["server start"] + by_command["server stop"]}
    assert server_ports == {8010}
    assert {ns.server.port for ns in by_command["watch"]} == {8010}
    assert {ns.server.hostname for ns in by_command["watch"]} <= {"127.0.0.1", "localhost"}
    (http,) = [ns for ns in by_command["watch"] if ns.trigger == "http"]
    assert http.trigger_port == 8100 and http.trigger_host == "0.0.0.0"
    assert {ns.to.port for ns in by_command["fake-plc"]} == {8100}
    assert {ns.port for ns in by_command["fake-gate"]} == {9000}
    (hook,) = {ns.webhook.geturl() for ns in by_command["server start"]}
    hook = urllib.parse.urlsplit(hook)
    assert (hook.hostname, hook.port, hook.path) == ("127.0.0.1", 9000, "/hook")
    assert [ns.trigger for ns in by_command["watch"] if ns.source.startswith("webcam:")] == ["key"]


# ----------------------------------------------------------- placeholders


PLACEHOLDER_WORDS = {"example", "user", "password", "token", "change", "me"}


def is_placeholder(value: str) -> bool:
    return set(re.split(r"[-_]", value)) <= PLACEHOLDER_WORDS


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_credentials_in_the_examples_are_plainly_placeholders(lang):
    text = TEXTS["trigger", lang]
    watch = [ns for _, ns in parsed("trigger", lang) if ns.command == "watch"]
    (camera,) = [ns.source for ns in watch if ns.source.startswith("rtsp:")]
    parts = urllib.parse.urlsplit(camera)
    assert parts.port == 554
    assert parts.username and is_placeholder(parts.username)
    assert parts.password and is_placeholder(parts.password)
    assert any(ipaddress.ip_address(parts.hostname) in n for n in DOC_NETS)
    (token,) = {ns.trigger_token for ns in watch if ns.trigger_token}
    assert is_placeholder(token)
    # The same example token wherever the PLC or the fake PLC presents one.
    assert re.findall(r"Bearer (\S+)", text) == [token]
    assert re.findall(r"[?&]token=([^\s&]+)", text) == [token]
    assert {ns.token for _, ns in parsed("trigger", lang) if ns.command == "fake-plc"} == {token}


@ALL
def test_every_address_is_this_machine_anybody_or_a_documentation_address(name, lang):
    text = TEXTS[name, lang]
    for found in re.findall(r"(?<![\d.])\d{1,3}(?:\.\d{1,3}){3}(?:/\d+)?", text):
        net = ipaddress.ip_network(found, strict=True)
        assert (net.network_address.is_loopback or net.network_address.is_unspecified
                or any(net.subnet_of(d) for d in DOC_NETS)), found


@pytest.mark.parametrize("lang", ["en", "ko"])
def test_the_plc_knocks_on_one_address_inside_the_firewall_range(lang):
    text = TEXTS["trigger", lang]
    remote = {(host, int(p)) for host, p in re.findall(r"http://([\d.]+):(\d+)", text)
              if not ipaddress.ip_address(host).is_loopback}
    ((machine, door),) = remote
    assert door == 8100
    (network,) = re.findall(r"-RemoteAddress (\d\S*)", text)
    assert ipaddress.ip_address(machine) in ipaddress.ip_network(network)
