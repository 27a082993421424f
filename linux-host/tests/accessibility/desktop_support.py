"""What the desktop drivers share: checks, waits, a process's lines, and a
private session bus with the accessibility bus beside it.

A Desktop starts its processes with an environment of its own (a private
HOME, XDG folders and runtime folder under a temporary folder, and the
session bus it started) and stops every one of them when it is closed.
"""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed("timed out waiting for " + what)
        time.sleep(0.1)


class Lines:
    """The lines a process writes on its standard output, as they come."""

    def __init__(self, stream):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in iter(stream.readline, b""):
            self.q.put(line.decode(errors="replace").rstrip("\n"))

    def next(self, seconds=10):
        """The next line not seen yet, or None when none comes in time."""
        try:
            line = self.q.get(timeout=seconds)
        except queue.Empty:
            return None
        self.seen.append(line)
        return line

    def expect(self, wanted, seconds=10):
        """Waits for the line `wanted`, or with a trailing "*" one that
        starts with the rest; returns the line."""
        def matches(line):
            return line.startswith(wanted[:-1]) if wanted.endswith("*") else line == wanted

        for line in self.seen:
            if matches(line):
                return line
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"never saw {wanted!r}; the lines were {self.seen}")
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if matches(line):
                return line


def session_call(address, destination, path, interface, method, args, reply_type=None):
    connection = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        return connection.call_sync(destination, path, interface, method, args,
                                    GLib.VariantType(reply_type) if reply_type else None,
                                    Gio.DBusCallFlags.NONE, 5000, None)
    finally:
        connection.close_sync(None)


def accessibility_bus_up(address):
    # Asked of the bus daemon, so that the question does not start a second
    # launcher through activation.
    try:
        reply = session_call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner",
                             GLib.Variant("(s)", ("org.a11y.Bus",)), "(b)")
        return reply.unpack()[0]
    except GLib.Error:
        return False


class Desktop:
    """A session bus and the accessibility bus, in the folder `tmp`."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.started = []
        self.log = open(os.path.join(tmp, "daemons.log"), "wb")
        run_dir = os.path.join(tmp, "run")
        os.makedirs(run_dir, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "PELM_AX_FIXTURE",
                            "NO_AT_BRIDGE", "GTK_MODULES")}
        env.update(HOME=os.path.join(tmp, "home"), XDG_RUNTIME_DIR=run_dir,
                   XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   XDG_STATE_HOME=os.path.join(tmp, "state"), GSETTINGS_BACKEND="memory")
        os.makedirs(env["HOME"])
        self.env = env
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                          "--address=unix:path=" + os.path.join(run_dir, "bus")],
                         stdout=subprocess.PIPE)
        self.address = bus.stdout.readline().decode().strip()
        check(self.address, "the session bus gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.start(["/usr/libexec/at-spi-bus-launcher"])
        wait_for(lambda: accessibility_bus_up(self.address), 10, "the accessibility bus")

    def start(self, argv, **kw):
        kw.setdefault("stderr", self.log)
        p = subprocess.Popen(argv, env=self.env, **kw)
        self.started.append(p)
        return p

    def enable_accessibility(self):
        session_call(self.address, "org.a11y.Bus", "/org/a11y/bus",
                     "org.freedesktop.DBus.Properties", "Set",
                     GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled",
                                            GLib.Variant("b", True))))

    def log_tail(self):
        self.log.flush()
        with open(os.path.join(self.tmp, "daemons.log"), "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def close(self):
        for p in reversed(self.started):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.started):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()


def drive(steps, prefix):
    """Runs steps(desktop) on a Desktop in a temporary folder of its own and
    stops everything after: 0 when every step held, else 1 after printing
    the daemons' last lines and the failed step."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    desktop = None
    try:
        desktop = Desktop(tmp)
        steps(desktop)
        return 0
    except Failed as failure:
        if desktop is not None:
            sys.stdout.write(desktop.log_tail())
        print("FAILED:", failure)
        return 1
    finally:
        if desktop is not None:
            desktop.close()
        shutil.rmtree(tmp, ignore_errors=True)
