"""The client's pure parts: both paho callback APIs, the command payload, the lists, the
console's escaping and the settings."""

from __future__ import annotations

import json
import struct
from types import SimpleNamespace

import paho.mqtt
import pytest

from conditions_client import ConfigError, Settings, escaped
from conditions_client import _paho, wire
from conditions_client.settings import parse_brokers


class Recorder:
    def __init__(self) -> None:
        self.calls: list = []

    def __getattr__(self, name: str):
        return lambda *args: self.calls.append((name, *args))


class Reason:
    """paho's ReasonCode(s): an object whose value is the code."""

    def __init__(self, value: int) -> None:
        self.value = value


def paho_message(topic: str, payload: bytes, **props: object) -> SimpleNamespace:
    return SimpleNamespace(topic=topic, payload=payload, retain=True,
                           properties=SimpleNamespace(**props) if props else None)


# Each API's signatures, and what the client must hear from them.
API_CALLS = {
    1: [("on_connect", (None, None, {}, Reason(0), None), ("connected", 0)),
        ("on_connect", (None, None, {}, Reason(0x86), None), ("connected", 0x86)),
        ("on_disconnect", (None, None, 7, None), ("disconnected", 7)),
        ("on_subscribe", (None, None, 4, [Reason(0), Reason(0x87)], None),
         ("subscribed", 4, [0, 0x87]))],
    2: [("on_connect", (None, None, {}, Reason(0), None), ("connected", 0)),
        ("on_connect", (None, None, {}, Reason(0x87), None), ("connected", 0x87)),
        ("on_disconnect", (None, None, {}, Reason(0x8E), None), ("disconnected", 0x8E)),
        ("on_subscribe", (None, None, 4, [Reason(1)], None), ("subscribed", 4, [1])),
        ("on_publish", (None, None, 9, Reason(0x87), None), ("published", 9, 0x87))],
}


@pytest.mark.parametrize("api", [1, 2])
def test_both_callback_apis_end_in_the_same_events(api: int) -> None:
    fake, events = SimpleNamespace(_reasons={9: 0x87}), Recorder()
    _paho.install(fake, events, api)
    for attribute, args, expected in API_CALLS[api]:
        getattr(fake, attribute)(*args)
        assert events.calls.pop() == expected, attribute
    if api == 1:
        # paho 1.x gives no reason to on_publish: the one the link kept, once.
        fake.on_publish(fake, None, 9)
        fake.on_publish(fake, None, 9)
        assert events.calls == [("published", 9, 0x87), ("published", 9, 0)]
        events.calls.clear()
    fake.on_message(None, None, paho_message(
        "dim/x", b"\xff", UserProperty=[("since", "5"), ("size", "1")],
        CorrelationData=b"tag:1", MessageExpiryInterval=60, PayloadFormatIndicator=1))
    (name, m), = events.calls
    assert (name, m.topic, m.payload, m.user, m.correlation, m.expiry, m.utf8) == (
        "message", "dim/x", b"\xff", {"since": "5", "size": "1"}, b"tag:1", 60, True)
    fake.on_message(None, None, paho_message("dim/y", b""))
    assert events.calls[-1][1].user == {} and events.calls[-1][1].correlation is None


@pytest.mark.parametrize("version,api", [("1.5.1", 1), ("1.6.1", 1), ("2.0.0", 2),
                                         ("2.1.0", 2), (paho.mqtt.__version__, None)])
def test_the_callback_api_follows_pahos_version(version: str, api) -> None:
    expected = api if api is not None else (2 if paho.mqtt.__version__ >= "2" else 1)
    assert _paho.api_version(version) == expected


def test_a_command_payload_is_laid_out_as_the_server_reads_it() -> None:
    p = wire.command_payload(100, "/A/B", "<x/>")
    assert p[:4] == bytes.fromhex("64000000") and p[4:9] == b"/A/B\0"
    assert p[9:516] == bytes(507) and p[516:] == b"<x/>\0" and len(p) == 521
    assert wire.command_payload(2**31 - 1, "/A", b"\xff\xfe")[516:] == b"\xff\xfe\0"
    assert struct.unpack("<i", wire.command_payload(7, "/A", "")[:4]) == (7,)


@pytest.mark.parametrize("start,folder,text,words", [
    (-1, "/A", "", "negative validity key"),
    (2**31, "/A", "", "32-bit"),
    (1.5, "/A", "", "not an int"),
    (True, "/A", "", "not an int"),
    (0, "A/B", "", "does not start with '/'"),
    (0, "/A//B", "", "empty component"),
    (0, "/A/../B", "", "'..' component"),
    (0, "/A/b c", "", "has the character ' '"),
    (0, "/A/\u00e9", "", "has the character"),
    (0, "/A/", "", "ends with '/'"),
    (0, "/" + "a" * 511, "", "at most 511"),
    (0, "/A", "x\0y", "NUL"),
    (0, "/A", b"x" * (16_777_215 + 1), "at most 16777215"),
])
def test_an_update_the_server_would_refuse_is_refused_here(start, folder, text, words) -> None:
    with pytest.raises(ConfigError, match=words.replace("(", r"\(").replace(".", r"\.")):
        wire.command_payload(start, folder, text)


@pytest.mark.parametrize("raw,expected", [
    ("plain /A/b_c-d.e", "plain /A/b_c-d.e"),
    ("tab\there\nnew\rret\\", "tab\\there\\nnew\\rret\\\\"),
    (b"\x00\x1f\x7f", "\\x00\\x1f\\x7f"),
    ("Ped\u00e9stal \u20ac \U0001f600", "Ped\u00e9stal \u20ac \U0001f600"),
    (b"\xc2\x85 C1 control", "\\xc2\\x85 C1 control"),
    (b"\xff\xfe bad, \xe2\x82 cut", "\\xff\\xfe bad, \\xe2\\x82 cut"),
    (b"\xc0\xaf overlong, \xed\xa0\x80 surrogate", "\\xc0\\xaf overlong, \\xed\\xa0\\x80 surrogate"),
])
def test_escaping_gives_one_printable_line(raw, expected) -> None:
    assert escaped(raw) == expected


@pytest.mark.parametrize("folders,conditions,table", [
    (b"/\0/A\0", b"-\0C\0", [("/", "-"), ("/A", "C")]),
    (b"", b"", []),
    (b"/\0/A\0", b"-\0", None),
    (b"/\0/\xffx\0", b"-\0n\xfe\0", [("/", "-"), ("/\udcffx", "n\udcfe")]),
])
def test_lists_pair_only_with_equal_counts(folders, conditions, table) -> None:
    got = wire.pair_lists(folders, conditions)
    assert (None if got is None else [(f.path, f.condition) for f in got]) == table
    if got:  # bytes that are not UTF-8 come back exactly
        assert b"\0".join(wire.as_bytes(f.path) for f in got) + b"\0" == folders


def test_changes_between_tables() -> None:
    F = wire.Folder
    before = [F("/", "-"), F("/A", "a"), F("/B", "b")]
    after = [F("/", "-"), F("/A", "a2"), F("/C", "c")]
    assert [(c.kind, c.path, c.condition) for c in wire.changes(before, after)] == [
        ("changed", "/A", "a2"), ("added", "/C", "c"), ("removed", "/B", "b")]


@pytest.mark.parametrize("text,brokers", [
    ("h", [("h", 1883)]),
    ("h:5", [("h", 5)]),
    ("[::1]", [("::1", 1883)]),
    ("[::1]:7, b:8", [("::1", 7), ("b", 8)]),
    ("u:pw@h", "holds '@'"),
    ("h:0", "not in 1..65535"),
    ("h:99999", "not in 1..65535"),
    ("a,,b", "empty"),
    ("::1", "brackets"),
    ("h:x", "not host"),
    ("mqtt://h", [("h", 1883)]),
    ("mqtts://h", [("h", 8883)]),
    ("MQTTS://h:9/", [("h", 9)]),
    ("mqtts://a,mqtts://[::1]:7", [("a", 8883), ("::1", 7)]),
    ("mqtts://a,b", "mixes brokers with TLS"),
    ("ws://h", "not one of mqtt://"),
    ("mqtt://h/dim/x", "no path"),
])
def test_broker_lists(text, brokers) -> None:
    if isinstance(brokers, list):
        assert parse_brokers(text) == brokers
    else:
        with pytest.raises(ConfigError, match=brokers) as e:
            parse_brokers(text)
        assert "pw" not in str(e.value) or "@" not in text


def test_tls_follows_the_scheme_and_the_ca_file(tmp_path) -> None:
    ca = tmp_path / "ca.pem"
    ca.write_text("x")
    for env, tls in [({"DIM_BROKER": "mqtts://h"}, True), ({"DIM_BROKER": "mqtt://h"}, False),
                     ({"DIM_BROKER": "h", "DIM_BROKER_CAFILE": str(ca)}, True),
                     ({"DIM_BROKER": "mqtts://h", "DIM_BROKER_CAFILE": str(ca)}, True)]:
        assert Settings.from_env(env).tls is tls, env
    # A CA file asks for TLS: mqtt:// would send the login in the clear.
    with pytest.raises(ConfigError, match="mqtt:// is a connection without TLS"):
        Settings.from_env({"DIM_BROKER": "mqtt://h", "DIM_BROKER_CAFILE": str(ca)})


@pytest.mark.parametrize("env,words", [
    ({"DIM_TOPIC_PREFIX": "a/#"}, "DIM_TOPIC_PREFIX"),
    ({"DIM_TOPIC_PREFIX": "/a"}, "DIM_TOPIC_PREFIX"),
    ({"DIM_BROKER_PASSWORD_FILE": "/nonexistent"}, "DIM_BROKER_USERNAME is not"),
    ({"DIM_BROKER_USERNAME": "u", "DIM_BROKER_PASSWORD_FILE": "/nonexistent"},
     "No such file"),
    ({"DIM_BROKER_USERNAME": "a/b"}, "'/', '\\+' or '#'"),
    ({"DIM_BROKER_CAFILE": "/"}, "directory"),
])
def test_settings_refused_with_the_variable_named(env, words) -> None:
    with pytest.raises(ConfigError, match=words):
        Settings.from_env(env)


def test_settings_from_the_environment(tmp_path) -> None:
    pw = tmp_path / "pw"
    pw.write_text("secret\r\nsecond line\n")
    s = Settings.from_env({"DIM_BROKER": "a:1,b", "DIM_BROKER_USERNAME": "writer",
                           "DIM_BROKER_PASSWORD_FILE": str(pw), "DIM_TOPIC_PREFIX": "x/y"})
    assert (s.brokers, s.user, s.password(), s.topic_prefix) == (
        [("a", 1), ("b", 1883)], "writer", "secret", "x/y")
    assert Settings.from_env({}).brokers == [("localhost", 1883)]
    assert Settings.from_env({}).user == "anonymous"


_R = "9f3c0a1e5b7d2c44"


@pytest.mark.parametrize("change,step,folders", [
    # follows the revision held: applied in place, removals first, then additions, then names
    ({"revision": f"{_R}:8", "follows": f"{_R}:7",
      "added": [{"at": 1, "folder": "/A", "condition": "-"},
                {"at": 2, "folder": "/A/b", "condition": "Gain"}],
      "changed": [{"at": 3, "folder": "/Z", "condition": "New"}],
      "removed": [{"at": 1, "folder": "/Y"}]},
     "applied", ([b"/", b"/A", b"/A/b", b"/Z"], [b"-", b"-", b"Gain", b"New"])),
    ({"revision": f"{_R}:7", "follows": f"{_R}:6", "added": [], "changed": [], "removed": []},
     "skip", None),                                     # already in the lists
    ({"revision": f"{_R}:9", "follows": f"{_R}:8", "added": [], "changed": [], "removed": []},
     "reload", None),                                   # a gap
    ({"revision": "0badc0de:1", "follows": None, "reload": True}, "reload", None),  # a new run
    ({"revision": f"{_R}:8", "follows": f"{_R}:7", "added": [], "changed": [],
      "removed": [{"at": 1, "folder": "/not/there"}]}, "reload", None),
    ({"revision": f"{_R}:8", "follows": f"{_R}:7", "added": [{"at": 9, "folder": "/far"}],
      "changed": [], "removed": []}, "reload", None),
    ("not a change", "skip", None),
])
def test_a_change_of_the_lists_is_applied_skipped_or_asks_for_them(change, step, folders) -> None:
    from conditions_client.client import _follow_step
    f, c = [b"/", b"/Y", b"/Z"], [b"-", b"y", b"z"]
    payload = change.encode() if isinstance(change, str) else json.dumps(change).encode()
    assert _follow_step(payload, f"{_R}:7", f, c) == step
    if folders is not None:
        assert (f, c) == folders
