"""Where and how to connect: the same DIM_* environment variables as the server and condctl."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import List, Mapping, Optional, Tuple

from .errors import ConfigError

DEFAULT_PORT = 1883
DEFAULT_TLS_PORT = 8883


def _parse_address(item: str, whole: str, tls: bool = False) -> Tuple[str, int]:
    where = f"DIM_BROKER='{whole}'" + ("" if item == whole else f" (its address '{item}')")
    if not item:
        raise ConfigError(f"{where}: an address of the list is empty")
    m = re.fullmatch(r"\[([0-9A-Fa-f:.%\w]+)\](?::(\d+))?", item)
    if m is None:
        if item.count(":") > 1:
            raise ConfigError(f"{where}: an IPv6 address goes in brackets, as [v6addr]:port")
        m = re.fullmatch(r"([^:\s\[\]]+)(?::(\d+))?", item)
    if m is None:
        raise ConfigError(f"{where}: not host, host:port, [v6addr] or [v6addr]:port")
    host, port = m.group(1), m.group(2)
    number = (DEFAULT_TLS_PORT if tls else DEFAULT_PORT) if port is None else int(port)
    if not 1 <= number <= 65535:
        raise ConfigError(f"{where}: port {port} is not in 1..65535")
    return host, number


def _address(item: str, whole: str, ca_file: bool) -> Tuple[str, int, bool]:
    """One address of DIM_BROKER, host[:port], mqtt://host[:port] or mqtts://host[:port]: its
    host, port (8883 for mqtts:// unless given) and whether it asks for TLS."""
    tls = False
    scheme, sep, rest = item.partition("://")
    if sep:
        where = f"DIM_BROKER='{whole}'" + ("" if item == whole else f" (its address '{item}')")
        if scheme.lower() not in ("mqtt", "mqtts"):
            raise ConfigError(f"{where}: the scheme '{scheme}://' is not one of mqtt:// (plain) "
                              "and mqtts:// (TLS)")
        tls = scheme.lower() == "mqtts"
        if not tls and ca_file:
            # The CA file asks for TLS: a plain connection would send the login in the clear.
            raise ConfigError(f"{where}: mqtt:// is a connection without TLS, but "
                              "DIM_BROKER_CAFILE asks for TLS: write mqtts:// (port 8883 unless "
                              "given), or unset DIM_BROKER_CAFILE")
        rest = rest[:-1] if rest.endswith("/") else rest
        if "/" in rest:
            raise ConfigError(f"{where}: a broker address takes no path or topic after "
                              "host[:port] (the topics come from DIM_TOPIC_PREFIX)")
        item = rest
    host, port = _parse_address(item, whole, tls)
    return host, port, tls


def parse_broker_list(text: str, ca_file: bool = False) -> Tuple[List[Tuple[str, int]], bool]:
    """The (host, port) pairs of a DIM_BROKER value (a comma-separated list of host, host:port,
    [v6addr] or [v6addr]:port, each perhaps after mqtt:// or mqtts://), and whether they take
    TLS (mqtts://, or any with a CA file): all or none, as one connection moves along the list
    with its TLS set once."""
    # A login before '@' must not end up in a message, a log or a process list.
    if "@" in text:
        raise ConfigError(
            "DIM_BROKER holds '@': it takes host[:port] only; give the user in "
            "DIM_BROKER_USERNAME and the password in a file named by DIM_BROKER_PASSWORD_FILE")
    parsed = [_address(item.strip(), text, ca_file) for item in text.split(",")]
    tls = {t or ca_file for _, _, t in parsed}
    if len(tls) > 1:
        raise ConfigError(f"DIM_BROKER='{text}' mixes brokers with TLS (mqtts://, or any with "
                          "DIM_BROKER_CAFILE) and without: give every broker of the list the same")
    return [(h, p) for h, p, _ in parsed], tls.pop()


def parse_brokers(text: str) -> List[Tuple[str, int]]:
    """The (host, port) pairs of a DIM_BROKER value, as parse_broker_list reads them."""
    return parse_broker_list(text)[0]


def format_address(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def _unreadable(path: str) -> str:
    """Why this process cannot read the file ("" when it can)."""
    try:
        with open(path, "rb"):
            return ""
    except IsADirectoryError:
        return "it is a directory, not a file"
    except OSError as e:
        return e.strerror or str(e)


@dataclass
class Settings:
    """The connection settings of a Client. ``from_env()`` reads them as the server does."""

    brokers: List[Tuple[str, int]] = field(default_factory=lambda: [("localhost", DEFAULT_PORT)])
    username: str = ""
    password_file: str = ""
    ca_file: str = ""
    tls: bool = False  # mqtts://: TLS, verified by DIM_BROKER_CAFILE or the system's CA store
    topic_prefix: str = "dim"
    connect_timeout: float = 10.0
    keepalive: int = 30

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None, **overrides: object
                 ) -> "Settings":
        """DIM_BROKER, DIM_BROKER_USERNAME, DIM_BROKER_PASSWORD_FILE, DIM_BROKER_CAFILE and
        DIM_TOPIC_PREFIX from the environment (or ``environ``); ``overrides`` win."""
        env = os.environ if environ is None else environ
        s = cls()
        s.username = env.get("DIM_BROKER_USERNAME", "")
        s.password_file = env.get("DIM_BROKER_PASSWORD_FILE", "")
        s.ca_file = env.get("DIM_BROKER_CAFILE", "")
        if env.get("DIM_BROKER"):
            s.brokers, s.tls = parse_broker_list(env["DIM_BROKER"], bool(s.ca_file))
        if "DIM_TOPIC_PREFIX" in env:
            s.topic_prefix = env["DIM_TOPIC_PREFIX"]
        for key, value in overrides.items():
            if not hasattr(s, key):
                raise ConfigError(f"no setting '{key}'")
            setattr(s, key, value)
        s.validate()
        return s

    def validate(self) -> None:
        if not self.brokers:
            raise ConfigError("no broker given; set DIM_BROKER=host[:port]")
        for host, port in self.brokers:
            if not host:
                raise ConfigError("the broker host is empty; set DIM_BROKER=host[:port]")
            if "@" in host:
                raise ConfigError(
                    "the broker host holds '@'; give the user in DIM_BROKER_USERNAME instead")
            if not 1 <= port <= 65535:
                raise ConfigError(f"broker port {port} is not in 1..65535")
        p = self.topic_prefix
        if not p or "+" in p or "#" in p or p.startswith("/") or p.endswith("/"):
            raise ConfigError(f"DIM_TOPIC_PREFIX='{p}' must be non-empty, hold no '+' or '#', "
                              "and not start or end with '/'")
        if any(c in self.username for c in "/+#"):
            raise ConfigError(f"DIM_BROKER_USERNAME='{self.username}' holds '/', '+' or '#', "
                              "which the broker's client ids and topics cannot carry")
        if self.password_file:
            if not self.username:
                raise ConfigError(
                    "DIM_BROKER_PASSWORD_FILE is set but DIM_BROKER_USERNAME is not")
            why = _unreadable(self.password_file)
            if why:
                raise ConfigError(
                    f"DIM_BROKER_PASSWORD_FILE='{self.password_file}' cannot be read: {why}")
        if self.ca_file:
            why = _unreadable(self.ca_file)
            if why:
                raise ConfigError(f"DIM_BROKER_CAFILE='{self.ca_file}' cannot be read: {why}")
        if self.connect_timeout <= 0:
            raise ConfigError("the connect timeout must be more than 0 s")
        if self.keepalive < 5:
            raise ConfigError("the keep-alive must be at least 5 s")

    def password(self) -> Optional[str]:
        """The first line of the password file; never printed or logged."""
        if not self.password_file:
            return None
        try:
            with open(self.password_file, encoding="utf-8") as f:
                line = f.readline()
        except OSError as e:
            raise ConfigError(f"DIM_BROKER_PASSWORD_FILE='{self.password_file}' cannot be "
                              f"read: {e.strerror}") from None
        line = line.rstrip("\n").rstrip("\r")
        if not line:
            raise ConfigError(f"DIM_BROKER_PASSWORD_FILE='{self.password_file}' is empty: its "
                              "first line is the password")
        return line

    @property
    def user(self) -> str:
        """The user of client ids and reply topics: the login, or "anonymous"."""
        return self.username or "anonymous"

    def addresses(self) -> str:
        return ", ".join(format_address(h, p) for h, p in self.brokers)
