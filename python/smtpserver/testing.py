"""A server on a thread of its own, for tests: Controller.

    from smtpserver.testing import Controller

    with Controller(handler) as server:
        with smtplib.SMTP(server.hostname, server.port) as client:
            client.sendmail("a@example.com", ["b@example.com"], b"hi\\r\\n")
"""
from __future__ import annotations

import threading
from typing import Any, Optional, Type

from ._server import Server

__all__ = ["Controller"]


class Controller:
    """Runs a Server on a thread of its own: start() returns once it listens, with port set, and
    stop() ends it. The handlers run on that thread; the server is created there too (each call
    on the thread that created it), so a test talks to it over the network only."""

    def __init__(self, handler: Any = None, *, hostname: str = "127.0.0.1", port: int = 0,
                 server_class: Type[Server] = Server, library: Optional[str] = None,
                 **attributes: Any) -> None:
        """handler: the handler object (or None, for a server_class with handler methods).
        hostname and port: where it listens; port 0 lets the system choose. attributes: set on
        the server before it listens (auth=smtpserver.AuthSettings(...), Timeout=5, ...)."""
        self.handler = handler
        self.hostname = hostname  # where the server listens
        self.port = port  # the port it listens on, once start() has returned
        self._server_class = server_class
        self._library = library
        self._attributes = attributes
        self._server: Optional[Server] = None
        self._thread: Optional[threading.Thread] = None
        self._failure: Optional[BaseException] = None

    def start(self) -> "Controller":
        """Starts the server's thread and returns once it listens; a failure to listen is raised
        here."""
        if self._thread is not None:
            raise RuntimeError("this Controller has been started already")
        listening = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(listening,), daemon=True,
                                        name=f"smtpserver.Controller {self.hostname}")
        self._thread.start()
        listening.wait()
        if self._failure is not None:
            self._thread.join()
            self._thread = None
            raise self._failure
        return self

    def stop(self) -> None:
        """Ends the server (its listener and sessions) and waits for its thread."""
        if self._thread is None:
            return
        if self._server is not None:
            self._server.stop()
        self._thread.join()
        self._thread = None

    def __enter__(self) -> "Controller":
        return self.start()

    def __exit__(self, *_: Any) -> None:
        self.stop()

    def _run(self, listening: threading.Event) -> None:
        try:
            server = self._server_class(self._library, handler=self.handler)
        except BaseException as failure:
            self._failure = failure
            return listening.set()
        with server:
            try:
                for name, value in self._attributes.items():
                    setattr(server, name, value)
                server.ServerPort = self.port
                server.LocalIP = self.hostname
                server.ServerListen()
                self.port = server.listening_port
            except BaseException as failure:
                self._failure = failure
                return listening.set()
            self._server = server
            listening.set()
            server.run()
