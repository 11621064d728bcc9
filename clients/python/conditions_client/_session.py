"""The client's session: one clean MQTT 5 session that follows every presence record, plus the
topics being read, watched or followed. ``_sync`` publishes a marker to the client's own topic
and waits for it to come back: the broker has then delivered every retained message of the
topics subscribed before it. Everything is read at QoS 0, so the marker cannot overtake a
retained message waiting for an in-flight slot."""

from __future__ import annotations

import contextlib
import secrets
import ssl
import threading
import time
from collections import OrderedDict
from typing import (Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, TypeVar,
                    Union)

import paho.mqtt.client as mqtt

from . import _paho, wire
from .errors import BrokerError, ConfigError, NoAnswer, NotFound, Timeout
from .objects import ServerInfo
from .settings import Settings, format_address, parse_brokers

FOLDERS_SERVICE = "FOLDERS_SERVICE"
CONDITIONS_SERVICE = "CONDITIONS_SERVICE"
RUN_NUMBER_SERVICE = "RUN_NB_SERVICE"
COMMAND = "COND_DB_COMMAND"
READ_REQUEST = "COND_DB_READ"
SERVER_NAME = "COND_DB_INTERFACE"

# The PUBCOMP reason of a broker that does not know a command's packet id: after a move to the
# next broker, paho sends it the PUBREL of a command the lost one held.
_PACKET_ID_NOT_FOUND = 0x92
_T = TypeVar("_T")

_REASONS = {0x80: "Unspecified error", 0x83: "Implementation specific error",
            0x84: "Unsupported protocol version", 0x85: "Client identifier not valid",
            0x86: "Bad user name or password", 0x87: "Not authorized",
            0x88: "Server unavailable", 0x89: "Server busy", 0x8A: "Banned",
            0x8F: "Topic filter invalid", 0x90: "Topic name invalid",
            0x92: "Packet identifier not found", 0x95: "Packet too large",
            0x97: "Quota exceeded", 0x99: "Payload format invalid"}


def _reason_text(reason: int) -> str:
    return f"{_REASONS.get(reason, 'Error')}, reason code {reason}"


class _Record:
    __slots__ = ("info", "until")

    def __init__(self, info: ServerInfo, until: Optional[float]) -> None:
        self.info = info
        self.until = until

    def live(self) -> bool:
        return self.until is None or time.monotonic() < self.until


class _Session:
    """The MQTT 5 session under a Client: its connection (the first broker of the list that
    answers, the next after a loss), paho's callbacks, the subscriptions, the sync marker and
    the calls with their answers."""

    def __init__(self, settings: Optional[Settings] = None, *,
                 brokers: Union[str, Sequence[Tuple[str, int]], None] = None,
                 **overrides: Any) -> None:
        if isinstance(brokers, str):
            brokers = parse_brokers(brokers)
        if brokers is not None:
            overrides["brokers"] = list(brokers)
        if settings is None:
            settings = Settings.from_env(**overrides)
        elif overrides:
            raise ConfigError("give either settings or keyword settings, not both")
        settings.validate()
        self.settings = settings
        self._prefix = settings.topic_prefix
        random_part = secrets.token_hex(16)
        self.client_id = f"{settings.user}/{random_part}"
        self._nonce = secrets.token_hex(16)
        self._sync_topic = f"{self._prefix}/clients/{self.client_id}/sync"
        self._reply_topic = f"{self._prefix}/replies/{settings.user}/{random_part}"
        self._servers_filter = f"{self._prefix}/servers/+"

        self._cv = threading.Condition()
        self._servers: Dict[str, _Record] = {}
        self._topics: Dict[str, int] = {}            # subscribed topics, with their users
        self._values: Dict[str, bytes] = {}          # the latest value of each service topic
        self._revisions: Dict[str, Optional[str]] = {}  # and the lists' revision it carried
        self._connections = 0                        # connections accepted, to see a loss
        self._listeners: Dict[int, Tuple[str, Callable[[_paho.Message], None]]] = {}
        self._results: "OrderedDict[int, List[int]]" = OrderedDict()  # broker answers by mid
        self._answers: Dict[bytes, List[bytes]] = {}  # answers of calls in progress
        self._sync_sent = 0
        self._sync_seen = 0
        self._calls = 0
        self._replies_wanted = False
        self._connected = False
        self._connack: Optional[int] = None
        self._current = 0
        self._closing = False
        self._started = False  # the network thread runs: a loss moves to the next broker
        self._first_mids: List[int] = []

        self._mqtt, self.paho_api = _paho.new_client(self.client_id, self, settings.connect_timeout)
        if settings.username:
            self._mqtt.username_pw_set(settings.username, settings.password())
        if settings.ca_file or settings.tls:
            try:
                # The broker's certificate and its name, checked against the CA (or, for
                # mqtts:// without one, the system's store).
                self._mqtt.tls_set_context(
                    ssl.create_default_context(cafile=settings.ca_file or None))
            except (OSError, ssl.SSLError) as e:
                raise ConfigError(f"DIM_BROKER_CAFILE='{settings.ca_file}' cannot be used for "
                                  f"TLS: {e}") from None
        self._mqtt.reconnect_delay_set(1, 30)
        self._connect_first()
        try:
            for mid in self._first_mids:
                self._check_subscription(mid, "subscribing")
            self._sync()
        except BaseException:
            self.close()
            raise
    def close(self) -> None:
        """Disconnects; the client cannot be used after it."""
        with self._cv:
            if self._closing:
                return
            self._closing = True
        try:
            self._mqtt.disconnect()
        finally:
            self._mqtt.loop_stop()
            with self._cv:
                self._cv.notify_all()

    @property
    def address(self) -> str:
        """The broker in use."""
        return format_address(*self.settings.brokers[self._current])

    def _who(self) -> str:
        return (f"user '{self.settings.username}'" if self.settings.username
                else "anonymous clients")

    # --- connecting

    def _connect_first(self) -> None:
        """The first broker of the list that accepts the connection; the network thread then
        moves to the next after a loss."""
        failures = []
        for i, (host, port) in enumerate(self.settings.brokers):
            self._current = i
            try:
                why = self._try_broker(host, port)
            except ssl.SSLError as e:
                detail = str(getattr(e, "verify_message", None) or e.reason or e).rstrip(".")
                why = (f"TLS with the broker at {format_address(host, port)} failed: {detail}; "
                       "check DIM_BROKER_CAFILE and the broker's certificate")
            except OSError as e:
                why = (f"cannot reach the broker at {format_address(host, port)}: "
                       f"{e.strerror or e}; is it running? (set DIM_BROKER=host:port)")
            if why is None:
                self._started = True
                self._mqtt.loop_start()
                return
            failures.append(why)
        if len(failures) == 1:
            raise BrokerError(failures[0], self._connack)
        raise BrokerError(f"no broker of DIM_BROKER ({self.settings.addresses()}) could be "
                          f"reached: " + "; ".join(failures), self._connack)

    def _try_broker(self, host: str, port: int) -> Optional[str]:
        """Connects and waits for the CONNACK on this thread: None when accepted, else why."""
        address = format_address(host, port)
        with self._cv:
            self._connack = None
        self._mqtt.connect(host, port, self.settings.keepalive, clean_start=True)
        deadline = time.monotonic() + self.settings.connect_timeout
        rc = mqtt.MQTT_ERR_SUCCESS
        while self._connack is None and time.monotonic() < deadline:
            rc = self._mqtt.loop(timeout=0.05)
            if rc not in (mqtt.MQTT_ERR_SUCCESS, mqtt.MQTT_ERR_AGAIN) and self._connack is None:
                break
        code = self._connack
        if code == 0:
            return None
        self._mqtt.disconnect()
        self._mqtt.loop(timeout=0.01)
        if code is None:
            lost = "" if rc == mqtt.MQTT_ERR_SUCCESS else f" ({mqtt.error_string(rc)})"
            tls = ("; check DIM_BROKER_CAFILE and the broker's certificate"
                   if self.settings.ca_file else "")
            return (f"the broker at {address} did not accept the connection within "
                    f"{self.settings.connect_timeout:g} s{lost}{tls}; this client needs a "
                    "broker that speaks MQTT 5 (protocol version 5)")
        why = _reason_text(code)
        if code == 0x84:
            why += ("; this client speaks MQTT 5 (protocol version 5) only, and this broker "
                    "does not")
        elif code in (0x86, 0x87):
            why += (f"; check DIM_BROKER_USERNAME ('{self.settings.username}') and "
                    "DIM_BROKER_PASSWORD_FILE")
        elif code == 0x85:
            why += f"; the broker does not let this user connect with client id '{self.client_id}'"
        return f"the broker at {address} refused the connection: {why}"

    # --- paho's callbacks, on its network thread

    def connected(self, reason: int) -> None:
        with self._cv:
            self._connack = reason
            if reason != 0:
                self._cv.notify_all()
                return
            first = not self._connected
            self._connected = True
            self._connections += 1
            # This broker (the same after a loss, or the next of the list) sends every live
            # record again: one that it does not send is not live here.
            self._servers.clear()
            topics = list(self._topics)
            replies = self._replies_wanted
        mids = [self._subscribe_now(self._servers_filter), self._subscribe_now(self._sync_topic)]
        for topic in topics:
            self._subscribe_now(topic)
        if replies:
            self._subscribe_now(self._reply_topic, qos=1)
        with self._cv:
            if first:
                self._first_mids = mids
            self._cv.notify_all()

    def disconnected(self, reason: int) -> None:
        with self._cv:
            self._connected = self._connected and self._closing
            closing = self._closing
            self._cv.notify_all()
        if closing or not self._started or len(self.settings.brokers) < 2:
            return
        # The next broker of the list; paho's loop connects to it after its reconnect delay.
        self._current = (self._current + 1) % len(self.settings.brokers)
        host, port = self.settings.brokers[self._current]
        self._mqtt.connect_async(host, port, self.settings.keepalive, clean_start=True)

    def subscribed(self, mid: int, reasons: List[int]) -> None:
        self._complete(mid, reasons)

    def published(self, mid: int, reason: int) -> None:
        self._complete(mid, [reason])

    def _complete(self, mid: int, reasons: List[int]) -> None:
        with self._cv:
            self._results[mid] = reasons
            while len(self._results) > 1024:  # those nobody waits for (QoS 0 publishes)
                self._results.popitem(last=False)
            self._cv.notify_all()

    def message(self, m: _paho.Message) -> None:
        with self._cv:
            if m.topic == self._reply_topic:
                # Only answers to this client's own calls, by their correlation data.
                if m.correlation is not None and m.correlation in self._answers:
                    self._answers[m.correlation].append(m.payload)
            elif m.topic == self._sync_topic:
                self._on_marker(m.payload)
            elif m.topic.startswith(self._servers_filter[:-1]):
                self._on_presence(m.topic[len(self._servers_filter) - 1:], m)
            elif m.topic in self._topics:
                self._values[m.topic] = m.payload
                self._revisions[m.topic] = m.user.get("revision")
            for topic_filter, callback in list(self._listeners.values()):
                if mqtt.topic_matches_sub(topic_filter, m.topic):
                    callback(m)
            self._cv.notify_all()

    def _on_marker(self, payload: bytes) -> None:
        # Markers without this client's tag, or ahead of what it sent, are someone else's.
        head, _, number = payload.partition(b":")
        if head.decode("ascii", "replace") != self._nonce or not number.isdigit():
            return
        n = int(number)
        if n <= self._sync_sent:
            self._sync_seen = max(self._sync_seen, n)

    def _on_presence(self, name: str, m: _paho.Message) -> None:
        if not m.payload:
            self._servers.pop(name, None)
            return
        try:
            info = wire.decode_presence(m.payload)
        except (ValueError, TypeError, KeyError):
            self._servers.pop(name, None)  # not ours to read
            return
        until = None if m.expiry is None else time.monotonic() + m.expiry
        self._servers[name] = _Record(info, until)

    # --- subscriptions, publishes and their answers

    def _subscribe_now(self, topic: str, qos: int = 0) -> int:
        rc, mid = self._mqtt.subscribe(topic, qos)
        return mid if rc == mqtt.MQTT_ERR_SUCCESS else 0

    def _await(self, mid: int, what: str, timeout: Optional[float] = None) -> List[int]:
        """The broker's answer to mid (a subscription's reason codes, a publish's)."""
        deadline = time.monotonic() + (timeout or self.settings.connect_timeout)
        with self._cv:
            while mid not in self._results:
                left = deadline - time.monotonic()
                if left <= 0 or self._closing:
                    raise Timeout(f"the broker at {self.address} did not answer in time "
                                  f"({what})")
                self._cv.wait(left)
            return self._results.pop(mid)

    def _check_subscription(self, mid: int, what: str) -> None:
        if mid == 0:
            return  # disconnected: subscribed again once connected
        reasons = self._await(mid, what)
        if any(r >= 0x80 for r in reasons):
            raise BrokerError(f"the broker refused the subscription ({what}: "
                              f"{_reason_text(max(reasons))}); check the broker's ACL for "
                              f"{self._who()}", max(reasons))

    def _add_topic(self, topic: str) -> None:
        with self._cv:
            self._topics[topic] = self._topics.get(topic, 0) + 1
            if self._topics[topic] > 1:
                return
        try:
            self._check_subscription(self._subscribe_now(topic), f"subscribing to '{topic}'")
        except BaseException:
            self._remove_topic(topic)
            raise

    def _remove_topic(self, topic: str) -> None:
        with self._cv:
            self._topics[topic] -= 1
            if self._topics[topic] > 0:
                return
            del self._topics[topic]
            self._values.pop(topic, None)
        if not self._closing:
            self._mqtt.unsubscribe(topic)

    @contextlib.contextmanager
    def _subscribed(self, topics: Sequence[str]) -> Iterator[None]:
        """The topics subscribed for the block, their retained values delivered on entry."""
        added = []
        try:
            for topic in topics:
                self._add_topic(topic)
                added.append(topic)
            self._sync()
            yield
        finally:
            for topic in added:
                self._remove_topic(topic)

    def _wait_for(self, ready: Callable[[], Optional[_T]], timeout: float, late: str) -> _T:
        """ready()'s first result other than None, asked under the lock after each change;
        Timeout(late) once timeout seconds have passed."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                got = ready()
                if got is not None:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(late)
                self._cv.wait(left)

    def _list_topics(self) -> List[str]:
        return [f"{self._prefix}/services/{s}" for s in (FOLDERS_SERVICE, CONDITIONS_SERVICE)]

    def _sync(self) -> None:
        with self._cv:
            self._sync_sent += 1
            n = self._sync_sent
        self._mqtt.publish(self._sync_topic, f"{self._nonce}:{n}", qos=0)
        deadline = time.monotonic() + self.settings.connect_timeout
        with self._cv:
            while self._sync_seen < n:
                left = deadline - time.monotonic()
                if left <= 0 or self._closing:
                    raise Timeout(
                        f"the broker at {self.address} did not echo this client's sync marker "
                        f"within {self.settings.connect_timeout:g} s: it timed out (a broker "
                        f"whose ACL drops {self._sync_topic} never echoes it)")
                self._cv.wait(left)

    def _live(self) -> List[ServerInfo]:
        return [r.info for r in self._servers.values() if r.live()]

    def _require_taker(self, name: str, request: bool = False) -> None:
        self._sync()
        with self._cv:
            for info in self._live():
                if name in (info.requests if request else info.commands):
                    return
        kind = "answers request" if request else "takes command"
        raise NotFound(f"no live server {kind} '{name}' on the broker at {self.address} "
                       f"(prefix '{self._prefix}'); is conditions_server running?")

    def _offer(self, service: str) -> bool:
        """Whether a live server offers the service with an empty value; raises NotFound when
        none offers it."""
        for info in self._live():
            for s in info.services:
                if s.name == service:
                    return s.empty
        raise NotFound(f"no live server offers service '{service}' on the broker at "
                       f"{self.address} (prefix '{self._prefix}'); is conditions_server "
                       "running?")

    def _want_replies(self) -> None:
        with self._cv:
            if self._replies_wanted:
                return
            self._replies_wanted = True
        try:
            self._check_subscription(self._subscribe_now(self._reply_topic, qos=1),
                                     f"subscribing to '{self._reply_topic}' (it may read its "
                                     "own reply topics)")
        except BaseException:
            with self._cv:
                self._replies_wanted = False
            raise

    def _call(self, name: str, payload: bytes, timeout: float, request: bool,
              on_interim: Optional[Callable[[bytes], None]] = None) -> bytes:
        """Publishes a command (QoS 2, kept for an absent server) or a request (QoS 1) asking
        for answers, and returns the final answer."""
        deadline = time.monotonic() + timeout
        kind = "request" if request else "command"
        self._want_replies()
        with self._cv:
            self._calls += 1
            correlation = f"{self._nonce}:{self._calls}".encode()
            self._answers[correlation] = []  # before the publish: an answer may come first
        topic = f"{self._prefix}/{'rpc' if request else 'commands'}/{name}"
        info = None
        try:
            info = self._mqtt.publish(topic, payload, qos=1 if request else 2,
                                      properties=_paho.publish_properties(self._reply_topic,
                                                                          correlation))
            if info.rc not in (mqtt.MQTT_ERR_SUCCESS, mqtt.MQTT_ERR_NO_CONN):
                raise BrokerError(f"cannot publish on '{topic}': {mqtt.error_string(info.rc)}")
            while True:
                with self._cv:
                    queue_ = self._answers[correlation]
                    while not queue_:
                        reasons = self._results.get(info.mid)
                        if reasons and reasons[0] >= 0x80:
                            self._refused_publish(kind, name, topic, reasons[0])
                        left = deadline - time.monotonic()
                        if left <= 0 or self._closing:
                            raise NoAnswer(f"no final answer to {kind} '{name}' within "
                                           f"{timeout:g} s")
                        self._cv.wait(left)
                    got = list(queue_)
                    queue_.clear()
                for answer in got:
                    if wire.answer_fields(answer).get("outcome") == "retrying":
                        if on_interim is not None:
                            on_interim(answer)
                    else:
                        return answer
        finally:
            with self._cv:
                del self._answers[correlation]
                if info is not None:
                    self._results.pop(info.mid, None)

    def _refused_publish(self, kind: str, name: str, topic: str, reason: int) -> None:
        if reason == _PACKET_ID_NOT_FOUND:
            raise NoAnswer(f"no final answer: the broker that took {kind} '{name}' was lost "
                           f"before it passed it on, and the next broker ({self.address}) does "
                           "not hold it: it was most likely not delivered")
        raise BrokerError(f"the broker refused the publish on '{topic}' ({_reason_text(reason)})"
                          f"; check the broker's ACL for {self._who()} and its packet size "
                          "limit", reason)
