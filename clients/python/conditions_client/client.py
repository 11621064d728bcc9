"""The client's calls: the services, the lists and their changes, the object topics, a
folder's history and objects, and updates, over the MQTT 5 session of ``_session``."""

from __future__ import annotations

import json
import queue
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import _paho, wire
from ._session import (COMMAND, CONDITIONS_SERVICE, FOLDERS_SERVICE, READ_REQUEST,
                       RUN_NUMBER_SERVICE, SERVER_NAME, _Session)
from .errors import ConditionsError, ConfigError, NoAnswer, ReadError, Refused
from .objects import KEY_MAX, KEYS_PER_START, Answer, Change, Folder, Object, ServerInfo

_LISTS_DISAGREE = "the server's lists did not agree within {:g} s"


class Client(_Session):
    """A connection to the conditions network.

    ``Client()`` takes its settings from the DIM_* environment variables, as the server and
    condctl do; keyword arguments (``brokers``, ``username``, ``password_file``, ``ca_file``,
    ``topic_prefix``, ``connect_timeout``) override them, or ``settings`` gives them all. With
    several brokers, the client uses the first that answers and moves to the next of the list
    when its link is lost. Use it as a context manager, or call ``close()``.
    """

    @classmethod
    def from_env(cls, **overrides: Any) -> "Client":
        """A client with the DIM_* settings of the environment (``overrides`` win)."""
        return cls(**overrides)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # --- reading

    def servers(self) -> List[ServerInfo]:
        """The presence records of the live servers, with their status counters."""
        self._sync()
        with self._cv:
            return self._live()

    def read(self, service: str, timeout: float = 10.0) -> bytes:
        """The current value of a service, exactly its bytes (b"" for an empty value)."""
        topic = f"{self._prefix}/services/{service}"

        def value() -> Optional[bytes]:
            empty = self._offer(service)  # first: NotFound once no live server offers it
            if topic in self._values:
                return self._values[topic]
            return b"" if empty else None

        with self._subscribed([topic]):
            return self._wait_for(value, timeout, f"no value of service '{service}' arrived "
                                  f"within {timeout:g} s")

    def run_number(self) -> int:
        """The run number the server publishes."""
        value = self.read(RUN_NUMBER_SERVICE)
        if len(value) != 4:
            raise ConditionsError(f"an integer value has 4 bytes, not {len(value)}")
        return int.from_bytes(value, "little", signed=True)

    def _lists(self) -> Tuple[bytes, bytes]:
        """The latest folders and conditions lists (b"" when a live server says empty)."""
        out = []
        for service in (FOLDERS_SERVICE, CONDITIONS_SERVICE):
            topic = f"{self._prefix}/services/{service}"
            empty = self._offer(service)
            if topic in self._values:
                out.append(self._values[topic])
            elif empty:
                out.append(b"")
            else:
                return b"", b"\0"  # not there yet: counts that cannot pair
        return out[0], out[1]

    def folders(self, timeout: float = 10.0) -> List[Folder]:
        """The folder list with each folder's condition name, as ``condctl list`` prints it:
        the two lists paired once they hold the same number of entries."""
        with self._subscribed(self._list_topics()):
            return self._wait_for(lambda: wire.pair_lists(*self._lists()), timeout,
                                  _LISTS_DISAGREE.format(timeout))

    def _listen(self, topics: Sequence[str], callback: Callable[[_paho.Message], None]
                ) -> "_Listening":
        return _Listening(self, topics, callback)

    def _take_lists(self, timeout: float = 10.0
                    ) -> Tuple[List[bytes], List[bytes], Optional[str], int]:
        """Both lists of one revision (entries), that revision (None from a server that gives
        none) and the connection they came on; the lists' subscriptions are dropped after."""
        topics = self._list_topics()

        def lists() -> Optional[Tuple[List[bytes], List[bytes], Optional[str], int]]:
            folders, conditions = self._lists()
            revision = self._revisions.get(topics[0])
            if (revision == self._revisions.get(topics[1])
                    and wire.pair_lists(folders, conditions) is not None):
                return (wire.split_list(folders), wire.split_list(conditions), revision,
                        self._connections)
            return None

        try:
            with self._subscribed(topics):
                return self._wait_for(lists, timeout, _LISTS_DISAGREE.format(timeout))
        finally:
            for topic in topics:
                self._revisions.pop(topic, None)

    def watch(self, initial: bool = True, idle_timeout: Optional[float] = None
              ) -> Iterator[Change]:
        """The changes of the folder list as they come: ``added``, ``changed``, ``removed``.
        With ``initial``, every folder of the current list comes first as ``added``.
        ``idle_timeout``: end after that many seconds without a message of the server's.
        The lists are taken once, then followed by their changes (docs/wire-protocol.md, "List
        changes"): taken again after a gap, a new run of the server or a lost connection."""
        events: "queue.Queue[_paho.Message]" = queue.Queue()
        changes_topic = f"{self._prefix}/changes/{SERVER_NAME}"
        with self._listen([changes_topic], events.put) as listening:
            folders, conditions, held, connections = self._take_lists()
            shown = [Folder(wire._text(p), wire._text(n)) for p, n in zip(folders, conditions)]
            if initial:
                yield from wire.changes([], shown)
            while True:
                try:
                    m = events.get(timeout=idle_timeout)
                except queue.Empty:
                    return
                listening.check()
                if m.retain:
                    continue  # changes are never retained: someone else's
                step = _follow_step(m.payload, held, folders, conditions)
                with self._cv:
                    lost = self._connections != connections
                if step == "skip" and not lost:
                    continue
                if step != "applied" or lost:
                    folders, conditions, held, connections = self._take_lists()
                else:
                    held = json.loads(m.payload)["revision"]
                table = [Folder(wire._text(p), wire._text(n)) for p, n in zip(folders, conditions)]
                yield from wire.changes(shown, table)
                shown = table

    def follow(self, *subtrees: str, channel: Optional[int] = None,
               idle_timeout: Optional[float] = None) -> Iterator[Object]:
        """Each folder's current object under the subtrees (folder paths; "/" for all), then
        every new one as the server stores it. ``channel``: that channel only (default all).
        ``idle_timeout``: end after that many seconds without an object."""
        if not subtrees:
            subtrees = ("/",)
        for s in subtrees:
            wire.check_path(s)
        level = "+" if channel is None else str(int(channel))
        head = f"{self._prefix}/objects/{level}"
        topics = [f"{head}/#" if s == "/" else f"{head}{s}/#" for s in subtrees]
        events: "queue.Queue[_paho.Message]" = queue.Queue()
        seen: Dict[Tuple[str, int], Tuple[int, str, int]] = {}
        with self._listen(topics, events.put) as listening:
            while True:
                try:
                    m = events.get(timeout=idle_timeout)
                except queue.Empty:
                    return
                listening.check()
                decoded = wire.object_of_topic(self._prefix, m.topic, m.payload, m.user)
                if decoded is None or decoded[2] is None:
                    continue
                folder, ch, obj = decoded
                # After a reconnection the current objects come again: each is given once.
                key = (obj.since, obj.inserted, obj.size)
                if seen.get((folder, ch)) == key:
                    continue
                seen[(folder, ch)] = key
                yield obj

    def _read(self, request: Dict[str, Any], timeout: float) -> Dict[str, Any]:
        answer = wire.answer_fields(self._call(READ_REQUEST, json.dumps(request).encode(),
                                               timeout, request=True))
        if not answer:
            raise ConditionsError("the server's answer is not a JSON object")
        if "error" in answer:
            raise ReadError(str(answer["error"]), str(answer.get("reason", "")))
        return answer

    def history(self, folder: str, channel: Optional[int] = None, start: Optional[int] = None,
                stop: Optional[int] = None, page_size: int = 100, timeout: float = 30.0
                ) -> Iterator[Object]:
        """Every object of the folder, by channel then since, page after page as it is
        iterated. ``start``, ``stop``: interval starts (keys / 10**9): the objects valid at
        some key from ``start`` to ``stop``. Texts over 64 KiB come cut (``truncated``): use
        ``show`` for the whole."""
        wire.check_path(folder)
        request: Dict[str, Any] = {"folder": folder, "limit": page_size}
        if channel is not None:
            request["channel"] = channel
        if start is not None:
            request["from"] = _key(start, "start")
        if stop is not None:
            request["to"] = _key(stop, "stop")
        self._require_taker(READ_REQUEST, request=True)
        while True:
            answer = self._read(request, timeout)
            for o in answer.get("objects") or []:
                yield wire.object_of_answer(folder, o)
            if answer.get("next") is None:
                return
            request["after"] = answer["next"]

    def show(self, folder: str, start: Optional[int] = None, channel: int = 0,
             timeout: float = 30.0) -> Object:
        """The object of the channel valid at interval start ``start`` (the latest without),
        its text whole."""
        wire.check_path(folder)
        key = KEY_MAX - 1 if start is None else _key(start, "start")
        self._require_taker(READ_REQUEST, request=True)
        answer = self._read({"folder": folder, "from": key, "to": key, "channel": channel,
                             "limit": 1}, timeout)
        objects = answer.get("objects") or []
        if not objects:
            raise ReadError("no-such-object", f"no object of channel {channel} of {folder} is "
                                              f"valid at key {key}")
        obj = objects[0]
        if obj.get("truncated"):
            obj = self._read({"folder": folder, "text": "full", "since": obj["since"],
                              "channel": channel}, timeout)["objects"][0]
        return wire.object_of_answer(folder, obj)

    # --- writing

    def update(self, start: int, folder: str, text: Union[str, bytes], timeout: float = 30.0,
               on_retrying: Optional[Callable[[Answer], None]] = None, check: bool = True
               ) -> Answer:
        """Stores ``text`` (str as UTF-8, or bytes) in ``folder`` from interval ``start`` on,
        and returns the server's final answer. ``on_retrying`` gets each ``retrying`` answer
        before it. Raises Refused when the server refused it (unless ``check`` is false) and
        NoAnswer when no final answer came within ``timeout`` seconds (it was sent and may
        still be stored)."""
        payload = wire.command_payload(start, folder, text)
        self._require_taker(COMMAND)
        interim = None
        if on_retrying is not None:
            def interim(raw: bytes) -> None:
                on_retrying(_answer(raw))
        try:
            raw = self._call(COMMAND, payload, timeout, request=False, on_interim=interim)
        except NoAnswer as e:
            raise NoAnswer(f"{e}: the update of {folder} from {start} was sent and may still be "
                           "stored; check with folders(), history() or the server's console"
                           ) from None
        answer = _answer(raw)
        if check and not answer.ok:
            raise Refused(answer.describe(), answer)
        return answer


class _Listening:
    """Subscriptions to topic filters whose messages go to a callback on the network thread,
    from the moment they are subscribed until the block ends."""

    def __init__(self, client: Client, topics: Sequence[str],
                 callback: Callable[[_paho.Message], None]) -> None:
        self.client = client
        self.topics = list(topics)
        self.callback = callback
        self.ids: List[int] = []
        self.added: List[str] = []

    def __enter__(self) -> "_Listening":
        c = self.client
        try:
            for topic in self.topics:
                with c._cv:
                    key = id(self) * 64 + len(self.ids)
                    c._listeners[key] = (topic, self.callback)
                    self.ids.append(key)
                c._add_topic(topic)
                self.added.append(topic)
            c._sync()
        except BaseException:
            self.__exit__()
            raise
        return self

    def check(self) -> None:
        if self.client._closing:
            raise ConditionsError("the client was closed")

    def __exit__(self, *exc: object) -> None:
        c = self.client
        with c._cv:
            for key in self.ids:
                c._listeners.pop(key, None)
        for topic in self.added:
            c._remove_topic(topic)


def _key(start: int, what: str) -> int:
    if isinstance(start, bool) or not isinstance(start, int):
        raise ConfigError(f"{what} {start!r} is not an int")
    if not 0 <= start <= KEY_MAX // KEYS_PER_START:
        raise ConfigError(f"{what} {start} is outside 0 to {KEY_MAX // KEYS_PER_START}")
    return start * KEYS_PER_START


def _answer(raw: bytes) -> Answer:
    j = wire.answer_fields(raw)
    start = j.get("start")
    folder = j.get("folder")
    return Answer(outcome=str(j.get("outcome", "")),
                  folder=folder if isinstance(folder, str) else None,
                  start=start if isinstance(start, int) and not isinstance(start, bool) else None,
                  created=j.get("created") is True, reason=str(j.get("reason", "")))


def _revision(text: Any) -> Optional[Tuple[str, int]]:
    if not isinstance(text, str):
        return None
    run, _, n = text.rpartition(":")
    if not run or not n.isascii() or not n.isdigit():
        return None
    return run, int(n)


def _follow_step(payload: bytes, held: Optional[str], folders: List[bytes],
                 conditions: List[bytes]) -> str:
    """What one message of the changes topic does to lists of revision held: "skip" (not a
    change, or one already in them), "applied" (folders and conditions changed in place) or
    "reload" (take the lists again; they may be left half changed)."""
    try:
        change = json.loads(payload)
    except ValueError:
        return "skip"
    if not isinstance(change, dict):
        return "skip"
    now, have = _revision(change.get("revision")), _revision(held)
    if now is None:
        return "skip"
    if have is not None and now[0] == have[0] and now[1] <= have[1]:
        return "skip"
    if change.get("reload") or have is None or _revision(change.get("follows")) != have:
        return "reload"
    try:
        for r in sorted(change["removed"], key=lambda r: -int(r["at"])):
            at = int(r["at"])
            if not 0 <= at < len(folders) or folders[at] != r["folder"].encode():
                return "reload"
            del folders[at], conditions[at]
        for a in change["added"]:
            at = int(a["at"])
            if not 0 <= at <= len(folders):
                return "reload"
            folders.insert(at, a["folder"].encode())
            conditions.insert(at, a["condition"].encode())
        for c in change["changed"]:
            at = int(c["at"])
            if not 0 <= at < len(folders) or folders[at] != c["folder"].encode():
                return "reload"
            conditions[at] = c["condition"].encode()
    except (KeyError, TypeError, ValueError, AttributeError):
        return "reload"
    return "applied"