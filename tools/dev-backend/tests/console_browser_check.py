#!/usr/bin/python3
"""The operator console in Debian's Chromium against a real agent.

Run by scripts/demo as its operator (DEMO_OPERATOR), inside the
demonstration's namespaces, with the backend's ready file as the argument and
DISPLAY naming the Xvfb desktop, on which desktop_app.py shows a red patch and
records clicks. Chromium opens the console and checks that:
- an address with a wrong token says that the token is wrong;
- connected to the login session with the custom AV1 video, the canvas shows
  the desktop's pixels (the red patch where it is on the screen);
- the session lasts while the operator holds it: held for three control
  leases (DEMO_LEASE_MS, short in the test), it is still live, its picture
  still moving, and the backend has renewed the lease all along;
- clipboard text goes both ways (xclip is the other application);
- a click lands on the X server on the very pixel it was made on, with the
  picture fitted to the window (scaled) and at 1:1;
- a session the operator ends, and one that the backend ends, clear the
  picture and say that they ended;
- shell.exec shows the command's exit code, standard output and standard
  error; the process list is a table that sorts by a column;
- a quick connection's gate says what it waits for, and a refused password
  ends the session in words;
- a device whose service has gone (its events socket detached) shows as
  offline and offers no Connect.
Exit status 0 when all hold; each step prints one line. On a failure the
page's picture is saved beside the demonstration's (TMPDIR).
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import aiohttp

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cdp import Browser  # noqa: E402

HERE = Path(__file__).resolve().parent
CLICKS = Path(os.environ.get("DESKTOP_APP_CLICKS", "/tmp/desktop-app-clicks"))
RED = (0xE0, 0x1B, 0x24)  # desktop_app.py's patch at 700,300 320x240
PATCH = (860, 420)  # a point inside it


def step(text: str) -> None:
    print(f"  browser: {text}", flush=True)


def near(pixel, colour, tolerance=48) -> bool:
    return all(abs(int(a) - int(b)) <= tolerance for a, b in zip(pixel, colour))


def xclip(*args: str, data: bytes | None = None) -> str:
    r = subprocess.run(["xclip", "-selection", "clipboard", *args], input=data,
                       capture_output=True, timeout=10)
    return r.stdout.decode("utf-8", "replace")


def js(value) -> str:
    return json.dumps(value)


class Control:
    """The dev backend's control API, for what the test does as the backend."""

    def __init__(self, http: aiohttp.ClientSession, ready: dict):
        self.http, self.url = http, ready["control_url"]
        self.headers = {"X-Control-Token": ready["control_token"]}

    async def call(self, method: str, path: str, body=None) -> dict:
        async with self.http.request(method, self.url + path, json=body,
                                     headers=self.headers) as r:
            answer = await r.json()
            if r.status != 200:
                raise AssertionError(f"{method} {path}: {r.status} {answer}")
            return answer


async def connect(browser: Browser, codec: str, quick: bool = False) -> None:
    await browser.evaluate(f"""(() => {{
        const row = document.querySelector('.device[data-state=online] .login');
        row.querySelector('select').value = {js(codec)};
        row.querySelector('input[type=checkbox]').checked = {js(quick)};
        row.querySelector('button').click();
        return true; }})()""")


async def frames_on_canvas(browser: Browser) -> int:
    return await browser.wait_for(
        "Number(document.getElementById('canvas').dataset.frames || 0) >= 5 && "
        "document.getElementById('canvas').width", 90, "decoded frames on the canvas")


async def desktop_on_canvas(browser: Browser) -> dict:
    # The picture needs a moment to settle after the key frame.
    deadline = time.monotonic() + 30
    while True:
        pixels = await browser.evaluate("""(() => {
            const c = document.getElementById('canvas');
            const g = c.getContext('2d');
            const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
            return {patch: at(860, 420), edge: at(1100, 420)}; })()""")
        if near(pixels["patch"], RED) and not near(pixels["edge"], RED):
            return pixels
        if time.monotonic() > deadline:
            raise AssertionError(f"the canvas does not show the desktop: {pixels}")
        await asyncio.sleep(0.5)


async def ended(browser: Browser, words: str) -> str:
    """Waits until the page says the session ended (with `words`) and checks
    that the picture is gone."""
    note = await browser.wait_for(
        "(() => { const n = document.getElementById('screen-note');"
        f" return !n.hidden && n.textContent.includes({js(words)}) && n.textContent; }})()",
        30, f"the ended session ({words!r})")
    left = await browser.evaluate("""(() => {
        const c = document.getElementById('canvas');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let drawn = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) drawn++;
        return {drawn, video: document.getElementById('video').srcObject !== null}; })()""")
    if left != {"drawn": 0, "video": False}:
        raise AssertionError(f"the ended session's picture is still shown: {left}")
    status = await browser.evaluate("document.getElementById('session-status').textContent")
    if "ended" not in status:
        raise AssertionError(f"the session's status does not say it ended: {status!r}")
    # Its controls are off and its figures gone.
    rest = await browser.evaluate("""(() => ({
        live: [...document.querySelectorAll('#session .toolbar button, #session .toolbar select,'
                                            + ' .clipboard button')]
          .filter((b) => !b.disabled && !b.closest('.group')).map((b) => b.id),
        stats: document.getElementById('stats').textContent,
        screens: document.getElementById('sources').options.length}))()""")
    if rest != {"live": [], "stats": "", "screens": 0}:
        raise AssertionError(f"the ended session leaves {rest}")
    return note


async def held_past_the_lease(browser: Browser, control: Control) -> None:
    lease_s = int(os.environ.get("DEMO_LEASE_MS") or 60000) / 1000

    async def live() -> dict:
        state = await control.call("GET", "/_control/state")
        return next(c for c in state["connections"] if c["state"] == "accepted")

    first = await live()
    frames = await browser.evaluate("Number(document.getElementById('canvas').dataset.frames)")
    deadline = time.monotonic() + 3 * lease_s + 1
    while time.monotonic() < deadline:
        note = await browser.evaluate(
            "(() => { const n = document.getElementById('screen-note');"
            " return n.hidden ? '' : n.textContent; })()")
        if note:
            raise AssertionError(f"the held session ended after {lease_s:g} s leases: {note!r}")
        await asyncio.sleep(0.5)
    now = await live()
    if now["service_connection_id"] != first["service_connection_id"] or any(
            a["closed"] for a in now["attempts"]):
        raise AssertionError(f"the held session's connection was closed: {now}")
    renewals = now["lease_generation"] - first["lease_generation"]
    # A renewal at each half of the lease: five or six in three leases.
    if renewals < 4:
        raise AssertionError(f"{renewals} lease renewals in {3 * lease_s:g} s")
    # A change on the desktop still reaches the picture: a session that is
    # gone in all but name would leave it frozen.
    subprocess.run(["xsetroot", "-solid", "#2d8a4e"], check=True, timeout=10)
    later = await browser.wait_for(
        f"Number(document.getElementById('canvas').dataset.frames) > {frames} &&"
        " Number(document.getElementById('canvas').dataset.frames)", 20,
        "frames after the hold")
    await desktop_on_canvas(browser)
    step(f"held for {3 * lease_s:g} s ({lease_s:g} s leases): still live, {renewals} renewals, "
         f"{later - frames} frames meanwhile")


async def click_pixel(browser: Browser, px: int, py: int) -> tuple[int, int]:
    """Clicks the centre of remote pixel (px, py) as the canvas shows it, and
    returns where the X server saw the click."""
    point = await browser.evaluate(f"""(() => {{
        const c = document.getElementById('canvas');
        const r = c.getBoundingClientRect();
        const s = getComputedStyle(c);
        const f = (v) => parseFloat(v) || 0;
        const left = r.left + f(s.borderLeftWidth) + f(s.paddingLeft);
        const top = r.top + f(s.borderTopWidth) + f(s.paddingTop);
        const width = r.width - f(s.borderLeftWidth) - f(s.borderRightWidth) - f(s.paddingLeft) -
          f(s.paddingRight);
        const height = r.height - f(s.borderTopWidth) - f(s.borderBottomWidth) - f(s.paddingTop) -
          f(s.paddingBottom);
        return {{x: left + ({px} + 0.5) * width / c.width,
                 y: top + ({py} + 0.5) * height / c.height}}; }})()""")
    CLICKS.unlink(missing_ok=True)
    await browser.click(point["x"], point["y"])
    deadline = time.monotonic() + 20
    while not (CLICKS.exists() and CLICKS.read_text().strip()):
        if time.monotonic() > deadline:
            raise AssertionError(f"the click on pixel {px},{py} did not reach the X server")
        await asyncio.sleep(0.2)
    x, y = (int(v) for v in CLICKS.read_text().split()[1:3])
    return x, y


async def pointer_lands_on_its_pixel(browser: Browser) -> None:
    # The red window spans pixels 700..1019 x 300..539: its corners and
    # middle; and the screen's four corner pixels (desktop_app.py's corner
    # windows), which the picture's box must not clip.
    width, height = await browser.evaluate(
        "[document.getElementById('canvas').width, document.getElementById('canvas').height]")
    points = [(700, 300), (1019, 539), (860, 420), (701, 538),
              (0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1)]
    for view in ("fit", "actual"):
        await browser.evaluate(f"""(() => {{
            document.getElementById({js('view-' + view)}).click();
            document.getElementById('canvas').scrollIntoView({{block: 'start'}});
            return true; }})()""")
        size = await browser.evaluate("""(() => {
            const c = document.getElementById('canvas');
            return {css: c.getBoundingClientRect().width, pixels: c.width,
                    ratio: window.devicePixelRatio}; })()""")
        if view == "actual" and abs(size["css"] * size["ratio"] - size["pixels"]) > 0.01:
            raise AssertionError(f"1:1 shows the picture at {size}")
        if view == "fit" and abs(size["css"] - size["pixels"]) < 1:
            raise AssertionError(f"fit to window did not scale the picture: {size}")
        for px, py in points:
            got = await click_pixel(browser, px, py)
            if got != (px, py):
                raise AssertionError(f"{view}: the click on pixel {px},{py} landed at {got}")
        step(f"clicks land on their pixels ({view}: {size['css']:.1f} CSS px for "
             f"{size['pixels']} pixels)")
    await browser.evaluate("document.getElementById('view-fit').click(), true")


async def rmm_answers(browser: Browser) -> None:
    await browser.evaluate("document.querySelector('.device[data-state=online] button').click(), true")

    async def run(kind: str, command: str = "") -> str:
        await browser.evaluate(f"""(() => {{
            document.getElementById('rmm-status').textContent = '';
            document.getElementById('rmm-kind').value = {js(kind)};
            document.getElementById('rmm-command').value = {js(command)};
            document.getElementById('rmm-run').click(); return true; }})()""")
        return await browser.wait_for(
            "(() => { const t = document.getElementById('rmm-status').textContent;"
            " return !t.includes('waiting') && t; })()", 120, f"the answer to {kind}")

    status = await run("shell.exec", "echo out; echo err >&2; exit 2")
    streams = await browser.evaluate("""(() => {
        const out = {};
        for (const p of document.querySelectorAll('#rmm-result pre')) out[p.dataset.stream] = p.textContent;
        return out; })()""")
    if "exited with code 2" not in status or streams != {"stdout": "out\n", "stderr": "err\n"}:
        raise AssertionError(f"shell.exec shows {status!r} with {streams}")
    step(f"shell.exec: {status!r}, its output and error as text")

    status = await run("pmon.list")
    table = "#rmm-result [data-records=processes]"
    await browser.evaluate(f"document.querySelector({js(table + ' th[data-key=pid]')}).click(), true")
    pids = await browser.evaluate(f"""(() => {{
        const t = document.querySelector({js(table)});
        const i = [...t.querySelectorAll('th')].findIndex((h) => h.dataset.key === 'pid');
        return [...t.querySelectorAll('tbody tr')].map((r) => Number(r.children[i].textContent)); }})()""")
    if len(pids) < 3 or pids != sorted(pids):
        raise AssertionError(f"the process table sorted by pid reads {pids[:20]}")
    step(f"pmon.list: a table of {len(pids)} processes, sorted by pid")


async def quick_gate(browser: Browser) -> None:
    await connect(browser, "av1_custom", quick=True)
    shown = await browser.wait_for(
        "(() => { const g = document.getElementById('gate-status');"
        " return g.dataset.state === 'waiting_operator' && g.textContent; })()", 60,
        "the quick gate waiting for the operator")
    step(f"quick gate: {shown!r}")
    await browser.evaluate("""(() => {
        document.getElementById('gate-password').value = 'not the password';
        document.getElementById('gate-auth').click(); return true; })()""")
    note = await ended(browser, "password was not accepted")
    step(f"quick gate with a wrong password: {note!r}")


async def offline_device(browser: Browser, control: Control) -> None:
    state = await control.call("GET", "/_control/state")
    service = next(s for s in state["service_sessions"] if s["events_attached"])
    # Every attach of its events socket from now on is closed at once, so
    # that the device stays without one.
    await control.call("POST", "/_control/script", {
        "ws": "events", "times": 1000,
        "action": {"close": {"code": 1013, "reason": "test_keeps_the_device_offline"}}})
    await control.call("POST", "/_control/close_events",
                       {"service_id": service["service_id"], "code": 1001, "reason": "going away"})
    shown = await browser.wait_for(
        "(() => { const d = document.querySelector('.device');"
        " return d && d.dataset.state === 'offline' && !d.querySelector('button') &&"
        " d.textContent; })()", 30, "the device shown offline without Connect")
    if "offline" not in shown:
        raise AssertionError(f"the offline device reads {shown!r}")
    step(f"the device without its events socket: {shown!r}")


async def check(ready: dict, http: aiohttp.ClientSession) -> None:
    control = Control(http, ready)
    browser = Browser()
    await browser.start()
    try:
        base = ready["console_url"].split("?token=")[0]
        await browser.navigate(base + "?token=" + ready["control_token"][::-1])
        shown = await browser.wait_for(
            "!document.getElementById('problem').hidden && "
            "document.getElementById('problem').textContent", 30, "the wrong token's problem")
        if "token in this page's address is wrong" not in shown or "403" in shown:
            raise AssertionError(f"a wrong token reads {shown!r}")
        step("a wrong token is said to be wrong")

        await browser.navigate(ready["console_url"])
        step("console opened")
        await browser.wait_for(
            "document.querySelector('.login button') !== null", 60, "a login session in the list")
        step("the device and its login session are listed")
        # Until the session's window reports what the desktop allows, the
        # service refuses remote control of it (permission_required).
        await browser.wait_for(
            "document.querySelector('.login[data-state=available] button') !== null", 60,
            "the login session to be available")
        await connect(browser, "av1_custom")
        frames = await frames_on_canvas(browser)
        step(f"frames decoded on the canvas ({frames} px wide)")
        pixels = await desktop_on_canvas(browser)
        step(f"the canvas shows the desktop (patch {pixels['patch']}, beside it {pixels['edge']})")
        await held_past_the_lease(browser, control)

        # Clipboard: the operator's text is what xclip pastes...
        await browser.wait_for("document.getElementById('clip-status').textContent !== ''", 30,
                               "the clipboard channel")
        sent = "operator text ✓ " + str(os.getpid())
        await browser.evaluate(f"""(() => {{
            document.getElementById('clip-out').value = {json.dumps(sent)};
            document.getElementById('clip-send').click(); return true; }})()""")
        deadline = time.monotonic() + 20
        while xclip("-o") != sent:
            if time.monotonic() > deadline:
                status = await browser.evaluate("document.getElementById('clip-status').textContent")
                raise AssertionError(f"xclip pastes {xclip('-o')!r}, not the operator's text "
                                     f"(the console's clipboard: {status!r})")
            await asyncio.sleep(0.3)
        step("the operator's text pastes with xclip -o")
        # ...and what xclip copies reaches the console.
        copied = "copied on the device " + str(os.getpid())
        proc = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"],
                                stdin=subprocess.PIPE)
        proc.communicate(copied.encode())
        await asyncio.sleep(0.5)
        await browser.evaluate("document.getElementById('clip-fetch').click(), true")
        got = await browser.wait_for(
            f"document.getElementById('clip-in').textContent === {json.dumps(copied)} && "
            "document.getElementById('clip-in').textContent", 20, "the device's clipboard text")
        step(f"xclip's text reached the console: {got!r}")

        await pointer_lands_on_its_pixel(browser)

        await browser.evaluate("document.getElementById('session-end').click(), true")
        step(f"ended by the operator: {await ended(browser, 'you ended it')!r}")

        await rmm_answers(browser)

        # A session that the backend ends.
        await connect(browser, "av1_custom")
        await frames_on_canvas(browser)
        await desktop_on_canvas(browser)
        state = await control.call("GET", "/_control/state")
        live = [c for c in state["connections"] if c["state"] == "accepted"]
        await control.call("POST", "/_control/push_event", {
            "type": "service_connection_closed",
            "payload": {"service_connection_id": live[-1]["service_connection_id"],
                        "reason": "backend_closed"}})
        step(f"ended by the backend: {await ended(browser, 'the backend closed it')!r}")

        await quick_gate(browser)
        await offline_device(browser, control)
    except BaseException:
        shot = Path(tempfile.gettempdir()) / f"console-browser-failure-{os.getpid()}.png"
        try:
            await browser.screenshot(str(shot))
            step(f"the page at the failure: {shot}")
        except Exception:  # noqa: BLE001 - the failure itself is what matters
            pass
        raise
    finally:
        await browser.close()


async def main_async(ready: dict) -> None:
    async with aiohttp.ClientSession() as http:
        await check(ready, http)


def main() -> int:
    ready = json.loads(Path(sys.argv[1]).read_text())
    try:
        asyncio.run(main_async(ready))
    except Exception as err:  # noqa: BLE001 - every failure is reported the same way
        step(f"FAILED: {err}")
        return 1
    step("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
