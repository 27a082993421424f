"""The product provider's window and control actions on a real desktop.

Usage: window_driver.py PROVIDER_PROBE WINDOW_MANAGER WINDOW_APP

Needs DISPLAY (a private X server with no window manager yet). Starts a
private session bus with the accessibility bus on it and, three times over,
the GTK application WINDOW_APP with PROVIDER_PROBE driving the provider of
the product's accessibility library against it:
1. under openbox (started through WINDOW_MANAGER): every window action acts
   and reads back, the controls expand, step and open their menu, the menu
   bar and the selected rows are listed, and their events arrive;
2. with no window manager: the actions that need one fail with the
   provider's error, the others act;
3. under a window manager that ignores every request: those that need it
   fail once the wait for it is over, instead of passing for done.
Exits 0 when every step holds; else prints the failed step and exits 1.
Run it as the first process of a PID namespace of its own, so that nothing
it starts outlives it.
"""
import subprocess
import sys

from desktop_support import Failed, Lines, check, drive, wait_for

CELL = (7, 13)  # the steps of window_app.py --cells

PROBE, WINDOW_MANAGER, WINDOW_APP = sys.argv[1], sys.argv[2], sys.argv[3]


class Probe:
    def __init__(self, desktop):
        self.p = desktop.start([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = Lines(self.p.stdout)
        self.lines.expect("ready", 20)
        self.events = []

    def ask(self, command, seconds=30):
        self.p.stdin.write((command + "\n").encode())
        self.p.stdin.flush()
        while True:
            line = self.lines.next(seconds)
            check(line is not None, f"no answer to {command!r}")
            if line.startswith("event "):
                self.events.append(line)
                continue
            return line

    def ok(self, command):
        answer = self.ask(command)
        check(answer.startswith("ok"), f"{command}: {answer}")
        return answer

    def state(self):
        """The element read again, as a dictionary."""
        answer = self.ok("read")
        return dict(word.split("=", 1) for word in answer.split()[1:] if "=" in word)

    def wait_event(self, wanted, seconds=10):
        def seen():
            while True:
                line = self.lines.next(0.1)
                if line is None:
                    break
                if line.startswith("event "):
                    self.events.append(line)
            return any(e.startswith(wanted) for e in self.events)

        wait_for(seen, seconds, f"the event {wanted!r}; seen {self.events}")

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            self.lines.expect("stopped", 10)
            self.p.wait(timeout=10)


class Manager:
    def __init__(self, desktop, kind):
        self.p = desktop.start([WINDOW_MANAGER, kind], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
        self.lines = Lines(self.p.stdout)
        self.lines.expect("managing", 20)

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def start_app(desktop, *options):
    app = desktop.start([sys.executable, WINDOW_APP, *options], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE)
    reports = Lines(app.stdout)
    reports.expect("window *", 20)
    reports.expect("ready", 20)
    return app, reports


def tell(app, line):
    app.stdin.write((line + "\n").encode())
    app.stdin.flush()


def window_of(probe, app):
    probe.ok(f"app {app.pid}")
    return wait_for(lambda: probe.ask("window").startswith("ok") and probe.state(), 15,
                    "the application's window")


def bounds(state):
    return tuple(int(v) for v in state["bounds"].split(","))


def with_window_manager(desktop):
    manager = Manager(desktop, "openbox")
    # A window that sizes in whole cells, as a terminal does.
    app, reports = start_app(desktop, "--cells")
    probe = Probe(desktop)
    state = window_of(probe, app)
    actions = state["actions"].split(",")
    for wanted in ("activate", "minimize", "maximize", "restore", "close", "move_to", "resize_to"):
        check(wanted in actions, f"{wanted} not among the window's actions {actions}")
    probe.ok("subscribe")

    # Minimize and restore, read back each time.
    probe.ok("minimize")
    check(probe.state()["minimized"] == "1", "minimized")
    probe.ok("restore")
    check(probe.state()["minimized"] == "0", "restored from minimized")
    # Zoom: full screen, and back.
    probe.ok("maximize")
    check(probe.state()["fullscreen"] == "1", "zoomed to full screen")
    probe.ok("restore")
    check(probe.state()["fullscreen"] == "0", "restored from full screen")
    # Move and resize (the frame, as the window reads). Asked beyond the
    # screen's corner, the window is kept partly on it.
    probe.ok("move 2000 1500")
    x, y, w, h = bounds(probe.state())
    check(1024 - w <= x < 1024 and 768 - h <= y < 768, f"moved beyond the corner: {x},{y}")
    probe.ok("move 150 120")
    check(bounds(probe.state())[:2] == (150, 120), f"moved: {probe.state()}")
    # The size comes in whole cells: the nearest to the one asked for.
    probe.ok("resize 500 420")
    w, h = bounds(probe.state())[2:]
    check(abs(w - 500) < CELL[0] and abs(h - 420) < CELL[1] and (w, h) != (500, 420),
          f"resized in cells: {probe.state()}")

    # The menu bar of the frontmost application.
    probe.ok("activate")
    wait_for(lambda: "menu_bar:" in probe.ask("shell"), 10, "the menu bar among the surfaces")

    # Expand and collapse.
    probe.ok("find check_box[name='More options']")
    check(probe.state()["expanded"] == "0", "collapsed at first")
    probe.ok("expand")
    reports.expect("expanded on")
    check(probe.state()["expanded"] == "1", "expanded")
    probe.ok("collapse")
    reports.expect("expanded off")

    # Increment and decrement by the control's step.
    probe.ok("find spin_button[name='Count']")
    probe.ok("increment")
    reports.expect("count 6")
    probe.ok("decrement")
    reports.expect("count 5")

    # The context menu, by the context-menu key; it opens and closes.
    probe.ok("find text_field[name='Notes']")
    probe.ok("show_menu")
    reports.expect("menu shown")
    probe.wait_event("event menu_opened")
    probe.wait_event("event menu_closed")

    # The selected rows, and a change of selection.
    listed = probe.ask("selected AXTable")
    check(listed == "ok Pear", f"the selected rows: {listed}")
    tell(app, "select Plum")
    reports.expect("selected Plum")
    probe.wait_event("event selection_changed")
    check(probe.ask("selected AXTable") == "ok Plum", "the selected row after the change")

    # Announcements, where the toolkit can make them.
    tell(app, "announce Saved")
    if reports.expect("announce*") == "announced":
        probe.wait_event("event announcement")

    # Close: the application sees its window asked to close.
    probe.ok("window")
    probe.ok("close")
    reports.expect("closed")
    app.wait(timeout=10)
    probe.close()
    manager.stop()


def without_window_manager(desktop):
    app, reports = start_app(desktop)
    probe = Probe(desktop)
    state = window_of(probe, app)
    actions = state["actions"].split(",")
    for wanted in ("close", "move_to", "resize_to"):
        check(wanted in actions, f"{wanted} not among the window's actions {actions}")
    for unwanted in ("minimize", "maximize", "restore"):
        check(unwanted not in actions, f"{unwanted} among the window's actions {actions}")
    for action in ("minimize", "maximize", "restore"):
        answer = probe.ask(action)
        check(answer == f"error Action {action} not supported on window", f"{action}: {answer}")
    probe.ok("move 30 40")
    check(bounds(probe.state())[:2] == (30, 40), f"moved: {probe.state()}")
    probe.ok("resize 380 300")
    check(bounds(probe.state())[2:] == (380, 300), f"resized: {probe.state()}")
    probe.ok("close")
    reports.expect("closed")
    app.wait(timeout=10)
    probe.close()


def with_a_deaf_window_manager(desktop):
    # Mapped before the manager comes, which would not map it.
    app, reports = start_app(desktop)
    manager = Manager(desktop, "deaf")
    probe = Probe(desktop)
    before = window_of(probe, app)
    failures = {
        "minimize": "Set AXMinimized=true failed",
        "maximize": "AXPress failed",
        "move 10 10": "Set AXPosition failed",
        "resize 300 200": "Set AXSize failed",
        "close": "AXPress failed",
    }
    for command, text in failures.items():
        answer = probe.ask(command)
        check(answer.startswith("error Platform error (-25204") and answer.endswith(text),
              f"{command}: {answer}")
    after = probe.state()
    check(after["bounds"] == before["bounds"] and after["minimized"] == "0",
          f"the window changed: {before} then {after}")
    probe.close()
    manager.stop()
    app.terminate()
    app.wait(timeout=10)


def run(desktop):
    desktop.enable_accessibility()
    for step in (with_window_manager, without_window_manager, with_a_deaf_window_manager):
        try:
            step(desktop)
        except Failed as failure:
            raise Failed(f"{step.__name__}: {failure}") from None
    print("window steps passed")


if __name__ == "__main__":
    sys.exit(drive(run, "pelm-windows-"))
