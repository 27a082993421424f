"""What the operator peers of the desktop tests (displays_operator.py,
desktop_operator.py's) and the benchmarks' peer (bench/support/picture_peer.py)
share: the receiving end of the custom video, and a wait that the peer's
relay can cut short.

Both find it on sys.path: the operators beside them, the benchmarks' peer
through the dev backend's tests folder.
"""

from __future__ import annotations

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import av  # noqa: E402

from demo_operator import Failure  # noqa: E402
import vdc_receiver  # noqa: E402


class CustomVideo:
    """The custom video ("pelm-video", A1DC messages) as the project's
    console receives it, for a demo_operator.Operator: frames assembled as
    vdc_receiver.py does, decoded with dav1d (one frame thread: each picture
    comes out of its own decode), key frames asked for on loss, receive
    statistics on "pelm-control" every vdc_receiver.REPORT_INTERVAL.

    The peer calls start_custom_video() once, control_opened() with its
    "pelm-control" channel, on_video() with each "pelm-video" message and
    stop_custom_video() at its end; each decoded picture goes to its
    decoded(picture, arrived), with the time its frame's last message
    arrived."""

    TICK = 0.05  # how often frames given up and key frames are looked at

    def start_custom_video(self) -> None:
        self.control_dc = None
        self.stats = vdc_receiver.ReceiveStats()
        self.frames = vdc_receiver.FrameAssembler(on_complete=self.stats.on_frame)
        self.decoder = None
        self.decode_errors = 0
        self.video_bytes: list[tuple[float, int]] = []
        self.key_requests: list[float] = []
        self.ticker: asyncio.Future | None = None

    def decoded(self, picture: av.VideoFrame, arrived: float) -> None:
        raise NotImplementedError

    def control_opened(self, channel, reports: bool = True) -> None:
        """The control channel; with `reports`, the ticker that reports on
        it (receive statistics belong to the custom video: a track has
        RTCP)."""
        self.control_dc = channel
        if reports and self.ticker is None:
            self.ticker = asyncio.ensure_future(self.tick())

    def on_video(self, message) -> None:
        if not isinstance(message, bytes):
            return
        now = time.monotonic()
        self.video_bytes.append((now, len(message)))
        packet = vdc_receiver.parse_a1dc(message)
        if packet is None:
            return
        self.stats.on_packet(packet, now, len(message))
        self.show(self.frames.push(packet, now), now)

    def show(self, frames: list[vdc_receiver.Frame], now: float) -> None:
        for f in frames:
            if self.decoder is None:
                self.decoder = av.CodecContext.create("libdav1d", "r")
                self.decoder.options = {"framethreads": "1"}
            try:
                pictures = self.decoder.decode(av.Packet(f.data))
            except av.AVError:
                self.decode_errors += 1
                continue
            self.stats.on_delivered()
            for p in pictures:
                self.decoded(p, now)

    def send_control(self, data: bytes) -> None:
        if self.control_dc is not None and self.control_dc.readyState == "open":
            self.control_dc.send(data)

    async def tick(self) -> None:
        """Gives up frames that never came, asks for key frames, reports."""
        next_report = time.monotonic() + vdc_receiver.REPORT_INTERVAL
        last_request = -1e9
        try:
            while True:
                await asyncio.sleep(self.TICK)
                now = time.monotonic()
                self.show(self.frames.poll(now), now)
                # As the project's console does: ask when a frame was lost,
                # and again while frames arrive that cannot be decoded.
                if self.frames.wants_key(now, last_request):
                    self.send_control(vdc_receiver.key_frame_request())
                    self.key_requests.append(now)
                    self.stats.key_requests += 1
                    last_request = now
                if now >= next_report:
                    self.send_control(self.stats.report(now, self.frames))
                    next_report = now + vdc_receiver.REPORT_INTERVAL
        except asyncio.CancelledError:
            return

    def stop_custom_video(self) -> None:
        if self.ticker is not None:
            self.ticker.cancel()


async def start_rc(peer, codec: str) -> None:
    """Asks the agent, over the backend's channel, to start remote control
    with `codec` on the local network."""
    await peer.send({"type": "start_rc",
                     "payload": {"webrtc_policy": "local", "preferred_codec": codec}})


async def unless_the_relay_ends(relay: asyncio.Future, awaitable, deadline: float, what):
    """The result of `awaitable`, unless the peer's relay ends first (its
    error is raised) or `deadline` passes: a Failure, "timed out waiting for
    `what`", or what `what()` says when it is a function (called then)."""
    waited = asyncio.ensure_future(awaitable)
    try:
        done, _ = await asyncio.wait({relay, waited},
                                     timeout=max(deadline - time.monotonic(), 0.1),
                                     return_when=asyncio.FIRST_COMPLETED)
        if relay in done:
            relay.result()
        if waited not in done:
            raise Failure(what() if callable(what) else f"timed out waiting for {what}")
        return waited.result()
    finally:
        if waited is not awaitable and not waited.done():
            waited.cancel()
