#!/usr/bin/python3
"""x11vnc as a yardstick for the remote-control benchmarks.

x11vnc (Debian's package, with its defaults) serves an X display; an RFB
client of our own reads it the way a viewer does, keeping one incremental
update request outstanding: a new request goes out as soon as an update has
arrived whole. The client counts what it reads from the socket and notes when
each update was complete. Nothing is decoded: the client asks for ZRLE,
CopyRect and Raw, whose lengths it can step over.

As a module (asyncio):

    server = await X11vnc.start(display=":5")        # on 127.0.0.1, a free port
    client = RfbClient("127.0.0.1", server.port)      # or a shaped link's address
    await client.connect()                            # the first full update is in
    watch = await client.watch(seconds=10)            # bytes, updates, arrival times
    await client.close(); await server.stop()
    latency = change_to_arrival(read_marks(path), watch.arrivals, watch.start, watch.end)

As a program, one JSON object on standard output:

    vnc_yardstick.py --display :5 --seconds 10 [--marks FILE]

Times are time.monotonic() seconds (CLOCK_MONOTONIC, as a C++ steady_clock
writes them): marks written by another process on the machine compare with
them directly.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import json
import os
import re
import struct
import sys
import time

# Encodings the client offers, in order of preference.
ENCODING_ZRLE = 16
ENCODING_COPYRECT = 1
ENCODING_RAW = 0
PSEUDO_DESKTOP_SIZE = -223
PSEUDO_LAST_RECT = -224


class RfbError(Exception):
    pass


@dataclasses.dataclass
class Watch:
    """What the client read over one interval."""

    start: float = 0.0
    end: float = 0.0
    bytes: int = 0  # read from the socket, headers included
    updates: int = 0
    rects: int = 0
    arrivals: list[float] = dataclasses.field(default_factory=list)  # update complete

    @property
    def seconds(self) -> float:
        return max(self.end - self.start, 1e-9)

    def summary(self) -> dict:
        return {"seconds": round(self.seconds, 3), "bytes": self.bytes,
                "kbit_per_s": round(self.bytes * 8 / self.seconds / 1000, 3),
                "updates": self.updates, "updates_per_s": round(self.updates / self.seconds, 2),
                "rects": self.rects}


class X11vnc:
    """One x11vnc process on a display, listening on 127.0.0.1."""

    def __init__(self, process: asyncio.subprocess.Process, port: int, log: list[str]):
        self.process = process
        self.port = port
        self.log = log

    @property
    def pid(self) -> int:
        return self.process.pid

    @classmethod
    async def start(cls, display: str, extra: list[str] | None = None,
                    timeout: float = 20.0) -> "X11vnc":
        # -localhost: only this machine's loopback; -norc: no rc file of the
        # account changes the defaults. x11vnc takes the first free port
        # from 5900 on and says which on standard output.
        args = ["x11vnc", "-display", display, "-localhost", "-nopw", "-forever", "-shared",
                "-norc"] + (extra or [])
        process = await asyncio.create_subprocess_exec(
            *args, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT)
        log: list[str] = []
        deadline = time.monotonic() + timeout
        port = None
        try:
            while port is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RfbError("x11vnc did not say its port: " + " | ".join(log[-5:]))
                line = await asyncio.wait_for(process.stdout.readline(), left)
                if not line:
                    raise RfbError("x11vnc ended: " + " | ".join(log[-5:]))
                text = line.decode("utf-8", "replace").rstrip()
                log.append(text)
                m = re.match(r"^PORT=(\d+)$", text)
                if m:
                    port = int(m.group(1))
        except BaseException:
            process.kill()
            await process.wait()
            raise
        server = cls(process, port, log)
        server._drain = asyncio.ensure_future(server._read_rest())
        return server

    async def _read_rest(self) -> None:
        while True:
            line = await self.process.stdout.readline()
            if not line:
                return
            self.log.append(line.decode("utf-8", "replace").rstrip())
            del self.log[:-200]

    async def stop(self) -> None:
        if self.process.returncode is None:
            self.process.terminate()
            try:
                await asyncio.wait_for(self.process.wait(), 10)
            except asyncio.TimeoutError:
                self.process.kill()
                await self.process.wait()
        self._drain.cancel()


class RfbClient:
    """An RFB 3.8 viewer without a screen: one update request outstanding."""

    def __init__(self, host: str, port: int):
        self.host, self.port = host, port
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None
        self.width = self.height = 0
        self.bytes_per_pixel = 4
        self.name = ""
        self._counted = 0

    async def _read(self, n: int) -> bytes:
        data = await self.reader.readexactly(n)
        self._counted += n
        return data

    async def connect(self, timeout: float = 30.0) -> None:
        """Handshake, encodings, and the first (whole-screen) update."""
        async def handshake():
            self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
            version = await self._read(12)
            if not version.startswith(b"RFB 003."):
                raise RfbError(f"not an RFB server: {version!r}")
            self.writer.write(b"RFB 003.008\n")
            count = (await self._read(1))[0]
            if count == 0:
                length = struct.unpack(">I", await self._read(4))[0]
                raise RfbError("refused: " + (await self._read(length)).decode("utf-8", "replace"))
            types = await self._read(count)
            if 1 not in types:
                raise RfbError(f"no security type None among {list(types)}")
            self.writer.write(b"\x01")
            if struct.unpack(">I", await self._read(4))[0] != 0:
                raise RfbError("security handshake failed")
            self.writer.write(b"\x01")  # shared
            init = await self._read(24)
            self.width, self.height = struct.unpack(">HH", init[:4])
            self.bytes_per_pixel = max(init[4] // 8, 1)
            name_length = struct.unpack(">I", init[20:24])[0]
            self.name = (await self._read(name_length)).decode("utf-8", "replace")
            encodings = [ENCODING_ZRLE, ENCODING_COPYRECT, ENCODING_RAW]
            self.writer.write(struct.pack(">BxH", 2, len(encodings)) +
                              b"".join(struct.pack(">i", e) for e in encodings))
            self._request(incremental=False)
            await self.writer.drain()
            await self._next_update()

        await asyncio.wait_for(handshake(), timeout)

    def _request(self, incremental: bool) -> None:
        self.writer.write(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, self.width,
                                      self.height))

    async def _next_update(self) -> int:
        """Reads server messages until one framebuffer update is whole; its rectangles."""
        while True:
            kind = (await self._read(1))[0]
            if kind == 0:
                return await self._update_body()
            if kind == 1:  # colour map entries
                _, _, n = struct.unpack(">xHH", await self._read(5))
                await self._read(6 * n)
            elif kind == 2:  # bell
                pass
            elif kind == 3:  # cut text
                length = struct.unpack(">xxxI", await self._read(7))[0]
                await self._read(length)
            else:
                raise RfbError(f"unknown server message {kind}")

    async def _update_body(self) -> int:
        count = struct.unpack(">xH", await self._read(3))[0]
        rects = 0
        for _ in range(count):
            x, y, w, h, enc = struct.unpack(">HHHHi", await self._read(12))
            if enc == PSEUDO_LAST_RECT:
                break
            rects += 1
            if enc == ENCODING_RAW:
                await self._read(w * h * self.bytes_per_pixel)
            elif enc == ENCODING_COPYRECT:
                await self._read(4)
            elif enc == ENCODING_ZRLE:
                length = struct.unpack(">I", await self._read(4))[0]
                await self._read(length)
            elif enc == PSEUDO_DESKTOP_SIZE:
                self.width, self.height = w, h
            else:
                raise RfbError(f"encoding {enc} was not asked for")
        return rects

    async def watch(self, seconds: float) -> Watch:
        """Keeps one request outstanding for `seconds`; what came meanwhile."""
        out = Watch(start=time.monotonic())
        self._counted = 0
        end = out.start + seconds
        self._request(incremental=True)
        await self.writer.drain()
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            try:
                rects = await asyncio.wait_for(self._next_update(), left)
            except asyncio.TimeoutError:
                break
            now = time.monotonic()
            out.updates += 1
            out.rects += rects
            out.arrivals.append(now)
            self._request(incremental=True)
            await self.writer.drain()
        out.end = time.monotonic()
        out.bytes = self._counted
        return out

    async def close(self) -> None:
        if self.writer is not None:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except (ConnectionError, OSError):
                pass


def read_marks(path: str) -> list[float]:
    """Change times written one a line in microseconds of CLOCK_MONOTONIC."""
    marks = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.isdigit():
                    marks.append(int(line) / 1e6)
    except FileNotFoundError:
        pass
    return marks


def change_to_arrival(marks: list[float], arrivals: list[float], start: float,
                      end: float) -> dict:
    """For each change in [start, end), the time until the first arrival after
    it (an arrival may answer several changes); p50, p90 and max in ms."""
    arrivals = sorted(arrivals)
    samples = []
    j = 0
    for m in sorted(marks):
        if m < start or m >= end:
            continue
        while j < len(arrivals) and arrivals[j] < m:
            j += 1
        if j == len(arrivals):
            break
        samples.append((arrivals[j] - m) * 1000)
    samples.sort()

    def q(p):
        if not samples:
            return None
        return round(samples[min(len(samples) - 1, max(0, int(p * len(samples) + 0.5) - 1))], 2)

    return {"changes": len(samples), "p50_ms": q(0.5), "p90_ms": q(0.9),
            "max_ms": round(samples[-1], 2) if samples else None}


async def run(display: str, seconds: float, marks: str | None, settle: float) -> dict:
    server = await X11vnc.start(display)
    try:
        client = RfbClient("127.0.0.1", server.port)
        await client.connect()
        await asyncio.sleep(settle)
        watch = await client.watch(seconds)
        await client.close()
    finally:
        await server.stop()
    out = {"width": client.width, "height": client.height, **watch.summary()}
    if marks:
        out["latency"] = change_to_arrival(read_marks(marks), watch.arrivals, watch.start,
                                           watch.end)
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--display", default=os.environ.get("DISPLAY", ":0"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--settle", type=float, default=1.0)
    parser.add_argument("--marks", default=None)
    args = parser.parse_args()
    print(json.dumps(asyncio.run(run(args.display, args.seconds, args.marks, args.settle))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
