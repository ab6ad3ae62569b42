"""What the handlers are given and what a host sets beside the six properties, as Python values."""
from __future__ import annotations

import datetime
from typing import List, NamedTuple, Tuple

from . import _native


class TlsSettings(NamedTuple):
    """The server's TLS: without a certificate chain file the service is plaintext only.

    certificate_chain_file: PEM: the server's certificate, then its intermediates.
    key_file: PEM: its private key, without a passphrase.
    mode: "starttls", or "implicit": every connection encrypted before the greeting (port 465).
    required: MAIL, RCPT and DATA get 530 until the session is encrypted.
    more_chains: Further (chain file, key file) pairs: other server names, or another kind of key.
    chain_directory: A directory of NAME.pem files, each a key and its chain, after the others.
    client_ca_file: Client certificates are asked for and verified against these authorities.
    require_client_certificate: No handshake without a client certificate that verifies.
    groups: The key-exchange groups, OpenSSL's names separated by colons.
    min_version: The lowest TLS version, "1.2" or "1.3".
    """

    certificate_chain_file: str = ""
    key_file: str = ""
    mode: str = "starttls"
    required: bool = False
    more_chains: Tuple[Tuple[str, str], ...] = ()
    chain_directory: str = ""
    client_ca_file: str = ""
    require_client_certificate: bool = False
    groups: str = "X25519:P-256:P-384:P-521"
    min_version: str = "1.2"


class AuthSettings(NamedTuple):
    """Logins with PLAIN and LOGIN, each decided by the Login handler (with none, every login
    gets 454). Taken at the next ServerListen, which refuses settings no client could use.

    offered: EHLO lists "AUTH PLAIN LOGIN", in encrypted sessions only unless allowed_in_clear.
    allowed_in_clear: Also in sessions that are not encrypted: for a test set-up on loopback only.
    required: MAIL, RCPT and DATA get 530 until a login has succeeded.
    """

    offered: bool = False
    allowed_in_clear: bool = False
    required: bool = False


class Envelope(NamedTuple):
    """One message as the Message handler gets it. Texts are str, each byte the code point of the
    same value, as the client sent them (user: as AUTH sent it, UTF-8); body is bytes.

    session: The session's identity within the server: 1, 2, ... as they began.
    client_address: The client's address (the PROXY header's, behind a trusted balancer).
    client_port: The client's port.
    server_address: Where the client connected.
    server_port: The port it connected to.
    greeting: The argument of the session's latest HELO or EHLO.
    extended: That greeting was EHLO.
    sender: The MAIL argument as sent, as NewMailData's sender.
    sender_path: The sender's path, between its angle brackets.
    parameters: MAIL's (keyword, value) pairs, after EHLO only.
    recipients: (RCPT argument, path) pairs, in RCPT order.
    received: When its end was found (UTC).
    body: The message as received, without the final dot.
    user: Who logged in with AUTH in the session; "" when nobody did.
    tls_protocol: What the session's TLS handshake agreed on ("TLSv1.3"); "" in clear.
    tls_cipher: "TLS_AES_256_GCM_SHA384"; "" in clear.
    tls_client_subject: The client certificate's subject ("CN=relay.example"); "" when none.
    tls_client_verified: Whether that certificate verified against the client authorities.
    """

    session: int
    client_address: str
    client_port: int
    server_address: str
    server_port: int
    greeting: str
    extended: bool
    sender: str
    sender_path: str
    parameters: List[Tuple[str, str]]
    recipients: List[Tuple[str, str]]
    received: datetime.datetime
    body: bytes
    user: str
    tls_protocol: str
    tls_cipher: str
    tls_client_subject: str = ""
    tls_client_verified: bool = False


class Login(NamedTuple):
    """One login for the Login handler to decide. user, authorization and password are as AUTH
    sent them (UTF-8). The password is never shown by repr(); keep it no longer than the
    decision needs.

    session: As in the Envelope.
    client_address: As in the Envelope.
    client_port: As in the Envelope.
    server_address: As in the Envelope.
    server_port: As in the Envelope.
    tls_protocol: What the session's TLS handshake agreed on ("TLSv1.3"); "" in clear.
    tls_cipher: "TLS_AES_256_GCM_SHA384"; "" in clear.
    greeting: The argument of the latest EHLO.
    mechanism: "PLAIN" or "LOGIN".
    user: Who logs in (never empty).
    authorization: PLAIN's identity to act as, if the client named one; else "".
    password: The password; never shown by repr() or str().
    """

    session: int
    client_address: str
    client_port: int
    server_address: str
    server_port: int
    tls_protocol: str
    tls_cipher: str
    greeting: str
    mechanism: str
    user: str
    authorization: str
    password: str

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._fields
                          if name != "password")
        return f"Login({shown}, password=<hidden>)"

    __str__ = __repr__


class Limits(NamedTuple):
    """How large a message and how many recipients the server takes, taken at the next
    ServerListen.

    max_message_size: Bytes, as received; advertised as SIZE; a larger message gets 552.
    max_recipients: Recipients of one message; one more gets 452; other than 100, advertised.
    """

    max_message_size: int = 64 << 20
    max_recipients: int = 100


class ReplySettings(NamedTuple):
    """The server's own part of its replies, taken at the next ServerListen.

    enhanced_status_codes: Offered after EHLO; then each reply but 354 carries its code.
    server_name: First on the greeting's and the EHLO reply's first line; "" for none.
    """

    enhanced_status_codes: bool = False
    server_name: str = ""


class Request(NamedTuple):
    """What a stage handler (Connect, Greeting, Sender, Recipient, Data) is asked, and what Close
    is told. Texts are str, each byte the code point of the same value, as the client sent them.

    session: As in the Envelope.
    client_address: As in the Envelope.
    client_port: As in the Envelope.
    server_address: As in the Envelope.
    server_port: As in the Envelope.
    tls_protocol: As in the Envelope ("" in clear).
    tls_cipher: As in the Envelope ("" in clear).
    greeting: The argument of the latest HELO or EHLO before this stage.
    extended: That greeting was EHLO.
    user: Who logged in with AUTH in the session; "" when nobody did.
    proxied: Connect: the client's address came in a trusted balancer's PROXY header.
    name: Greeting: the argument of this HELO or EHLO.
    ehlo: Greeting: this one is EHLO.
    sender: Recipient, Data: the transaction's MAIL argument as sent.
    argument: Sender, Recipient: the MAIL or RCPT argument as sent ("TO:<bob@example.test>").
    path: Sender, Recipient: between its angle brackets ("bob@example.test").
    parameters: Sender, Recipient: (keyword, value) pairs, after EHLO only.
    recipients: Recipient: the (argument, path) pairs accepted so far; Data: every accepted one.
    how: Close: how the session ended: "quit", "timeout", "hangup", "refused" or "closing".
    """

    session: int
    client_address: str
    client_port: int
    server_address: str
    server_port: int
    tls_protocol: str
    tls_cipher: str
    greeting: str
    extended: bool
    user: str
    proxied: bool = False
    name: str = ""
    ehlo: bool = False
    sender: str = ""
    argument: str = ""
    path: str = ""
    parameters: List[Tuple[str, str]] = []
    recipients: List[Tuple[str, str]] = []
    how: str = ""


ENDS = ("quit", "timeout", "hangup", "refused", "closing")  # SMTPSERVER_END_..., in order


def _document_fields(record: type) -> None:
    """Each field's help: its "name: text" line of the class's docstring."""
    lines = (record.__doc__ or "").splitlines()
    for name in record._fields:
        for line in lines:
            if line.strip().startswith(name + ": "):
                getattr(record, name).__doc__ = line.strip()[len(name) + 2:]


for _record in (TlsSettings, AuthSettings, Envelope, Login, Limits, ReplySettings, Request):
    _document_fields(_record)


def _pairs(items, count) -> List[Tuple[str, str]]:
    return [(items[i].first.str(), items[i].second.str()) for i in range(count)]


def request(given: _native.StageRequest, how: str = "") -> Request:
    """The C interface's stage request as a Request (copied: the C one lives during the call)."""
    return Request(
        given.session, given.client_address.str(), given.client_port, given.server_address.str(),
        given.server_port, given.tls_protocol.str(), given.tls_cipher.str(), given.greeting.str(),
        given.extended == 1, given.user.utf8(), given.proxied == 1, given.name.str(),
        given.ehlo == 1, given.sender.str(), given.argument.str(), given.path.str(),
        _pairs(given.parameters, given.parameter_count),
        _pairs(given.recipients, given.recipient_count), how)


def envelope(given: _native.Envelope) -> Envelope:
    """The C interface's envelope as an Envelope (copied: the C one lives during the call)."""
    pairs = _pairs
    return Envelope(
        given.session, given.client_address.str(), given.client_port, given.server_address.str(),
        given.server_port, given.greeting.str(), given.extended == 1, given.sender.str(),
        given.sender_path.str(), pairs(given.parameters, given.parameter_count),
        pairs(given.recipients, given.recipient_count),
        datetime.datetime.fromtimestamp(given.received_ms / 1000, datetime.timezone.utc),
        given.body.bytes(), given.user.utf8(), given.tls_protocol.str(), given.tls_cipher.str(),
        given.tls_client_subject.str(), given.tls_client_verified == 1)


def login(given: _native.Login) -> Login:
    """The C interface's login as a Login (copied: the C one is wiped after the call)."""
    return Login(given.session, given.client_address.str(), given.client_port,
                 given.server_address.str(), given.server_port, given.tls_protocol.str(),
                 given.tls_cipher.str(), given.greeting.str(), given.mechanism.str(),
                 given.user.utf8(), given.authorization.utf8(), given.password.utf8())
