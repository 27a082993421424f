"""The operator peers' video receiver: room for whole frames of a large screen.

aiortc 1.4 (python3-aiortc in Debian 12) assembles video frames in a jitter
buffer of 128 RTP packets, about 150 KB: a key frame of a detailed 1280x720
or 1920x1080 screen is larger, is never assembled, and each picture loss
request it sends brings another such key frame, so no frame ever arrives.
A browser's receiver has no such limit. The operator peers of the
demonstration, the tests and the benchmarks give aiortc's video receivers a
buffer of 4096 packets instead; audio keeps aiortc's own.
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
