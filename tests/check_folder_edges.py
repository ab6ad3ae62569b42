#!/usr/bin/env python3
"""Which folder may include which: every #include of the layered folders, quoted or angled,
checked against the table below; one that crosses an edge it may not fails, with file and line.

The component's logic (SMTPServer/) stands on the standard library and its own headers only,
never on the OS layer, the host program, the control module or the test kit. Inside it the
folders are layered (LAYERS, lowest first): a folder includes itself and the folders below it,
never one above; control/ (the component's class, the C interface, what a host meets) is the top. The C interface's
header is C as well as C++, so it names the C standard's fixed-width integer and size headers.
Asio stays in the OS layer and in hosts (the program, tests, benchmarks): the control module
reaches the loop through the platform.

Usage: check_folder_edges.py [ROOT]
"""
import pathlib
import re
import sys

COMPONENT = ("SMTPServer/",)
# The component's folders, lowest first: each may include itself and the folders before it, never
# one after it. types/ holds what every folder shares; resources/ the About box's drawings;
# wire/ the protocol's vocabulary that the session layer needs too (the replies, the limits, the
# data phase's scanner); connection/ the sockets, timers, admission and the session table; spool/ the
# files; protocol/ the dialogue; control/ the facade and the C interface, on top.
LAYERS = ("types", "resources", "wire", "connection", "spool", "protocol", "control")


def below(folder: str):
    """The folders that folder (one of LAYERS) may include: itself and those before it."""
    return tuple(f"SMTPServer/{name}/" for name in LAYERS[: LAYERS.index(folder) + 1])


# A C++ standard header has neither a dot nor a slash in its name.
STANDARD = re.compile(r"^[a-z_]+$")
C_HEADERS = {"stdint.h", "stddef.h"}

# folder: (the project folders its quoted includes may name, whether it may include system
# headers beyond the standard library, system header prefixes it may not include)
RULES = {
    **{f"SMTPServer/{name}/": (below(name), False, ()) for name in LAYERS},
    # The fake platform decodes base64 with the real platform's decoder, and nothing else of it.
    "testkit/": (COMPONENT + ("testkit/", "os/OpenSslBase64.h"), False, ()),
    "os/": (COMPONENT + ("os/",), True, ()),
    "module/": (COMPONENT + ("os/", "module/"), True, ("asio",)),
    "host/": (COMPONENT + ("os/", "host/"), True, ()),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def problems(root: pathlib.Path):
    # A folder of the component with no rule of its own would go unchecked.
    for folder in sorted(p for p in (root / "SMTPServer").iterdir() if p.is_dir()):
        if f"SMTPServer/{folder.name}/" not in RULES:
            yield f"SMTPServer/{folder.name}/: a folder with no rule here"
    for folder, (quoted, system, banned) in RULES.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
                continue
            shown = path.relative_to(root)
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, name = match.groups()
                where = f"{shown}:{number}: {line.strip()}"
                if kind == '"':
                    if not name.startswith(quoted):
                        yield f"{where}  ({folder} may include only {', '.join(quoted)})"
                elif STANDARD.match(name) or name in C_HEADERS:
                    continue
                elif not system:
                    yield f"{where}  ({folder} may include only the standard library)"
                elif name.split("/")[0].removesuffix(".hpp") in banned:
                    yield f"{where}  ({folder} may not include {name.split('/')[0]})"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    found = list(problems(root))
    if found:
        print("includes across an edge the folders may not cross:")
        print("\n".join(found))
        return 1
    print("folder edges: every include of " + ", ".join(RULES) + " within its rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
