"""The accessibility workers on a real desktop, spoken to as the agent speaks.

Usage: desktop_driver.py ZEDEVIV PROBE_APP PROVIDER_PROBE

Needs DISPLAY (a private X server). Starts a private session bus with the
accessibility bus on it, the GTK application PROBE_APP, and the real
`ZEDEVIV agent --uiql-worker` and `--machine-tree-worker`, and checks what
they answer against what the application itself reports; PROVIDER_PROBE
subscribes to the application's events meanwhile. Exits 0 when every
step holds; else prints the failed step and exits 1. Everything it starts
is stopped before it exits (run it as the first process of a PID namespace
of its own to be sure of that even when it is killed).
"""
import json
import os
import signal
import struct
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, GdkPixbuf, GdkX11  # noqa: E402

from desktop_support import Lines, check, drive, wait_for  # noqa: E402

ZEDEVIV, PROBE_APP, PROVIDER_PROBE = sys.argv[1], sys.argv[2], sys.argv[3]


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


def run(desktop):
    env, log, start = desktop.env, desktop.log, desktop.start
    # Until the desktop's accessibility is on, the worker has no provider.
    worker = Worker(env, log)
    answer = worker.ask({"op": "context"})
    check(answer.get("error", {}).get("code") == "provider_unavailable",
          f"before accessibility is on: {answer}")
    worker.close()
    # Its log keeps the provider's reason and the desktop's.
    worker_log = os.path.join(env["XDG_STATE_HOME"], "ZedeVIV", "logs", f"agent-{worker.p.pid}",
                              "main.log")
    said = open(worker_log, encoding="utf-8").read() if os.path.exists(worker_log) else ""
    for wanted in ("no accessibility provider", "Turn on the desktop's accessibility support",
                   "the desktop's accessibility is turned off"):
        check(wanted in said, f"{wanted!r} not in the worker's log {worker_log}: {said!r}")
    desktop.enable_accessibility()

    app = start([sys.executable, PROBE_APP], stdout=subprocess.PIPE)
    reports = Lines(app.stdout)
    xid = int(reports.expect("window *", 20).split()[1])
    reports.expect("ready", 20)
    pid = app.pid

    # Events of the application, through the product provider.
    events = start([PROVIDER_PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    event_lines = Lines(events.stdout)
    event_lines.expect("ready", 20)
    events.stdin.write(f"app {pid}\nsubscribe\n".encode())
    events.stdin.flush()
    for _ in range(2):
        answer = event_lines.next(20)
        check(answer == "ok", f"subscribing to the application's events: {answer}")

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

    # A Qt application beside it (the product's own settings preview): Qt
    # dies of some questions that GTK answers, and reading it must not kill it.
    preview = start([ZEDEVIV, "agent", "--ui"], stdout=subprocess.DEVNULL)
    time.sleep(3)
    check(preview.poll() is None, "the settings preview did not start")

    # The machine tree lists the window and its controls.
    tree = subprocess.run([ZEDEVIV, "agent", "--machine-tree-worker"], env=env,
                          input=b'{"max_depth":8}', capture_output=True, timeout=60)
    check(tree.returncode == 0, f"machine tree: {tree.returncode} {tree.stderr[-2000:]}")
    names = tree_names(json.loads(tree.stdout), [])
    for wanted in ("Pelm Probe", "Press me", "Your name", "Remember me", "Pressed 1"):
        check(any(name == wanted for _, name in names), f"{wanted!r} not in the tree {names}")
    check(preview.poll() is None, f"reading the Qt application ended it: {preview.poll()}")
    check(any("Settings" in name for _, name in names), f"the Qt window not in the tree {names}")
    print("desktop steps passed")


if __name__ == "__main__":
    sys.exit(drive(run, "pelm-desktop-"))
