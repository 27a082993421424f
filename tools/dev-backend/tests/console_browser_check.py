#!/usr/bin/python3
"""The operator console in Debian's Chromium against a real agent.

Run by scripts/demo as its operator (DEMO_OPERATOR), inside the
demonstration's namespaces, with the backend's ready file as the argument and
DISPLAY naming the Xvfb desktop, on which desktop_app.py shows a red patch and
records clicks. Chromium opens the console, connects to the login session
with the custom AV1 video and checks that:
- the canvas shows the desktop's pixels (the red patch where it is on the screen);
- clipboard text goes both ways (xclip is the other application);
- a click in the canvas lands on the X server where it was made.
Exit status 0 when all hold; each step prints one line.
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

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


async def check(ready: dict) -> None:
    browser = Browser()
    await browser.start()
    try:
        await browser.navigate(ready["console_url"])
        step("console opened")
        await browser.wait_for(
            "document.querySelector('.login button') !== null", 60, "a login session in the list")
        step("the device and its login session are listed")
        await browser.evaluate("""(() => {
            const row = document.querySelector('.login');
            row.querySelector('select').value = 'av1_custom';
            row.querySelector('button').click();
            return true; })()""")
        frames = await browser.wait_for(
            "Number(document.getElementById('canvas').dataset.frames || 0) >= 5 && "
            "document.getElementById('canvas').width", 90, "decoded frames on the canvas")
        step(f"frames decoded on the canvas ({frames} px wide)")
        # The picture needs a moment to settle after the key frame.
        deadline = time.monotonic() + 30
        while True:
            pixels = await browser.evaluate("""(() => {
                const c = document.getElementById('canvas');
                const g = c.getContext('2d');
                const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
                return {patch: at(860, 420), edge: at(1100, 420)}; })()""")
            if near(pixels["patch"], RED) and not near(pixels["edge"], RED):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"the canvas does not show the desktop: {pixels}")
            await asyncio.sleep(0.5)
        step(f"the canvas shows the desktop (patch {pixels['patch']}, beside it {pixels['edge']})")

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
        # A click at desktop pixel (860, 420), through the canvas.
        point = await browser.evaluate("""(() => {
            const c = document.getElementById('canvas');
            const r = c.getBoundingClientRect();
            return {x: r.left + 860 * r.width / c.width, y: r.top + 420 * r.height / c.height}; })()""")
        CLICKS.unlink(missing_ok=True)
        await browser.click(point["x"], point["y"])
        deadline = time.monotonic() + 20
        while not (CLICKS.exists() and CLICKS.read_text().strip()):
            if time.monotonic() > deadline:
                raise AssertionError("the click did not reach the X server")
            await asyncio.sleep(0.2)
        x, y = (int(v) for v in CLICKS.read_text().split()[1:3])
        if abs(x - PATCH[0]) > 3 or abs(y - PATCH[1]) > 3:
            raise AssertionError(f"the click landed at {x},{y}, not at {PATCH[0]},{PATCH[1]}")
        step(f"the click landed on the X server at {x},{y}")

        await browser.evaluate("document.getElementById('session-end').click(), true")
    finally:
        await browser.close()


def main() -> int:
    ready = json.loads(Path(sys.argv[1]).read_text())
    try:
        asyncio.run(check(ready))
    except Exception as err:  # noqa: BLE001 - every failure is reported the same way
        step(f"FAILED: {err}")
        return 1
    step("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
