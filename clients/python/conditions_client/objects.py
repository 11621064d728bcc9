"""The client's value types: plain, immutable, exact (keys and starts are ints)."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

#: The end of the key range: an object valid "until the end" has this ``until``.
KEY_MAX = 2**63 - 1
#: A key is an interval start times this.
KEYS_PER_START = 1_000_000_000


@dataclass(frozen=True)
class Folder:
    """One entry of the folder list: the node's path and its condition name (``-`` without
    one). Bytes that are not UTF-8 are kept as surrogate escapes (``str.encode("utf-8",
    "surrogateescape")`` gives them back)."""

    path: str
    condition: str


@dataclass(frozen=True)
class Change:
    """A change of the folder list: ``kind`` is ``added``, ``changed`` (``condition`` is the
    new name) or ``removed`` (``condition`` is the last name)."""

    kind: str
    path: str
    condition: str


@dataclass(frozen=True)
class Object:
    """One object of a folder: valid over keys [since, until) in its channel.

    ``data`` holds the text's bytes exactly; ``text`` is the same decoded as UTF-8 (bytes that
    are not UTF-8 read as U+FFFD). ``size`` is the whole text's length: when ``truncated`` is
    true, ``data`` holds its head only (``Client.show`` gives the whole)."""

    folder: str
    since: int
    until: int
    channel: int
    inserted: str
    size: int
    condition: str
    data: bytes
    truncated: bool = False

    @property
    def start(self) -> int:
        """The interval start of ``since`` (whole seconds of keys: key // 10**9)."""
        return self.since // KEYS_PER_START

    @property
    def text(self) -> str:
        return self.data.decode("utf-8", "replace")


@dataclass(frozen=True)
class Answer:
    """The server's answer to an update. ``outcome`` is ``stored``, ``already-stored``,
    ``refused`` or ``retrying``; ``folder`` and ``start`` are None when the payload could not
    be read; ``reason`` says what went wrong (``refused``, ``retrying``)."""

    outcome: str
    folder: Optional[str]
    start: Optional[int]
    created: bool = False
    reason: str = ""

    @property
    def ok(self) -> bool:
        """Stored, now or before (a resent update)."""
        return self.outcome in ("stored", "already-stored")

    def describe(self) -> str:
        """The answer for a person, as condctl prints it."""
        line = self.outcome.replace("-", " ") if self.outcome else "an answer without an outcome"
        if self.folder is not None and self.start is not None:
            line += f": {self.folder} from {self.start}"
        if self.created:
            line += " (new folder)"
        if self.reason:
            line += f": {self.reason}"
        return line


@dataclass(frozen=True)
class ServiceInfo:
    name: str
    format: str
    empty: bool


@dataclass(frozen=True)
class ServerInfo:
    """A live server's presence record. ``status`` holds the conditions server's counters
    (``commands``, ``rebuilds``, ``foldersListed``, ...) as the record gives them."""

    name: str
    host: str
    pid: int
    started: str
    version: str
    services: List[ServiceInfo] = field(default_factory=list)
    commands: List[str] = field(default_factory=list)
    requests: List[str] = field(default_factory=list)
    status: Dict[str, Any] = field(default_factory=dict)
