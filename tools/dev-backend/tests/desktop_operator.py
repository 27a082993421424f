#!/usr/bin/python3
"""One remote-control attempt on an X desktop, checked end to end from the
operator's side, through the development backend.

    desktop_operator.py --ready READY_FILE --session OS_SESSION_ID
                        [--codec h264] [--timeout 90]

It asks for remote control of that login session (video, input, clipboard),
plays the operator's WebRTC peer (python3-aiortc, demo_operator.py's) and
checks, on the desktop named by DISPLAY, on which desktop_app.py shows its
red patch and records clicks in DESKTOP_APP_CLICKS:
- the video track's frames decode and show the patch where it is;
- a click sent on "pelm-control" lands on the X server at that point;
- text sent over "pelm-clipboard" (CLP1) is what `xclip -o` pastes;
- text copied with xclip reaches the operator over CLP1.
Then it ends the connection. Each step prints one line on standard output;
the exit status is 0 when all hold.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import hashlib
import json
import os
import struct
import subprocess
import sys
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from demo_operator import (CONTROLLABLE, Control, Failure, Operator,  # noqa: E402
                           end_connection, request_remote_control)
from peer_parts import start_rc, unless_the_relay_ends  # noqa: E402

import aiohttp  # noqa: E402

RED = (0xE0, 0x1B, 0x24)  # desktop_app.py's patch at 700,300 (320x240)
PATCH = (860, 420)  # a point inside it
CLICKS = Path(os.environ.get("DESKTOP_APP_CLICKS", "/tmp/desktop-app-clicks"))
FLAG_SHIFT = 1  # of a KeyboardControl message's flags


def say(text: str) -> None:
    print(f"  operator: {text}", flush=True)


def near(pixel, colour, tolerance=48) -> bool:
    return all(abs(int(a) - int(b)) <= tolerance for a, b in zip(pixel, colour))


def xclip_out() -> str:
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                       timeout=10)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""


def xclip_in(text: str) -> None:
    # xclip stays behind as the selection's owner until another takes it.
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), timeout=10,
                   check=True)


def pointer(x: float, y: float, buttons: int) -> bytes:
    """A PointerControl message: position as a fraction of the picture."""
    out = bytearray(48)
    struct.pack_into("<II", out, 0, 0, 48)
    struct.pack_into("<dd", out, 8, x, y)
    struct.pack_into("<I", out, 28, buttons)
    return bytes(out)


async def click_at(channel, x: float, y: float, pause: float = 0.1) -> None:
    """A left click at (x, y), fractions of the picture: the pointer there,
    the button down and up, `pause` s after each."""
    for buttons in (0, 1, 0):
        channel.send(pointer(x, y, buttons))
        await asyncio.sleep(pause)


def keyboard(virtual_key: int, down: bool, flags: int = 0) -> bytes:
    """A KeyboardControl message."""
    out = bytearray(28)
    struct.pack_into("<II", out, 0, 2, 28)
    struct.pack_into("<IIIII", out, 8, virtual_key, 0, flags, 1 if down else 0, 0)
    return bytes(out)


class EventFile:
    """The lines an application of the desktop tests writes to its events
    file."""

    def __init__(self, path: Path):
        self.path = path

    def lines(self) -> list[str]:
        try:
            return self.path.read_text(encoding="utf-8").splitlines()
        except FileNotFoundError:
            return []

    def last(self, prefix: str) -> str | None:
        """What follows `prefix` on the last line that starts with it."""
        found = None
        for line in self.lines():
            if line.startswith(prefix):
                found = line[len(prefix):]
        return found


def uuid_bytes(text: str) -> bytes:
    try:
        return uuid.UUID(text).bytes
    except ValueError:
        return bytes(16)


class Clipboard:
    """The operator's end of "pelm-clipboard": plain text both ways.

    Fetching: MetadataRequest -> FormatList -> DataRequest -> DataBegin,
    DataChunk..., DataEnd -> ApplyResult. Publishing: FormatList -> the
    agent's DataRequest -> DataBegin, DataChunk..., DataEnd -> its
    ApplyResult."""

    HELLO, FORMAT_LIST, DATA_REQUEST, DATA_BEGIN, DATA_CHUNK = 1, 256, 257, 258, 259
    DATA_END, APPLY_RESULT, METADATA_REQUEST, ERROR = 260, 261, 263, 511
    MIME = b"text/plain;charset=utf-8"
    CHUNK = 16384

    def __init__(self, channel, ids: tuple[str, str, str]):
        self.channel = channel
        self.ids = b"".join(uuid_bytes(i) for i in ids)
        self.endpoint = uuid.uuid4().bytes
        self.seq = 0
        self.next_request = 1
        self.generation = 0
        self.offer: bytes | None = None
        self.fetching: dict | None = None
        self.fetched: asyncio.Future | None = None
        self.applied: asyncio.Future | None = None
        channel.on("message", self.on_frame)
        self.send(self.HELLO, self.hello())

    def send(self, kind: int, payload: bytes, gen=bytes(16), high=0, low=0, request=0) -> None:
        self.seq += 1
        head = bytearray(128)
        head[0:6] = b"CLP1\x01\x00"
        struct.pack_into(">HHxxI", head, 6, 128, kind, len(payload))
        head[16:64] = self.ids
        head[64:80] = self.endpoint
        head[80:96] = gen
        struct.pack_into(">QQQQ", head, 96, high, low, self.seq, request)
        self.channel.send(bytes(head) + payload)

    def hello(self) -> bytes:
        # The operator's client: available, publishes and applies text.
        p = bytes([1, 4, 3, 0]) + struct.pack(">IIIQIHHH", 3, 65536, self.CHUNK, 1 << 20, 1 << 20,
                                              1, 1, len(self.MIME))
        return p + self.MIME

    def fetch(self) -> asyncio.Future:
        request = self.next_request
        self.next_request += 1
        self.fetching = {"stage": "metadata", "request": request}
        self.fetched = asyncio.get_running_loop().create_future()
        self.send(self.METADATA_REQUEST, struct.pack(">HH", 1, 0), request=request)
        return self.fetched

    def publish(self, text: str) -> asyncio.Future:
        self.generation += 1
        self.offer = text.encode("utf-8")
        self.applied = asyncio.get_running_loop().create_future()
        item = struct.pack(">IIQH", 1, 1, len(self.offer), len(self.MIME)) + self.MIME
        self.send(self.FORMAT_LIST, struct.pack(">HH", 1, 0) + item, gen=self.endpoint, high=1,
                  low=self.generation)
        return self.applied

    def fail(self, why: str) -> None:
        for f in (self.fetched, self.applied):
            if f is not None and not f.done():
                f.set_exception(Failure(why))

    def on_frame(self, data) -> None:
        if not isinstance(data, bytes) or len(data) < 128 or data[:4] != b"CLP1":
            return
        kind = struct.unpack_from(">H", data, 8)[0]
        ctx = {"gen": data[80:96], "high": struct.unpack_from(">Q", data, 96)[0],
               "low": struct.unpack_from(">Q", data, 104)[0],
               "request": struct.unpack_from(">Q", data, 120)[0]}
        p = data[128:]
        if kind == self.FORMAT_LIST:
            self.on_format_list(p, ctx)
        elif kind == self.DATA_REQUEST:
            self.on_data_request(p, ctx)
        elif kind == self.DATA_BEGIN and self.fetching and self.fetching["stage"] == "data":
            self.fetching["total"] = struct.unpack_from(">Q", p, 8)[0]
        elif kind == self.DATA_CHUNK and self.fetching and self.fetching["stage"] == "data":
            length = struct.unpack_from(">I", p, 16)[0]
            self.fetching["chunks"].append(p[24:24 + length])
        elif kind == self.DATA_END:
            self.on_data_end(p, ctx)
        elif kind == self.APPLY_RESULT and self.applied is not None and not self.applied.done():
            outcome, reason = struct.unpack_from(">HH", p, 4)
            if outcome == 1:
                self.applied.set_result(True)
            else:
                self.applied.set_exception(Failure(f"the agent refused the text ({reason})"))
        elif kind == self.ERROR:
            code, n = struct.unpack_from(">H", p, 0)[0], struct.unpack_from(">H", p, 6)[0]
            self.fail(f"agent error {code}: {p[8:8 + n].decode('utf-8', 'replace')}")

    def on_format_list(self, p: bytes, ctx: dict) -> None:
        f = self.fetching
        if not f or f["stage"] != "metadata" or ctx["request"] != f["request"]:
            return
        count, at = struct.unpack_from(">H", p, 0)[0], 4
        for _ in range(count):
            format_id = struct.unpack_from(">I", p, at)[0]
            n = struct.unpack_from(">H", p, at + 16)[0]
            mime = p[at + 18:at + 18 + n]
            at += 18 + n
            if mime != self.MIME:
                continue
            request = self.next_request
            self.next_request += 1
            self.fetching = {"stage": "data", "request": request, "format": format_id,
                             "ctx": ctx, "chunks": []}
            self.send(self.DATA_REQUEST, struct.pack(">IIII", format_id, 3, self.CHUNK, 0),
                      gen=ctx["gen"], high=ctx["high"], low=ctx["low"], request=request)
            return
        self.fetching = None
        self.fail("the device's clipboard holds no text")

    def on_data_end(self, p: bytes, ctx: dict) -> None:
        f = self.fetching
        if not f or f["stage"] != "data" or ctx["request"] != f["request"]:
            return
        self.fetching = None
        data = b"".join(f["chunks"])
        ok = hashlib.sha256(data).digest() == p[16:48]
        c = f["ctx"]
        self.send(self.APPLY_RESULT, struct.pack(">IHHQ", f["format"], 1 if ok else 2,
                                                 0 if ok else 10, len(data) if ok else 0),
                  gen=c["gen"], high=c["high"], low=c["low"], request=f["request"])
        if self.fetched is None or self.fetched.done():
            return
        if ok:
            self.fetched.set_result(data.decode("utf-8"))
        else:
            self.fetched.set_exception(Failure("the device's text arrived damaged"))

    def on_data_request(self, p: bytes, ctx: dict) -> None:
        data = self.offer
        if data is None or ctx["gen"] != self.endpoint or ctx["low"] != self.generation:
            return
        chunk = min(struct.unpack_from(">I", p, 8)[0], self.CHUNK) or self.CHUNK
        count = (len(data) + chunk - 1) // chunk
        digest = hashlib.sha256(data).digest()
        self.send(self.DATA_BEGIN, struct.pack(">IIQII", 1, 0, len(data), chunk if data else 0,
                                               count) + digest, **ctx)
        for i in range(count):
            part = data[i * chunk:(i + 1) * chunk]
            self.send(self.DATA_CHUNK, struct.pack(">IIQII", 1, i, i * chunk, len(part), 0) + part,
                      **ctx)
        self.send(self.DATA_END, struct.pack(">IIQ", 1, count, len(data)) + digest, **ctx)


class DesktopOperator(Operator):
    """demo_operator's peer, which also keeps the data channels and checks
    the picture."""

    def __init__(self, control: Control, attempt: dict):
        super().__init__(control, attempt["communication_channel_id"], "", 0)
        self.attempt = attempt
        self.frames = 0
        self.patch_seen = self.saved  # set once a frame shows the patch
        self.control_channel = asyncio.get_running_loop().create_future()
        self.clipboard = asyncio.get_running_loop().create_future()
        self.pc.on("datachannel", self.on_datachannel)

    async def close(self) -> None:
        await self.pc.close()

    def on_datachannel(self, channel) -> None:
        if channel.label == "pelm-control" and not self.control_channel.done():
            self.control_channel.set_result(channel)
        elif channel.label == "pelm-clipboard" and not self.clipboard.done():
            ids = (self.attempt["service_connection_id"], self.attempt["communication_attempt_id"],
                   self.attempt["agent_instance_id"])
            self.clipboard.set_result(Clipboard(channel, ids))

    async def watch(self, track) -> None:
        try:
            while True:
                frame = await track.recv()
                self.frames += 1
                if self.frames == 1:
                    say(f"first frame decoded: {frame.width}x{frame.height}")
                if self.patch_seen.done():
                    continue
                rgb = frame.to_ndarray(format="rgb24")
                x = PATCH[0] * frame.width // 1280
                y = PATCH[1] * frame.height // 720
                beside = rgb[y, min(frame.width - 1, x + 240 * frame.width // 1280)]
                if near(rgb[y, x], RED) and not near(beside, RED):
                    self.patch_seen.set_result((frame.width, frame.height, self.frames))
        except Exception as err:  # the track ended
            if not self.patch_seen.done():
                self.patch_seen.set_exception(Failure(f"video track ended: {err!r}"))


async def until(what: str, deadline: float, check, every: float = 0.2):
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        await asyncio.sleep(every)


async def bounded(awaitable, deadline: float, what: str):
    try:
        return await asyncio.wait_for(awaitable, max(deadline - time.monotonic(), 0.1))
    except asyncio.TimeoutError:
        raise Failure(f"timed out waiting for {what}") from None


async def fetch_until(clipboard, wanted: str, deadline: float, whose: str,
                      retry_failed: bool = True) -> None:
    """Asks the device's clipboard until it holds `wanted` (a failed ask is
    asked again, or with `retry_failed` False is the failure); `whose` names
    the text in the failure."""
    got = ""
    while got != wanted:
        if time.monotonic() > deadline:
            raise Failure(f"the operator got {got!r}, not {whose}")
        try:
            got = await bounded(clipboard.fetch(), deadline, "the device's clipboard")
        except Failure:
            if not retry_failed:
                raise
            got = ""
        if got != wanted:
            await asyncio.sleep(0.3)


async def publish_operator_text(clipboard, deadline: float) -> str:
    """The operator's text (not ASCII alone), applied by the agent; the
    text."""
    sent = f"operator text ✓ {os.getpid()}"
    await bounded(clipboard.publish(sent), deadline, "the agent's ApplyResult")
    return sent


async def request(control: Control, args, deadline: float) -> tuple[str, dict]:
    def session_of(state):
        for service in state["service_sessions"]:
            if service["ended"] or not service["events_attached"]:
                continue
            for s in service.get("sessions") or []:
                # Until its window reports what the desktop allows, a
                # session may not be controllable yet.
                if (s["os_session_id"] == args.session and s.get("state") in CONTROLLABLE
                        and "rc" in (s.get("available_roles") or [])):
                    return service, s
        return None

    service, session = await control.wait_state(session_of, deadline,
                                                f"session {args.session} to be controllable")
    say(f"session {args.session}: {session.get('state')}, capabilities "
        f"{session.get('capabilities')}")
    connection_id, attempt = await request_remote_control(
        control, service["service_id"], session, "desktop-operator", args.codec, deadline)
    attempt = dict(attempt, service_connection_id=connection_id)
    say(f"agent {attempt['agent_instance_id']} attached")
    return service["service_id"], attempt


@contextlib.asynccontextmanager
async def attempt(control: Control, args, deadline: float, peer_class=None):
    """A remote-control attempt of args.session, seen by a DesktopOperator
    (or `peer_class`) whose relay runs as its relay_task. On leaving, the
    relay stops, the peer closes, and the attempt's service connection ends
    unless the peer's left_by_the_agent was set (the agent ended it)."""
    service_id, granted = await request(control, args, deadline)
    peer = (peer_class or DesktopOperator)(control, granted)
    peer.left_by_the_agent = False
    peer.relay_task = asyncio.ensure_future(peer.relay())
    try:
        yield peer
    finally:
        peer.relay_task.cancel()
        await peer.close()
        if not peer.left_by_the_agent:
            await end_quietly(control, service_id, granted)


async def see_the_patch(operator: "DesktopOperator", args, deadline: float) -> None:
    """Starts remote control and waits until a decoded frame shows the patch."""
    await start_rc(operator, args.codec)
    width, height, count = await unless_the_relay_ends(
        operator.relay_task, operator.patch_seen, deadline,
        lambda: f"no frame shows the desktop's patch ({operator.frames} decoded)")
    say(f"frame {count} ({width}x{height}) shows the patch where it is on the screen")


async def the_agent_closes_the_channel(relay, timeout: float, went_on: str) -> None:
    """Waits up to `timeout` s for the relay's end, which must be the agent's
    close of the channel; `went_on` is the failure when it does not end."""
    done, _ = await asyncio.wait({relay}, timeout=timeout)
    if relay not in done:
        raise Failure(went_on)
    err = relay.exception()
    if not str(err).startswith("the agent closed the channel"):
        raise Failure(f"the operator's relay ended with {err!r}, not the channel's close")


async def check(control: Control, args) -> None:
    deadline = time.monotonic() + args.timeout
    async with attempt(control, args, deadline) as operator:
        await see_the_patch(operator, args, deadline)

        # A click at the patch, as a fraction of the picture.
        control_channel = await bounded(operator.control_channel, deadline, "pelm-control")
        CLICKS.unlink(missing_ok=True)
        await click_at(control_channel, PATCH[0] / 1280, PATCH[1] / 720)
        text = await until("the click on the X server", deadline,
                           lambda: CLICKS.exists() and CLICKS.read_text().strip())
        at = tuple(int(v) for v in text.split()[1:3])
        if any(abs(a - b) > 3 for a, b in zip(at, PATCH)):
            raise Failure(f"the click landed at {at}, not at {PATCH}")
        say(f"the click landed on the X server at {at[0]},{at[1]}")

        clipboard = await bounded(operator.clipboard, deadline, "pelm-clipboard")
        sent = await publish_operator_text(clipboard, deadline)
        await until("the operator's text in xclip -o", deadline, lambda: xclip_out() == sent, 0.3)
        say("the operator's text pastes with xclip -o")

        copied = f"copied on the device {os.getpid()}"
        xclip_in(copied)
        # xclip owns the selection once it returns: a failed ask is a fault.
        await fetch_until(clipboard, copied, deadline, "xclip's text", retry_failed=False)
        say("xclip's text reached the operator over CLP1")


def arguments(doc: str, timeout: float, codec: str = "h264") -> argparse.ArgumentParser:
    """The arguments every desktop operator takes (the backend's ready file,
    the session, the codec, the time allowed); the operator adds its own."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--ready", required=True)
    parser.add_argument("--session", required=True)
    parser.add_argument("--codec", default=codec)
    parser.add_argument("--timeout", type=float, default=timeout)
    return parser


def operate(checks, parser: argparse.ArgumentParser) -> None:
    """Runs the operator's checks with its arguments and exits with their
    status."""
    sys.exit(asyncio.run(run(checks, parser.parse_args())))


async def end_quietly(control: Control, service_id: str, attempt: dict) -> None:
    """Ends the attempt's service connection as the operator leaves; one
    that is gone already is no failure."""
    try:
        await end_connection(control, service_id, attempt["service_connection_id"])
    except (Failure, aiohttp.ClientError):
        pass


async def run(checks, args) -> int:
    """Runs `checks(control, args)` against the backend of args.ready; the
    exit status."""
    ready = json.loads(Path(args.ready).read_text(encoding="utf-8"))
    async with aiohttp.ClientSession() as http:
        control = Control(http, ready["control_url"], ready["control_token"])
        try:
            await checks(control, args)
        except Failure as err:
            say(f"FAILED: {err}")
            return 1
    say("all checks passed")
    return 0


if __name__ == "__main__":
    parser = arguments(__doc__, timeout=90)
    operate(check, parser)
