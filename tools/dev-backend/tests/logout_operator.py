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

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from demo_operator import Control  # noqa: E402
from desktop_operator import (arguments, attempt, operate, say, see_the_patch,  # noqa: E402
                              the_agent_closes_the_channel)


async def check(control: Control, args) -> None:
    deadline = time.monotonic() + args.timeout
    async with attempt(control, args, deadline) as operator:
        await see_the_patch(operator, args, deadline)
        Path(args.streaming).write_text(f"{time.time()}\n", encoding="utf-8")
        say("streaming; the session may end")
        await the_agent_closes_the_channel(operator.relay_task,
                                           max(deadline - time.monotonic(), 0.1),
                                           "the attempt went on until the operator's time ran out")
        operator.left_by_the_agent = True
        say(f"the agent closed the channel after {operator.frames} frames")


if __name__ == "__main__":
    parser = arguments(__doc__, timeout=60)
    parser.add_argument("--streaming", required=True)
    operate(check, parser)
