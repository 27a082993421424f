#!/usr/bin/python3
"""The operator of the live-session benchmarks, through the development backend.

It runs inside the demonstration's namespaces (scripts/demo with DEMO_OPERATOR)
and takes its orders from the benchmark on standard input, one JSON object a
line; it answers on standard output with lines that start with "@live " and
carry one JSON object. Everything else on standard output is the
demonstration's own.

    live_operator.py READY_FILE

In:   {"cmd": "session", "codec": "vdc", "seconds": S, "frames": N, "warmup": W,
       "clipboard": TEXT}
          a remote-control session of the first controllable login session:
          requested, answered, held S seconds from W seconds (0) after N video
          messages (custom video) or frames (a track) came, then ended;
          answered with
          {"event": "session", "first_frame_ms": ..., "video_messages": ...,
           "frames": ..., "streamed_s": ..., "held_messages": ..., "held_frames": ...,
           "held_bytes": ..., "held_bytes_by_channel": {...}, "held_video_frames": ...,
           "held_frame_kinds": {"change": {"frames", "bytes"}, "after": {...}},
           "latency": {...}}
          once the backend saw the attempt end ("held_*": during the hold;
          bytes: of every data channel message; latency: from each change
          the scene noted in LIVE_SCENE_MARKS to the next video frame that
          arrived whole). With "clipboard", the text is sent to the device
          over CLP1 during the hold and read back from it ("clipboard": "ok"
          in the answer).
      {"cmd": "uiql", "query": {...}}
          an attempt that starts a UIQL session instead (start_uiql), asks
          the one query and ends; answered with {"event": "uiql", "ready":
          true, "result": "result" or the "uiql_result" error's code}
      {"cmd": "vnc", "seconds": S}
          the yardstick on the same desktop: x11vnc read by an RFB client
          that keeps one update request outstanding (vnc_yardstick.py), held
          S seconds once the first whole screen came; answered with
          {"event": "vnc", "bytes": ..., "updates": ..., "latency": {...}}
      {"cmd": "shown", "codec": "vdc" | "h264", "screen": "WxH", "warmup": W,
       "seconds": S, "sharpness": false}
          a remote-control session whose every picture is decoded and read
          for the scene's patch (picture_peer.py; the scene runs with
          LIVE_SCENE_PATCH): measured S seconds from W seconds after its
          first readable picture; answered with {"event": "shown",
          "latency": {...}, "kbit_per_s": ..., "refinement": {...}, ...},
          latency from each change to the first picture shown that has it
          (change_to_shown), and latency_arrived, the same to the arrival
          of that picture's frame (the custom video; the rest is the
          decode); with "sharpness", refinement: what the pictures
          after a change's first one changed of it (picture_peer.Refinement;
          a scene of few changes a second, the work is the operator's)
      {"cmd": "wayvnc" | "x11vnc", "warmup": W, "seconds": S}
          an RFB yardstick read by the RFB client with the patch decoded:
          on a wlroots desktop (DEMO_DESKTOP=sway) wayvnc as the desktop's
          account, on the X display (DISPLAY) x11vnc on the desktop's cores;
          answered with {"event": "wayvnc" | "x11vnc", ...} as "shown"
      {"cmd": "rdp", "screen": "WxH", "watch": PROGRAM, "warmup": W, "seconds": S}
          the yardstick of a GNOME desktop (DEMO_DESKTOP=mutter):
          gnome-remote-desktop, read by xfreerdp on an Xvfb of its own whose
          pictures PROGRAM (screen_watch) reads (rdp_yardstick.py);
          answered with {"event": "rdp", ...} as "shown"
      {"cmd": "bye"}
Out:  {"event": "ready"}     the service is registered and reports a session
      {"event": "streaming"} N messages came (or the measurement starts):
                             the hold starts
      {"event": "held"}      the hold ended; the session is ended next
      {"event": "error", "error": ...}
"""

from __future__ import annotations

import asyncio
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "dev-backend"))

import aiohttp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import picture_peer  # noqa: E402
import vnc_yardstick  # noqa: E402

# The demonstration's operator knows the control API and the signalling.
import demo_operator  # noqa: E402
from demo_operator import Control, Failure, pick_session  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "dev-backend", "tests"))
# The operator's end of the clipboard channel (CLP1, plain text).
from desktop_operator import Clipboard  # noqa: E402
# A channel in UIQL mode.
from uiql_operator import Uiql  # noqa: E402


async def wait_attempts_closed(control, connection_id: str) -> dict:
    """Waits (30 s at most) until every attempt of the service connection
    has closed, and returns the connection."""
    def ended(state):
        for c in state["connections"]:
            if c["service_connection_id"] == connection_id:
                if all(a["closed"] is not None for a in c["attempts"]):
                    return c
        return None

    return await control.wait_state(ended, time.monotonic() + 30, "the attempt's end")


def leb128(data: bytes, at: int) -> tuple[int, int]:
    """An unsigned LEB128 at `at`: its value and the position after it."""
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte & 0x80 == 0:
            return value, at


def a1dc_parts(message: bytes) -> dict:
    """What one A1DC message is made of: its header's fields, the payload's
    aggregation byte and, per OBU element, its length and (when it starts an
    OBU) the OBU's type and header bytes."""
    counter, = struct.unpack_from("<I", message, 8)
    frame_size, = struct.unpack_from("<I", message, 32)
    index, count, flags = struct.unpack_from("<HHH", message, 38)
    payload = message[48:]
    agg = payload[0]
    w = (agg >> 4) & 3
    at, elements = 1, []
    while at < len(payload):
        last = w != 0 and len(elements) == w - 1
        if last:
            length = len(payload) - at
        else:
            length, at = leb128(payload, at)
        element = {"bytes": length}
        continued = len(elements) == 0 and agg & 0x80
        if not continued and length > 0:
            header = payload[at]
            element["obu_type"] = (header >> 3) & 15
            element["obu_header_bytes"] = 2 if header & 0x04 else 1
        elements.append(element)
        at += length
    return {"counter": counter, "frame_size": frame_size, "index": index, "count": count,
            "flags": flags, "message_bytes": len(message), "aggregation": agg,
            "elements": elements, "hex": message.hex()}


def emit(obj: dict) -> None:
    sys.stdout.write("@live " + json.dumps(obj) + "\n")
    sys.stdout.flush()


class LiveOperator(demo_operator.Operator):
    """The demonstration's peer, counting what arrives instead of saving it."""

    def __init__(self, control: Control, attempt: dict, wanted: int):
        super().__init__(control, attempt["communication_channel_id"], png="", frames=1 << 30)
        self.attempt = attempt
        self.clipboard = asyncio.get_running_loop().create_future()
        self.wanted = wanted
        self.video_messages = 0
        self.frames = 0
        self.first_at = None
        self.bytes = 0
        self.by_label: dict[str, int] = {}  # bytes per data channel
        self.arrivals: list[float] = []  # video frames complete
        self.sizes: list[int] = []  # their bytes, headers included
        self.parts: dict[int, int] = {}  # frame counter: messages so far
        self.part_bytes: dict[int, int] = {}  # frame counter: bytes so far
        self.enough = asyncio.get_running_loop().create_future()
        self.pc.on("datachannel", self.on_datachannel)
        # LIVE_VIDEO_DUMP=FILE: every video message, taken apart, one JSON
        # line each with its arrival time (to see where a frame's bytes go).
        dump = os.environ.get("LIVE_VIDEO_DUMP", "")
        self.dump = open(dump, "a", encoding="utf-8") if dump else None

    def arrived(self) -> None:
        if self.first_at is None:
            self.first_at = time.monotonic()
        if self.video_messages + self.frames >= self.wanted and not self.enough.done():
            self.enough.set_result(True)

    def on_datachannel(self, channel) -> None:
        if channel.label == "pelm-clipboard" and not self.clipboard.done():
            ids = (self.attempt["service_connection_id"], self.attempt["communication_attempt_id"],
                   self.attempt["agent_instance_id"])
            self.clipboard.set_result(Clipboard(channel, ids))
        video = channel.label == "pelm-video"

        @channel.on("message")
        def on_message(message):
            self.bytes += len(message)
            self.by_label[channel.label] = self.by_label.get(channel.label, 0) + len(message)
            if not video:
                return
            self.video_messages += 1
            if isinstance(message, bytes) and len(message) >= 48 and message[:4] == b"A1DC":
                if self.dump is not None:
                    self.dump.write(json.dumps(dict(a1dc_parts(message), at=time.monotonic()))
                                    + "\n")
                    self.dump.flush()
                counter, = struct.unpack_from("<I", message, 8)
                count, = struct.unpack_from("<H", message, 40)
                got = self.parts.get(counter, 0) + 1
                size = self.part_bytes.pop(counter, 0) + len(message)
                if got >= count:
                    self.parts.pop(counter, None)
                    self.arrivals.append(time.monotonic())
                    self.sizes.append(size)
                    if len(self.parts) > 64:
                        self.parts.clear()
                        self.part_bytes.clear()
                else:
                    self.parts[counter] = got
                    self.part_bytes[counter] = size
            self.arrived()

    async def watch(self, track) -> None:
        try:
            while True:
                await track.recv()
                self.frames += 1
                self.arrived()
        except Exception:
            return


async def session(control: Control, order: dict) -> dict:
    deadline = time.monotonic() + float(order.get("timeout", 60))
    service, login = await control.wait_state(pick_session, deadline, "a login session")
    service_id = service["service_id"]
    codec = order.get("codec", "vdc")
    requested = time.monotonic()
    connection_id, attempt = await demo_operator.request_remote_control(
        control, service_id, login, "bench-operator", codec, deadline)
    attempt = dict(attempt, service_connection_id=connection_id)
    peer = LiveOperator(control, attempt, int(order.get("frames", 10)))
    relay = asyncio.ensure_future(peer.relay())
    streamed = 0.0
    held = (0, 0, 0)
    held_labels: dict[str, int] = {}
    held_arrivals = 0
    latency = {}
    frame_kinds = {}
    copied = None
    try:
        await peer.send({"type": "start_rc",
                         "payload": {"webrtc_policy": "local", "preferred_codec": codec}})
        done, _ = await asyncio.wait({relay, peer.enough},
                                     timeout=max(deadline - time.monotonic(), 0),
                                     return_when=asyncio.FIRST_COMPLETED)
        if relay in done:
            relay.result()
        if peer.enough not in done:
            raise Failure("timed out waiting for the screen")
        # The first picture's own frames (a key frame and what refines it)
        # are left out of a hold that starts W seconds later.
        await asyncio.sleep(float(order.get("warmup", 0)))
        emit({"event": "streaming"})
        started = time.monotonic()
        messages, frames, sent = peer.video_messages, peer.frames, peer.bytes
        labels, arrivals = dict(peer.by_label), len(peer.arrivals)
        hold = asyncio.ensure_future(asyncio.sleep(float(order.get("seconds", 1))))
        if order.get("clipboard"):
            clipboard = await asyncio.wait_for(peer.clipboard, 20)
            await asyncio.wait_for(clipboard.publish(order["clipboard"]), 20)
            back = await asyncio.wait_for(clipboard.fetch(), 20)
            if back != order["clipboard"]:
                raise Failure("the device's clipboard did not take the text")
            copied = "ok"
        await hold
        ended = time.monotonic()
        streamed = ended - started
        held = (peer.video_messages - messages, peer.frames - frames, peer.bytes - sent)
        held_labels = {label: n - labels.get(label, 0) for label, n in peer.by_label.items()}
        held_arrivals = len(peer.arrivals) - arrivals
        marks = vnc_yardstick.read_marks(os.environ.get("LIVE_SCENE_MARKS", ""))
        latency = vnc_yardstick.change_to_arrival(marks, peer.arrivals, started, ended - 0.5)
        frame_kinds = kinds_of_frames(marks, peer.arrivals[arrivals:], peer.sizes[arrivals:])
        emit({"event": "held"})
    finally:
        relay.cancel()
        await peer.pc.close()
        await demo_operator.end_connection(control, service_id, connection_id)

    await wait_attempts_closed(control, connection_id)
    return {"event": "session",
            "first_frame_ms": round((peer.first_at - requested) * 1000, 1),
            "video_messages": peer.video_messages, "frames": peer.frames,
            "streamed_s": round(streamed, 3), "held_messages": held[0], "held_frames": held[1],
            "held_bytes": held[2], "held_bytes_by_channel": held_labels,
            "held_video_frames": held_arrivals, "held_frame_kinds": frame_kinds,
            "latency": latency, "clipboard": copied}


def kinds_of_frames(marks: list[float], arrivals: list[float], sizes: list[int]) -> dict:
    """The video frames of a hold by what brought them, with their bytes:
    "change" the first to arrive after a change the scene noted, "after"
    the others (the follow-ups, refinements and refreshes of an unchanged
    screen)."""
    out = {"change": [0, 0], "after": [0, 0]}
    delays = []  # of the frames after a change, from that change's frame
    i = 0
    last_mark = None
    taken = None
    change_at = None
    for t, size in zip(arrivals, sizes):
        while i < len(marks) and marks[i] <= t:
            last_mark = marks[i]
            i += 1
        kind = "change" if last_mark is not None and last_mark != taken else "after"
        if kind == "change":
            taken = last_mark
            change_at = t
        elif change_at is not None:
            delays.append((t - change_at) * 1000)
        out[kind][0] += 1
        out[kind][1] += size
    report = {k: {"frames": n, "bytes": b} for k, (n, b) in out.items()}
    if delays:
        delays.sort()
        report["after"]["delay_ms"] = [round(delays[int(q * (len(delays) - 1))], 1)
                                       for q in (0.1, 0.5, 0.9)]
    return report


async def uiql(control: Control, order: dict) -> dict:
    deadline = time.monotonic() + float(order.get("timeout", 60))
    service, login = await control.wait_state(pick_session, deadline, "a login session")
    service_id = service["service_id"]
    connection_id, attempt = await demo_operator.request_remote_control(
        control, service_id, login, "bench-operator", "vdc", deadline)
    try:
        channel = await Uiql.open(control, attempt, deadline)
        payload = await channel.ask(order.get("query", {"op": "context"}), deadline)
    finally:
        await demo_operator.end_connection(control, service_id, connection_id)

    await wait_attempts_closed(control, connection_id)
    error = payload.get("error") if isinstance(payload, dict) else None
    return {"event": "uiql", "ready": True,
            "result": error.get("code", "error") if isinstance(error, dict) else "result"}


async def vnc(order: dict) -> dict:
    """The yardstick on the demonstration's desktop (DISPLAY)."""
    seconds = float(order.get("seconds", 10))
    # On the desktop's cores, as the agent is.
    server = await vnc_yardstick.X11vnc.start(os.environ.get("DISPLAY", ":0"),
                                              wrapper=(vnc_yardstick.desktop_cores(), ()))
    try:
        client = vnc_yardstick.RfbClient("127.0.0.1", server.port)
        await client.connect()
        await asyncio.sleep(float(order.get("settle", 1)))
        emit({"event": "streaming", "pid": server.pid})
        watch = await client.watch(seconds)
        emit({"event": "held"})
        # The benchmark samples x11vnc's CPU as it reads "held": it is still there.
        await asyncio.sleep(1)
        await client.close()
    finally:
        await server.stop()
    latency = vnc_yardstick.change_to_arrival(
        vnc_yardstick.read_marks(os.environ.get("LIVE_SCENE_MARKS", "")), watch.arrivals,
        watch.start, watch.end - 0.5)
    return {"event": "vnc", "width": client.width, "height": client.height, **watch.summary(),
            "latency": latency}


# After a measurement, pictures of its last changes are waited for this long.
TAIL = 2.0


def shown_figures(shown: list[tuple[float, int]], pictures: list[float],
                  bytes_events: list[tuple[float, int]], start: float, end: float) -> dict:
    """The figures of a measured interval on the operator's side: change to
    shown, pictures and readable pictures per second, and kbit/s."""
    seconds = max(end - start, 1e-3)
    latency = vnc_yardstick.change_to_shown(
        vnc_yardstick.read_marks(os.environ.get("LIVE_SCENE_MARKS", "")), shown, start, end,
        until=end + TAIL)
    return {"latency": latency, "seconds": round(seconds, 3),
            "pictures_per_s": round(sum(1 for t in pictures if start <= t < end) / seconds, 2),
            "shown_per_s": round(sum(1 for t, _ in shown if start <= t < end) / seconds, 2),
            "kbit_per_s": round(sum(b for t, b in bytes_events if start <= t < end) * 8 / 1000 /
                                seconds, 3)}


async def measured(seconds: float, pid: int | None = None) -> tuple[float, float]:
    """The measurement: "streaming" at its start, "held" at its end, which
    the benchmark samples the processes' CPU at; its start and end."""
    start = time.monotonic()
    emit({"event": "streaming", **({"pid": pid} if pid else {})})
    await asyncio.sleep(seconds)
    end = time.monotonic()
    emit({"event": "held"})
    return start, end


async def shown_session(control: Control, order: dict) -> dict:
    deadline = time.monotonic() + float(order.get("timeout", 60))
    codec = order.get("codec", "vdc")
    peer = await picture_peer.open_session(control, order, "bench-operator", deadline,
                                           sharpness=bool(order.get("sharpness")))
    connection_id, requested = peer.connection_id, peer.requested
    try:
        await picture_peer.first_picture(peer, deadline)
        await asyncio.sleep(float(order.get("warmup", 3)))
        start, end = await measured(float(order.get("seconds", 10)))
        await asyncio.sleep(TAIL)
    finally:
        await picture_peer.close_session(control, peer)
    await wait_attempts_closed(control, connection_id)
    video = peer.video_bytes if codec == "vdc" else peer.track.bytes
    report = shown_figures(peer.shown, peer.pictures, video, start, end)
    seconds = max(end - start, 1e-3)
    report.update({
        "event": "shown", "codec": codec,
        "first_picture_ms": round((peer.first_at - requested) * 1000, 1) if peer.first_at else None,
        "control_kbit_per_s": round(sum(b for t, b in peer.control_bytes if start <= t < end) *
                                    8 / 1000 / seconds, 3),
        "video_messages_per_s": round(sum(1 for t, _ in peer.video_bytes if start <= t < end) /
                                      seconds, 2),
        "unreadable_pictures": peer.unreadable, "decode_errors": peer.decode_errors})
    if codec == "vdc":
        report["latency_arrived"] = vnc_yardstick.change_to_shown(
            vnc_yardstick.read_marks(os.environ.get("LIVE_SCENE_MARKS", "")), peer.shown_arrived,
            start, end, until=end + TAIL)
    if peer.refinement is not None:
        report["refinement"] = peer.refinement.figures(start, end + TAIL)
    return report


async def rfb_yardstick(order: dict) -> dict:
    if order["cmd"] == "x11vnc":
        server = await vnc_yardstick.X11vnc.start(os.environ.get("DISPLAY", ":0"),
                                                  wrapper=(vnc_yardstick.desktop_cores(), ()))
    else:
        server = await vnc_yardstick.Wayvnc.start(
            vnc_yardstick.DesktopAccount.from_environment())
    try:
        client = vnc_yardstick.RfbClient("127.0.0.1", server.port, patch=True)
        await client.connect()
        await asyncio.sleep(float(order.get("warmup", 3)))
        seconds = float(order.get("seconds", 10))
        watching = asyncio.ensure_future(client.watch(seconds + TAIL))
        start, end = await measured(seconds, server.pid)
        watch = await watching
        await client.close()
    finally:
        await server.stop()
    report = shown_figures(watch.shown, watch.arrivals, watch.sizes, start, end)
    report.update({"event": order["cmd"], "width": client.width, "height": client.height})
    return report


async def rdp(order: dict) -> dict:
    import rdp_yardstick
    desktop = vnc_yardstick.DesktopAccount.from_environment()
    width, height = (int(v) for v in order.get("screen", "1920x1080").split("x")[:2])
    server = await rdp_yardstick.GnomeRemoteDesktop.start(desktop)
    viewer = None
    try:
        viewer = await rdp_yardstick.RdpViewer.start(server, order["watch"], width, height)
        await asyncio.sleep(float(order.get("warmup", 3)))
        before = viewer.received_bytes()
        start, end = await measured(float(order.get("seconds", 10)), server.pid)
        received = viewer.received_bytes() - before
        await asyncio.sleep(TAIL)
    finally:
        if viewer is not None:
            await viewer.stop()
        await server.stop()
    report = shown_figures(viewer.shown, [t for t, _ in viewer.shown], [(start, received)],
                           start, end)
    report.update({"event": "rdp"})
    return report


async def orders():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if line.strip():
            yield json.loads(line)


async def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        ready = json.load(f)
    async with aiohttp.ClientSession() as http:
        control = Control(http, ready["control_url"], ready["control_token"])
        try:
            await control.wait_state(pick_session, time.monotonic() + 60, "a login session")
        except Failure as err:
            emit({"event": "error", "error": str(err)})
            return 1
        emit({"event": "ready"})
        async for order in orders():
            if order.get("cmd") == "bye":
                break
            try:
                if order.get("cmd") == "uiql":
                    emit(await uiql(control, order))
                elif order.get("cmd") == "vnc":
                    emit(await vnc(order))
                elif order.get("cmd") == "shown":
                    emit(await shown_session(control, order))
                elif order.get("cmd") in ("wayvnc", "x11vnc"):
                    emit(await rfb_yardstick(order))
                elif order.get("cmd") == "rdp":
                    emit(await rdp(order))
                else:
                    emit(await session(control, order))
            except (Failure, aiohttp.ClientError, vnc_yardstick.RfbError, OSError,
                    asyncio.TimeoutError) as err:
                emit({"event": "error", "error": str(err)})
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
