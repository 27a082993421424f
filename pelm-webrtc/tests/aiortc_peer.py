#!/usr/bin/python3
"""An independent WebRTC answerer for the wrapper's interoperability tests.

Runs python3-aiortc as the operator's side: it answers the offer that it
reads on standard input and reports what it sees on standard output, one JSON
object per line.

In:  {"type":"offer","sdp":...}
     {"type":"candidate","candidate":...,"sdp_mid":...,"sdp_mline_index":n}
     {"type":"bye"}
Out: {"type":"answer","sdp":...}
     {"type":"channel","label":...,"ordered":b,"max_retransmits":n|null,
      "max_packet_life_time":n|null,"protocol":...,"negotiated":b}
     {"type":"message","label":...,"binary":b,"size":n,"sha256":...}
     {"type":"frame","width":w,"height":h,"count":n}
     {"type":"state","state":...}

Every binary message is echoed back unchanged on its channel. When a channel
opens, the peer sends one message of its own on it: an 8-byte key-frame
request on "pelm-control", a text on the others.

Only loopback is used: host candidates are gathered on 127.0.0.1 alone and no
STUN or TURN server is configured.
"""

import asyncio
import hashlib
import json
import struct
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_lines():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        yield json.loads(line)


def watch_channel(channel):
    emit(
        {
            "type": "channel",
            "label": channel.label,
            "ordered": channel.ordered,
            "max_retransmits": channel.maxRetransmits,
            "max_packet_life_time": channel.maxPacketLifeTime,
            "protocol": channel.protocol,
            "negotiated": channel.negotiated,
        }
    )

    @channel.on("message")
    def on_message(message):
        binary = isinstance(message, bytes)
        data = message if binary else message.encode("utf-8")
        emit(
            {
                "type": "message",
                "label": channel.label,
                "binary": binary,
                "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(),
            }
        )
        if binary:
            channel.send(message)

    if channel.label == "pelm-control":
        channel.send(struct.pack("<II", 3, 8))
    else:
        channel.send("hello from aiortc on " + channel.label)


async def watch_track(track):
    count = 0
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        count += 1
        emit({"type": "frame", "width": frame.width, "height": frame.height, "count": count})


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tasks = []

    @pc.on("datachannel")
    def on_datachannel(channel):
        watch_channel(channel)

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            tasks.append(asyncio.ensure_future(watch_track(track)))

    @pc.on("connectionstatechange")
    def on_state():
        emit({"type": "state", "state": pc.connectionState})

    async for msg in read_lines():
        kind = msg.get("type")
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            emit({"type": "answer", "sdp": pc.localDescription.sdp})
        elif kind == "candidate":
            line = msg["candidate"]
            if line.startswith("candidate:"):
                line = line[len("candidate:"):]
            candidate = candidate_from_sdp(line)
            candidate.sdpMid = msg["sdp_mid"]
            candidate.sdpMLineIndex = msg["sdp_mline_index"]
            await pc.addIceCandidate(candidate)
        elif kind == "bye":
            break

    for task in tasks:
        task.cancel()
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
