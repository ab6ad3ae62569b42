"""ClientLimits - the limits per client address: a table that servers on several threads may
share, so that every count is their sum."""
from __future__ import annotations

from ctypes import byref, c_char_p, c_uint64, c_void_p
from typing import Iterable, Optional

from . import _native
from ._server import SMTPServerError

KINDS = ("sessions", "half_of_slots", "connections", "messages", "recipients", "logins")


class ClientLimits:
    """Limits per client address, given a server with server.client_limits = limits (taken at
    its next ServerListen). A client is its address (behind a trusted balancer, its PROXY
    header's; an IPv6 client its network of ipv6_prefix bits). Each limit is a count, 0 for
    none: over sessions (at once) or connections_per_minute a client hears "421 Too many
    connections from your address" at connect, before any Connect handler; over
    messages_per_minute or recipients_per_minute, 452 at MAIL or RCPT; after
    failed_logins_per_hour refused logins, 454 at AUTH. exempt: addresses or networks that pass
    uncounted. table_size: the clients counted at most, the least recent forgotten. Settings it
    cannot use raise SMTPServerError naming them. Its methods may be called from any thread."""

    def __init__(self, sessions: int = 10, connections_per_minute: int = 0,
                 messages_per_minute: int = 0, recipients_per_minute: int = 0,
                 failed_logins_per_hour: int = 0, ipv6_prefix: int = 64,
                 table_size: int = 4096, exempt: Iterable[str] = (),
                 library: Optional[str] = None) -> None:
        self._lib = _native.load(library)
        self._table = c_void_p()
        settings, keep = self._settings(locals())
        self._check(self._lib.smtpserver_client_limits_new(byref(settings), byref(self._table)))
        del keep

    def replace(self, sessions: int = 10, connections_per_minute: int = 0,
                messages_per_minute: int = 0, recipients_per_minute: int = 0,
                failed_logins_per_hour: int = 0, ipv6_prefix: int = 64, table_size: int = 4096,
                exempt: Iterable[str] = ()) -> None:
        """New settings from now on (a reload), the counts kept; refused ones leave the old."""
        settings, keep = self._settings(locals())
        self._check(self._lib.smtpserver_client_limits_replace(self._table, byref(settings)))
        del keep

    def hits(self, kind: str) -> int:
        """How often the limit kind (one of KINDS) turned a client away."""
        if kind not in KINDS:
            raise ValueError(f"limit kind {kind!r}: one of {', '.join(KINDS)}")
        hits = c_uint64()
        self._check(self._lib.smtpserver_client_limits_hits(self._table, KINDS.index(kind),
                                                            byref(hits)))
        return hits.value

    def __del__(self) -> None:
        table = getattr(self, "_table", None)
        if table:  # the servers given it keep it while they use it
            self._lib.smtpserver_client_limits_release(table)

    @staticmethod
    def _settings(given: dict):
        exempt = [network.encode() for network in given["exempt"]]
        texts = (c_char_p * max(1, len(exempt)))(*exempt)
        settings = _native.ClientLimitSettings(
            given["sessions"], given["connections_per_minute"], given["messages_per_minute"],
            given["recipients_per_minute"], given["failed_logins_per_hour"],
            given["ipv6_prefix"], given["table_size"], texts, len(exempt))
        return settings, texts

    def _check(self, status: int) -> None:
        if status < 0:
            raise SMTPServerError(status, self._lib.smtpserver_last_error().decode(
                errors="replace"))
