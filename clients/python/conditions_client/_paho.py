"""The one place that knows paho-mqtt's API: its two callback versions (1.x, and 2.x's
CallbackAPIVersion.VERSION2) both end in the same calls of an Events object, with reason codes
as ints."""

from __future__ import annotations

import socket
import struct
from typing import Any, Dict, List, Optional, Protocol, Tuple

import paho.mqtt
import paho.mqtt.client as mqtt


class Events(Protocol):
    """What the client hears from its link, on paho's network thread."""

    def connected(self, reason: int) -> None: ...
    def disconnected(self, reason: int) -> None: ...
    def subscribed(self, mid: int, reasons: List[int]) -> None: ...
    def published(self, mid: int, reason: int) -> None: ...
    def message(self, msg: "Message") -> None: ...


class Message:
    """A received message with the MQTT 5 properties the client reads."""

    __slots__ = ("topic", "payload", "retain", "user", "correlation", "expiry", "utf8")

    def __init__(self, topic: str, payload: bytes, retain: bool, user: Dict[str, str],
                 correlation: Optional[bytes], expiry: Optional[int], utf8: bool) -> None:
        self.topic = topic
        self.payload = payload
        self.retain = retain
        self.user = user
        self.correlation = correlation
        self.expiry = expiry
        self.utf8 = utf8


def api_version(version: str = paho.mqtt.__version__) -> int:
    """The callback API to use with this paho-mqtt: 1 before 2.0, else 2."""
    try:
        return 2 if int(version.split(".")[0]) >= 2 else 1
    except ValueError:
        return 2


def code(reason: Any) -> int:
    """A reason code (paho's ReasonCode(s) object, or an int) as an int."""
    return int(getattr(reason, "value", reason))


def message_of(m: Any) -> Message:
    props = getattr(m, "properties", None)
    user = dict(getattr(props, "UserProperty", None) or [])
    correlation = getattr(props, "CorrelationData", None)
    expiry = getattr(props, "MessageExpiryInterval", None)
    utf8 = getattr(props, "PayloadFormatIndicator", 0) == 1
    return Message(m.topic, bytes(m.payload), bool(m.retain), user,
                   None if correlation is None else bytes(correlation), expiry, utf8)


def install(client: Any, events: Events, api: int) -> None:
    """Sets the client's callbacks, in the signatures of callback API ``api``, to ``events``."""
    if api >= 2:
        client.on_connect = lambda c, u, flags, reason, props: events.connected(code(reason))
        client.on_disconnect = (
            lambda c, u, flags, reason, props: events.disconnected(code(reason)))
        client.on_subscribe = (
            lambda c, u, mid, reasons, props: events.subscribed(mid, [code(r) for r in reasons]))
        client.on_publish = (
            lambda c, u, mid, reason, props: events.published(mid, code(reason)))
    else:
        client.on_connect = lambda c, u, flags, reason, props=None: events.connected(code(reason))
        client.on_disconnect = lambda c, u, reason, props=None: events.disconnected(code(reason))
        client.on_subscribe = (
            lambda c, u, mid, granted, props=None: events.subscribed(
                mid, [code(r) for r in granted]))
        # paho 1.x hands on_publish no reason code: the link keeps the broker's (below).
        client.on_publish = lambda c, u, mid: events.published(mid, c._reasons.pop(mid, 0))
    client.on_message = lambda c, u, m: events.message(message_of(m))
    client.on_socket_open = lambda c, u, sock: _no_delay(sock)


def _no_delay(sock: Any) -> None:
    """Small packets (acknowledgements, requests) go at once: with Nagle's algorithm each
    waited some 40 ms for the broker's delayed ACK."""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except (OSError, AttributeError):
        pass  # not a TCP socket (a proxy's, a test's)


class _ReasonsKept(mqtt.Client):
    """paho 1.x's client, keeping the reason code of each PUBACK, PUBREC and PUBCOMP (a refused
    publish is told by it alone) for on_publish."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._reasons: Dict[int, int] = {}

    def _keep_reason(self) -> None:
        packet = self._in_packet["packet"]
        if self._in_packet["remaining_length"] > 2:
            mid, reason = struct.unpack("!HB", packet[:3])
            # A refusal in the PUBREC stands, whatever the PUBCOMP after it says.
            if reason >= 0x80 or self._reasons.get(mid, 0) < 0x80:
                self._reasons[mid] = reason

    def _handle_pubrec(self) -> int:
        self._keep_reason()
        return super()._handle_pubrec()

    def _handle_pubackcomp(self, cmd: str) -> int:
        self._keep_reason()
        return super()._handle_pubackcomp(cmd)


def new_client(client_id: str, events: Events, connect_timeout: float) -> Tuple[Any, int]:
    """A paho client for MQTT 5 with the callbacks installed, and its callback API version."""
    api = api_version()
    if api >= 2:
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=client_id,
                             protocol=mqtt.MQTTv5)
        client.connect_timeout = connect_timeout
    else:
        client = _ReasonsKept(client_id=client_id, protocol=mqtt.MQTTv5)
        client._connect_timeout = connect_timeout
    # A fault in a callback is logged by paho and the network thread goes on: raised, it would
    # end that thread, and with it every answer and value.
    client.suppress_exceptions = True
    install(client, events, api)
    return client, api


def publish_properties(response_topic: Optional[str] = None,
                       correlation: Optional[bytes] = None) -> Optional[Any]:
    if response_topic is None:
        return None
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties

    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = response_topic
    if correlation is not None:
        props.CorrelationData = correlation
    return props
