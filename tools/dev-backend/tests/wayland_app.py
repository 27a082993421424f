#!/usr/bin/python3
"""A window for a Wayland desktop's tests: a GTK 3 Wayland client, full
screen on the compositor's first monitor (so that its coordinates are the
screen's), dark grey with a red patch at 700,300 (320x240). It appends one
line per event to the file WAYLAND_APP_EVENTS: "ready WIDTH HEIGHT" once it
is shown full screen, "enter X Y" and "motion X Y" as the pointer comes and
moves, "click X Y" for each left press, "key NAME" for each key press (GDK's
key name: a, A, Return, Left, F5, ...).

With WAYLAND_APP_CLIPBOARD=1 it is an application of the clipboard too:
each left press copies "copied in the GTK client PID N" (N counting the
presses) and writes "copied TEXT"; each text another application puts on
the clipboard is read and written as "clipboard TEXT".

With WAYLAND_APP_SCENE=typing it also changes the picture 8 times a second,
a 40x40 square at 100,100 turning white and black in turn, and writes
"change N T" for each (N counting from 1, white when odd; T the monotonic
clock in seconds) once the change is drawn."""

import os
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

EVENTS = os.environ.get("WAYLAND_APP_EVENTS", "/tmp/wayland-app-events")
RED = (0xE0 / 255, 0x1B / 255, 0x24 / 255)


def log(line: str) -> None:
    with open(EVENTS, "a", encoding="utf-8") as out:
        out.write(line + "\n")


def main() -> int:
    if Gdk.Display.get_default() is None:
        print("no Wayland display", file=sys.stderr)
        return 1
    window = Gtk.Window(title="pelm wayland app")
    window.set_decorated(False)
    area = Gtk.DrawingArea()
    window.add(area)
    area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.POINTER_MOTION_MASK
                    | Gdk.EventMask.ENTER_NOTIFY_MASK)
    area.set_can_focus(True)
    window.add_events(Gdk.EventMask.KEY_PRESS_MASK)
    shown = {"fullscreen": False, "ready": False, "changes": 0, "logged": 0}

    def monitor_size() -> tuple[int, int]:
        geometry = Gdk.Display.get_default().get_monitor(0).get_geometry()
        return geometry.width, geometry.height

    def draw(widget, cr) -> bool:
        cr.set_source_rgb(0.2, 0.2, 0.2)
        cr.paint()
        cr.set_source_rgb(*RED)
        cr.rectangle(700, 300, 320, 240)
        cr.fill()
        if shown["changes"]:
            shade = 1.0 if shown["changes"] % 2 else 0.0
            cr.set_source_rgb(shade, shade, shade)
            cr.rectangle(100, 100, 40, 40)
            cr.fill()
            if shown["logged"] != shown["changes"]:
                shown["logged"] = shown["changes"]
                log(f"change {shown['changes']} {time.monotonic():.6f}")
        # Ready once a full-screen picture is drawn at the monitor's size
        # (a compositor may say full screen before the new size comes).
        width, height = widget.get_allocated_width(), widget.get_allocated_height()
        if shown["fullscreen"] and not shown["ready"] and (width, height) == monitor_size():
            shown["ready"] = True
            log(f"ready {width} {height}")
        return True

    def on_state(_w, event) -> bool:
        if event.new_window_state & Gdk.WindowState.FULLSCREEN:
            shown["fullscreen"] = True
            area.queue_draw()
        return False

    area.connect("draw", draw)

    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    copies = {"count": 0, "ours": ""}

    def on_press(_w, event) -> bool:
        if event.button == 1 and event.type == Gdk.EventType.BUTTON_PRESS:
            log(f"click {int(event.x)} {int(event.y)}")
            if os.environ.get("WAYLAND_APP_CLIPBOARD") == "1":
                copies["count"] += 1
                copies["ours"] = f"copied in the GTK client {os.getpid()} {copies['count']}"
                clipboard.set_text(copies["ours"], -1)
                log(f"copied {copies['ours']}")
        return False

    def on_owner_change(_c, _event) -> None:
        def got(_c2, text) -> None:
            if text is not None and text != copies["ours"]:
                log(f"clipboard {text}")
        clipboard.request_text(got)

    if os.environ.get("WAYLAND_APP_CLIPBOARD") == "1":
        clipboard.connect("owner-change", on_owner_change)

    def on_key(_w, event) -> bool:
        log(f"key {Gdk.keyval_name(event.keyval)}")
        return False

    window.connect("window-state-event", on_state)
    area.connect("button-press-event", on_press)
    area.connect("enter-notify-event", lambda _w, e: log(f"enter {int(e.x)} {int(e.y)}") or False)
    area.connect("motion-notify-event", lambda _w, e: log(f"motion {int(e.x)} {int(e.y)}") or False)
    window.connect("key-press-event", on_key)
    window.connect("destroy", Gtk.main_quit)
    if os.environ.get("WAYLAND_APP_SCENE") == "typing":
        def change() -> bool:
            if shown["ready"]:
                shown["changes"] += 1
                area.queue_draw_area(100, 100, 40, 40)
            return True
        GLib.timeout_add(125, change)
    # Full screen on the first monitor: on a desktop of several outputs the
    # compositor would otherwise choose one (KWin: where its pointer is).
    window.fullscreen_on_monitor(window.get_screen(), 0)
    window.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
