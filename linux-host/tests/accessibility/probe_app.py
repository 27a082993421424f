"""A small GTK 3 application for the desktop accessibility test.

One window, "Pelm Probe", at a fixed place: a "Press me" button that counts
its clicks in a label, a "Your name" entry, and a "Remember me" check box.
Every change is reported on standard output, one line each ("ready",
"window XID" or on Wayland "window wayland", "clicked N", "text VALUE",
"checked on|off"), so that the test sees what the application itself saw. The caret does not blink and
nothing animates, so that two pictures of the window agree.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401  (GdkX11 gives get_xid)


def report(line):
    print(line, flush=True)


def quiet_settings():
    """No blinking caret, nothing animated: two pictures of a window agree."""
    settings = Gtk.Settings.get_default()
    settings.set_property("gtk-cursor-blink", False)
    settings.set_property("gtk-enable-animations", False)
    return settings


def show_and_run(window):
    """Shows the window, names its X window ("window wayland" for a Wayland
    client's), says "ready" a moment later and runs the application until
    it quits."""
    window.show_all()
    shown = window.get_window()
    report("window %d" % shown.get_xid() if isinstance(shown, GdkX11.X11Window)
           else "window wayland")
    GLib.timeout_add(300, lambda: report("ready") and False)
    Gtk.main()
    return 0


def main():
    settings = quiet_settings()
    # Each key the worker sends focuses the entry first; a focus that
    # selected the whole text would have the next key replace it.
    settings.set_property("gtk-entry-select-on-focus", False)
    window = Gtk.Window(title="Pelm Probe")
    window.set_default_size(360, 240)
    window.move(40, 50)
    window.connect("destroy", Gtk.main_quit)

    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
    box.set_border_width(12)
    window.add(box)

    count = {"n": 0}
    label = Gtk.Label(label="Not pressed")
    button = Gtk.Button(label="Press me")

    def clicked(_button):
        count["n"] += 1
        label.set_text("Pressed %d" % count["n"])
        report("clicked %d" % count["n"])

    button.connect("clicked", clicked)

    entry = Gtk.Entry()
    entry.get_accessible().set_name("Your name")
    entry.connect("changed", lambda e: report("text " + e.get_text()))

    check = Gtk.CheckButton(label="Remember me")
    check.connect("toggled", lambda c: report("checked " + ("on" if c.get_active() else "off")))

    for widget in (button, label, entry, check):
        box.pack_start(widget, False, False, 0)

    return show_and_run(window)


if __name__ == "__main__":
    sys.exit(main())
