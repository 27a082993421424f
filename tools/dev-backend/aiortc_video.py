"""The operator peers' video receiver: room for whole frames of a large screen.

aiortc 1.4 (python3-aiortc in Debian 12) assembles video frames in a jitter
buffer of 128 RTP packets, about 150 KB: a key frame of a detailed 1280x720
or 1920x1080 screen is larger, is never assembled, and each picture loss
request it sends brings another such key frame, so no frame ever arrives.
A browser's receiver has no such limit. The operator peers of the
demonstration, the tests and the benchmarks give aiortc's video receivers a
buffer of 4096 packets instead; audio keeps aiortc's own.

receive_like_a_browser() goes further, for operators that measure a track
over a narrow or lossy link (see FrameBuffer).
"""

from __future__ import annotations

import aiortc.rtcrtpreceiver

VIDEO_JITTER_PACKETS = 4096


def allow_large_frames() -> None:
    """Makes the video receivers of RTCPeerConnections created from now on
    hold frames of up to VIDEO_JITTER_PACKETS packets. Idempotent."""
    module = aiortc.rtcrtpreceiver
    if getattr(module.JitterBuffer, "_pelm_large_frames", False):
        return
    original = module.JitterBuffer

    class JitterBuffer(original):
        _pelm_large_frames = True

        def __init__(self, capacity: int, prefetch: int = 0, is_video: bool = False):
            if is_video:
                capacity = max(capacity, VIDEO_JITTER_PACKETS)
            super().__init__(capacity, prefetch=prefetch, is_video=is_video)

    module.JitterBuffer = JitterBuffer


# A frame still incomplete this long after a later frame came whole is
# given up, as a browser's receiver gives up on packets that retransmission
# did not bring (the custom video's operator waits as long).
GAP_TIMEOUT = 1.0
# While a key frame is awaited, picture loss requests go out at most this
# often.
PLI_INTERVAL = 0.5


class FrameBuffer:
    """A video receiver's frame buffer that behaves as a browser's does,
    for operators that measure a track over a narrow or lossy link: a frame
    goes to the decoder as soon as its last packet (the RTP marker) is in,
    rather than when the next frame begins; a packet still missing
    GAP_TIMEOUT after later ones arrived gives its frame up, and from then
    on only a key frame goes to the decoder (the frames in between refer to
    what was lost), with a picture loss request, repeated while frames that
    cannot be decoded arrive. A frame that is still arriving (a large key
    frame on a narrow link) is not given up: only one that later frames
    overtook. Room for VIDEO_JITTER_PACKETS packets, as allow_large_frames
    gives. The interface is aiortc's JitterBuffer's:
    add(packet) -> (send a picture loss request, frame).

    FrameBuffer.on_give_up, when set, is told when each frame that it gives
    up began to hold the later ones up (time.monotonic())."""

    on_give_up = None

    def __init__(self, capacity: int, prefetch: int = 0, is_video: bool = False):
        self._capacity = max(capacity, VIDEO_JITTER_PACKETS)
        self._packets: dict[int, object] = {}  # unwrapped sequence -> packet
        self._next: int | None = None  # the first packet of the next frame
        self._highest: int | None = None
        self._blocked_since: float | None = None
        self._need_key = False
        self._last_pli = float("-inf")
        self.given_up = 0  # frames given up or dropped while a key frame was awaited

    @property
    def capacity(self) -> int:
        return self._capacity

    def _unwrap(self, sequence: int) -> int:
        if self._highest is None:
            return sequence
        delta = (sequence - self._highest) & 0xFFFF
        if delta >= 0x8000:
            delta -= 0x10000
        return self._highest + delta

    @staticmethod
    def _is_key(data: bytes) -> bool:
        # Annex B as aiortc's depayloader writes it: a key frame begins with
        # its sequence parameter set (7) or an IDR slice (5).
        return len(data) > 4 and data[:4] == b"\x00\x00\x00\x01" and data[4] & 0x1F in (5, 7)

    def add(self, packet):
        import time
        from aiortc.jitterbuffer import JitterFrame

        now = time.monotonic()
        seq = self._unwrap(packet.sequence_number)
        if self._highest is None or seq > self._highest:
            self._highest = seq
        if self._next is None:
            self._next = seq
        if seq < self._next or seq in self._packets:
            return False, None
        self._packets[seq] = packet
        pli = False
        while True:
            frame, blocked = self._take()
            if frame is not None:
                self._blocked_since = None
                data = b"".join(p._data for p in frame)
                if self._need_key and not self._is_key(data):
                    self.given_up += 1
                    if now - self._last_pli >= PLI_INTERVAL:
                        pli, self._last_pli = True, now
                    continue
                self._need_key = False
                return pli, JitterFrame(data=data, timestamp=frame[0].timestamp)
            if not blocked:
                self._blocked_since = None
                return pli, None
            if self._blocked_since is None and self._whole_frame_at(seq):
                self._blocked_since = now
            too_many = self._highest - self._next >= self._capacity
            if self._blocked_since is None and not too_many:
                return pli, None
            if not too_many and now - self._blocked_since < GAP_TIMEOUT:
                return pli, None
            if FrameBuffer.on_give_up is not None and self._blocked_since is not None:
                FrameBuffer.on_give_up(self._blocked_since)
            # Give up the frame that waits for the missing packet: go on at
            # the first frame that begins after the gap.
            after = sorted(s for s in self._packets if s > self._next)
            starts = [s for s in after if s - 1 in self._packets and
                      (self._packets[s - 1].marker or
                       self._packets[s - 1].timestamp != self._packets[s].timestamp)]
            self._next = starts[0] if starts else after[0]
            for s in list(self._packets):
                if s < self._next:
                    del self._packets[s]
            # Frames already whole behind another gap wait no longer.
            self._blocked_since = now if any(self._whole_frame_at(s) for s in after
                                             if s in self._packets and
                                             self._packets[s].marker) else None
            self.given_up += 1
            self._need_key = True
            if now - self._last_pli >= PLI_INTERVAL:
                pli, self._last_pli = True, now

    def _whole_frame_at(self, seq: int) -> bool:
        """The frame of packet `seq` has all its packets: from one with the
        marker back to one whose predecessor belongs to another frame."""
        p = self._packets.get(seq)
        if p is None:
            return False
        first = last = seq
        while first - 1 in self._packets and self._packets[first - 1].timestamp == p.timestamp:
            first -= 1
        while last + 1 in self._packets and self._packets[last + 1].timestamp == p.timestamp:
            last += 1
        return self._packets[last].marker and first - 1 in self._packets and first > self._next

    def _take(self):
        """The frame at the front when all of it is in; else whether a
        missing packet holds up packets that are in."""
        packets = []
        s = self._next
        while s in self._packets:
            p = self._packets[s]
            if packets and p.timestamp != packets[0].timestamp:
                break  # the frame ended without its marker
            packets.append(p)
            if p.marker:
                for k in range(self._next, s + 1):
                    del self._packets[k]
                self._next = s + 1
                return packets, False
            s += 1
        if packets and s in self._packets:
            for k in range(self._next, s):
                del self._packets[k]
            self._next = s
            return packets, False
        return None, bool(self._packets) and any(k > s for k in self._packets)


def receive_like_a_browser() -> None:
    """Makes video receivers of RTCPeerConnections created from now on use
    FrameBuffer. Idempotent."""
    module = aiortc.rtcrtpreceiver
    if getattr(module.JitterBuffer, "_pelm_browser_like", False):
        return
    original = module.JitterBuffer

    def make(capacity: int, prefetch: int = 0, is_video: bool = False):
        if is_video:
            return FrameBuffer(capacity, prefetch, is_video)
        return original(capacity, prefetch=prefetch, is_video=is_video)

    make._pelm_browser_like = True  # type: ignore[attr-defined]
    make._pelm_large_frames = True  # type: ignore[attr-defined]
    module.JitterBuffer = make
