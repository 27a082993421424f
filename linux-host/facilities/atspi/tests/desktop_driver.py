"""The accessibility workers on a real desktop, spoken to as the agent speaks.

Usage: desktop_driver.py ZEDEVIV PROBE_APP EVENT_PROBE

Needs DISPLAY (a private X server). Starts a private session bus with the
accessibility bus on it, the GTK application PROBE_APP, and the real
`ZEDEVIV agent --uiql-worker` and `--machine-tree-worker`, and checks what
they answer against what the application itself reports; EVENT_PROBE
subscribes to the application's events meanwhile. Exits 0 when every
step holds; else prints the failed step and exits 1. Everything it starts
is stopped before it exits (run it as the first process of a PID namespace
of its own to be sure of that even when it is killed).
"""
import json
import os
import queue
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, GdkPixbuf, GdkX11, Gio, GLib  # noqa: E402

ZEDEVIV, PROBE_APP, EVENT_PROBE = sys.argv[1], sys.argv[2], sys.argv[3]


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
                raise Failed(f"the application never reported {wanted!r}; it said {self.seen}")
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if matches(line):
                return line


class Worker:
    def __init__(self, env, log):
        self.p = subprocess.Popen([ZEDEVIV, "agent", "--uiql-worker", "w1", "--uiql-actions"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                  env=env)

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.p.stdout.read(n - len(data))
            check(chunk, "the UIQL worker closed its output")
            data += chunk
        return data

    def ask(self, query):
        body = json.dumps(query).encode()
        self.p.stdin.write(struct.pack(">I", len(body)) + body)
        self.p.stdin.flush()
        (n,) = struct.unpack(">I", self.read(4))
        return json.loads(self.read(n))

    def ask_image(self, query):
        """A screenshot: the answer, then its image from the chunk records."""
        answer = self.ask(query)
        check("result" in answer, f"screenshot: {answer}")
        image = answer["result"]["image"]
        data = b""
        for _ in range((image["byte_length"] + 61439) // 61440):
            (n,) = struct.unpack(">I", self.read(4))
            data += self.read(n)[32:]
        check(len(data) == image["byte_length"], "the image's length")
        return answer, data

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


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


def items_of(answer, what):
    check("result" in answer, f"{what}: {answer}")
    return answer["result"]["items"]


def find_one(worker, pid, selector, fields=("name", "role", "value")):
    """The one element `selector` finds in the application, once it shows."""

    def attempt():
        answer = worker.ask({"op": "find", "scope": {"pid": pid}, "selector": selector,
                             "fields": list(fields)})
        if "result" in answer and len(answer["result"]["items"]) == 1:
            return answer["result"]["items"][0]
        return None

    return wait_for(attempt, 15, f"the find of {selector}")


def rgb_pixels(pixbuf):
    data = pixbuf.get_pixels()
    n, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
    return [bytes(data[y * stride + x * n:y * stride + x * n + 3])
            for y in range(pixbuf.get_height()) for x in range(pixbuf.get_width())]


def window_pixels(xid):
    """The window's pixels as the X server has them, read apart from the
    product."""
    window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), xid)
    check(window is not None, f"no X window {xid}")
    return Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())


def tree_names(node, out):
    if isinstance(node, dict):
        if isinstance(node.get("name"), str):
            out.append((node.get("role"), node["name"]))
        for value in node.values():
            tree_names(value, out)
    elif isinstance(node, list):
        for value in node:
            tree_names(value, out)
    return out


def run(tmp):
    started = []

    log = open(os.path.join(tmp, "daemons.log"), "wb")

    def start(argv, env, **kw):
        kw.setdefault("stderr", log)
        p = subprocess.Popen(argv, env=env, **kw)
        started.append(p)
        return p

    try:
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

        # A session bus of our own, and the accessibility bus beside it.
        bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                     "--address=unix:path=" + os.path.join(run_dir, "bus")], env,
                    stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        check(address, "the session bus gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        start(["/usr/libexec/at-spi-bus-launcher"], env)
        wait_for(lambda: accessibility_bus_up(address), 10, "the accessibility bus")

        # Until the desktop's accessibility is on, the worker has no provider.
        worker = Worker(env, log)
        answer = worker.ask({"op": "context"})
        check(answer.get("error", {}).get("code") == "provider_unavailable",
              f"before accessibility is on: {answer}")
        worker.close()
        session_call(address, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                     "Set", GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled",
                                                   GLib.Variant("b", True))))

        app = start([sys.executable, PROBE_APP], env, stdout=subprocess.PIPE)
        reports = Lines(app.stdout)
        xid = int(reports.expect("window *", 20).split()[1])
        reports.expect("ready", 20)
        pid = app.pid

        # Events of the application, through the product provider.
        events = start([EVENT_PROBE, str(pid)], env, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE)
        event_lines = Lines(events.stdout)
        event_lines.expect("subscribed", 20)

        worker = Worker(env, log)
        # A find by role and name; the same find again gives the same reference.
        button = find_one(worker, pid, "button[name='Press me']")
        check(button["role"] == "button" and button["name"] == "Press me", f"button: {button}")
        again = find_one(worker, pid, "button[name='Press me']")
        check(again["ref"] == button["ref"], f"refs {button['ref']} then {again['ref']}")

        # A click the application sees.
        clicked = worker.ask({"op": "click", "ref": button["ref"]})
        check(clicked.get("result", {}).get("completed") is True, f"click: {clicked}")
        reports.expect("clicked 1")
        label = find_one(worker, pid, "static_text[name='Pressed 1']")
        check(label["name"] == "Pressed 1", f"label after the click: {label}")
        third = find_one(worker, pid, "button[name='Press me']")
        check(third["ref"] == button["ref"], f"refs {button['ref']} then {third['ref']}")

        # Typing into the entry.
        entry = find_one(worker, pid, "text_field[name='Your name']")
        typed = worker.ask({"op": "type", "ref": entry["ref"], "text": "Ada"})
        check(typed.get("result", {}).get("completed") is True, f"type: {typed}")
        reports.expect("text Ada")
        entry = find_one(worker, pid, "text_field[name='Your name']")
        check(entry["value"] == "Ada", f"entry after typing: {entry}")
        # Keys, through the X server's synthetic input, reach the entry.
        for key in ("End", "x"):
            pressed = worker.ask({"op": "key", "ref": entry["ref"], "key": key})
            check(pressed.get("result", {}).get("completed") is True, f"key {key}: {pressed}")
        reports.expect("text Adax")

        # The check box toggles.
        box = find_one(worker, pid, "check_box[name='Remember me']", ("name", "role", "states"))
        check(box["states"]["checked"] == "Off", f"check box: {box}")
        toggled = worker.ask({"op": "click", "ref": box["ref"]})
        check(toggled.get("result", {}).get("completed") is True, f"toggle: {toggled}")
        reports.expect("checked on")

        # A screenshot of the window (the X window the application named)
        # holds the window's pixels, once the window has settled.
        def settled():
            first = rgb_pixels(window_pixels(xid))
            time.sleep(0.3)
            return first == rgb_pixels(window_pixels(xid))

        wait_for(settled, 10, "the window to settle")
        answer, png = worker.ask_image({"op": "screenshot", "ref": button["window_ref"]})
        result = answer["result"]
        check(result["source"] == "window" and result["image"]["mime_type"] == "image/png",
              f"screenshot: {result}")
        loader = GdkPixbuf.PixbufLoader.new_with_type("png")
        loader.write(png)
        loader.close()
        shot = loader.get_pixbuf()
        direct = window_pixels(xid)
        check((shot.get_width(), shot.get_height()) == (direct.get_width(), direct.get_height()),
              f"image {shot.get_width()}x{shot.get_height()}, window "
              f"{direct.get_width()}x{direct.get_height()}")
        bounds = result["window_bounds"]
        check((bounds["width"], bounds["height"]) == (direct.get_width(), direct.get_height()),
              f"window bounds {bounds}")
        a, b = rgb_pixels(shot), rgb_pixels(direct)
        differing = sum(1 for x, y in zip(a, b) if x != y)
        check(differing <= len(a) // 200, f"{differing} of {len(a)} pixels differ")
        check(len(set(a)) > 2, "the screenshot is blank")

        # The subscription saw the label's new name and the typing, and
        # ends when asked.
        event_lines.expect("event name_changed Pressed 1")
        event_lines.expect("event text_changed Your name")
        events.stdin.close()
        event_lines.expect("stopped", 5)
        check(events.wait(timeout=5) == 0, "the event probe failed")

        # A hung application costs the worker a bounded wait, not a hang.
        os.kill(pid, signal.SIGSTOP)
        try:
            began = time.monotonic()
            hung = worker.ask({"op": "find", "scope": {"pid": pid},
                               "selector": "button[name='Press me']", "fields": ["name"]})
            took = time.monotonic() - began
            check("error" in hung or hung.get("result", {}).get("items") == [],
                  f"a find in a stopped application: {hung}")
            check(took < 10, f"a find in a stopped application took {took:.1f} s")
            print(f"stopped application: {took:.1f} s, {hung}")
        finally:
            os.kill(pid, signal.SIGCONT)
        worker.close()

        # The machine tree lists the window and its controls.
        tree = subprocess.run([ZEDEVIV, "agent", "--machine-tree-worker"], env=env,
                              input=b'{"max_depth":8}', capture_output=True, timeout=60)
        check(tree.returncode == 0, f"machine tree: {tree.returncode} {tree.stderr[-2000:]}")
        names = tree_names(json.loads(tree.stdout), [])
        for wanted in ("Pelm Probe", "Press me", "Your name", "Remember me", "Pressed 1"):
            check(any(name == wanted for _, name in names), f"{wanted!r} not in the tree {names}")
        print("desktop steps passed")
    except Failed:
        log.flush()
        with open(os.path.join(tmp, "daemons.log"), "rb") as f:
            sys.stdout.write(f.read()[-4000:].decode(errors="replace"))
        raise
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.terminate()
        for p in reversed(started):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        log.close()


def main():
    tmp = tempfile.mkdtemp(prefix="pelm-desktop-")
    try:
        run(tmp)
        return 0
    except Failed as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
