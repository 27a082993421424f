#!/usr/bin/python3
"""A fake logind for the power and session action tests.

    DBUS_SESSION_BUS_ADDRESS=... fake_logind.py

Owns org.freedesktop.login1 on the bus it is given (a private bus the test
started; never the system bus) and answers the Manager calls the actions
make: PowerOff, Reboot and Suspend (one boolean), GetSessionByPID and
TerminateSession, and seat0's ActiveSession property. It acts on nothing:
each call is printed as one line ("PowerOff false", "TerminateSession c2").

Lines on standard input change its answers:
  refuse METHOD    METHOD fails with org.freedesktop.DBus.Error.AccessDenied
  accept METHOD    METHOD succeeds again
  own-session ID   GetSessionByPID answers session ID (default: no session)
  seat-session ID  seat0's ActiveSession is ID ("" for none; default "c2")
Each is acknowledged with "ok".
"""
from __future__ import annotations

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
SEAT = "org.freedesktop.login1.Seat"
PROPERTIES = "org.freedesktop.DBus.Properties"

refused: set[str] = set()
state = {"own": "", "seat": "c2"}


def say(line: str) -> None:
    print(line, flush=True)


class AccessDenied(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class NoSessionForPID(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.login1.NoSessionForPID"


def session_path(sid: str) -> dbus.ObjectPath:
    escaped = "".join(c if c.isalnum() and c.isascii() else "_%02x" % ord(c) for c in sid)
    if sid and sid[0].isdigit():
        escaped = "_%02x" % ord(sid[0]) + escaped[1:]
    return dbus.ObjectPath("/org/freedesktop/login1/session/" + escaped)


class Manager(dbus.service.Object):
    def _call(self, method: str, arg: str) -> None:
        say(f"{method} {arg}")
        if method in refused:
            raise AccessDenied("Permission denied")

    @dbus.service.method(MANAGER, in_signature="b", out_signature="")
    def PowerOff(self, interactive):
        self._call("PowerOff", "true" if interactive else "false")

    @dbus.service.method(MANAGER, in_signature="b", out_signature="")
    def Reboot(self, interactive):
        self._call("Reboot", "true" if interactive else "false")

    @dbus.service.method(MANAGER, in_signature="b", out_signature="")
    def Suspend(self, interactive):
        self._call("Suspend", "true" if interactive else "false")

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        if not state["own"]:
            raise NoSessionForPID("PID does not belong to any known session")
        return session_path(state["own"])

    @dbus.service.method(MANAGER, in_signature="s", out_signature="")
    def TerminateSession(self, sid):
        self._call("TerminateSession", sid)


class Seat(dbus.service.Object):
    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface == SEAT and prop == "ActiveSession":
            sid = state["seat"]
            path = session_path(sid) if sid else dbus.ObjectPath("/")
            return dbus.Struct((sid, path), signature="so")
        raise dbus.DBusException("no such property",
                                 name="org.freedesktop.DBus.Error.UnknownProperty")


def on_stdin(source, _condition) -> bool:
    line = source.readline()
    if not line:
        loop.quit()
        return False
    words = line.split(maxsplit=1)
    if len(words) >= 1:
        arg = words[1].strip() if len(words) > 1 else ""
        if words[0] == "refuse":
            refused.add(arg)
        elif words[0] == "accept":
            refused.discard(arg)
        elif words[0] == "own-session":
            state["own"] = arg
        elif words[0] == "seat-session":
            state["seat"] = arg
    say("ok")
    return True


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(NAME, bus)
manager = Manager(bus, "/org/freedesktop/login1")
seat = Seat(bus, "/org/freedesktop/login1/seat/seat0")
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
say("ready")
loop.run()
