"""Fixtures on real parts, in temporary folders: a mosquitto on a free loopback port set up as
deploy/ says (dynamic security with deploy/conditions.acl's roles, the client id guard, users
made by deploy/make-users), conddb's SQLite databases and conditions_server processes.
  CONDITIONS_BIN_DIR  the built programs (default build/bin of this tree)"""

from __future__ import annotations

import atexit
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[3]
BIN_DIR = Path(os.environ.get("CONDITIONS_BIN_DIR", SOURCE_DIR / "build" / "bin")).resolve()
DEPLOY = SOURCE_DIR / "deploy"
USERS = ("conditions_server", "writer", "reader")

sys.path.insert(0, str(SOURCE_DIR / "clients" / "python"))


def eventually(pred: Callable[[], object], what: str, timeout: float = 15.0) -> object:
    """Polls pred every 20 ms until it returns something true; fails after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class Process:
    """A child process, its output in files of the test's folder; killed at the end."""

    def __init__(self, argv: List[str], log: Path, env: Optional[Dict[str, str]] = None) -> None:
        self.argv = argv
        self.out_path, self.err_path = log.with_suffix(".out"), log.with_suffix(".err")
        self.proc = subprocess.Popen(argv, stdout=self.out_path.open("wb"),
                                     stderr=self.err_path.open("wb"),
                                     env={**os.environ, **(env or {})})

    def out(self) -> str:
        return self.out_path.read_text(errors="replace")

    def err(self) -> str:
        return self.err_path.read_text(errors="replace")

    def running(self) -> bool:
        return self.proc.poll() is None

    def stop(self, sig: int = signal.SIGTERM) -> None:
        if self.running():
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run(argv: List[str], env: Optional[Dict[str, str]] = None, check: bool = True,
        input: Optional[bytes] = None, cwd: Optional[Path] = None) -> subprocess.CompletedProcess:
    r = subprocess.run(argv, capture_output=True, env={**os.environ, **(env or {})}, input=input,
                       cwd=cwd)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, argv))} exited {r.returncode}: "
                             f"{r.stderr.decode(errors='replace')}")
    return r


_made: Dict[str, object] = {}


def _users() -> Dict:
    """The users of deploy/make-users, made once per run (it takes some 2 s) and copied."""
    if not _made:
        folder = Path(tempfile.mkdtemp(prefix="conditions-users-"))
        atexit.register(shutil.rmtree, folder, True)
        passwords = {u: secrets.token_hex(12) for u in USERS}
        run([str(DEPLOY / "make-users"), str(folder / "dynsec.json")],
            env={"CONDITIONS_SERVER_PASSWORD": passwords["conditions_server"],
                 "WRITER_PASSWORD": passwords["writer"], "READER_PASSWORD": passwords["reader"],
                 "ADMIN_PASSWORD": secrets.token_hex(12)})
        _made.update(file=folder / "dynsec.json", passwords=passwords)
    return _made


class Broker:
    """mosquitto configured from deploy/mosquitto.conf on a free loopback port (logins=True),
    or a plain anonymous one."""

    def __init__(self, folder: Path, logins: bool = True, extra: str = "") -> None:
        self.folder = folder
        self.extra = extra  # more configuration lines (anonymous brokers)
        folder.mkdir(parents=True, exist_ok=True)
        self.logins = logins
        self.port = 0
        self.process: Optional[Process] = None
        self.passwords = _users()["passwords"]
        if logins:
            shutil.copy(_users()["file"], folder / "dynsec.json")
            for user, password in self.passwords.items():
                f = folder / f"{user}.pw"
                f.write_text(password + "\n")
                f.chmod(0o600)

    def config(self) -> str:
        if not self.logins:
            return (f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 100000000\nset_tcp_nodelay true\nuser root\n"
                    + self.extra)
        text = (DEPLOY / "mosquitto.conf").read_text()
        for old, new in (("listener 1883", f"listener {self.port} 127.0.0.1"),
                         ("/usr/lib/conditions-server/mosquitto_clientid_guard.so",
                          str(BIN_DIR.parent / "lib" / "mosquitto_clientid_guard.so")),
                         ("/var/lib/mosquitto/dynamic-security.json",
                          str(self.folder / "dynsec.json")),
                         ("/var/lib/mosquitto/", f"{self.folder}/")):
            assert old in text, f"deploy/mosquitto.conf has no '{old}'"
            text = text.replace(old, new)
        return text + "user root\n"

    def start(self) -> "Broker":
        for _ in range(4):
            self.port = self.port or free_port()
            (self.folder / "mosquitto.conf").write_text(self.config())
            self.process = Process(["mosquitto", "-c", str(self.folder / "mosquitto.conf")],
                                   self.folder / "mosquitto")
            eventually(lambda: accepts(self.port) or not self.process.running(), "the broker")
            if self.process.running():
                return self
            self.port = 0  # taken meanwhile: another
        raise AssertionError(f"mosquitto did not start: {self.process.err()}")

    def stop(self, sig: int = signal.SIGTERM) -> None:
        if self.process:
            self.process.stop(sig)

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def env(self, user: Optional[str] = None) -> Dict[str, str]:
        """Our programs' settings for this broker, as user (anonymous without one)."""
        e = {"DIM_BROKER": self.address, "DIM_TOPIC_PREFIX": "dim",
             "DIM_BROKER_USERNAME": "", "DIM_BROKER_PASSWORD_FILE": ""}
        if user:
            e.update(DIM_BROKER_USERNAME=user,
                     DIM_BROKER_PASSWORD_FILE=str(self.folder / f"{user}.pw"))
        return e

    def settings(self, user: Optional[str] = None, **more: object) -> Dict[str, object]:
        """Client keyword settings for this broker, as user."""
        s: Dict[str, object] = {"brokers": self.address, "topic_prefix": "dim",
                                "username": user or "", "connect_timeout": 5.0,
                                "password_file": str(self.folder / f"{user}.pw") if user else ""}
        s.update(more)
        return s

    def client_args(self, user: Optional[str] = None) -> List[str]:
        """mosquitto_pub/sub arguments, with a client id the guard lets this user take."""
        args = ["-h", "127.0.0.1", "-p", str(self.port), "-V", "5",
                "-i", f"{user or 'anonymous'}/{secrets.token_hex(16)}"]
        if user:
            args += ["-u", user, "-P", self.passwords[user]]
        return args


class Database:
    """A conditions database in an SQLite file, made and filled by conddb."""

    def __init__(self, file: Path) -> None:
        self.file = file
        self.connect = f"sqlite://;schema={file};dbname=COND"
        run([str(BIN_DIR / "conddb"), "create", self.connect])

    def store(self, folder: str, text: str, start: int = 0, channel: int = 0) -> None:
        run([str(BIN_DIR / "conddb"), "store", self.connect, folder, "--start", str(start),
             "--channel", str(channel), "--text", text])

    def sql(self, script: str) -> None:
        run(["sqlite3", str(self.file)], input=script.encode())


class Server:
    """conditions_server on a database and broker, started and waited for."""

    def __init__(self, db: Database, broker: Broker, folder: Path,
                 env: Optional[Dict[str, str]] = None) -> None:
        self.db, self.broker, self.folder, self.env = db, broker, folder, env or {}
        self.process: Optional[Process] = None

    def start(self) -> "Server":
        user = "conditions_server" if self.broker.logins else None
        self.process = Process([str(BIN_DIR / "conditions_server"), self.db.connect],
                               self.folder / "server", {**self.broker.env(user), **self.env})
        eventually(lambda: "DIM SERVER: START" in self.process.out() or
                   not self.process.running(), "the server's start", 60)
        assert self.process.running(), self.process.err()
        return self

    def stop(self) -> None:
        if self.process:
            self.process.stop()


class Network:
    """A broker, a database and a server, torn down at the end."""

    def __init__(self, folder: Path, logins: bool = True) -> None:
        self.folder = folder
        self.broker = Broker(folder / "broker", logins).start()
        self.db = Database(folder / "conditions.db")
        self.server = Server(self.db, self.broker, folder)

    def condctl(self, *args: str, user: str = "reader",
                check: bool = True) -> subprocess.CompletedProcess:
        return run([str(BIN_DIR / "condctl"), *args],
                   env=self.broker.env(user if self.broker.logins else None), check=check)

    def client(self, user: Optional[str] = "reader", **more: object):
        from conditions_client import Client
        return Client(**self.broker.settings(user if self.broker.logins else None, **more))

    def close(self) -> None:
        self.server.stop()
        self.broker.stop()


@pytest.fixture
def make_network(tmp_path: Path) -> Iterator[Callable[..., Network]]:
    """Makes networks (a broker as deploy/ sets it up, or anonymous with logins=False, its
    database and a server not yet started) that end with the test."""
    made: List[Network] = []

    def make(name: str = "net", logins: bool = True) -> Network:
        made.append(Network(tmp_path / name, logins))
        return made[-1]

    yield make
    for n in made:
        n.close()


# A small database the reading tests share: folders of both kinds, names that are not plain,
# several channels, a text that is not UTF-8 (stored by sqlite3 below).
SMALL = {
    "/Conditions/Calorimeter/Gain.xml": '<condition name="Gain"><v>1</v></condition>',
    "/Conditions/Calorimeter/Pedestal": '<condition name="Ped\u00e9stal\tx"/>',
    "/Conditions/Muon/Align": "plain text, no name",
    "/Run/Empty": "",
}


@pytest.fixture(scope="session")
def small(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Network]:
    net = Network(tmp_path_factory.mktemp("small"))
    for folder, text in SMALL.items():
        net.db.store(folder, text)
    net.db.store("/Conditions/Muon/Align", "second", start=10)
    net.db.store("/Conditions/Muon/Align", "channel 3", start=5, channel=3)
    net.server.start()
    yield net
    net.close()
