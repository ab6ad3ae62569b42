"""The message as a stream: the Stream handler gives a taker for each message, whose chunk()
gets the message's bytes in pieces as they arrive; its C callbacks."""
from __future__ import annotations

import ctypes
from typing import Any, Callable, Dict, Optional

from . import _handlers, _native, _records

USES = {"beside": _native.STREAM_BESIDE, "instead": _native.STREAM_INSTEAD}


class Takers:
    """The takers under way, each under a number of its own (what the C interface holds), and
    the callbacks that reach them. handler() is the Stream handler now, or None."""

    def __init__(self, runner: _handlers.Runner, handler: Callable[[], Optional[Callable]]):
        self._runner = runner
        self._handler = handler
        self._takers: Dict[int, Any] = {}
        self._next = 0
        # Kept alive as long as the control may call them.
        self._callbacks = (_native.STREAM_BEGIN(self._begin), _native.STREAM_PIECE(self._piece),
                           _native.STREAM_TOLD(self._end), _native.STREAM_TOLD_WITH(self._settled),
                           _native.STREAM_TOLD_WITH(self._abort),
                           _native.STREAM_TOLD(self._release))

    def callbacks(self, use: str) -> _native.StreamCallbacks:
        return _native.StreamCallbacks(None, USES[use], *self._callbacks)

    def _begin(self, _context: Any, envelope: Any, taker: Any) -> int:
        # Nothing may escape a ctypes callback: it would be printed, and 0 returned.
        try:
            handler = self._handler()
            given = None if handler is None else handler(_records.envelope(envelope.contents))
            if given is None:
                taker[0] = None
                return 0
            if not callable(getattr(given, "chunk", None)):
                raise TypeError(f"a Stream handler returns a taker with a chunk() method, or "
                                f"None, not {given!r}")
        except BaseException as failure:
            self._runner.failed(_handlers.STREAM, "the message is refused with 451", failure)
            return -1
        self._next += 1
        self._takers[self._next] = given
        taker[0] = self._next
        return 0

    def _piece(self, _context: Any, key: int, text: int, length: int, reply: int,
               _room: int) -> int:
        taker = self._takers.get(key)
        if taker is None:
            return 0
        answer: list = []
        self._runner.decide(_handlers.CHUNK, taker.chunk, (ctypes.string_at(text, length),),
                            answer.append)
        if answer[0] is None:
            return 0
        ctypes.memmove(reply, answer[0] + b"\0", len(answer[0]) + 1)
        return 1

    def _tell(self, key: int, method: str, *args: Any) -> None:
        call = getattr(self._takers.get(key), method, None)
        if call is not None:
            self._runner.tell(f"{_handlers.STREAM} taker's {method}", call, *args)

    def _end(self, _context: Any, key: int) -> None:
        self._tell(key, "end")

    def _settled(self, _context: Any, key: int, delivered: int) -> None:
        self._tell(key, "settled", delivered == 1)

    def _abort(self, _context: Any, key: int, why: int) -> None:
        self._tell(key, "abort", _native.ABORTS[why])

    def _release(self, _context: Any, key: int) -> None:
        self._takers.pop(key, None)
