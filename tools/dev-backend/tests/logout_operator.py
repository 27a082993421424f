#!/usr/bin/python3
"""One remote-control attempt on a Wayland desktop that streams until the
session is logged out, from the operator's side, through the development
backend.

    logout_operator.py --ready READY_FILE --session OS_SESSION_ID
                       --streaming FLAG_FILE [--codec h264] [--timeout 60]

Once a decoded frame shows wayland_app.py's patch, it writes FLAG_FILE (the
test then ends the session) and waits for the agent to close the channel;
it prints the attempt's close at the backend. The test times the end.
Each step prints one line; the exit status is 0 when all hold.
"""

from __future__ import annotations

import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from demo_operator import Control, Failure  # noqa: E402
from desktop_operator import (DesktopOperator, arguments, operate, request, say,  # noqa: E402
                              see_the_patch)


async def check(control: Control, args) -> None:
    deadline = time.monotonic() + args.timeout
    _, attempt = await request(control, args, deadline)
    operator = DesktopOperator(control, attempt)
    relay = asyncio.ensure_future(operator.relay())
    try:
        await see_the_patch(operator, relay, args, deadline)
        Path(args.streaming).write_text(f"{time.time()}\n", encoding="utf-8")
        say("streaming; the session may end")
        done, _ = await asyncio.wait({relay}, timeout=max(deadline - time.monotonic(), 0.1))
        if relay not in done:
            raise Failure("the attempt went on until the operator's time ran out")
        err = relay.exception()
        if not str(err).startswith("the agent closed the channel"):
            raise Failure(f"the operator's relay ended with {err!r}, not the channel's close")
        say(f"the agent closed the channel after {operator.frames} frames")
    finally:
        relay.cancel()
        await operator.pc.close()


if __name__ == "__main__":
    parser = arguments(__doc__, timeout=60)
    parser.add_argument("--streaming", required=True)
    operate(check, parser)
