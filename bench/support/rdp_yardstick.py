#!/usr/bin/python3
"""gnome-remote-desktop as a yardstick of the remote-control benchmarks on a
GNOME desktop (headless mutter, scripts/demo with DEMO_DESKTOP=mutter).

Both ends are Debian's packages, run as black boxes with their defaults:

- GnomeRemoteDesktop: gnome-remote-desktop-daemon --headless as the
  desktop's account on its session bus, its settings in a key file of the
  account's (GSETTINGS_BACKEND=keyfile, so that grdctl and the daemon share
  them), a TLS pair made with openssl and credentials set with
  `grdctl --headless rdp ...`, listening on a free port.
- RdpViewer: xfreerdp 2 on an Xvfb of its own, the remote screen at the
  Xvfb's top left; screen_watch (bench/support/screen_watch.cpp) reads the
  live scene's patch from what xfreerdp draws there, so a change is timed to
  the picture the viewer shows, and `ss` reads the bytes its connection
  received (the socket's tcp_info).

    server = await GnomeRemoteDesktop.start(DesktopAccount.from_environment())
    viewer = await RdpViewer.start(server, watch_program, 1920, 1080)
    ...  viewer.shown (time, number), viewer.received_bytes()
    await viewer.stop(); await server.stop()
"""

from __future__ import annotations

import asyncio
import os
import re
import secrets
import shutil
import subprocess
import tempfile
import time

from vnc_yardstick import DesktopAccount, RfbError, Server, free_port, wait_for_port


class GnomeRemoteDesktop(Server):
    DAEMON = "/usr/libexec/gnome-remote-desktop-daemon"
    USER = "bench"

    password: str = ""
    folder: str = ""

    @classmethod
    async def start(cls, desktop: DesktopAccount, timeout: float = 30.0) -> "GnomeRemoteDesktop":
        folder = tempfile.mkdtemp(prefix="pelm-grd-")
        os.chmod(folder, 0o755)
        key, cert = os.path.join(folder, "tls.key"), os.path.join(folder, "tls.crt")
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                        "-x509", "-subj", "/CN=pelm-bench", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for path in (key, cert):
            os.chown(path, desktop.uid, desktop.gid)
        password = secrets.token_urlsafe(12)
        env = {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={desktop.runtime}/bus",
               "GSETTINGS_BACKEND": "keyfile"}
        for args in (["rdp", "set-tls-cert", cert], ["rdp", "set-tls-key", key],
                     ["rdp", "set-credentials", cls.USER, password],
                     ["rdp", "disable-view-only"], ["rdp", "enable"]):
            done = subprocess.run(desktop.command(["grdctl", "--headless", *args], env),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                shutil.rmtree(folder, ignore_errors=True)
                raise RfbError(f"grdctl {args[1]} failed: {done.stdout.decode(errors='replace')}")
        port = free_port()
        process = await asyncio.create_subprocess_exec(
            *desktop.command([cls.DAEMON, "--headless", "--rdp-port", str(port)], env),
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT)
        server = cls(process, port, [])
        server.password = password
        server.folder = folder
        try:
            await wait_for_port(port, process, timeout, "gnome-remote-desktop", server.log)
        except BaseException:
            await server.stop()
            raise
        return server

    async def stop(self) -> None:
        await super().stop()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


def free_display(n: int = 90) -> int:
    """An X display number that no server of this machine uses: the
    demonstration's /tmp is its own, but the abstract sockets of X servers
    are the network namespace's, which it shares with the machine (a
    client would reach another server's :0 there first). `n` or above."""
    used = set()
    try:
        with open("/proc/net/unix") as f:
            used.update(int(n) for n in re.findall(r"/tmp/\.X11-unix/X(\d+)", f.read()))
    except OSError:
        pass
    for name in os.listdir("/tmp"):
        m = re.fullmatch(r"\.X(\d+)-lock", name)
        if m:
            used.add(int(m.group(1)))
    while n in used:
        n += 1
    return n


class RdpViewer:
    """xfreerdp on an Xvfb of its own, watched by screen_watch."""

    def __init__(self):
        self.xvfb: asyncio.subprocess.Process | None = None
        self.client: asyncio.subprocess.Process | None = None
        self.watch: asyncio.subprocess.Process | None = None
        self.shown: list[tuple[float, int]] = []
        self.log: list[str] = []
        self.port = 0
        self._tasks: list[asyncio.Future] = []
        self._first = asyncio.get_running_loop().create_future()

    @classmethod
    async def start(cls, server: GnomeRemoteDesktop, watch_program: str, width: int,
                    height: int, timeout: float = 30.0) -> "RdpViewer":
        """The viewer once it showed its first picture of the scene. A display
        that its clients cannot open (one that another server of the
        machine took meanwhile) is given up for the next free one."""
        display = 90
        for attempt in range(3):
            display = free_display(display)
            try:
                return await cls._start_on(display, server, watch_program, width, height,
                                           timeout)
            except RfbError as err:
                if "open display" not in str(err) and "open the display" not in str(err):
                    raise
                if attempt == 2:
                    raise
                display += 1
        raise AssertionError("unreachable")

    @classmethod
    async def _start_on(cls, display_number: int, server: GnomeRemoteDesktop, watch_program: str,
                        width: int, height: int, timeout: float) -> "RdpViewer":
        v = cls()
        v.port = server.port
        try:
            read, write = os.pipe()
            v.xvfb = await asyncio.create_subprocess_exec(
                "Xvfb", f":{display_number}", "-displayfd", str(write), "-screen", "0",
                f"{width}x{height}x24",
                "-nolisten", "tcp", "-noreset", pass_fds=(write,),
                stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
            os.close(write)
            number = await asyncio.wait_for(asyncio.to_thread(os.read, read, 32), timeout)
            os.close(read)
            display = ":" + number.decode().strip()
            env = dict(os.environ, DISPLAY=display)
            v.client = await asyncio.create_subprocess_exec(
                "xfreerdp", f"/v:127.0.0.1:{server.port}", f"/u:{server.USER}",
                f"/p:{server.password}", "/cert:ignore", f"/size:{width}x{height}",
                "/log-level:ERROR", env=env, stdin=asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
            v._tasks.append(asyncio.ensure_future(v._keep_log(v.client.stdout)))
            v.watch = await asyncio.create_subprocess_exec(
                watch_program, env=env, stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.STDOUT)
            v._tasks.append(asyncio.ensure_future(v._read_watch()))
            done, _ = await asyncio.wait({v._first, asyncio.ensure_future(v.client.wait())},
                                         timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
            if v._first not in done:
                raise RfbError("xfreerdp showed no picture of the scene: " +
                               " | ".join(v.log[-5:] + server.log[-5:]))
        except BaseException:
            await v.stop()
            raise
        return v

    async def _keep_log(self, stream) -> None:
        while True:
            line = await stream.readline()
            if not line:
                return
            self.log.append(line.decode("utf-8", "replace").rstrip())
            del self.log[:-100]

    async def _read_watch(self) -> None:
        while True:
            line = await self.watch.stdout.readline()
            if not line:
                return
            m = re.match(rb"^(\d+) (\d+)$", line.strip())
            if not m:
                self.log.append(line.decode("utf-8", "replace").rstrip())
                continue
            self.shown.append((int(m.group(1)) / 1e6, int(m.group(2))))
            if not self._first.done():
                self._first.set_result(time.monotonic())

    def received_bytes(self) -> int:
        """What the viewer's connection to the server received so far."""
        out = subprocess.run(["ss", "-tinH", "state", "established", f"( dport = :{self.port} )"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
        return sum(int(n) for n in re.findall(r"bytes_received:(\d+)", out))

    async def stop(self) -> None:
        for p in (self.watch, self.client, self.xvfb):
            if p is not None and p.returncode is None:
                p.terminate()
                try:
                    await asyncio.wait_for(p.wait(), 10)
                except asyncio.TimeoutError:
                    p.kill()
                    await p.wait()
        for t in self._tasks:
            t.cancel()
