"""smtpserver - the SMTP receiving server component for Python hosts, over the C interface of its
control module (libsmtpserver.so.1), with ctypes only.

A host gives handlers, each optional, as methods of a subclass of Server, as functions assigned
to the attribute of their name, or as methods of a handler object; each plain or async:

    import smtpserver

    class Host(smtpserver.Server):
        def NewMailData(self, sender, recipient, body):
            print(sender, recipient, len(body))

        async def Login(self, login):            # decided later: the session waits
            return await users.check(login.user, login.password)

        def Recipient(self, request):             # each RCPT, now or later
            if not request.path.lower().endswith("@example.test"):
                return "550 No such user here"

        async def Message(self, envelope):        # decided before any reply, now or later
            return None if await scanner.clean(envelope.body) else "554 Infected"

    host = Host()
    host.ServerPort = 2525
    host.LocalIP = "127.0.0.1"
    host.auth = smtpserver.AuthSettings(offered=True)
    host.ServerListen()
    host.run()          # until SIGINT (Ctrl-C), SIGTERM, stop() or a timeout

The six properties are attributes of their names, checked as they are set; a misspelled
attribute raises AttributeError naming the closest known one. A call that fails raises
SMTPServerError saying what failed and why. Every call is made on the thread that created the
server; run() drives an asyncio loop of its own, and `await server.serve()` runs on the host's.

A handler that raises is logged on logging.getLogger("smtpserver"): a message is then refused
with 451, a login refused, and the loop goes on. A Login handler answers True or False now, from
a coroutine, or later through a Later it returns, as do the stage handlers Connect, Greeting,
Sender, Recipient, Data and Message (None accepts, a 4xx/5xx line refuses; Message may answer a
list, one per recipient). Close hears how each session ended. A Stream handler gives a taker for
each message, whose chunk() gets its bytes as they arrive and may refuse it mid-way; with
stream_use "instead" no message is held whole.

TLS is the tls attribute (a TlsSettings), AUTH the auth attribute (an AuthSettings), PROXY headers
from load balancers the proxy_from attribute, enhanced status codes and the server's name the
replies attribute (a ReplySettings); each is taken at the next ServerListen.

For tests, smtpserver.testing.Controller runs a server on a thread of its own, on a port of the
system's choice, and tells its port once it listens.
"""
from ._client_limits import ClientLimits
from ._handlers import Later
from ._native import LIBRARY, LibraryNotFound
from ._records import (AuthSettings, Envelope, Limits, Login, ReplySettings, Request,
                       TlsSettings)
from ._server import Server, SMTPServerError

__all__ = ["Server", "SMTPServerError", "LibraryNotFound", "Envelope", "Login", "Request",
           "Later", "TlsSettings", "AuthSettings", "Limits", "ClientLimits", "ReplySettings",
           "LIBRARY"]
__version__ = "1.0.12"
