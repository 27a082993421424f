#!/usr/bin/python3
"""An application for the displays' process tests: a GTK 3 program (on
Wayland or X11, as GDK finds it) with one window on each monitor, filling
it, each in a colour of its own (COLOURS, in the monitors' order), with a
button, "Press me", near its top left corner. It appends one line per event
to the file MONITORS_APP_EVENTS:
- "ready N" once each of the N monitors' windows is shown at the monitor's
  size, after "monitor I X Y W H SCALE R G B" for each (its place and size in
  the desktop's logical units, its scale factor, and its window's colour);
- "click I X Y" for each left press in the window of monitor I, at X Y in
  that window (logical units, as GDK gives them, with their fractions);
- "key NAME" for each key press (GDK's key name), and "text T" after each
  press that typed a character, T being all typed so far;
- "pressed" when the button is activated;
- "pasted T" for a "paste" command, "copied" once a "copy" took the
  clipboard.
It reads commands from the file MONITORS_APP_COMMANDS, one a line, as they
are appended: "copy TEXT" makes TEXT the clipboard's, "paste" reads it.

On Wayland the windows are made full screen on GDK's monitors. On X11,
without a window manager, they are placed on the monitors themselves: those
MONITORS_APP_MONITORS names ("X,Y,W,H;X,Y,W,H..."; GDK does not see RandR
monitors that have no output, as `xrandr --setmonitor NAME GEOMETRY none`
makes them), else GDK's; and as nothing there keeps a window mapped later
(the service's own window for the session, at the screen's top left) from
covering them, they are raised again twice a second."""

import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

EVENTS = os.environ.get("MONITORS_APP_EVENTS", "/tmp/monitors-app-events")
COMMANDS = os.environ.get("MONITORS_APP_COMMANDS", "")
# 0-255 RGB, one per monitor.
COLOURS = [(0x20, 0x60, 0xC0), (0x20, 0xA0, 0x40), (0xC0, 0x80, 0x20), (0x80, 0x20, 0xA0)]


def log(line: str) -> None:
    with open(EVENTS, "a", encoding="utf-8") as out:
        out.write(line + "\n")


class App:
    def __init__(self) -> None:
        self.display = Gdk.Display.get_default()
        self.wayland = type(self.display).__name__.startswith("GdkWayland")
        self.windows: list[Gtk.Window] = []
        self.ready: set[int] = set()
        self.announced = False
        self.typed = ""
        self.read_at = 0
        self.clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)

    def start(self) -> None:
        named = os.environ.get("MONITORS_APP_MONITORS", "")
        if named and not self.wayland:
            self.places = [tuple(int(v) for v in m.split(",")) for m in named.split(";")]
        else:
            self.places = []
            for i in range(self.display.get_n_monitors()):
                g = self.display.get_monitor(i).get_geometry()
                self.places.append((g.x, g.y, g.width, g.height))
        for i in range(len(self.places)):
            self.windows.append(self.window_for(i))
        if COMMANDS:
            GLib.timeout_add(100, self.commands)
        if not self.wayland:
            GLib.timeout_add(500, self.raise_windows)

    def window_for(self, index: int) -> Gtk.Window:
        x, y, width, height = self.places[index]
        window = Gtk.Window(title=f"monitor {index}")
        window.set_decorated(False)
        box = Gtk.Fixed()
        area = Gtk.DrawingArea()
        area.set_size_request(width, height)
        box.put(area, 0, 0)
        if index == 0:
            button = Gtk.Button(label="Press me")
            button.connect("clicked", lambda _b: log("pressed"))
            box.put(button, 40, 40)
        window.add(box)
        area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
        window.add_events(Gdk.EventMask.KEY_PRESS_MASK)
        red, green, blue = (c / 255 for c in COLOURS[index % len(COLOURS)])

        def draw(widget, cr) -> bool:
            cr.set_source_rgb(red, green, blue)
            cr.paint()
            if index not in self.ready and (widget.get_allocated_width(),
                                            widget.get_allocated_height()) == (width, height):
                self.ready.add(index)
                self.announce()
            return True

        def press(_w, event) -> bool:
            if event.button == 1 and event.type == Gdk.EventType.BUTTON_PRESS:
                log(f"click {index} {event.x:.2f} {event.y:.2f}")
            return False

        area.connect("draw", draw)
        area.connect("button-press-event", press)
        window.connect("key-press-event", self.key)
        window.connect("destroy", Gtk.main_quit)
        if self.wayland:
            window.fullscreen_on_monitor(self.display.get_default_screen(), index)
        else:
            window.move(x, y)
            window.set_default_size(width, height)
        window.show_all()
        return window

    def raise_windows(self) -> bool:
        for window in self.windows:
            if window.get_window() is not None:
                window.get_window().raise_()
        return True

    def announce(self) -> None:
        if self.announced or len(self.ready) < len(self.windows):
            return
        self.announced = True
        for i, (x, y, width, height) in enumerate(self.places):
            monitor = self.display.get_monitor_at_point(x + width // 2, y + height // 2)
            colour = " ".join(str(c) for c in COLOURS[i % len(COLOURS)])
            log(f"monitor {i} {x} {y} {width} {height} {monitor.get_scale_factor()} {colour}")
        log(f"ready {len(self.windows)}")

    def key(self, _w, event) -> bool:
        log(f"key {Gdk.keyval_name(event.keyval)}")
        char = Gdk.keyval_to_unicode(event.keyval)
        if char >= 0x20 and char != 0x7F:
            self.typed += chr(char)
            log(f"text {self.typed}")
        return False

    def commands(self) -> bool:
        try:
            with open(COMMANDS, "rb") as f:
                f.seek(self.read_at)
                data = f.read()
        except FileNotFoundError:
            return True
        complete = data[:data.rfind(b"\n") + 1]
        self.read_at += len(complete)
        for line in complete.decode("utf-8", "replace").splitlines():
            if line.startswith("copy "):
                self.clipboard.set_text(line[5:], -1)
                self.clipboard.store()
                log("copied")
            elif line == "paste":
                self.clipboard.request_text(
                    lambda _c, text: log(f"pasted {text if text is not None else ''}"))
        return True


def main() -> int:
    if Gdk.Display.get_default() is None:
        print("no display", file=sys.stderr)
        return 1
    App().start()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
