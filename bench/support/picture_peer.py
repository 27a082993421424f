"""An operator peer that reads the live scene's patch from every picture it
shows, for the benchmarks that time a change to its picture
(shaped_operator.py over a shaped link, live_operator.py beside the
yardsticks).

PicturePeer receives the custom video as the desktop tests' operators do
(peer_parts.CustomVideo: decoded with dav1d; key frames asked for on loss;
VideoReceiveStats every 250 ms) and the H.264 track as aiortc does; each
picture's number goes to `shown` with the time it was decoded. With
`sharpness`, it also keeps, for each change, the first picture that showed
it and the last one before the next change, and how far apart they are
(Refinement): what the frames after a change (the encoder's refinements of
what it coded coarsely) added to the picture.
TrackWatch, while one is current, sees what aiortc's video receiver does for
the track: picture loss requests, REMB estimates, the frames and bytes on
the wire.
"""

from __future__ import annotations

import asyncio
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dev-backend"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dev-backend", "tests"))
sys.path.insert(0, HERE)

import av  # noqa: E402
import numpy  # noqa: E402

import aiortc_video  # noqa: E402
import demo_operator  # noqa: E402
from demo_operator import Control, pick_session  # noqa: E402
from peer_parts import CustomVideo, start_rc, unless_the_relay_ends  # noqa: E402
import scene_patch  # noqa: E402

from aiortc import rtcrtpreceiver  # noqa: E402
from aiortc.rtp import RTCP_PSFB_APP, RTCP_PSFB_PLI, RtcpPsfbPacket, unpack_remb_fci  # noqa: E402


class Refinement:
    """How much the pictures after a change's first one changed it: per
    change, the PSNR of its first picture against the last one before the
    next change, over the 16x16 blocks where the two differ (99 dB when
    they do not), and the pictures between them."""

    BLOCK = 16

    def __init__(self):
        self.first = None  # luma of the first picture of the current change
        self.last = None  # luma of its latest picture
        self.pictures = 0  # its pictures after the first
        self.measured: list[tuple[float, float, int]] = []  # (time, dB, pictures)
        self.number: int | None = None  # the current change's number, once read
        self.unread = False  # the current change's pictures were unreadable so far

    def picture(self, now: float, luma, number: int | None) -> None:
        """A picture decoded, with the number its patch shows (None when
        unreadable: coded too coarsely to read yet, which starts a new change
        unless the current one is still unread)."""
        if number is None:
            new_change = not self.unread
            self.unread = True
        else:
            new_change = number != self.number and not self.unread
            self.number = number
            self.unread = False
        if new_change or self.first is None:
            self.close(now)
            self.first = luma
            self.pictures = 0
        else:
            self.pictures += 1
        self.last = luma

    def close(self, now: float) -> None:
        if self.first is None or self.last is None or self.first.shape != self.last.shape:
            return
        if self.first is self.last:
            self.measured.append((now, 99.0, 0))
            return
        b = self.BLOCK
        h, w = self.first.shape
        h, w = h - h % b, w - w % b
        a, z = self.first[:h, :w], self.last[:h, :w]
        # The blocks that differ, found on the bytes; their error in wider
        # numbers only.
        differs = (a != z).reshape(h // b, b, w // b, b).any(axis=(1, 3))
        if not differs.any():
            self.measured.append((now, 99.0, self.pictures))
            return
        rows, cols = numpy.nonzero(differs)
        squared = 0
        for r, c in zip(rows, cols):
            d = (a[r * b:(r + 1) * b, c * b:(c + 1) * b].astype(numpy.int32) -
                 z[r * b:(r + 1) * b, c * b:(c + 1) * b].astype(numpy.int32))
            squared += int((d * d).sum())
        mse = squared / (len(rows) * b * b)
        self.measured.append((now, min(99.0, 10 * numpy.log10(255 * 255 / mse)), self.pictures))

    def figures(self, start: float, end: float) -> dict:
        """The changes closed in [start, end): how many, how many the
        pictures after them changed, the median dB and pictures, and how
        many changes had pictures after their first one at all (those that
        changed nothing of it came for nothing) and how many such pictures."""
        got = [(db, n) for t, db, n in self.measured if start <= t < end]
        if not got:
            return {"changes": 0}
        refined = sorted(db for db, _ in got if db < 99.0)
        return {"changes": len(got), "refined": len(refined),
                "refined_p50_db": round(refined[len(refined) // 2], 1) if refined else None,
                "refined_min_db": round(refined[0], 1) if refined else None,
                "pictures_after_p50": sorted(n for _, n in got)[len(got) // 2],
                "with_pictures_after": sum(1 for _, n in got if n > 0),
                "pictures_after": sum(n for _, n in got)}


class TrackWatch:
    """What aiortc's video receiver does for the session being measured:
    picture loss requests, REMB estimates, frames seen on the wire."""

    current: "TrackWatch | None" = None

    def __init__(self):
        self.plis: list[float] = []
        self.remb: list[tuple[float, float]] = []  # (time, bit/s)
        self.timestamps: dict[int, set[int]] = {}  # per SSRC, of packets with media
        self.bytes: list[tuple[float, int]] = []
        self.losses: list[float] = []  # frames given up: when they began to hold others up


_send_rtcp = rtcrtpreceiver.RTCRtpReceiver._send_rtcp
_handle_rtp = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet


async def _watched_send_rtcp(self, packet) -> None:
    w = TrackWatch.current
    if w is not None and isinstance(packet, RtcpPsfbPacket):
        if packet.fmt == RTCP_PSFB_PLI:
            w.plis.append(time.monotonic())
        elif packet.fmt == RTCP_PSFB_APP:
            try:
                bitrate, _ = unpack_remb_fci(packet.fci)
                w.remb.append((time.monotonic(), float(bitrate)))
            except ValueError:
                pass
    await _send_rtcp(self, packet)


async def _watched_handle_rtp(self, packet, arrival_time_ms: int) -> None:
    w = TrackWatch.current
    if w is not None:
        if packet.payload:  # not padding
            w.timestamps.setdefault(packet.ssrc, set()).add(packet.timestamp)
        w.bytes.append((time.monotonic(), len(packet.payload) + 12))
    await _handle_rtp(self, packet, arrival_time_ms)


def _given_up(since: float) -> None:
    if TrackWatch.current is not None:
        TrackWatch.current.losses.append(since)


aiortc_video.FrameBuffer.on_give_up = _given_up
rtcrtpreceiver.RTCRtpReceiver._send_rtcp = _watched_send_rtcp
rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = _watched_handle_rtp


class PicturePeer(CustomVideo, demo_operator.Operator):
    """An operator peer that reads the patch of every picture it shows
    (the custom video decoded as CustomVideo does, the track as aiortc
    does) and keeps what the measurement needs."""

    def __init__(self, control: Control, channel_id: str, codec: str, screen: tuple[int, int],
                 sharpness: bool = False):
        super().__init__(control, channel_id, png="", frames=1 << 30)
        self.codec = codec
        self.refinement = Refinement() if sharpness else None
        self.screen = screen
        self.sizes: dict[str, int] = {}  # pictures of each size
        self.pc.on("datachannel", self.on_datachannel)
        self.shown: list[tuple[float, int]] = []  # (time, number in the patch)
        # The same pictures at the arrival of their frame's last message
        # (the custom video): what the decode adds is the difference.
        self.shown_arrived: list[tuple[float, int]] = []
        self.pictures: list[float] = []  # every picture decoded
        self.unreadable = 0
        self.first_at: float | None = None
        self.first_shown = asyncio.get_running_loop().create_future()
        self.start_custom_video()
        self.control_bytes: list[tuple[float, int]] = []  # the control channel's messages
        self.keys_decoded: list[float] = []
        self.debug_targets: list[tuple[float, int]] = []
        # The track.
        self.track = TrackWatch()

    # -- pictures ---------------------------------------------------------
    def picture(self, frame: av.VideoFrame, arrived: float | None = None) -> None:
        """A picture decoded; `arrived`, for the custom video, when its
        frame's last message arrived."""
        now = time.monotonic()
        self.pictures.append(now)
        if self.first_at is None:
            self.first_at = now
        plane = frame.planes[0]
        size = f"{frame.width}x{frame.height}"
        self.sizes[size] = self.sizes.get(size, 0) + 1
        number = scene_patch.read_luma(memoryview(plane), plane.line_size, frame.width,
                                       frame.height, *self.screen)
        if self.refinement is not None:
            luma = numpy.frombuffer(plane, numpy.uint8, count=frame.height * plane.line_size)
            luma = luma.reshape(frame.height, plane.line_size)[:, :frame.width].copy()
            self.refinement.picture(now, luma, number)
        if number is None:
            self.unreadable += 1
        else:
            self.shown.append((now, number))
            if arrived is not None:
                self.shown_arrived.append((arrived, number))
            if not self.first_shown.done():
                self.first_shown.set_result(now)
        if frame.key_frame:
            self.keys_decoded.append(now)

    # -- the custom video -------------------------------------------------
    def decoded(self, picture: av.VideoFrame, arrived: float) -> None:
        self.picture(picture, arrived)

    def on_datachannel(self, channel) -> None:
        if channel.label == "pelm-control":

            @channel.on("message")
            def on_control(message):
                self.control_bytes.append((time.monotonic(), len(message)))
                if isinstance(message, bytes) and len(message) >= 36:
                    kind, = struct.unpack_from("<I", message)
                    if kind == 9:  # DebugStats
                        self.debug_targets.append((time.monotonic(),
                                                   struct.unpack_from("<I", message, 16)[0]))

            self.control_opened(channel, reports=self.codec == "vdc")
        elif channel.label == "pelm-video":
            channel.on("message", self.on_video)

    # -- the track --------------------------------------------------------
    async def watch(self, track) -> None:
        try:
            while True:
                self.picture(await track.recv())
        except Exception:
            return


async def open_session(control: Control, order: dict, who: str, deadline: float,
                       peer_class=None, **peer_options):
    """A remote-control session of the first login session, seen by a
    PicturePeer (or `peer_class`) for the order's "codec" and "screen":
    the peer (its track watched while it is a track's), its relay running,
    and when it was asked for. The caller ends it with close_session."""
    service, login = await control.wait_state(pick_session, deadline, "a login session")
    codec = order.get("codec", "vdc")
    requested = time.monotonic()
    connection_id, attempt = await demo_operator.request_remote_control(
        control, service["service_id"], login, who, codec, deadline)
    width, height = (int(v) for v in order.get("screen", "1920x1080").split("x")[:2])
    peer = (peer_class or PicturePeer)(control, attempt["communication_channel_id"], codec,
                                       (width, height), **peer_options)
    peer.service_id, peer.connection_id, peer.requested = (service["service_id"], connection_id,
                                                           requested)
    if codec != "vdc":
        TrackWatch.current = peer.track
    peer.relay_task = asyncio.ensure_future(peer.relay())
    try:
        await start_rc(peer, codec)
    except BaseException:
        await close_session(control, peer)
        raise
    return peer


async def first_picture(peer, deadline: float) -> None:
    """Until the peer showed its first readable picture; the relay's error,
    or Failure when none came by `deadline`."""
    await unless_the_relay_ends(peer.relay_task, peer.first_shown, deadline,
                                lambda: "no picture of the scene was shown")


async def close_session(control: Control, peer) -> None:
    """Ends the peer's session (its relay, ticker, track watch and
    connection)."""
    peer.relay_task.cancel()
    peer.stop_custom_video()
    TrackWatch.current = None
    await peer.pc.close()
    await demo_operator.end_connection(control, peer.service_id, peer.connection_id)

