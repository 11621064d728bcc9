"""The one exception hierarchy of the client: catch ConditionsError for all of them."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from .objects import Answer


class ConditionsError(Exception):
    """Anything that went wrong talking to the conditions network."""


class ConfigError(ConditionsError):
    """A setting (a DIM_* variable or an argument of Client) that cannot be used."""


class BrokerError(ConditionsError):
    """The broker cannot be reached, refused the login, or refused a subscription or publish.

    ``reason`` is the MQTT 5 reason code when the broker gave one.
    """

    def __init__(self, message: str, reason: Optional[int] = None) -> None:
        super().__init__(message)
        self.reason = reason


class Timeout(ConditionsError):
    """The broker or a server did not answer in time."""


class NotFound(ConditionsError):
    """No live server offers the service, command or request asked for."""


class ReadError(ConditionsError):
    """The server answered a read with an error: ``error`` is its code (``no-such-node``,
    ``folder-set``, ``no-such-object``, ``bad-request``, ``busy``, ``failed``), ``reason`` its
    words."""

    def __init__(self, error: str, reason: str) -> None:
        super().__init__(reason or error)
        self.error = error
        self.reason = reason


class Refused(ConditionsError):
    """The server refused an update: nothing was stored and nothing will be. ``answer`` holds
    the whole answer."""

    def __init__(self, message: str, answer: "Answer") -> None:
        super().__init__(message)
        self.answer = answer


class NoAnswer(Timeout):
    """No final answer to an update came in time: the update was sent and may still be stored
    (check with ``folders()`` or ``history()`` before sending it again)."""
