"""What goes on over time: the list's changes, failover between brokers, and the object topics
(each folder's current object, then the new ones)."""

from __future__ import annotations

import signal
from typing import Dict, Optional

import paho.mqtt.client as mqtt
import pytest

from conditions_client import Client

from conftest import Broker, Server, eventually, free_port


def test_watch_gives_the_list_then_its_changes(make_network) -> None:
    net = make_network()
    net.db.store("/A/One", '<condition name="one"/>')
    net.server.start()
    with net.client("reader") as reader, net.client("writer") as writer:
        changes = reader.watch(idle_timeout=10)
        first = [next(changes) for _ in range(3)]
        assert [(c.kind, c.path, c.condition) for c in first] == [
            ("added", "/", "-"), ("added", "/A", "-"), ("added", "/A/One", "one")]
        writer.update(1, "/A/Two", '<condition name="two"/>')
        writer.update(2, "/A/One", "not a new folder: the list stays")
        writer.update(1, "/B/Three", "")
        got = [(c.kind, c.path, c.condition) for c in (next(changes) for _ in range(3))]
        assert got == [("added", "/A/Two", "two"), ("added", "/B", "-"),
                       ("added", "/B/Three", "-")]
        changes.close()
        quiet = list(reader.watch(initial=False, idle_timeout=0.3))
        assert quiet == []


def test_watch_follows_the_changes_and_a_new_run_of_the_server(make_network) -> None:
    net = make_network()
    net.db.store("/A/One", '<condition name="one"/>')
    net.server.start()
    with net.client("reader") as reader, net.client("writer") as writer:
        changes = reader.watch(idle_timeout=10)
        assert [next(changes).path for _ in range(3)] == ["/", "/A", "/A/One"]
        writer.update(1, "/A/Two", '<condition name="two"/>')
        assert [(c.kind, c.path) for c in [next(changes)]] == [("added", "/A/Two")]
        # A new run: its revisions follow none of the last one's, so the lists are taken again,
        # with what another writer stored meanwhile.
        net.server.stop()
        net.db.store("/C/Down", '<condition name="down"/>')
        net.server.start()
        got = [(c.kind, c.path, c.condition) for c in (next(changes) for _ in range(2))]
        assert got == [("added", "/C", "-"), ("added", "/C/Down", "down")]
        writer.update(1, "/C/Up", '<condition name="up"/>')
        assert [(c.kind, c.path) for c in [next(changes)]] == [("added", "/C/Up")]
        changes.close()


def test_failover_to_the_next_broker(make_network, tmp_path) -> None:
    net = make_network()
    second = Broker(tmp_path / "second").start()
    try:
        both = f"{net.broker.address},{second.address}"
        net.server.env["DIM_BROKER"] = both
        net.server.start()
        with net.client("writer", brokers=both) as c:
            assert c.address == net.broker.address
            assert c.update(1, "/Fail/Over", "on the first").outcome == "stored"
            net.broker.stop(signal.SIGKILL)
            eventually(lambda: c.address == second.address and c._connected, "the move")
            assert c.update(2, "/Fail/Over", "on the second").outcome == "stored"
            assert "/Fail/Over" in [f.path for f in c.folders()]
        # A first broker that does not answer is passed over.
        with net.client("reader", brokers=f"127.0.0.1:{free_port()},{second.address}") as c:
            assert c.address == second.address
            assert [o.data for o in c.history("/Fail/Over")] == [b"on the first",
                                                                   b"on the second"]
    finally:
        second.stop()


def publish_object(broker: Broker, topic: str, payload: bytes,
                   props: Optional[Dict[str, str]] = None) -> None:
    """A retained object as the server publishes it: QoS 1, its fields as user properties."""
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties

    p = Properties(PacketTypes.PUBLISH)
    if props:
        p.UserProperty = list(props.items())
    c = mqtt.Client(client_id=f"anonymous/publisher-{free_port()}", protocol=mqtt.MQTTv5)
    c.connect("127.0.0.1", broker.port)
    c.loop_start()
    try:
        c.publish(topic, payload, qos=1, retain=True, properties=p).wait_for_publish(5)
    finally:
        c.disconnect()
        c.loop_stop()


def fields(since: int, size: int, name: str = "-", truncated: bool = False) -> Dict[str, str]:
    return {"since": str(since), "until": str(2**63 - 1), "inserted": "2027-01-04T00:00:00Z",
            "condition": name, "size": str(size), "truncated": "true" if truncated else "false"}


@pytest.fixture
def objects_broker(tmp_path):
    """A broker holding retained objects, some of them not an object's at all."""
    b = Broker(tmp_path / "objects", logins=False).start()
    gain = b'<condition name="Gain"/>\xff'
    for topic, payload, props in [
            ("dim/objects/0/Conditions/Calorimeter/Gain.xml", gain, fields(5, 999, "Gain", True)),
            ("dim/objects/3/Conditions/Calorimeter/Gain.xml", b"three", fields(7, 5)),
            ("dim/objects/0/Conditions/Calorimeter/Deep/Ped", b"p", fields(0, 1)),
            ("dim/objects/0/Conditions/Muon/Align", b"outside", fields(0, 7)),
            ("dim/objects/0/Conditions/CalorimeterX", b"a sibling, not inside", fields(0, 21)),
            ("dim/objects/x/Conditions/Calorimeter/Bad", b"junk channel", fields(0, 12)),
            ("dim/objects/0/Conditions/Calorimeter/NoFields", b"junk", None),
            ("dim/objects/0/Conditions/Calorimeter/BadKey", b"junk",
             {**fields(0, 4), "since": "1e9"}),
            ("dim/objects/0/Conditions/Calorimeter/Spaced", b"junk", {**fields(0, 4), "size": " 4"}),
            ("dim/objects/\u00b2/Conditions/Calorimeter/Super", b"junk", fields(0, 4)),
            ("dim/objects/\uff11/Conditions/Calorimeter/Wide", b"junk", fields(0, 4))]:
        publish_object(b, topic, payload, props)
    yield b
    b.stop()


def test_follow_gives_each_current_object_then_the_new_ones(objects_broker) -> None:
    with Client(brokers=objects_broker.address, connect_timeout=5) as c:
        def current(*subtrees: str, **kw) -> Dict:
            return {(o.folder, o.channel): o
                    for o in c.follow(*subtrees, idle_timeout=0.5, **kw)}

        got = current("/Conditions/Calorimeter")
        assert sorted(got) == [("/Conditions/Calorimeter/Deep/Ped", 0),
                               ("/Conditions/Calorimeter/Gain.xml", 0),
                               ("/Conditions/Calorimeter/Gain.xml", 3)]
        gain = got[("/Conditions/Calorimeter/Gain.xml", 0)]
        assert (gain.data, gain.since, gain.start, gain.size, gain.condition, gain.truncated,
                gain.inserted) == (b'<condition name="Gain"/>\xff', 5, 0, 999, "Gain", True,
                                   "2027-01-04T00:00:00Z")
        assert sorted(current("/Conditions/Calorimeter/Gain.xml", channel=3)) == [
            ("/Conditions/Calorimeter/Gain.xml", 3)]
        assert len(current("/")) == 5
        assert sorted(current("/Conditions/Muon", "/Conditions/CalorimeterX")) == [
            ("/Conditions/CalorimeterX", 0), ("/Conditions/Muon/Align", 0)]

        follow = c.follow("/Conditions/Calorimeter/Deep", idle_timeout=10)
        assert next(follow).data == b"p"
        publish_object(objects_broker, "dim/objects/0/Conditions/Calorimeter/Deep/Ped", b"",
                       fields(9, 0))  # a new object with an empty text: not retained
        publish_object(objects_broker, "dim/objects/0/Conditions/Calorimeter/Deep/Ped", b"p2",
                       fields(10, 2))
        assert [(o.since, o.data) for o in (next(follow), next(follow))] == [(9, b""),
                                                                              (10, b"p2")]
        follow.close()


def test_follow_the_servers_object_topics(make_network) -> None:
    net = make_network()
    net.db.store("/Cal/Gain", '<condition name="G"/>')
    net.db.store("/Cal/Gain", "channel 2", channel=2)
    net.db.store("/Cal/Sub/Ped", "\u00e9t\u00e9")
    net.db.store("/Other/F", "outside")
    net.server.env["CONDITIONS_OBJECT_MAX_BYTES"] = "16"
    net.server.start()
    with net.client("reader") as reader, net.client("writer") as writer:
        follow = reader.follow("/Cal", idle_timeout=10)
        seen: Dict = {}
        while len(seen) < 3:
            o = next(follow)
            seen[(o.folder, o.channel)] = o
        assert sorted(seen) == [("/Cal/Gain", 0), ("/Cal/Gain", 2), ("/Cal/Sub/Ped", 0)]
        assert seen[("/Cal/Gain", 0)].condition == "G"
        assert seen[("/Cal/Sub/Ped", 0)].data == "\u00e9t\u00e9".encode()
        for key, o in seen.items():
            whole = reader.show(o.folder, channel=o.channel).data
            assert (o.data, o.size, o.truncated) == (whole[:16], len(whole), len(whole) > 16)
        long = "x" * 40
        writer.update(3, "/Cal/Gain", long)  # its object goes out before the answer
        writer.update(1, "/Cal/New", "")
        got = [next(follow) for _ in range(2)]
        assert [(o.folder, o.start, o.data, o.size, o.truncated) for o in got] == [
            ("/Cal/Gain", 3, long[:16].encode(), 40, True), ("/Cal/New", 1, b"", 0, False)]
        assert reader.show("/Cal/Gain").data == long.encode()
        follow.close()
