#!/usr/bin/python3
"""x11vnc as a yardstick for the remote-control benchmarks.

x11vnc (Debian's package, with its defaults) serves an X display; an RFB
client of our own reads it the way a viewer does, keeping one incremental
update request outstanding: a new request goes out as soon as an update has
arrived whole. The client counts what it reads from the socket and notes when
each update was complete. It asks for ZRLE, CopyRect and Raw, whose lengths
it can step over; nothing else is decoded.

Two options serve a link that is narrow or far away:

- continuous=True asks for continuous updates (the ContinuousUpdates
  pseudo-encoding), so that the server sends changes as they come instead of
  once per round trip. A server that does not offer it (x11vnc does not) is
  kept supplied with requests instead: one goes out with every update and
  every REQUEST_INTERVAL, so that one is always outstanding while the
  previous update is still on the way.
- patch=True decodes the live scene's patch (bench/support/live_scene.cpp)
  from what arrives, and notes after each update the number it shows
  (Watch.shown), so that a change can be timed to the update that put it on
  the screen. Only the tiles that cover the patch are decoded.

As a module (asyncio):

    server = await X11vnc.start(display=":5")        # on 127.0.0.1, a free port
    client = RfbClient("127.0.0.1", server.port)      # or a shaped link's address
    # (X11vnc.start(display, listen=ADDRESS) listens on another address)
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
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene_patch  # noqa: E402

# Encodings the client offers, in order of preference.
ENCODING_ZRLE = 16
ENCODING_COPYRECT = 1
ENCODING_RAW = 0
PSEUDO_DESKTOP_SIZE = -223
PSEUDO_LAST_RECT = -224
PSEUDO_CONTINUOUS_UPDATES = -313
MSG_END_OF_CONTINUOUS_UPDATES = 150
REQUEST_INTERVAL = 1 / 30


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
    # (time, number) after each update whose patch could be read (patch=True)
    shown: list[tuple[float, int]] = dataclasses.field(default_factory=list)
    sizes: list[tuple[float, int]] = dataclasses.field(default_factory=list)  # bytes per update
    continuous: str = ""  # "extension", "requests" or "" (one request outstanding)

    @property
    def seconds(self) -> float:
        return max(self.end - self.start, 1e-9)

    def summary(self) -> dict:
        out = {"seconds": round(self.seconds, 3), "bytes": self.bytes,
               "kbit_per_s": round(self.bytes * 8 / self.seconds / 1000, 3),
               "updates": self.updates, "updates_per_s": round(self.updates / self.seconds, 2),
               "rects": self.rects}
        if self.continuous:
            out["continuous"] = self.continuous
        return out


class Server:
    """A yardstick server process whose output is kept (its last lines)."""

    def __init__(self, process: asyncio.subprocess.Process, port: int, log: list[str]):
        self.process = process
        self.port = port
        self.log = log
        self._drain = asyncio.ensure_future(self._read_rest())

    @property
    def pid(self) -> int:
        return self.process.pid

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


class X11vnc(Server):
    """One x11vnc process on a display, listening on 127.0.0.1."""

    @classmethod
    async def start(cls, display: str, extra: list[str] | None = None,
                    timeout: float = 20.0, listen: str = "",
                    wrapper: tuple[list[str], tuple[int, ...]] | None = None) -> "X11vnc":
        """`listen`: the address to listen on instead of loopback; `wrapper`:
        a command line prefix and the descriptors it needs (to run x11vnc
        in another network namespace, for example)."""
        # -localhost: only this machine's loopback; -norc: no rc file of the
        # account changes the defaults. x11vnc takes the first free port
        # from 5900 on and says which on standard output.
        where = ["-listen", listen] if listen else ["-localhost"]
        args = ["x11vnc", "-display", display, *where, "-nopw", "-forever", "-shared",
                "-norc"] + (extra or [])
        prefix, fds = wrapper if wrapper else ([], ())
        process = await asyncio.create_subprocess_exec(
            *prefix, *args, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT, pass_fds=fds)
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
        return cls(process, port, log)


@dataclasses.dataclass
class DesktopAccount:
    """The account and runtime folder of a Wayland desktop that scripts/demo
    started (DEMO_DESKTOP_UID, DEMO_DESKTOP_GID, DEMO_DESKTOP_RUNTIME,
    DEMO_WAYLAND_DISPLAY): its yardsticks run as that account."""

    uid: int
    gid: int
    runtime: str
    wayland_display: str

    @classmethod
    def from_environment(cls) -> "DesktopAccount":
        try:
            return cls(int(os.environ["DEMO_DESKTOP_UID"]), int(os.environ["DEMO_DESKTOP_GID"]),
                       os.environ["DEMO_DESKTOP_RUNTIME"], os.environ["DEMO_WAYLAND_DISPLAY"])
        except (KeyError, ValueError) as err:
            raise RfbError(f"no Wayland desktop in the environment ({err})") from None

    @property
    def home(self) -> str:
        import pwd
        try:
            return pwd.getpwuid(self.uid).pw_dir
        except KeyError:
            return self.runtime

    def command(self, args: list[str], env: dict[str, str] | None = None) -> list[str]:
        """`args` run as the account in the desktop's environment (and
        ended with the process that starts them)."""
        home = self.home
        base = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": self.runtime,
                "WAYLAND_DISPLAY": self.wayland_display, "XDG_SESSION_TYPE": "wayland",
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
        base.update(env or {})
        return (desktop_cores() +
                ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups",
                 "--pdeathsig", "KILL", "env", "-i"] + [f"{k}={v}" for k, v in base.items()] +
                args)


def desktop_cores() -> list[str]:
    """A command line prefix that runs a program on the desktop's cores
    (those of the demonstration's first process, which the benchmark may
    pin apart from the operator's), or nothing when they are this
    process's own."""
    try:
        theirs, mine = os.sched_getaffinity(1), os.sched_getaffinity(0)
    except OSError:
        return []
    if theirs == mine:
        return []
    return ["taskset", "-c", ",".join(str(c) for c in sorted(theirs))]


def free_port() -> int:
    """A TCP port on loopback that nothing listens on now."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def wait_for_port(port: int, process: asyncio.subprocess.Process, timeout: float,
                        what: str, log: list[str]) -> None:
    """Until something accepts on 127.0.0.1:`port`; RfbError when `process`
    ends or the time runs out first."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            _, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.close()
            return
        except OSError:
            pass
        if process.returncode is not None:
            raise RfbError(f"{what} ended: " + " | ".join(log[-5:]))
        if time.monotonic() > deadline:
            raise RfbError(f"{what} did not listen on port {port}: " + " | ".join(log[-5:]))
        await asyncio.sleep(0.1)


class Wayvnc(Server):
    """wayvnc (Debian's package, with its defaults) on a wlroots desktop,
    as the desktop's account, listening on 127.0.0.1."""

    @classmethod
    async def start(cls, desktop: DesktopAccount, timeout: float = 20.0) -> "Wayvnc":
        port = free_port()
        process = await asyncio.create_subprocess_exec(
            *desktop.command(["wayvnc", "127.0.0.1", str(port)]),
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT)
        server = cls(process, port, [])
        try:
            await wait_for_port(port, process, timeout, "wayvnc", server.log)
        except BaseException:
            await server.stop()
            raise
        return server


class PatchView:
    """The pixels of the live scene's patch as the updates paint them, and
    the number they show. Coordinates are the screen's."""

    def __init__(self, screen_width: int):
        self.x0, self.y0 = scene_patch.origin(screen_width)
        self.w, self.h = scene_patch.WIDTH, scene_patch.HEIGHT
        self.pixels = bytearray(self.w * self.h)  # brightness, 0 to 255
        self.known = bytearray(self.w * self.h)

    def covers(self, x: int, y: int, w: int, h: int) -> bool:
        return (x < self.x0 + self.w and y < self.y0 + self.h and x + w > self.x0 and
                y + h > self.y0)

    def _index(self, x: int, y: int) -> int | None:
        px, py = x - self.x0, y - self.y0
        if 0 <= px < self.w and 0 <= py < self.h:
            return py * self.w + px
        return None

    def put(self, x: int, y: int, value: int) -> None:
        i = self._index(x, y)
        if i is not None:
            self.pixels[i] = value
            self.known[i] = 1

    def forget(self, x: int, y: int, w: int, h: int) -> None:
        for yy in range(y, y + h):
            for xx in range(x, x + w):
                i = self._index(xx, yy)
                if i is not None:
                    self.known[i] = 0

    def copy(self, sx: int, sy: int, dx: int, dy: int, w: int, h: int) -> None:
        """A CopyRect: what lands on the patch is known only when it came
        from the patch itself."""
        old_pixels, old_known = bytes(self.pixels), bytes(self.known)
        for yy in range(h):
            for xx in range(w):
                to = self._index(dx + xx, dy + yy)
                if to is None:
                    continue
                source = self._index(sx + xx, sy + yy)
                if source is None:
                    self.known[to] = 0
                else:
                    self.pixels[to] = old_pixels[source]
                    self.known[to] = old_known[source]

    def number(self) -> int | None:
        def pixel(x, y):
            i = y * self.w + x
            return self.pixels[i] if self.known[i] else None
        return scene_patch.read(pixel)


class RfbClient:
    """An RFB 3.8 viewer without a screen: one update request outstanding,
    or continuous updates (see the module's text)."""

    def __init__(self, host: str, port: int, continuous: bool = False, patch: bool = False):
        self.host, self.port = host, port
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None
        self.width = self.height = 0
        self.bytes_per_pixel = 4
        self.name = ""
        self._counted = 0
        self.continuous = continuous
        self._extension = False  # the server offered continuous updates
        self.patch: PatchView | None = None
        self._want_patch = patch
        self._zlib = zlib.decompressobj()
        self._true_colour = True
        self._depth = 24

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
            self._depth = init[5]
            self._true_colour = init[7] != 0
            if self._want_patch:
                self.patch = PatchView(self.width)
            name_length = struct.unpack(">I", init[20:24])[0]
            self.name = (await self._read(name_length)).decode("utf-8", "replace")
            encodings = [ENCODING_ZRLE, ENCODING_COPYRECT, ENCODING_RAW]
            if self.continuous:
                encodings.append(PSEUDO_CONTINUOUS_UPDATES)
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
            if kind == MSG_END_OF_CONTINUOUS_UPDATES:
                # The server offers continuous updates (its answer to the
                # pseudo-encoding, and to each request to end them).
                self._extension = True
                continue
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
            view = self.patch if self.patch and self.patch.covers(x, y, w, h) else None
            if enc == ENCODING_RAW:
                data = await self._read(w * h * self.bytes_per_pixel)
                if view:
                    self._raw_to_patch(view, data, x, y, w, h)
            elif enc == ENCODING_COPYRECT:
                sx, sy = struct.unpack(">HH", await self._read(4))
                if view:
                    view.copy(sx, sy, x, y, w, h)
            elif enc == ENCODING_ZRLE:
                length = struct.unpack(">I", await self._read(4))[0]
                data = await self._read(length)
                if self.patch:
                    # One zlib stream runs through the connection: every
                    # rectangle is inflated, only the patch's tiles parsed.
                    raw = self._zlib.decompress(data)
                    if view:
                        try:
                            self._zrle_to_patch(view, raw, x, y, w, h)
                        except (IndexError, RfbError):
                            view.forget(x, y, w, h)
            elif enc == PSEUDO_DESKTOP_SIZE:
                self.width, self.height = w, h
            else:
                raise RfbError(f"encoding {enc} was not asked for")
        return rects

    def _cpixel_size(self) -> int:
        # A 32-bit true-colour pixel of depth 24 or less travels in 3 bytes.
        if self.bytes_per_pixel == 4 and self._true_colour and self._depth <= 24:
            return 3
        return self.bytes_per_pixel

    @staticmethod
    def _brightness(pixel: bytes) -> int:
        return sum(pixel[:3]) // min(len(pixel), 3)

    def _raw_to_patch(self, view: PatchView, data: bytes, x: int, y: int, w: int,
                      h: int) -> None:
        bpp = self.bytes_per_pixel
        for yy in range(max(0, view.y0 - y), min(h, view.y0 + view.h - y)):
            for xx in range(max(0, view.x0 - x), min(w, view.x0 + view.w - x)):
                at = (yy * w + xx) * bpp
                view.put(x + xx, y + yy, self._brightness(data[at:at + bpp]))

    def _zrle_to_patch(self, view: PatchView, raw: bytes, x: int, y: int, w: int,
                       h: int) -> None:
        """Decodes the ZRLE tiles that cover the patch; the tiles before the
        last of them are only stepped over."""
        at = 0
        for ty in range(y, y + h, 64):
            if ty >= view.y0 + view.h:
                return
            th = min(64, y + h - ty)
            for tx in range(x, x + w, 64):
                tw = min(64, x + w - tx)
                wanted = view.covers(tx, ty, tw, th)
                at, pixels = self._zrle_tile(raw, at, tw, th, wanted)
                if pixels is not None:
                    for yy in range(th):
                        for xx in range(tw):
                            view.put(tx + xx, ty + yy, pixels[yy * tw + xx])

    def _zrle_tile(self, raw: bytes, at: int, tw: int, th: int,
                   wanted: bool) -> tuple[int, list[int] | None]:
        """One tile at `at`: where the next one starts, and its pixels'
        brightness when `wanted`."""
        cp = self._cpixel_size()
        n = tw * th
        sub = raw[at]
        at += 1

        def colours(count: int) -> list[int]:
            return [self._brightness(raw[at + i * cp:at + i * cp + cp]) for i in range(count)]

        if sub == 0:
            pixels = colours(n) if wanted else None
            return at + n * cp, pixels
        if sub == 1:
            return at + cp, colours(1) * n if wanted else None
        if 2 <= sub <= 16:
            palette = colours(sub)
            at += sub * cp
            bits = 1 if sub == 2 else 2 if sub <= 4 else 4
            row = (tw * bits + 7) // 8
            pixels = None
            if wanted:
                pixels = []
                for yy in range(th):
                    line = raw[at + yy * row:at + (yy + 1) * row]
                    for xx in range(tw):
                        bit = xx * bits
                        index = (line[bit // 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1)
                        pixels.append(palette[index])
            return at + row * th, pixels
        if sub == 128 or sub >= 130:
            palette = []
            if sub >= 130:
                palette = colours(sub - 128)
                at += (sub - 128) * cp
            out: list[int] = []
            count = 0
            while count < n:
                if sub == 128:
                    value = self._brightness(raw[at:at + cp]) if wanted else 0
                    at += cp
                    run = True
                else:
                    index = raw[at]
                    at += 1
                    value = palette[index & 0x7F] if wanted else 0
                    run = bool(index & 0x80)
                length = 1
                if run:
                    while True:
                        b = raw[at]
                        at += 1
                        length += b
                        if b != 255:
                            break
                count += length
                if wanted:
                    out.extend([value] * length)
            return at, out[:n] if wanted else None
        raise RfbError(f"ZRLE subencoding {sub}")

    async def watch(self, seconds: float) -> Watch:
        """Keeps a request outstanding for `seconds` (continuous updates
        when asked for); what came meanwhile."""
        out = Watch(start=time.monotonic())
        self._counted = 0
        end = out.start + seconds
        ticker = None
        if self.continuous and self._extension:
            out.continuous = "extension"
            self.writer.write(struct.pack(">BBHHHH", MSG_END_OF_CONTINUOUS_UPDATES, 1, 0, 0,
                                          self.width, self.height))
        else:
            self._request(incremental=True)
            if self.continuous:
                out.continuous = "requests"
                ticker = asyncio.ensure_future(self._keep_requesting())
        await self.writer.drain()
        try:
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    break
                before = self._counted
                try:
                    rects = await asyncio.wait_for(self._next_update(), left)
                except asyncio.TimeoutError:
                    break
                now = time.monotonic()
                out.updates += 1
                out.rects += rects
                out.arrivals.append(now)
                out.sizes.append((now, self._counted - before))
                if self.patch:
                    number = self.patch.number()
                    if number is not None:
                        out.shown.append((now, number))
                if not out.continuous == "extension":
                    self._request(incremental=True)
                    await self.writer.drain()
        finally:
            if ticker:
                ticker.cancel()
        out.end = time.monotonic()
        out.bytes = self._counted
        return out

    async def _keep_requesting(self) -> None:
        while True:
            await asyncio.sleep(REQUEST_INTERVAL)
            self._request(incremental=True)
            await self.writer.drain()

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


def change_to_shown(marks: list[float], shown: list[tuple[float, int]], start: float,
                    end: float, until: float | None = None) -> dict:
    """For each change in [start, end) (change k is the k-th mark, its
    patch shows k modulo 65536), the time until a picture that shows it or a
    later change was shown (`shown`: (time, number) in time order); p50, p95,
    p99 and max in ms. Changes not shown by `until` (the last picture's time by
    default) count as never shown."""
    samples, missing = [], 0
    shown = sorted(shown)
    until = until if until is not None else (shown[-1][0] if shown else end)
    # The newest change each picture shows, unwrapped against the changes
    # made by then.
    shown_changes = []
    made = 0
    best = 0
    for t, number in shown:
        while made < len(marks) and marks[made] <= t:
            made += 1
        n = made - ((made - number) % 65536)
        best = max(best, n)
        shown_changes.append((t, best))
    j = 0
    for k, m in enumerate(marks, start=1):
        if m < start or m >= end:
            continue
        while j < len(shown_changes) and shown_changes[j][1] < k:
            j += 1
        if j == len(shown_changes) or shown_changes[j][0] > until:
            missing += 1
            continue
        samples.append((shown_changes[j][0] - m) * 1000)
    samples.sort()

    def q(p):
        if not samples:
            return None
        return round(samples[min(len(samples) - 1, max(0, int(p * len(samples) + 0.5) - 1))], 2)

    return {"changes": len(samples), "never_shown": missing, "p50_ms": q(0.5),
            "p95_ms": q(0.95), "p99_ms": q(0.99),
            "max_ms": round(samples[-1], 2) if samples else None}


def ages(marks: list[float], shown: list[tuple[float, int]]) -> list[tuple[float, float]]:
    """(time, age in s) of each picture shown: how long ago the newest
    change it shows was made."""
    out = []
    made = 0
    for t, number in sorted(shown):
        while made < len(marks) and marks[made] <= t:
            made += 1
        n = made - ((made - number) % 65536)
        if 1 <= n <= len(marks):
            out.append((t, t - marks[n - 1]))
    return out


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
