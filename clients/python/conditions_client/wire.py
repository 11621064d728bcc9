"""The bytes on the wire: command payloads, the NUL-separated lists, presence records, read
answers and object topics; and the console's escaping, for output a person reads."""

from __future__ import annotations

import base64
import binascii
import json
import re
import struct
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple, Union

from .errors import ConditionsError, ConfigError
from .objects import Change, Folder, Object, ServerInfo, ServiceInfo

FOLDER_FIELD = 512
TEXT_LIMIT = 16_777_215
START_MAX = 2**31 - 1

_COMPONENT = re.compile(r"[A-Za-z0-9_.\-]+")
_DECIMAL = re.compile(r"[0-9]{1,20}")  # ASCII digits only: int() takes others, and spaces


def path_fault(path: str) -> Optional[str]:
    """Why a folder path is malformed, or None: '/'-separated components of letters, digits,
    '_', '-' and '.', no '.' or '..' component, no trailing '/'."""
    if not path:
        return "it is empty"
    if not path.startswith("/"):
        return "it does not start with '/'"
    if path == "/":
        return None
    if path.endswith("/"):
        return "it ends with '/'"
    for component in path[1:].split("/"):
        if not component:
            return "it has an empty component ('//')"
        if component in (".", ".."):
            return f"it has a '{component}' component"
        if not _COMPONENT.fullmatch(component):
            bad = next(c for c in component if not _COMPONENT.fullmatch(c))
            return (f"component '{escaped(component)}' has the character '{escaped(bad)}' "
                    "(allowed: letters, digits, '_', '-', '.')")
    return None


def check_path(path: str) -> None:
    why = path_fault(path)
    if why:
        raise ConfigError(f"invalid node path '{escaped(path)}': {why}")


def as_bytes(text: Union[str, bytes, bytearray, memoryview]) -> bytes:
    """A text as bytes: a str as UTF-8 (surrogate escapes back to the bytes they stand for)."""
    if isinstance(text, str):
        return text.encode("utf-8", "surrogateescape")
    return bytes(text)


def command_payload(start: int, folder: str, text: Union[str, bytes]) -> bytes:
    """The COND_DB_COMMAND payload: the start (int32, little-endian), the folder in a 512-byte
    NUL-filled field, the text and its NUL. Refuses what the server would refuse."""
    if isinstance(start, bool) or not isinstance(start, int):
        raise ConfigError(f"START {start!r} is not an int")
    if start < 0:
        raise ConfigError(f"START {start} gives a negative validity key, which the database "
                          "refuses")
    if start > START_MAX:
        raise ConfigError(f"START {start} is not a 32-bit signed integer")
    check_path(folder)
    folder_bytes = folder.encode("utf-8")
    if len(folder_bytes) >= FOLDER_FIELD:
        raise ConfigError(f"the folder path has {len(folder_bytes)} bytes; at most "
                          f"{FOLDER_FIELD - 1}")
    data = as_bytes(text)
    if len(data) > TEXT_LIMIT:
        raise ConfigError(f"the text has {len(data)} bytes; a condition holds at most "
                          f"{TEXT_LIMIT}")
    if b"\0" in data:
        raise ConfigError("the text holds a NUL byte; the server would cut it there")
    return b"".join((struct.pack("<i", start), folder_bytes.ljust(FOLDER_FIELD, b"\0"), data,
                     b"\0"))


def split_list(data: bytes) -> List[bytes]:
    """The entries of a list service: each is followed by one NUL (a last one may lack it)."""
    if not data:
        return []
    entries = data.split(b"\0")
    if data.endswith(b"\0"):
        entries.pop()
    return entries


def _text(b: bytes) -> str:
    return b.decode("utf-8", "surrogateescape")


def pair_lists(folders: bytes, conditions: bytes) -> Optional[List[Folder]]:
    """The table of two lists, or None when their counts differ (a rebuild under way)."""
    f, c = split_list(folders), split_list(conditions)
    if len(f) != len(c):
        return None
    return [Folder(_text(p), _text(n)) for p, n in zip(f, c)]


def changes(before: Iterable[Folder], after: Iterable[Folder]) -> List[Change]:
    """What changed from one table to the next: added and changed in the new order, then
    removed in the old one."""
    old = {f.path: f.condition for f in before}
    new = list(after)
    now = {f.path for f in new}
    out = []
    for f in new:
        if f.path not in old:
            out.append(Change("added", f.path, f.condition))
        elif old[f.path] != f.condition:
            out.append(Change("changed", f.path, f.condition))
    out += [Change("removed", p, n) for p, n in old.items() if p not in now]
    return out


def decode_presence(payload: bytes) -> ServerInfo:
    j = json.loads(payload)
    if not isinstance(j, dict) or not isinstance(j.get("name"), str):
        raise ValueError("not a presence record")

    def names(key: str) -> List[str]:
        return [e["name"] for e in j.get(key) or [] if isinstance(e, dict) and "name" in e]

    services = [ServiceInfo(s["name"], str(s.get("format", "")), bool(s.get("empty", False)))
                for s in j.get("services") or [] if isinstance(s, dict) and "name" in s]
    status = j.get("status")
    return ServerInfo(name=j["name"], host=str(j.get("host", "")), pid=int(j.get("pid", 0)),
                      started=str(j.get("started", "")), version=str(j.get("version", "")),
                      services=services, commands=names("commands"), requests=names("requests"),
                      status=status if isinstance(status, dict) else {})


def _int(o: Mapping[str, Any], key: str) -> int:
    v = o.get(key)
    if isinstance(v, bool) or not isinstance(v, int):
        raise ConditionsError(f"the server's answer holds a bad '{key}': {v!r}")
    return v


def object_of_answer(folder: str, o: Mapping[str, Any]) -> Object:
    """An object of a read answer; its text from "text" or, exactly, from "textBase64"."""
    if "text" in o:
        data = o["text"].encode("utf-8", "surrogatepass")
    else:
        try:
            data = base64.b64decode(o.get("textBase64", ""), validate=True)
        except (binascii.Error, ValueError) as e:
            raise ConditionsError(f"the server's answer holds a bad text: {e}") from None
    return Object(folder=folder, since=_int(o, "since"), until=_int(o, "until"),
                  channel=_int(o, "channel"), inserted=str(o.get("inserted", "")),
                  size=_int(o, "size"), condition=str(o.get("condition", "-")), data=data,
                  truncated=bool(o.get("truncated", False)))


def object_of_topic(prefix: str, topic: str, payload: bytes,
                    properties: Mapping[str, str]) -> Optional[Tuple[str, int, Optional[Object]]]:
    """(folder, channel, object) of a message on ``<prefix>/objects/<channel>/<path>``, the
    object None for a zero-length message (the folder's object has an empty text, or is gone);
    None when the topic or its properties are not an object's."""
    head = prefix + "/objects/"
    if not topic.startswith(head):
        return None
    channel_text, _, rest = topic[len(head):].partition("/")
    if not _DECIMAL.fullmatch(channel_text) or not rest:
        return None
    folder, channel = "/" + rest, int(channel_text)
    if not payload and "since" not in properties:
        return folder, channel, None  # a retained object taken away
    numbers = [properties.get(k, "") for k in ("since", "until", "size")]
    if not all(_DECIMAL.fullmatch(n) for n in numbers):
        return None
    since, until, size = map(int, numbers)
    return folder, channel, Object(
        folder=folder, since=since, until=until, channel=channel,
        inserted=properties.get("inserted", ""), size=size,
        condition=properties.get("condition", "-"), data=bytes(payload),
        truncated=properties.get("truncated") == "true")


def _utf8_sequence(b: bytes, i: int) -> int:
    """The length of the valid UTF-8 sequence of a printable character at b[i], or 0."""
    c = b[i]
    if 0xC2 <= c <= 0xDF:
        n = 2
    elif 0xE0 <= c <= 0xEF:
        n = 3
    elif 0xF0 <= c <= 0xF4:
        n = 4
    else:
        return 0
    try:
        cp = ord(b[i:i + n].decode("utf-8"))
    except UnicodeDecodeError:
        return 0
    return 0 if cp < 0xA0 else n  # C1 controls are control characters too


_ESCAPES = {0x5C: "\\\\", 0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r"}


def escaped(text: Union[str, bytes]) -> str:
    """The text as the tools and the server's console print it: printable ASCII and printable
    UTF-8 as they are, a backslash doubled, tab, newline and return as \\t \\n \\r, any other
    byte as \\xHH: one line, whatever the bytes."""
    b = as_bytes(text)
    out: List[str] = []
    i = 0
    while i < len(b):
        c = b[i]
        if 0x20 <= c < 0x7F and c != 0x5C:
            j = i
            while j < len(b) and 0x20 <= b[j] < 0x7F and b[j] != 0x5C:
                j += 1
            out.append(b[i:j].decode("ascii"))
            i = j
            continue
        if c >= 0x80:
            n = _utf8_sequence(b, i)
            if n:
                out.append(b[i:i + n].decode("utf-8"))
                i += n
                continue
        out.append(_ESCAPES.get(c, f"\\x{c:02x}"))
        i += 1
    return "".join(out)


def answer_fields(payload: bytes) -> Dict[str, Any]:
    """A JSON answer as a dict ({} when it is not a JSON object)."""
    try:
        j = json.loads(payload)
    except (ValueError, UnicodeDecodeError):
        return {}
    return j if isinstance(j, dict) else {}
