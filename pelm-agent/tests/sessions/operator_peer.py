#!/usr/bin/python3
"""The operator's side of one remote-control attempt, for the agent's tests.

It plays the gateway's channel WebSocket (a server on 127.0.0.1) and the
operator's WebRTC peer (python3-aiortc, a stack written apart from ours): it
pairs the agent's attach, sends start_rc, answers the agent's offer, adds the
agent's candidates and reports on standard output, one JSON object per line,
what it sees.

Arguments: agent_instance_id codec policy [relay]
With "relay" the operator's peer is the test's own (for codecs aiortc lacks):
the agent's offer and candidates are reported instead of answered, and the
test sends its answer and candidates back with "send_text".
In (stdin):  {"type":"send_control","hex":...}   binary message on pelm-control
             {"type":"send_text","text":...}     raw text on the channel WebSocket
             {"type":"close_ws"}                 close the channel WebSocket (1000)
             {"type":"bye"}
Out:         {"type":"listening","port":n}
             {"type":"attach","message":{...}}   the attach, ticket included
             {"type":"signal","kind":...}        each signal from the agent
             {"type":"channel","label":...,"ordered":b,"max_retransmits":n|null}
             {"type":"channel_closed","label":...}
             {"type":"control","kind":n,"size":n} each message on pelm-control
             {"type":"video","count":n}          first and every 20th on pelm-video
             {"type":"frame","count":n,"width":w,"height":h}  track frames
             {"type":"state","state":...}
             {"type":"ws_closed","code":n}
             {"type":"offer","sdp":...}          relay: the agent's offer
             {"type":"agent_candidate","candidate":...,"sdp_mid":...,"sdp_mline_index":n}
Only loopback is used: host candidates on 127.0.0.1, no STUN or TURN.
"""

import asyncio
import json
import os
import struct
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import websockets  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

# The demonstration's peer and this one receive video alike.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "dev-backend"))
import aiortc_video  # noqa: E402

aiortc_video.allow_large_frames()

AGENT, CODEC, POLICY = sys.argv[1], sys.argv[2], sys.argv[3]
RELAY = len(sys.argv) > 4 and sys.argv[4] == "relay"


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Operator:
    def __init__(self):
        self.ws = None
        self.pc = None
        self.channels = {}
        self.tasks = []
        self.video = 0

    def watch_channel(self, channel):
        self.channels[channel.label] = channel
        emit(
            {
                "type": "channel",
                "label": channel.label,
                "ordered": channel.ordered,
                "max_retransmits": channel.maxRetransmits,
            }
        )

        @channel.on("message")
        def on_message(message):
            data = message if isinstance(message, bytes) else message.encode("utf-8")
            if channel.label == "pelm-control":
                kind = struct.unpack_from("<I", data)[0] if len(data) >= 4 else -1
                emit({"type": "control", "kind": kind, "size": len(data)})
            elif channel.label == "pelm-video":
                self.video += 1
                if self.video == 1 or self.video % 20 == 0:
                    emit({"type": "video", "count": self.video})

        @channel.on("close")
        def on_close():
            emit({"type": "channel_closed", "label": channel.label})

    async def watch_track(self, track):
        count = 0
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            count += 1
            if count == 1 or count % 10 == 0:
                emit({"type": "frame", "count": count, "width": frame.width, "height": frame.height})

    def new_pc(self):
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @pc.on("datachannel")
        def on_datachannel(channel):
            self.watch_channel(channel)

        @pc.on("track")
        def on_track(track):
            if track.kind == "video":
                self.tasks.append(asyncio.ensure_future(self.watch_track(track)))

        @pc.on("connectionstatechange")
        def on_state():
            emit({"type": "state", "state": pc.connectionState})

        return pc

    async def handler(self, ws, path=None):
        self.ws = ws
        attach = json.loads(await ws.recv())
        emit({"type": "attach", "message": attach})
        await ws.send(
            json.dumps(
                {
                    "type": "channel_attach_result",
                    "status": "paired",
                    "communication_attempt_id": attach.get("communication_attempt_id"),
                    "agent_instance_id": AGENT,
                }
            )
        )
        await ws.send(
            json.dumps(
                {"type": "start_rc", "payload": {"webrtc_policy": POLICY, "preferred_codec": CODEC}}
            )
        )
        self.pc = None if RELAY else self.new_pc()
        try:
            async for text in ws:
                msg = json.loads(text)
                if msg.get("type") != "signal":
                    continue
                payload = msg["payload"]
                emit({"type": "signal", "kind": payload["kind"], "keys": list(payload.keys())})
                if RELAY:
                    if payload["kind"] == "offer":
                        emit({"type": "offer", "sdp": payload["sdp"]})
                    elif payload["kind"] == "candidate":
                        emit(
                            {
                                "type": "agent_candidate",
                                "candidate": payload["candidate"],
                                "sdp_mid": payload["sdp_mid"],
                                "sdp_mline_index": payload["sdp_mline_index"],
                            }
                        )
                    continue
                if payload["kind"] == "offer":
                    await self.pc.setRemoteDescription(
                        RTCSessionDescription(sdp=payload["sdp"], type="offer")
                    )
                    await self.pc.setLocalDescription(await self.pc.createAnswer())
                    answer = {
                        "type": "signal",
                        "payload": {
                            "kind": "answer",
                            "sdp": self.pc.localDescription.sdp,
                            "candidate": "",
                            "sdp_mid": "",
                            "sdp_mline_index": 0,
                        },
                    }
                    await ws.send(json.dumps(answer))
                elif payload["kind"] == "candidate":
                    line = payload["candidate"]
                    if line.startswith("candidate:"):
                        line = line[len("candidate:"):]
                    candidate = candidate_from_sdp(line)
                    candidate.sdpMid = payload["sdp_mid"]
                    candidate.sdpMLineIndex = payload["sdp_mline_index"]
                    await self.pc.addIceCandidate(candidate)
        except websockets.ConnectionClosed:
            pass
        emit({"type": "ws_closed", "code": ws.close_code})

    async def command(self, msg):
        kind = msg.get("type")
        if kind == "send_control":
            channel = self.channels.get("pelm-control")
            if channel is not None:
                channel.send(bytes.fromhex(msg["hex"]))
        elif kind == "send_text" and self.ws is not None:
            await self.ws.send(msg["text"])
        elif kind == "close_ws" and self.ws is not None:
            await self.ws.close(1000, "operator left")


async def read_lines():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        yield json.loads(line)


async def main():
    op = Operator()
    server = await websockets.serve(op.handler, "127.0.0.1", 0, max_size=1 << 26)
    emit({"type": "listening", "port": server.sockets[0].getsockname()[1]})
    async for msg in read_lines():
        if msg.get("type") == "bye":
            break
        await op.command(msg)
    for task in op.tasks:
        task.cancel()
    if op.pc is not None:
        await op.pc.close()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
