"""Updates through the real server and broker: every outcome, texts kept byte for byte, paging,
the broker's refusals and hostile publishers."""

from __future__ import annotations

import signal
import subprocess
import threading

import paho.mqtt.client as mqtt
import pytest

from conditions_client import (BrokerError, Client, NoAnswer, NotFound, Refused, escaped)
from conditions_client._paho import publish_properties

from conftest import BIN_DIR, eventually, free_port
from test_read import condctl_history_line


@pytest.fixture
def net(make_network):
    n = make_network()
    n.db.store("/Existing/Folder", "<condition name=\"E\"/>", start=10)
    n.server.env["DIM_PRESENCE_REFRESH"] = "1"  # its status counters, every second
    n.server.start()
    return n


def test_update_outcomes(net) -> None:
    new = '<condition name="New"/>'
    # (start, folder, text, outcome, created)
    cases = [(100, "/Made/Here", new, "stored", True),
             (100, "/Made/Here", new, "already-stored", False),
             (101, "/Made/Here", "two", "stored", False),
             (50, "/Made/Here", "older", "refused", False),
             (10, "/Existing/Folder", "same start, other text", "refused", False),
             (11, "/Existing/Folder", "", "stored", False),
             (0, "/Existing", "a folder set", "refused", False)]
    with net.client("writer") as c:
        for start, folder, text, outcome, created in cases:
            a = c.update(start, folder, text, check=False)
            assert (a.outcome, a.folder, a.start, a.created) == (
                outcome, folder, start, created), a
            assert a.ok == (outcome != "refused") and bool(a.reason) == (outcome == "refused")
            if outcome == "refused":
                with pytest.raises(Refused) as e:
                    c.update(start, folder, text)
                assert e.value.answer.outcome == "refused"
                assert str(e.value).startswith(f"refused: {folder} from {start}: ")
        # The lists went out before the answer: the new folder is there at once.
        assert ("/Made/Here", "New") in [(f.path, f.condition) for f in c.folders()]
        assert [o.data for o in c.history("/Made/Here")] == [new.encode(), b"two"]
        counted = {"handled": 10, "stored": 3, "alreadyStored": 1, "refused": 6, "retried": 0}
        eventually(lambda: c.servers()[0].status["commands"] == counted, "the counters")


def test_texts_that_are_not_utf8_and_a_16_mib_text_are_kept_exact(net) -> None:
    odd = b"\xff\xfe<x>\x80\xc3</x>\xed\xa0\x80 \xe2\x82\xac\t\n"
    big = (b"<c>" + bytes(range(1, 256)) * 65793)[:16_777_215]  # the longest text there is
    with net.client("writer") as c:
        assert c.update(1, "/Bin/Odd", odd).outcome == "stored"
        assert c.update(1, "/Bin/Big", big).outcome == "stored"
        shown = c.show("/Bin/Odd")
        assert shown.data == odd and "\ufffd" in shown.text
        (head,) = c.history("/Bin/Odd")
        assert head.data == odd and not head.truncated
        whole = c.show("/Bin/Big")
        assert whole.data == big and whole.size == len(big) and not whole.truncated
        (cut,) = c.history("/Bin/Big")
        assert cut.truncated and cut.data == big[:65536] and cut.size == len(big)
    hexed = subprocess.run(["sqlite3", str(net.db.file), "SELECT hex(value) FROM cool_values "
                            "JOIN cool_objects USING (object_id) JOIN cool_nodes USING (node_id)"
                            " WHERE path = '/Bin/Odd'"], capture_output=True, check=True)
    assert bytes.fromhex(hexed.stdout.decode().strip()) == odd
    assert net.condctl("show", "/Bin/Odd").stdout.decode() == escaped(odd) + "\n"


def test_history_pages_through_250_objects(net) -> None:
    with net.client("writer") as c:
        for start in range(250):
            c.update(start, "/Paged/Folder", f"object {start}")
        for page_size in (1, 7, 100, 1000):
            objects = list(c.history("/Paged/Folder", page_size=page_size))
            assert [o.data for o in objects] == [f"object {s}".encode() for s in range(250)]
            assert [o.until for o in objects[:-1]] == [o.since for o in objects[1:]]
        lines = "".join(map(condctl_history_line, objects))
    assert lines == net.condctl("history", "/Paged/Folder", "--limit", "7").stdout.decode()


def test_no_answer_from_a_frozen_server_and_none_without_a_server(net) -> None:
    with net.client("writer") as c:
        net.server.process.proc.send_signal(signal.SIGSTOP)
        try:
            with pytest.raises(NoAnswer, match="was sent and may still be stored"):
                c.update(5, "/Late/Folder", "kept", timeout=0.5)
        finally:
            net.server.process.proc.send_signal(signal.SIGCONT)
        # The broker kept it: stored once the server goes on.
        eventually(lambda: [o.data for o in c.history("/Late/Folder")] == [b"kept"]
                   if "/Late/Folder" in [f.path for f in c.folders()] else False,
                   "the late update")
        net.server.stop()
        with pytest.raises(NotFound, match="no live server takes command 'COND_DB_COMMAND'"):
            c.update(6, "/Late/Folder", "x")
        with pytest.raises(NotFound, match="no live server"):
            c.folders()


def test_retrying_answers_go_to_the_callback_before_the_final_one(net) -> None:
    locker = subprocess.Popen(["sqlite3", str(net.db.file)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    locker.stdin.write(b"BEGIN IMMEDIATE;\nSELECT 'locked';\n")
    locker.stdin.flush()
    assert locker.stdout.readline() == b"locked\n"
    retrying = []

    def on_retrying(answer) -> None:
        retrying.append(answer)
        if locker.poll() is None:
            locker.communicate(b"COMMIT;\n")

    with net.client("writer") as c:
        a = c.update(20, "/Existing/Folder", "after the lock", on_retrying=on_retrying)
    assert a.outcome == "stored" and retrying
    assert all(r.outcome == "retrying" and "lock" in r.reason for r in retrying)


def test_the_brokers_refusals_name_the_user_and_the_setting(net, tmp_path) -> None:
    with net.client("reader") as c:
        with pytest.raises(BrokerError, match="refused the publish on 'dim/commands/"
                                              "COND_DB_COMMAND'.*ACL for user 'reader'"):
            c.update(1, "/By/Reader", "no")
    bad = tmp_path / "bad.pw"
    bad.write_text("wrong\n")
    with pytest.raises(BrokerError, match="refused the connection.*DIM_BROKER_USERNAME "
                                          r"\('writer'\) and DIM_BROKER_PASSWORD_FILE") as e:
        net.client("writer", password_file=str(bad))
    assert "wrong" not in str(e.value) and e.value.reason in (0x86, 0x87)
    closed = [free_port(), free_port()]
    with pytest.raises(BrokerError) as e:
        Client(brokers=",".join(f"127.0.0.1:{p}" for p in closed), connect_timeout=2)
    for p in closed:
        assert f"cannot reach the broker at 127.0.0.1:{p}" in str(e.value)
    assert "no broker of DIM_BROKER" in str(e.value)


def test_hostile_publishers_change_nothing(make_network) -> None:
    net = make_network("anonymous", logins=False)
    net.server.start()
    with net.client(None) as c:
        hostile = mqtt.Client(client_id="anonymous/hostile", protocol=mqtt.MQTTv5)
        hostile.connect("127.0.0.1", net.broker.port)
        hostile.loop_start()
        try:
            for topic, payload, retain in [
                    ("dim/servers/FAKE", b"{not json", True),
                    ("dim/servers/FAKE2", b'{"name": 5}', True),
                    ("dim/servers/FAKE3", b'["a list"]', True),
                    (c._sync_topic, f"{c._nonce}:999999".encode(), False),
                    (c._sync_topic, b"other:1", False),
                    (c._reply_topic, b'{"outcome":"stored"}', False)]:
                hostile.publish(topic, payload, qos=1, retain=retain).wait_for_publish(5)
            for correlation in (b"guess:1", c._nonce.encode() + b":999"):
                hostile.publish(c._reply_topic, b'{"outcome":"refused","reason":"forged"}', qos=1,
                                properties=publish_properties(c._reply_topic, correlation)
                                ).wait_for_publish(5)
            assert [s.name for s in c.servers()] == ["COND_DB_INTERFACE"]
            assert c.update(3, "/Safe/Folder", "real").outcome == "stored"
            assert "/Safe/Folder" in [f.path for f in c.folders()]
        finally:
            hostile.loop_stop()
            hostile.disconnect()
