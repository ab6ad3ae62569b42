"""The settings of a Server beyond the six properties: limits, per-client limits, replies,
LMTP, TLS, AUTH and the trusted balancers, each read from and given to the control module."""
from __future__ import annotations

import os
from ctypes import byref, c_char_p, c_int32, c_size_t, c_uint32, c_uint64
from typing import Any, List

from . import _native, _records
from ._native import SMTPServerError

_TLS_MODES = {"starttls": 0, "implicit": 1}  # SMTPSERVER_TLS_STARTTLS, SMTPSERVER_TLS_IMPLICIT
_TLS_VERSIONS = {12: "1.2", 13: "1.3"}  # SMTPSERVER_TLS_VERSION_1_2, SMTPSERVER_TLS_VERSION_1_3


class Settings:
    """Server's settings as attributes; each is taken at the next ServerListen. The server
    provides _lib, _control and _check."""

    @property
    def limits(self) -> _records.Limits:
        """The message size and recipient limits, taken at the next ServerListen."""
        size, recipients = c_uint64(), c_uint32()
        self._check(self._lib.smtpserver_get_limits(self._control, byref(size), byref(recipients)))
        return _records.Limits(size.value, recipients.value)

    @limits.setter
    def limits(self, limits: _records.Limits) -> None:
        limits = _records.Limits(*limits)
        self._check(self._lib.smtpserver_set_limits(self._control, limits.max_message_size,
                                                    limits.max_recipients))

    @property
    def client_limits(self) -> Any:
        """The limits per client address (a ClientLimits, which servers on several threads may
        share), taken at the next ServerListen; None (the default): no limits."""
        return self.__dict__.get("_client_limits")

    @client_limits.setter
    def client_limits(self, limits: Any) -> None:
        if limits is not None and limits._lib is not self._lib:
            raise ValueError("client_limits: made over another control module than the server's")
        self._check(self._lib.smtpserver_set_client_limits(
            self._control, limits._table if limits is not None else None))
        self.__dict__["_client_limits"] = limits

    @property
    def replies(self) -> _records.ReplySettings:
        """Enhanced status codes and the server's name, taken at the next ServerListen."""
        enhanced, name = c_int32(), c_char_p()
        self._check(self._lib.smtpserver_get_replies(self._control, byref(enhanced), byref(name)))
        return _records.ReplySettings(enhanced.value == 1, (name.value or b"").decode("ascii"))

    @replies.setter
    def replies(self, settings: _records.ReplySettings) -> None:
        settings = _records.ReplySettings(*settings)
        name = settings.server_name.encode()  # the control refuses what is not ASCII
        self._check(self._lib.smtpserver_set_replies(
            self._control, 1 if settings.enhanced_status_codes else 0, name))

    @property
    def lmtp(self) -> bool:
        """LMTP instead of SMTP (LHLO, a reply per recipient after the data), taken at the next
        ServerListen."""
        lmtp = c_int32()
        self._check(self._lib.smtpserver_get_lmtp(self._control, byref(lmtp)))
        return lmtp.value == 1

    @lmtp.setter
    def lmtp(self, lmtp: bool) -> None:
        self._check(self._lib.smtpserver_set_lmtp(self._control, 1 if lmtp else 0))

    @property
    def tls(self) -> _records.TlsSettings:
        """The TLS settings, taken at the next ServerListen, which fails naming the file and
        OpenSSL's reason for a certificate or key that cannot be used."""
        got = _native.TlsSettings()
        self._check(self._lib.smtpserver_get_tls(self._control, byref(got)))
        mode = next(name for name, number in _TLS_MODES.items() if number == got.mode)
        options = _native.TlsOptions()
        self._check(self._lib.smtpserver_get_tls_options(self._control, byref(options), None, 0))
        chains = (_native.TlsChain * options.more_chain_count)()
        self._check(self._lib.smtpserver_get_tls_options(self._control, byref(options), chains,
                                                         len(chains)))
        name = lambda text: os.fsdecode(text or b"")  # noqa: E731
        return _records.TlsSettings(
            name(got.certificate_chain_file), name(got.key_file), mode, got.required == 1,
            tuple((name(c.certificate_chain_file), name(c.key_file)) for c in chains),
            name(options.chain_directory), name(options.client_ca_file),
            options.require_client_certificate == 1, options.groups.decode(),
            _TLS_VERSIONS[options.min_version])

    @tls.setter
    def tls(self, settings: _records.TlsSettings) -> None:
        settings = _records.TlsSettings(*settings)
        if settings.mode not in _TLS_MODES:
            raise ValueError(f"TLS mode {settings.mode!r}: it is 'starttls' or 'implicit'")
        if settings.min_version not in _TLS_VERSIONS.values():
            raise ValueError(f"TLS min_version {settings.min_version!r}: it is '1.2' or '1.3'")
        before = self.tls
        self._put_tls_options(settings)
        given = _native.TlsSettings(os.fsencode(settings.certificate_chain_file),
                                    os.fsencode(settings.key_file), _TLS_MODES[settings.mode],
                                    1 if settings.required else 0)
        try:
            self._check(self._lib.smtpserver_set_tls(self._control, byref(given)))
        except SMTPServerError:
            self._put_tls_options(before)  # refused whole: the options as they were
            raise

    def _put_tls_options(self, settings: _records.TlsSettings) -> None:
        version = next(n for n, text in _TLS_VERSIONS.items() if text == settings.min_version)
        chains = (_native.TlsChain * len(settings.more_chains))(
            *[_native.TlsChain(os.fsencode(c), os.fsencode(k)) for c, k in settings.more_chains])
        options = _native.TlsOptions(chains, len(chains), os.fsencode(settings.chain_directory),
                                     os.fsencode(settings.client_ca_file),
                                     1 if settings.require_client_certificate else 0,
                                     settings.groups.encode(), version)
        self._check(self._lib.smtpserver_set_tls_options(self._control, byref(options)))

    def reload_tls_certificate(self) -> None:
        """Reads the certificate chain and key files of tls anew for the handshakes to come;
        sessions already encrypted keep theirs. A file that cannot be used raises SMTPServerError
        saying why, and the certificate in use stays."""
        self._check(self._lib.smtpserver_reload_tls_certificate(self._control))

    @property
    def auth(self) -> _records.AuthSettings:
        """The AUTH settings (logins decided by the Login handler), taken at the next
        ServerListen."""
        return self._auth

    @auth.setter
    def auth(self, settings: _records.AuthSettings) -> None:
        settings = _records.AuthSettings(*settings)
        given = _native.AuthSettings(*(1 if value else 0 for value in settings))
        self._check(self._lib.smtpserver_set_auth(self._control, byref(given)))
        self.__dict__["_auth"] = settings

    @property
    def proxy_from(self) -> List[str]:
        """The load balancers (addresses or networks, as texts) whose connections begin with a
        PROXY header, taken at the next ServerListen; empty: none."""
        count = c_size_t()
        self._check(self._lib.smtpserver_get_proxy_from(self._control, None, 0, byref(count)))
        got = (c_char_p * count.value)()
        self._check(self._lib.smtpserver_get_proxy_from(self._control, got, count.value,
                                                        byref(count)))
        return [source.decode() for source in got]

    @proxy_from.setter
    def proxy_from(self, sources: List[str]) -> None:
        given = (c_char_p * len(sources))(*(source.encode() for source in sources))
        self._check(self._lib.smtpserver_set_proxy_from(self._control, given, len(sources)))
