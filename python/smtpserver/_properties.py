"""The six properties: what each takes, said in plain words when a value does not fit."""
from __future__ import annotations

import ctypes
import operator
import os
from typing import Any, Callable, Dict, NamedTuple

from . import _native

_INT16 = (-32768, 32767)  # the properties' Integer, as the component stores it


def _integer(name: str, value: Any) -> _native.Variant:
    if isinstance(value, bool):
        raise TypeError(f"{name} takes a whole number, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} takes a whole number, not {value!r}") from None
    low, high = _INT16
    if not low <= number <= high:
        raise ValueError(f"{name} = {number} is too {'large' if number > high else 'small'}: "
                         f"it holds {low} to {high} (a 16-bit Integer)")
    return _native.Variant(type=_native.VT_I2, integer=number)


def _boolean(name: str, value: Any) -> _native.Variant:
    if not isinstance(value, bool):
        raise TypeError(f"{name} takes True or False, not {value!r}")
    return _native.Variant(type=_native.VT_BOOL, integer=-1 if value else 0)  # only -1 is True


def _text(encode: Callable[[str], bytes]) -> Callable[[str, Any], _native.Variant]:
    def variant(name: str, value: Any) -> _native.Variant:
        if isinstance(value, (bytes, bytearray)):
            data = bytes(value)
        elif isinstance(value, str):
            try:
                data = encode(value)
            except UnicodeEncodeError as failure:
                raise ValueError(f"{name}: {value!r} holds {value[failure.start]!r}, which "
                                 f"is no single byte (latin-1)") from None
        else:
            raise TypeError(f"{name} takes a text (str), not {value!r}")
        text = ctypes.create_string_buffer(data, len(data))
        # The buffer must outlive the put: the variant keeps it.
        result = _native.Variant(type=_native.VT_BSTR, text=ctypes.cast(text, ctypes.c_void_p),
                                 length=len(data))
        result._keep = text
        return result
    return variant


class Property(NamedTuple):
    """One of the six: its name, its value put as the C interface takes it, and read back."""

    name: str
    variant: Callable[[str, Any], _native.Variant]  # raises saying what the property takes
    value: Callable[[Any], Any]
    doc: str


def _same(raw: Any) -> Any:
    return raw


def _latin1(raw: bytes) -> str:
    return raw.decode("latin-1")


PROPERTIES: Dict[str, Property] = {p.name: p for p in (
    Property("ServerPort", _integer, _same,
             "int: the port ServerListen listens on; 0 lets the system choose (default 25)."),
    Property("Timeout", _integer, _same,
             "int: seconds without data before a session ends, 0 to 32; 0: never (default 20)."),
    Property("MaxConnection", _integer, _same,
             "int: the highest slot a session may take, so one more sessions at once; above 31 "
             "counts as 31 (default 16)."),
    Property("IncommingPath", _text(os.fsencode), os.fsdecode,
             "str: the spool files' prefix: a folder's path ends with / (default C:\\)."),
    Property("SaveMessage", _boolean, _same,
             "bool: True: each message stored as a spool file, and NewMailFile; False: "
             "NewMailData (default False)."),
    Property("LocalIP", _text(lambda text: text.encode("latin-1")), _latin1,
             'str: the address to listen on; "" for every local address (default "").'),
)}


def attribute(name: str) -> property:
    """The property as an attribute of Server, read and put through the C interface."""
    prop = PROPERTIES[name]
    return property(lambda server: server._get_property(prop),
                    lambda server, value: server._put_property(prop, value), doc=prop.doc)
