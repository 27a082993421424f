"""Debian's Chromium, headless, driven over its DevTools protocol: enough to
open a page, evaluate script in it and send mouse and keyboard input, for the
operator console's browser tests. Only loopback is used."""

from __future__ import annotations

import asyncio
import base64
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading

import websockets

CHROMIUM = "/usr/bin/chromium"

# Without the background-networking flags Chromium keeps trying hosts that
# this machine cannot reach. Host candidates must be plain addresses (not
# mDNS names) and loopback must be allowed for a peer on the same machine.
FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
    "--autoplay-policy=no-user-gesture-required", "--window-size=1400,1000",
]


class CdpError(Exception):
    pass


class Browser:
    """One Chromium process with one page."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="pelm-chromium-")
        self.proc = None
        self.ws = None
        self.ids = itertools.count(1)
        self.pending: dict[int, asyncio.Future] = {}
        self.events: asyncio.Queue = asyncio.Queue()
        self.session = None
        self.reader = None
        self.drain = None

    async def start(self) -> None:
        self.proc = subprocess.Popen(
            [CHROMIUM, *FLAGS, f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        url = await asyncio.get_running_loop().run_in_executor(None, self._devtools_url)
        self.ws = await websockets.connect(url, max_size=1 << 26)
        self.reader = asyncio.ensure_future(self._read())
        targets = await self.call("Target.getTargets")
        page = next(t for t in targets["targetInfos"] if t["type"] == "page")
        attached = await self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)
        self.session = attached["sessionId"]
        await self.page("Runtime.enable")
        await self.page("Page.enable")

    def _devtools_url(self) -> str:
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace")
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                # Keep draining standard error so that Chromium never blocks on it.
                self.drain = threading.Thread(target=self.proc.stderr.read, daemon=True)
                self.drain.start()
                return m.group(1)
        raise CdpError("chromium did not start its DevTools endpoint")

    async def _read(self) -> None:
        async for text in self.ws:
            msg = json.loads(text)
            if "id" in msg and msg["id"] in self.pending:
                self.pending.pop(msg["id"]).set_result(msg)
            elif "method" in msg:
                await self.events.put(msg)

    async def call(self, method: str, session: str | None = None, **params):
        ident = next(self.ids)
        future = asyncio.get_running_loop().create_future()
        self.pending[ident] = future
        msg = {"id": ident, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        answer = await asyncio.wait_for(future, 60)
        if "error" in answer:
            raise CdpError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    async def page(self, method: str, **params):
        return await self.call(method, self.session, **params)

    async def evaluate(self, expression: str):
        """The value of a script expression (awaited when it is a promise)."""
        r = await self.page("Runtime.evaluate", expression=expression, awaitPromise=True,
                            returnByValue=True)
        if "exceptionDetails" in r:
            raise CdpError(f"script failed: {r['exceptionDetails']}")
        return r["result"].get("value")

    async def navigate(self, url: str) -> None:
        await self.page("Page.navigate", url=url)
        for _ in range(100):
            if await self.evaluate("document.readyState") == "complete":
                return
            await asyncio.sleep(0.1)
        raise CdpError("the page did not load")

    async def wait_for(self, expression: str, timeout: float, what: str):
        """Evaluates until the expression gives a true value; returns it."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            value = await self.evaluate(expression)
            if value:
                return value
            if loop.time() > deadline:
                raise CdpError(f"timed out waiting for {what}")
            await asyncio.sleep(0.25)

    async def click(self, x: float, y: float) -> None:
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            await self.page("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                            buttons=1 if kind == "mousePressed" else 0, clickCount=1)

    async def screenshot(self, path: str) -> None:
        """The page as a PNG file, to look at while a test is written."""
        shot = await self.page("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    async def close(self) -> None:
        if self.reader:
            self.reader.cancel()
        if self.ws:
            await self.ws.close()
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc:
            if self.drain:
                self.drain.join(5)
            if not self.drain or not self.drain.is_alive():
                self.proc.stderr.close()
        shutil.rmtree(self.profile, ignore_errors=True)
