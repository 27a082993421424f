"""The operator's side of the custom video, for the project's aiortc peers.

An operator receives the screen as A1DC messages on "pelm-video" (unordered,
so the packets of a frame and the frames themselves may arrive in any order),
rebuilds each frame's AV1 bitstream, decodes the frames in their order,
asks for a key frame when one is lost, and tells the agent how the video
arrives with a VideoReceiveStats message on "pelm-control" every
REPORT_INTERVAL seconds. This module is that receiver without the WebRTC
part:

    stats = ReceiveStats()
    frames = FrameAssembler(on_complete=stats.on_frame)
    on a message:   packet = parse_a1dc(message); stats.on_packet(packet, now, len(message))
                    for frame in frames.push(packet, now): decode it
    now and then:   for frame in frames.poll(now): decode it
                    if frames.wants_key(now, last): send key_frame_request()
    every interval: send stats.report(now, frames)

Times are time.monotonic() seconds.

What the receive statistics carry (little-endian; the agent reads version,
received_count, lost_count, both congestion counters and both delays):

    8  u32 version 1
    12 u32 the report's interval, ms
    16 u64 A1DC bytes received in the interval
    24 u32 frames completed in the interval
    28 u32 frames handed on for decoding in the interval
    32 u64 capture time of the newest frame completed, us
    40 u32 the highest packet sequence seen (unwrapped, low 32 bits)
    44 u32 key frames completed so far
    48 u32 received_count: A1DC packets received in the interval
    52 u32 lost_count: packets whose sequence number stayed missing for
           longer than REORDER_WINDOW, counted in the interval they are
           given up in
    56 u32 key-frame requests sent so far
    60 u32 congestion_count_a: frames given up in the interval
    64 u32 congestion_count_b: frames completed in the interval whose
           queueing delay was above LATE_FRAME
    68 i32 delay_a: how much the queueing delay grew since the previous
           interval, us (negative when it fell)
    72 i32 delay_b: the queueing delay in the interval, us

The queueing delay needs no common clock: for each frame, the arrival of its
first packet less its capture time (the A1DC header's, in the agent's clock)
is its transit time plus an unknown offset between the clocks; the least
transit time of the last DELAY_BASE_SECONDS stands for an empty path, and an
interval's queueing delay is its least transit time above that. The least
rather than the mean keeps a slow encode of one frame from looking like a
queue.
"""

from __future__ import annotations

import collections
import dataclasses
import struct

A1DC_HEADER = 48
ARC_VIDEO_KEY_FRAME_REQUEST = 3
ARC_VIDEO_RECEIVE_STATS = 4

REPORT_INTERVAL = 0.25
# A frame still incomplete this long after a later one completed is given up:
# time for the data channel's retransmission (after a timeout, when the
# first retransmission was lost too) over a path whose queues hold 200 ms
# each way.
GRACE = 1.0
# A missing packet sequence number that does not come within this is lost.
REORDER_WINDOW = GRACE
LATE_FRAME = 0.1
DELAY_BASE_SECONDS = 30.0
# Key-frame requests are repeated while frames that cannot be decoded
# arrive, at most this often (as the project's operator console does).
KEY_REQUEST_INTERVAL = 0.5


@dataclasses.dataclass
class Packet:
    frame: int
    capture_us: int
    width: int
    height: int
    frame_size: int
    sequence: int
    index: int
    count: int
    key: bool
    payload: bytes


def parse_a1dc(message: bytes) -> Packet | None:
    """One A1DC message; None when it is not one."""
    if len(message) < A1DC_HEADER or message[:4] != b"A1DC":
        return None
    version, header = struct.unpack_from("<HH", message, 4)
    if version != 1 or header != A1DC_HEADER:
        return None
    (frame, _ts, capture_us, width, height, frame_size, sequence, index, count, flags,
     length) = struct.unpack_from("<IIQIIIHHHHI", message, 8)
    if A1DC_HEADER + length != len(message) or count == 0 or index >= count:
        return None
    return Packet(frame, capture_us, width, height, frame_size, sequence, index, count,
                  bool(flags & 1), bytes(message[A1DC_HEADER:]))


def _leb128(data: bytes, at: int) -> tuple[int, int] | None:
    value = 0
    for i in range(8):
        if at >= len(data):
            return None
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value, at
    return None


def _put_leb128(out: bytearray, value: int) -> None:
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return


def assemble_av1(payloads: list[bytes]) -> bytes | None:
    """The frame's AV1 bitstream (OBUs with size fields) from its packets'
    payloads in index order; None when they do not fit together."""
    obus: list[list[bytes]] = []
    pending: list[bytes] | None = None
    for p in payloads:
        if not p:
            return None
        agg = p[0]
        z, y, w = bool(agg & 0x80), bool(agg & 0x40), (agg >> 4) & 3
        at = 1
        elements = []
        while at < len(p):
            if w and len(elements) == w - 1:
                size = len(p) - at
            else:
                r = _leb128(p, at)
                if r is None:
                    return None
                size, at = r
            if at + size > len(p):
                return None
            elements.append(p[at:at + size])
            at += size
        for i, element in enumerate(elements):
            if i == 0 and z:
                if pending is None:
                    return None
                pending.append(element)
            else:
                if pending is not None:
                    return None
                pending = [element]
            if not (i == len(elements) - 1 and y):
                obus.append(pending)
                pending = None
    if pending is not None:
        return None
    out = bytearray()
    for parts in obus:
        obu = b"".join(parts)
        if not obu:
            continue
        ext = 1 if obu[0] & 0x04 else 0
        if len(obu) < 1 + ext:
            return None
        out.append(obu[0] | 0x02)
        if ext:
            out.append(obu[1])
        _put_leb128(out, len(obu) - 1 - ext)
        out += obu[1 + ext:]
    return bytes(out)


def key_frame_request() -> bytes:
    return struct.pack("<II", ARC_VIDEO_KEY_FRAME_REQUEST, 8)


def _after(a: int, b: int) -> bool:
    """Frame counter a comes after b (32-bit serial numbers)."""
    return a != b and ((a - b) & 0xFFFFFFFF) < 0x80000000


@dataclasses.dataclass
class Frame:
    counter: int
    key: bool
    capture_us: int
    width: int
    height: int
    first_arrival: float
    completed: float
    wire_bytes: int
    data: bytes


class _Partial:
    def __init__(self, packet: Packet, now: float):
        self.parts: list[bytes | None] = [None] * packet.count
        self.got = 0
        self.first = packet
        self.first_arrival = now
        self.wire_bytes = 0


class FrameAssembler:
    """Collects packets into frames and hands the frames on in decoding
    order. A frame waits for the ones before it; when one of those is still
    incomplete GRACE after a later frame completed, it is given up (it and
    every frame up to the later one count as lost) and from then on frames
    wait for a key frame, which needs nothing before it."""

    def __init__(self, on_complete=None):
        """`on_complete(frame, now)` is told of each frame as it completes,
        also of one that will not be decoded (its timing still tells how
        the path is)."""
        self._on_complete = on_complete
        self._partial: dict[int, _Partial] = {}
        self._complete: dict[int, Frame] = {}
        self._next: int | None = None  # the counter to hand on next
        self.need_key = True
        self.lost_at: float | None = None  # the loss that the next key frame ends
        # Counters of the session.
        self.frames_completed = 0
        self.frames_delivered = 0
        self.keys_completed = 0
        self.frames_given_up = 0  # incomplete for too long, or behind one that was
        self.undecodable = 0  # completed while a key frame was awaited
        self.undecodable_since: float | None = None  # the first of them
        self.loss_events = 0
        # (when a loss began, seconds until its key frame was handed on)
        self.recoveries: list[tuple[float, float]] = []
        # Each loss: (when the frame began to hold later ones up, the frame
        # given up, packets of it that came, of how many; 0 of 0 when none
        # came).
        self.losses: list[tuple[float, int, int, int]] = []
        self.broken = 0  # frames whose packets did not fit together
        self.first_counter: int | None = None
        self.last_counter: int | None = None
        self.counters_seen: set[int] = set()
        self.key_counters_seen: set[int] = set()

    def push(self, packet: Packet, now: float) -> list[Frame]:
        self.counters_seen.add(packet.frame)
        if packet.key:
            self.key_counters_seen.add(packet.frame)
        if self.first_counter is None:
            self.first_counter = self.last_counter = packet.frame
        elif _after(packet.frame, self.last_counter):
            self.last_counter = packet.frame
        elif _after(self.first_counter, packet.frame):
            self.first_counter = packet.frame
        if self._next is not None and _after(self._next, packet.frame):
            return []  # a frame handed on or given up already
        p = self._partial.get(packet.frame)
        if p is None:
            if packet.frame in self._complete:
                return []
            p = self._partial[packet.frame] = _Partial(packet, now)
        if packet.index >= len(p.parts) or p.parts[packet.index] is not None:
            return []
        p.parts[packet.index] = packet.payload
        p.got += 1
        p.wire_bytes += A1DC_HEADER + len(packet.payload)
        if p.got < len(p.parts):
            return []
        del self._partial[packet.frame]
        data = assemble_av1(p.parts)  # type: ignore[arg-type]
        if data is None:
            self.broken += 1
            return []
        frame = Frame(packet.frame, packet.key, packet.capture_us, packet.width, packet.height,
                      p.first_arrival, now, p.wire_bytes, data)
        self.frames_completed += 1
        if self._on_complete:
            self._on_complete(frame, now)
        if frame.key:
            self.keys_completed += 1
        elif self.need_key:
            self.undecodable += 1
            if self.undecodable_since is None:
                self.undecodable_since = now
        self._complete[frame.counter] = frame
        return self._ready(now)

    def wants_key(self, now: float, last_request: float) -> bool:
        """A key frame is to be asked for: a frame was just lost, or frames
        that cannot be decoded have been arriving for GRACE (a frame that
        overtook a key frame still on its way asks for nothing), and the
        last request was KEY_REQUEST_INTERVAL ago or more."""
        if not self.need_key or now - last_request < KEY_REQUEST_INTERVAL:
            return False
        if self.lost_at is not None and last_request < self.lost_at:
            return True
        return self.undecodable_since is not None and now - self.undecodable_since >= GRACE

    def waiting_since(self) -> float | None:
        """When the first frame completed that waits for a missing one."""
        if self.need_key or self._next is None:
            return None
        return min((f.completed for c, f in self._complete.items() if _after(c, self._next)),
                   default=None)

    def poll(self, now: float) -> list[Frame]:
        """Gives up a frame that kept the later ones waiting too long."""
        since = self.waiting_since()
        if since is None or now - since < GRACE:
            return []
        later = min((c for c in self._complete if _after(c, self._next)),
                    key=lambda c: (c - self._next) & 0xFFFFFFFF)
        # Everything from the missing frame on references it: nothing but a
        # key frame can be shown now.
        self.frames_given_up += (later - self._next) & 0xFFFFFFFF
        self.loss_events += 1
        missing = self._partial.get(self._next)
        self.losses.append((since, self._next, missing.got if missing else 0,
                            len(missing.parts) if missing else 0))
        self.need_key = True
        self.lost_at = since
        self.undecodable_since = None
        return self._ready(now)

    def _drop_before(self, k: int) -> None:
        for c in list(self._complete):
            if _after(k, c):
                del self._complete[c]
                self.frames_given_up += 1
        for c in list(self._partial):
            if _after(k, c):
                del self._partial[c]

    def _ready(self, now: float) -> list[Frame]:
        out: list[Frame] = []
        keys = [c for c, f in self._complete.items()
                if f.key and (self._next is None or not _after(self._next, c))]
        if keys and (self.need_key or self._next not in self._complete):
            # The newest key frame: whatever came before it is stale.
            k = keys[0]
            for c in keys[1:]:
                if _after(c, k):
                    k = c
            self._drop_before(k)
            self._next = k
            if self.need_key and self.lost_at is not None:
                self.recoveries.append((self.lost_at, now - self.lost_at))
            self.need_key = False
            self.lost_at = None
            self.undecodable_since = None
        if self.need_key or self._next is None:
            return out
        while self._next in self._complete:
            frame = self._complete.pop(self._next)
            out.append(frame)
            self.frames_delivered += 1
            self._next = (self._next + 1) & 0xFFFFFFFF
        return out


class ReceiveStats:
    """The operator's VideoReceiveStats, one report per interval."""

    def __init__(self):
        self._highest: int | None = None  # unwrapped packet sequence
        self._missing: dict[int, float] = {}
        self._bases: collections.deque[tuple[float, float]] = collections.deque()
        self._prev_delay = 0.0
        self._interval_start: float | None = None
        self._given_up = 0
        self.total_packets = 0
        self.total_lost = 0
        self._reset()
        self.key_requests = 0

    def _reset(self) -> None:
        self.bytes = 0
        self.packets = 0
        self.frames = 0
        self.delivered = 0
        self.late = 0
        self.least_transit: float | None = None
        self.newest_capture_us = 0

    def on_packet(self, packet: Packet, now: float, size: int) -> None:
        if self._interval_start is None:
            self._interval_start = now
        self.bytes += size
        self.packets += 1
        self.total_packets += 1
        if self._highest is None:
            self._highest = packet.sequence
            return
        # The sequence nearest to the highest one seen, 16 bits unwrapped.
        delta = (packet.sequence - self._highest) & 0xFFFF
        if delta >= 0x8000:
            delta -= 0x10000
        seq = self._highest + delta
        if delta > 0:
            if delta > 4096:  # a jump this far is a restart: nothing to wait for
                self._missing.clear()
            else:
                for s in range(self._highest + 1, seq):
                    self._missing[s] = now
            self._highest = seq
        else:
            self._missing.pop(seq, None)

    def on_frame(self, frame: Frame, now: float) -> None:
        self.frames += 1
        transit = frame.first_arrival - frame.capture_us / 1e6
        if self.least_transit is None or transit < self.least_transit:
            self.least_transit = transit
        self.newest_capture_us = max(self.newest_capture_us, frame.capture_us)
        base = self._base(now, transit)
        if transit - base > LATE_FRAME:
            self.late += 1

    def on_delivered(self, n: int = 1) -> None:
        self.delivered += n

    def _base(self, now: float, transit: float) -> float:
        while self._bases and self._bases[0][0] < now - DELAY_BASE_SECONDS:
            self._bases.popleft()
        while self._bases and self._bases[-1][1] >= transit:
            self._bases.pop()
        self._bases.append((now, transit))
        return self._bases[0][1]

    def report(self, now: float, frames: FrameAssembler) -> bytes:
        lost = 0
        for s, since in list(self._missing.items()):
            if now - since >= REORDER_WINDOW:
                del self._missing[s]
                lost += 1
        self.total_lost += lost
        delay = 0.0
        if self.least_transit is not None and self._bases:
            delay = max(0.0, self.least_transit - self._bases[0][1])
        grew = delay - self._prev_delay if self.frames else 0.0
        if self.frames:
            self._prev_delay = delay
        start = self._interval_start if self._interval_start is not None else now
        gave_up = frames.frames_given_up - self._given_up
        self._given_up = frames.frames_given_up
        body = struct.pack(
            "<IIIIQIIQIIIIIIIii", ARC_VIDEO_RECEIVE_STATS, 76, 1,
            min(int((now - start) * 1000), 0xFFFFFFFF), self.bytes, self.frames,
            self.delivered, self.newest_capture_us, (self._highest or 0) & 0xFFFFFFFF,
            frames.keys_completed & 0xFFFFFFFF, self.packets, lost, self.key_requests,
            gave_up, self.late, _i32(grew * 1e6), _i32(delay * 1e6))
        self._interval_start = now
        self._reset()
        return body


def _i32(v: float) -> int:
    return max(-0x80000000, min(0x7FFFFFFF, int(round(v))))
