"""A GTK 3 application for the window and control actions of the desktop test.

One window, "Pelm Controls", at a fixed place and size: a menu bar (File,
Quit), an expander "More options", a spin button "Count" (0 to 10 by 1,
at 5), an entry "Notes" whose context menu closes itself shortly after it
opened, and a tree "Fruits" with the rows Apple, Pear and Plum (Pear
selected). With --cells it sizes as a terminal does, in steps of 7x13
from a base of 10x10 (its size hints). Lines on standard input ask it to
"select NAME" a row or "announce TEXT" through its accessible. Every
change is reported on standard output, one line each ("window XID",
"ready", "expanded on|off", "count N", "menu shown", "selected NAME",
"closed"), so that the test sees what the application itself saw.
"""
import sys

from probe_app import quiet_settings, report, show_and_run  # first: it asks for GTK 3

from gi.repository import Gdk, GLib, GObject, Gtk  # noqa: E402

CELL = (7, 13)  # --cells: the steps of its size


def main():
    quiet_settings()
    window = Gtk.Window(title="Pelm Controls")
    window.set_default_size(420, 360)
    window.move(60, 70)
    if "--cells" in sys.argv[1:]:
        cells = Gdk.Geometry()
        cells.width_inc, cells.height_inc = CELL
        cells.base_width = cells.base_height = 10
        window.set_geometry_hints(None, cells,
                                  Gdk.WindowHints.RESIZE_INC | Gdk.WindowHints.BASE_SIZE)

    def closed(_window, _event):
        report("closed")
        Gtk.main_quit()
        return False

    window.connect("delete-event", closed)

    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    window.add(box)

    bar = Gtk.MenuBar()
    file_item = Gtk.MenuItem(label="File")
    file_menu = Gtk.Menu()
    quit_item = Gtk.MenuItem(label="Quit")
    quit_item.connect("activate", lambda _i: Gtk.main_quit())
    file_menu.append(quit_item)
    file_item.set_submenu(file_menu)
    bar.append(file_item)
    box.pack_start(bar, False, False, 0)

    expander = Gtk.Expander(label="More options")
    expander.add(Gtk.Label(label="Hidden detail"))
    expander.connect("notify::expanded",
                     lambda e, _p: report("expanded " + ("on" if e.get_expanded() else "off")))
    box.pack_start(expander, False, False, 0)

    count = Gtk.SpinButton.new_with_range(0, 10, 1)
    count.set_value(5)
    count.get_accessible().set_name("Count")
    count.connect("value-changed", lambda s: report("count %d" % s.get_value_as_int()))
    box.pack_start(count, False, False, 0)

    notes = Gtk.Entry()
    notes.get_accessible().set_name("Notes")

    def popup(_entry, menu):
        report("menu shown")
        GLib.timeout_add(600, lambda: menu.popdown() and False)

    notes.connect("populate-popup", popup)
    box.pack_start(notes, False, False, 0)

    store = Gtk.ListStore(str)
    for name in ("Apple", "Pear", "Plum"):
        store.append([name])
    tree = Gtk.TreeView(model=store)
    tree.get_accessible().set_name("Fruits")
    tree.append_column(Gtk.TreeViewColumn("Fruit", Gtk.CellRendererText(), text=0))
    selection = tree.get_selection()
    selection.select_path(Gtk.TreePath.new_from_indices([1]))

    def selected(sel):
        model, it = sel.get_selected()
        if it is not None:
            report("selected " + model[it][0])

    selection.connect("changed", selected)
    box.pack_start(tree, True, True, 0)

    def command(channel, _condition):
        line = channel.readline()
        if not line:
            return False
        words = line.strip().split(" ", 1)
        if words[0] == "select" and len(words) == 2:
            for row in store:
                if row[0] == words[1]:
                    selection.select_iter(row.iter)
        elif words[0] == "announce" and len(words) == 2:
            accessible = notes.get_accessible()
            if GObject.signal_lookup("announcement", type(accessible)):
                accessible.emit("announcement", words[1])
                report("announced")
            else:
                report("no announcements")
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP,
                      command)

    return show_and_run(window)


if __name__ == "__main__":
    sys.exit(main())
