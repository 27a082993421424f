#!/usr/bin/python3
"""The operator's side of the demonstration, through the development backend.

It asks the service registered with the backend for a remote-control session
to one of its login sessions, plays the operator's WebRTC peer (python3-aiortc)
on the attempt's channel through the backend's control API, saves the first
screen pictures it receives as a PNG file, ends the session, runs one RMM
query and prints its answer.

    demo_operator.py --ready READY_FILE --png OUT.png [--query report.system]
                     [--codec h264] [--timeout 60]

READY_FILE is the JSON line that devbackend.py printed. Progress goes to
standard error, one short line a step; the query's answer goes to standard
output. The exit status is 0 when a picture was saved and the query answered.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import struct
import sys
import time
import zlib

import aioice.ice

# Only loopback: host candidates on 127.0.0.1, no STUN or TURN.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import aiohttp  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

import aiortc_video  # noqa: E402

aiortc_video.allow_large_frames()
from aiortc.sdp import candidate_from_sdp  # noqa: E402

# The session states in which the service accepts a remote-control request.
CONTROLLABLE = {"available", "locked", "login_screen", "secure_desktop", "degraded"}


def step(text: str) -> None:
    sys.stderr.write(f"  {text}\n")
    sys.stderr.flush()


class Failure(Exception):
    pass


def write_png(path: str, width: int, height: int, rgb: bytes) -> None:
    """An 8-bit RGB PNG of tightly packed rows."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = width * 3
    raw = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        out.write(chunk(b"IEND", b""))


class Control:
    """The development backend's control API."""

    def __init__(self, http: aiohttp.ClientSession, url: str, token: str):
        self.http, self.url, self.headers = http, url, {"X-Control-Token": token}

    async def get(self, path: str, **query) -> dict:
        params = {k: str(v) for k, v in query.items()}
        async with self.http.get(self.url + path, params=params, headers=self.headers) as r:
            body = await r.json()
            if r.status != 200:
                raise Failure(f"{path}: {r.status} {body.get('error')}")
            return body

    async def post(self, path: str, body: dict) -> dict:
        async with self.http.post(self.url + path, json=body, headers=self.headers) as r:
            answer = await r.json()
            if r.status != 200:
                raise Failure(f"{path}: {r.status} {answer.get('error')}")
            return answer

    async def wait_state(self, predicate, deadline: float, what: str):
        """Waits for a state in which predicate(state) is not None; returns it."""
        version = -1
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"timed out waiting for {what}")
            state = await self.get("/_control/state", after_version=version,
                                   wait_ms=int(min(left, 5) * 1000))
            found = predicate(state)
            if found is not None:
                return found
            version = state["version"]


def pick_session(state: dict):
    """The first service session with an attached events socket and a login
    session that can be controlled, preferring the one on the console."""
    for service in state["service_sessions"]:
        if service["ended"] or not service["events_attached"]:
            continue
        sessions = [s for s in service.get("sessions") or []
                    if s.get("state") in CONTROLLABLE and "rc" in (s.get("available_roles") or [])]
        sessions.sort(key=lambda s: not s.get("on_console", False))
        if sessions:
            return service, sessions[0]
    return None


def channel_json(message: dict) -> dict | None:
    """The JSON object of one of the channel's inbox entries, or None."""
    if message["type"] != "text":
        return None
    try:
        msg = json.loads(message["text"])
    except ValueError:
        return None
    return msg if isinstance(msg, dict) else None


class Operator:
    def __init__(self, control: Control, channel_id: str, png: str, frames: int):
        self.control, self.channel_id, self.png, self.frames = control, channel_id, png, frames
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.saved = asyncio.get_running_loop().create_future()
        self.pc.on("track", self.on_track)

    def on_track(self, track) -> None:
        if track.kind == "video":
            asyncio.ensure_future(self.watch(track))

    async def watch(self, track) -> None:
        count = 0
        try:
            while not self.saved.done():
                frame = await track.recv()
                count += 1
                if count == 1:
                    step(f"first frame received: {frame.width}x{frame.height}")
                if count >= self.frames:
                    rgb = frame.to_ndarray(format="rgb24")
                    write_png(self.png, frame.width, frame.height, rgb.tobytes())
                    self.saved.set_result((frame.width, frame.height, count))
        except Exception as err:  # the track ended before enough frames came
            if not self.saved.done():
                self.saved.set_exception(Failure(f"video track ended: {err!r}"))

    async def send(self, message: dict) -> None:
        await self.control.post("/_control/channel_send",
                                {"channel_id": self.channel_id, "json": message})

    async def signal(self, payload: dict) -> None:
        if payload.get("kind") == "offer":
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=payload["sdp"],
                                                                     type="offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            await self.send({"type": "signal", "payload": {
                "kind": "answer", "sdp": self.pc.localDescription.sdp, "candidate": "",
                "sdp_mid": "", "sdp_mline_index": 0}})
            step("answered the agent's offer")
        elif payload.get("kind") == "candidate" and payload.get("candidate"):
            line = payload["candidate"]
            if line.startswith("candidate:"):
                line = line[len("candidate:"):]
            candidate = candidate_from_sdp(line)
            candidate.sdpMid = payload.get("sdp_mid") or None
            candidate.sdpMLineIndex = payload.get("sdp_mline_index")
            await self.pc.addIceCandidate(candidate)

    async def relay(self) -> None:
        """Hands the agent's signals on the channel to the peer connection."""
        seen = 0
        while True:
            channel = await self.control.get("/_control/channel", channel_id=self.channel_id,
                                             since=seen, wait_ms=5000)
            inbox = channel["inbox"]
            for message in inbox[seen:]:
                msg = channel_json(message)
                if msg is not None and msg.get("type") == "signal":
                    await self.signal(msg.get("payload") or {})
            seen = len(inbox)
            if channel["closed"] is not None:
                raise Failure(f"the agent closed the channel: {channel['closed']}")


async def end_connection(control: Control, service_id: str, connection_id: str) -> None:
    """Ends the operator's service connection, as an operator who leaves."""
    await control.post("/_control/push_event", {
        "service_id": service_id, "type": "service_connection_closed",
        "payload": {"service_connection_id": connection_id, "reason": "operator_left"}})


async def request_remote_control(control: Control, service_id: str, session: dict,
                                 operator_id: str, codec: str, deadline: float,
                                 on_request=None) -> tuple[str, dict]:
    """Asks the service for a remote-control session of `session` and waits
    until its agent is on the attempt's channel: (connection id, attempt)."""
    pushed = await control.post("/_control/push_event", {
        "service_id": service_id, "type": "service_connection_requested",
        "payload": {"operator_id": operator_id,
                    "os_session_id": session["os_session_id"],
                    "os_session_generation": session["os_session_generation"],
                    "preferred_codec": codec,
                    "requested_capabilities": ["video", "input", "clipboard"],
                    "requested_role": "rc"}})
    connection_id = pushed["envelope"]["payload"]["service_connection_id"]
    if on_request:
        on_request(connection_id)

    def attached(state):
        for c in state["connections"]:
            if c["service_connection_id"] != connection_id:
                continue
            if c["state"] in ("rejected", "closed"):
                raise Failure(f"the service refused: {c['rejection'] or c['close_reason']}")
            for a in c["attempts"]:
                if a["closed"] is None and a["channel"]["paired"]:
                    return a
        return None

    attempt = await control.wait_state(attached, deadline, "the agent on the attempt's channel")
    return connection_id, attempt


async def remote_control(control: Control, args, deadline: float):
    service, session = await control.wait_state(pick_session, deadline,
                                                "a login session reported by the service")
    service_id = service["service_id"]
    step(f"login session {session['os_session_id']} ({session.get('state')}) of service "
         f"{service_id}")
    connection_id, attempt = await request_remote_control(
        control, service_id, session, "demo-operator", args.codec, deadline,
        on_request=lambda c: step(f"requested remote control (connection {c})"))
    channel_id = attempt["communication_channel_id"]
    step(f"agent {attempt['agent_instance_id']} attached to the channel")
    operator = Operator(control, channel_id, args.png, args.frames)
    relay = asyncio.ensure_future(operator.relay())
    try:
        await operator.send({"type": "start_rc",
                             "payload": {"webrtc_policy": "local",
                                         "preferred_codec": args.codec}})
        done, _ = await asyncio.wait({relay, operator.saved},
                                     timeout=max(deadline - time.monotonic(), 0),
                                     return_when=asyncio.FIRST_COMPLETED)
        if operator.saved in done:
            width, height, count = operator.saved.result()
            step(f"saved frame {count} ({width}x{height}) as {args.png}")
        elif relay in done:
            relay.result()
        else:
            raise Failure("timed out waiting for the screen")
    finally:
        relay.cancel()
        await operator.pc.close()
        try:
            await end_connection(control, service_id, connection_id)
            step("ended the remote-control session")
        except (Failure, aiohttp.ClientError):
            pass
    return service_id


async def rmm_query(control: Control, service_id: str, kind: str, deadline: float):
    pushed = await control.post("/_control/push_event", {
        "service_id": service_id, "type": "rmm_query",
        "payload": {"kind": kind, "params": None}})
    query_id = pushed["envelope"]["payload"]["query_id"]
    step(f"RMM query {kind} ({query_id})")

    def answered(state):
        for q in state["rmm_queries"]:
            if q["query_id"] == query_id and q["result"] is not None:
                return q["result"]
        return None

    return await control.wait_state(answered, deadline, f"the answer to {kind}")


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ready", required=True)
    parser.add_argument("--png", required=True)
    parser.add_argument("--query", default="report.system")
    parser.add_argument("--codec", default="h264")
    parser.add_argument("--frames", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    with open(args.ready, encoding="utf-8") as f:
        ready = json.load(f)
    deadline = time.monotonic() + args.timeout
    async with aiohttp.ClientSession() as http:
        control = Control(http, ready["control_url"], ready["control_token"])
        try:
            service_id = await remote_control(control, args, deadline)
            result = await rmm_query(control, service_id, args.query,
                                     time.monotonic() + args.timeout)
        except Failure as err:
            step(f"failed: {err}")
            return 1
    print(json.dumps(result, indent=2))
    return 0 if result.get("status") == "ok" else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
