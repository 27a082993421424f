"""Runs a program on a desktop with the desktop's accessibility on, as a
person's session has it: the session bus at $XDG_RUNTIME_DIR/bus (started
there when none answers, as on a bare wlroots compositor), the
accessibility bus beside it, and org.a11y.Status IsEnabled set; then the
program, with its standard output passed on. Everything it started ends
when the program does (or with its process group).

    accessible_session.py PROGRAM [ARGS...]

Prints "accessibility on" before it starts the program, then "program PID"
with the program's process id.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_support import accessibility_bus_up, session_call  # noqa: E402

from gi.repository import GLib  # noqa: E402


def bus_answers(address):
    try:
        session_call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus", "GetId", None, "(s)")
        return True
    except GLib.Error:
        return False


def wait(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            sys.exit(f"accessible_session: no {what}")
        time.sleep(0.1)


def main():
    runtime = os.environ["XDG_RUNTIME_DIR"]
    address = "unix:path=" + os.path.join(runtime, "bus")
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    for name in ("AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_MODULES"):
        env.pop(name, None)
    os.environ.update(DBUS_SESSION_BUS_ADDRESS=address)
    started = []
    try:
        if not bus_answers(address):
            started.append(subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                                             "--nopidfile", "--address=" + address], env=env))
            wait(lambda: bus_answers(address), 10, "session bus")
        if not accessibility_bus_up(address):
            started.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher"], env=env))
            wait(lambda: accessibility_bus_up(address), 10, "accessibility bus")
        session_call(address, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                     "Set", GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled",
                                                   GLib.Variant("b", True))))
        print("accessibility on", flush=True)
        program = subprocess.Popen(sys.argv[1:], env=env)
        print(f"program {program.pid}", flush=True)
        return program.wait()
    finally:
        for p in reversed(started):
            p.terminate()
        for p in reversed(started):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    sys.exit(main())
