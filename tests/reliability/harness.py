"""Shared pieces of the reliability suites: the real smtpserver as a child process, plain-socket
SMTP clients on loopback, and readings from /proc.

The server binary comes from SMTPSERVER_BIN (ctest sets it), or build/debug/host/smtpserver.
"""
import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOOPBACK = "127.0.0.1"
SPOOL_NAME = re.compile(r"^MS[1-9][0-9]{0,5}\.IN$")


def binary():
    return os.environ.get("SMTPSERVER_BIN") or os.path.join(ROOT, "build", "debug", "host",
                                                           "smtpserver")


class Server:
    """One smtpserver process listening on a port of the system's choice, on loopback.

    Its JSON events are read on a thread of their own into `events` (a list, in order)."""

    def __init__(self, *extra, spool=None, timeout=None, max_connection=31, prefix=(),
                 startup_timeout=20):
        args = [binary(), "--port", "0", "--local-ip", LOOPBACK, "--events", "json",
                "--max-connection", str(max_connection)]
        if spool is not None:
            args += ["--save-message", "--incomming-path", spool.rstrip("/") + "/"]
        if timeout is not None:
            args += ["--timeout", str(timeout)]
        args += list(extra)
        env = dict(os.environ)
        # A sanitized build keeps freed memory aside; keep that small so readings mean something.
        env.setdefault("ASAN_OPTIONS", "quarantine_size_mb=16:detect_leaks=0")
        self.process = subprocess.Popen(list(prefix) + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.events = []
        self.stderr = []
        self._lines = queue.Queue()
        threading.Thread(target=self._read_events, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()
        self.port = self._startup(startup_timeout)
        self.pid = self.process.pid

    def _read_events(self):
        for raw in self.process.stdout:
            try:
                event = json.loads(raw)
            except ValueError:
                continue
            self.events.append(event)
            self._lines.put(event)

    def _read_errors(self):
        for raw in self.process.stderr:
            self.stderr.append(raw.decode("latin-1", "replace").rstrip("\n"))

    def _startup(self, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                event = self._lines.get(timeout=0.2)
            except queue.Empty:
                if self.process.poll() is not None:
                    break
                continue
            if event.get("event") == "Startup":
                return event["port"]
        raise RuntimeError("smtpserver did not start: " + "\n".join(self.stderr))

    def wait_for(self, predicate, timeout=30):
        """Waits until predicate(events) holds; returns whether it did."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate(self.events):
                return True
            time.sleep(0.02)
        return predicate(self.events)

    def sessions(self):
        """The last count the Connections event reported (0 before any)."""
        counts = [e["sessions"] for e in self.events if e.get("event") == "Connections"]
        return counts[-1] if counts else 0

    def bodies(self):
        return [e["body"] for e in self.events if e.get("event") == "NewMailData"]

    def files(self):
        return [e["path"] for e in self.events if e.get("event") == "NewMailFile"]

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self._close_pipes()

    def _close_pipes(self):
        for pipe in (self.process.stdout, self.process.stderr):
            try:
                pipe.close()
            except (OSError, ValueError):
                pass

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.kill()
        time.sleep(0.05)  # let the readers take the last lines
        self._close_pipes()
        return self.process.returncode

    # Readings from /proc.
    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def status(self, key):
        """A field of /proc/PID/status in KiB, e.g. VmRSS or VmHWM."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def memory_report(self):
        return f"VmRSS {self.status('VmRSS') // 1024} MiB, VmHWM {self.status('VmHWM') // 1024} MiB"


class Client:
    """A plain SMTP client over one loopback connection; every reply read is one line."""

    def __init__(self, port, timeout=30, greet=True):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout)
        self.buffer = b""
        self.greeting = self.reply() if greet else None

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the server; unread: %r" % self.buffer)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """A whole reply (its continuation lines included); returns its last line."""
        while True:
            line = self.line()
            if len(line) < 4 or line[3] != "-":
                return line

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def command(self, text):
        self.send(text + "\r\n")
        return self.reply()

    def mail(self, body, sender="<s@example.org>", recipient="<r@example.net>"):
        """One transaction; returns the reply to the end of data."""
        for line in ("MAIL FROM:" + sender, "RCPT TO:" + recipient):
            code = self.command(line)
            if not code.startswith("250"):
                return code
        code = self.command("DATA")
        if not code.startswith("354"):
            return code
        self.send(stuff(body) + "\r\n.\r\n")
        return self.reply()

    def quit(self):
        try:
            self.command("QUIT")
        except OSError:
            pass
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def stuff(body):
    """Dot-stuffing: a line that begins with a dot gets one more."""
    return "\r\n".join("." + l if l.startswith(".") else l for l in body.split("\r\n"))


def numbered_body(tag, n, lines=3):
    """A message that names itself on its first line, so a reader of the spool can tell it."""
    text = [f"X-Test: {tag} {n}", ""] + [f"line {i} of message {tag} {n}" for i in range(lines)]
    return "\r\n".join(text + [f"end {tag} {n}"])


def read_spool_file(path):
    """(sender, recipient, body) of a spool file, or None if it is not three complete parts."""
    with open(path, "rb") as f:
        data = f.read().decode("latin-1")
    parts = data.split("\r\n", 2)
    if len(parts) != 3 or not parts[2].endswith("\r\n"):
        return None
    return parts[0], parts[1], parts[2][:-2]


def loopback_mount(kind, target, options):
    """Mounts a tmpfs or a bind mount at target; returns an error text if it cannot be made."""
    if os.geteuid() != 0:
        return "not root: cannot mount"
    if kind == "tmpfs":
        cmd = ["mount", "-t", "tmpfs", "-o", options, "tmpfs", target]
    else:
        cmd = ["mount", "--bind", kind, target]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        return f"mount failed: {result.stderr.strip()}"
    return None


def umount(target):
    subprocess.run(["umount", "-l", target], capture_output=True)
