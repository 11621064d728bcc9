"""The package as users get it: pip into a fresh virtual environment (paho-mqtt and the build
backend from Debian, no registry), the examples of docs/tools.md run as written there, and the
Debian package made by scripts/package-python: lintian-clean, its files, its example."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, run

import conditions_client


def readme_examples() -> list:
    """The python blocks of the tools' documentation's section on this client."""
    readme = (SOURCE_DIR / "docs" / "tools.md").read_text()
    section = readme.split("## Python client", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.fixture
def net(make_network):
    n = make_network()
    n.db.store("/Conditions/Calorimeter/Gain.xml", '<condition name="Gain"><v>1</v></condition>')
    n.server.start()
    return n


def test_pip_installs_it_and_the_readme_examples_work_as_written(net, tmp_path: Path) -> None:
    venv = tmp_path / "venv"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)])
    source = tmp_path / "source"  # pip builds in the tree: a copy keeps the repository clean
    shutil.copytree(SOURCE_DIR / "clients" / "python", source,
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
         "--disable-pip-version-check", "-q", str(source)])
    python = str(venv / "bin" / "python")
    where = run([python, "-c", "import conditions_client, os; "
                 "print(os.path.dirname(conditions_client.__file__))"], cwd=tmp_path)
    installed = Path(where.stdout.decode().strip())
    assert installed.is_relative_to(venv) and (installed / "py.typed").exists()

    read, store = readme_examples()
    got = run([python, "-c", read], env=net.broker.env("reader"), cwd=tmp_path).stdout.decode()
    lines = got.splitlines()
    assert re.fullmatch(r"0 0 \S+Z 43 Gain", lines[0]) and lines[1] == (
        '<condition name="Gain"><v>1</v></condition>'), got
    got = run([python, "-c", store], env=net.broker.env("writer"), cwd=tmp_path).stdout.decode()
    assert got == "stored: /Conditions/Calorimeter/Gain.xml from 200\n"


def test_the_debian_package(net, tmp_path: Path) -> None:
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed (scripts/packages.txt, set package)")
    deb = Path(run([str(SOURCE_DIR / "scripts" / "package-python"), str(tmp_path)])
               .stdout.decode().strip())
    version = conditions_client.__version__
    assert deb.name == f"python3-conditions-client_{version}_all.deb"
    field = lambda name: run(["dpkg-deb", "-f", str(deb), name]).stdout.decode().strip()
    assert (field("Architecture"), field("Version")) == ("all", version)
    assert "python3-paho-mqtt" in field("Depends")
    lint = run(["lintian", "--fail-on", "error,warning", str(deb)], check=False)
    assert lint.returncode == 0, lint.stdout.decode() + lint.stderr.decode()

    root = tmp_path / "root"
    run(["dpkg-deb", "-x", str(deb), str(root)])
    site = root / "usr/lib/python3/dist-packages"
    assert sorted(p.name for p in (site / "conditions_client").iterdir()) == sorted(
        p.name for p in (SOURCE_DIR / "clients/python/conditions_client").iterdir()
        if p.name != "__pycache__")
    example = root / "usr/share/doc/python3-conditions-client/examples/conditions-check.py"
    env = {**net.broker.env("writer"), "PYTHONPATH": str(site)}
    r = run(["/usr/bin/python3", str(example), "--store", "7", "/Conditions/Calorimeter/Gain.xml",
             "<condition name=\"Gain\"/>", "/Conditions/Calorimeter/Gain.xml"], env=env,
            cwd=tmp_path)
    out = r.stdout.decode()
    assert out.startswith("server on ") and "stored: /Conditions/Calorimeter/Gain.xml from 7\n" in out
    assert re.search(r"\n/Conditions/Calorimeter/Gain.xml: from 7, channel 0, inserted \S+Z, "
                     r"24 bytes, condition Gain\n$", out), out
    net.server.stop()
    assert run(["/usr/bin/python3", str(example)], env=env, check=False).returncode == 3

    # Beside the server's package: no file of one is the other's.
    server_deb = os.environ.get("CONDITIONS_SERVER_DEB")
    if server_deb:
        files = lambda d: {line.split()[-1] for line in run(["dpkg-deb", "-c", d]).stdout
                           .decode().splitlines() if not line.startswith("d")}
        assert not files(server_deb) & files(str(deb))
