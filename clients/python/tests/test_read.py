"""Reading through the real server on the deploy broker, as reader: the same as condctl on the
same database, and the server's refusals as exceptions."""

from __future__ import annotations

import pytest

from conditions_client import KEY_MAX, Object, ReadError, escaped

from conftest import SMALL


def condctl_history_line(o: Object) -> str:
    """An object as ``condctl history`` prints it."""
    start = str(o.since // 10**9) + (f".{o.since % 10**9:09d}" if o.since % 10**9 else "")
    until = "end" if o.until == KEY_MAX else str(o.until)
    return "\t".join([start, str(o.since), until, str(o.channel), escaped(o.inserted),
                      str(o.size), escaped(o.condition)]) + "\n"


def test_the_list_status_and_run_number_match_condctl(small) -> None:
    with small.client() as c:
        table = "".join(f"{escaped(f.path)}\t{escaped(f.condition)}\n" for f in c.folders())
        assert table == small.condctl("list").stdout.decode()
        assert {f.path for f in c.folders()} >= set(SMALL)
        assert str(c.run_number()) + "\n" == small.condctl("run-number").stdout.decode()
        (server,) = c.servers()
        assert server.name == "COND_DB_INTERFACE" and "COND_DB_COMMAND" in server.commands
        assert server.status["foldersListed"] == 4 and server.status["backend"] == "sqlite"
        assert isinstance(server.status["commands"]["stored"], int)


@pytest.mark.parametrize("folder", sorted(SMALL))
def test_history_and_show_match_condctl(small, folder: str) -> None:
    with small.client() as c:
        objects = list(c.history(folder))
        assert "".join(map(condctl_history_line, objects)) == small.condctl(
            "history", folder).stdout.decode()
        latest = c.show(folder)
        assert escaped(latest.data) + "\n" == small.condctl("show", folder).stdout.decode()
        assert latest.data == SMALL[folder].encode() or folder == "/Conditions/Muon/Align"
        assert latest.text == latest.data.decode() and latest.size == len(latest.data)


def test_history_by_channel_and_interval_and_show_by_start(small) -> None:
    folder = "/Conditions/Muon/Align"  # channel 0: 0 and 10; channel 3: 5
    with small.client() as c:
        def starts(**kw):
            return [(o.channel, o.start) for o in c.history(folder, **kw)]
        assert starts() == [(0, 0), (0, 10), (3, 5)]
        assert starts(channel=3) == [(3, 5)]
        assert starts(start=10) == [(0, 10), (3, 5)]
        assert starts(stop=4) == [(0, 0)]
        assert starts(channel=0, start=3, stop=7) == [(0, 0)]
        assert starts(channel=7) == []
        assert c.show(folder, start=9).data == b"plain text, no name"
        assert c.show(folder, start=10).data == b"second"
        assert c.show(folder, channel=3).data == b"channel 3"
        assert c.show(folder).until == KEY_MAX and c.show(folder).condition == "-"


@pytest.mark.parametrize("call,error", [
    (lambda c: list(c.history("/Conditions")), "folder-set"),
    (lambda c: list(c.history("/No/Such")), "no-such-node"),
    (lambda c: c.show("/Conditions/Muon/Align", channel=9), "no-such-object"),
    (lambda c: list(c.history("/Conditions/Muon/Align", page_size=1001)), "bad-request"),
])
def test_the_servers_refusals_are_read_errors(small, call, error: str) -> None:
    with small.client() as c, pytest.raises(ReadError) as e:
        call(c)
    assert e.value.error == error and e.value.reason
