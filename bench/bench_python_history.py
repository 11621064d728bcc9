#!/usr/bin/python3
"""The history of a folder of 100,000 objects through the Python client, beside condctl
history on the same server in the same run: each a whole process from its start to its last
line (printed in condctl's form to /dev/null), taking turns, at condctl's page size (100) and
at the largest (1000). Prints table rows as scripts/bench does.
    /usr/bin/python3 bench/bench_python_history.py [BIN_DIR]   (default build-release/bin)"""

import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
BIN = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build-release" / "bin").resolve()
FOLDER = "/History/folder"
OBJECTS = 100_000
ROUNDS = 5
KEY_MAX = 2**63 - 1

# The client's side of the race: its whole history printed as condctl prints it.
CLIENT = """
import sys
from conditions_client import Client, KEY_MAX, escaped
out = sys.stdout
with Client() as c:
    for o in c.history(sys.argv[1], page_size=int(sys.argv[2])):
        s = o.since
        start = str(s // 10**9) + (f".{s % 10**9:09d}" if s % 10**9 else "")
        until = "end" if o.until == KEY_MAX else str(o.until)
        out.write(f"{start}\\t{s}\\t{until}\\t{o.channel}\\t{escaped(o.inserted)}\\t{o.size}"
                  f"\\t{escaped(o.condition)}\\n")
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_database(file: Path) -> str:
    connect = f"sqlite://;schema={file};dbname=BENCH"
    subprocess.run([BIN / "conddb", "create", connect], check=True, capture_output=True)
    subprocess.run([BIN / "conddb", "store", connect, FOLDER, "0", "--text",
                    '<condition name="C0"/>'], check=True, capture_output=True)
    db = sqlite3.connect(file)
    with db:
        (node,) = db.execute("SELECT node_id FROM cool_nodes WHERE path = ?", (FOLDER,)).fetchone()
        db.execute("UPDATE cool_objects SET until = 1000000000 WHERE node_id = ?", (node,))
        for i in range(1, OBJECTS):
            since = i * 10**9
            until = KEY_MAX if i + 1 == OBJECTS else since + 10**9
            cur = db.execute("INSERT INTO cool_objects(node_id, channel, since, until, inserted) "
                             "VALUES (?, 0, ?, ?, '2026-01-01T00:00:00.000000Z')",
                             (node, since, until))
            db.execute("INSERT INTO cool_values VALUES (?, 0, ?)",
                       (cur.lastrowid, f'<condition name="C{i}"><v>{i}</v></condition>'))
    db.close()
    return connect


def timed(argv, env) -> float:
    t0 = time.perf_counter()
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - t0
    lines = r.stdout.count(b"\n")
    if r.returncode != 0 or lines != OBJECTS:
        raise SystemExit(f"{argv[0]}: exit {r.returncode}, {lines} lines: {r.stderr.decode()}")
    return seconds


def main() -> int:
    work = Path(tempfile.mkdtemp(prefix="bench-python-"))
    broker = server = None
    try:
        connect = make_database(work / "history.db")
        port = free_port()
        (work / "mosquitto.conf").write_text(
            f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
            "set_tcp_nodelay true\nmax_packet_size 22384640\nuser root\n")
        broker = subprocess.Popen(["mosquitto", "-c", work / "mosquitto.conf"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = {**os.environ, "DIM_BROKER": f"127.0.0.1:{port}", "DIM_TOPIC_PREFIX": "dim",
               "PYTHONPATH": str(SOURCE / "clients" / "python"), "PYTHONDONTWRITEBYTECODE": "1"}
        env.pop("DIM_BROKER_USERNAME", None)
        env.pop("DIM_BROKER_PASSWORD_FILE", None)
        server = subprocess.Popen([BIN / "conditions_server", connect], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for line in server.stdout:
            if b"DIM SERVER: START" in line:
                break
        else:
            raise SystemExit("the server did not start")
        # Its console stays drained, so that it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()

        for page in (100, 1000):
            client, tool = [], []
            for _ in range(ROUNDS):
                tool.append(timed([BIN / "condctl", "history", FOLDER, "--limit", str(page)],
                                  env))
                client.append(timed(["/usr/bin/python3", "-c", CLIENT, FOLDER, str(page)], env))
            ratios = [c / t for c, t in zip(client, tool)]
            print(f"| history of 100,000 objects through the Python client, pages of {page}, "
                  f"median of {ROUNDS} | {statistics.median(client):.2f} s "
                  f"({min(client):.2f}-{max(client):.2f}) | condctl history "
                  f"{statistics.median(tool):.2f} s ({min(tool):.2f}-{max(tool):.2f}) | "
                  f"{statistics.median(ratios):.2f}x time ({min(ratios):.2f}-{max(ratios):.2f})"
                  " | |", flush=True)
    finally:
        for p in (server, broker):
            if p is not None:
                p.terminate()
                p.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
