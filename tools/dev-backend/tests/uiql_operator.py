#!/usr/bin/python3
"""UIQL queries through the real agent, from the operator's side of the
development backend: a remote-control attempt whose channel is switched to
UIQL mode ("start_uiql"), one query at a time ("uiql_query" answered by
"uiql_result"; a screenshot's image arrives before its result and is
skipped). A desktop test uses it as a module,

    uiql = await Uiql.open(control, service_id, attempt, deadline)
    button = await uiql.find_one(pid, "button[name='Press me']", deadline)
    answer = await uiql.ask({"op": "click", "ref": button["ref"]}, deadline)

or as a program, which runs the steps of a desktop test against the
application PID (linux-host/tests/accessibility/probe_app.py, whose lines
go to APP_LOG):

    uiql_operator.py --ready READY_FILE --session OS_SESSION_ID --pid PID
                     --app-log APP_LOG [--timeout 60]

- the find of its "Press me" button in its process answers one element
  (the step prints its bounds, which a Wayland client's toolkit cannot
  give in the desktop's coordinates);
- a click on it reaches the application ("clicked 1" in its log), and the
  label it changes reads "Pressed 1";
- a screenshot of its window answers; the step prints "screenshot: result"
  or "screenshot: error CODE MESSAGE", which the test judges (a Wayland
  compositor keeps its clients' places to itself).
Each step prints one line; the exit status is 0 when all hold.
"""

from __future__ import annotations

import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import demo_operator  # noqa: E402
from demo_operator import Control, Failure, end_connection  # noqa: E402
from desktop_operator import arguments, operate, request, say, until  # noqa: E402


class Uiql:
    """One attempt's channel in UIQL mode."""

    def __init__(self, control: Control, attempt: dict):
        self.control = control
        self.attempt = attempt
        self.channel_id = attempt["communication_channel_id"]
        self.seen = 0
        self.requests = 0

    @classmethod
    async def open(cls, control: Control, attempt: dict, deadline: float) -> "Uiql":
        """Switches the attempt's channel to UIQL mode; waits for "uiql_ready"."""
        uiql = cls(control, attempt)
        await uiql.send({"type": "start_uiql", "protocol_version": 1})
        await uiql.next_message(("uiql_ready",), deadline)
        return uiql

    async def send(self, message: dict) -> None:
        await self.control.post("/_control/channel_send",
                                {"channel_id": self.channel_id, "json": message})

    async def next_message(self, kinds: tuple, deadline: float) -> dict:
        """The agent's next text message of one of `kinds`; others pass."""
        while time.monotonic() < deadline:
            channel = await self.control.get("/_control/channel", channel_id=self.channel_id,
                                             since=self.seen, wait_ms=2000)
            for message in channel["inbox"][self.seen:]:
                self.seen += 1
                msg = demo_operator.channel_json(message)
                if msg is not None and msg.get("type") in kinds:
                    return msg
            if channel["closed"] is not None:
                raise Failure(f"the agent closed the channel: {channel['closed']}")
        raise Failure(f"timed out waiting for {' or '.join(kinds)}")

    async def ask(self, query: dict, deadline: float) -> dict:
        """The payload of the query's "uiql_result": {"result": ...} or
        {"error": {"code": ..., "message": ...}}."""
        self.requests += 1
        request_id = f"uiql-{self.requests}"
        await self.send({"type": "uiql_query", "protocol_version": 1,
                         "communication_attempt_id": self.attempt["communication_attempt_id"],
                         "request_id": request_id, "query": query})
        while True:
            msg = await self.next_message(("uiql_result",), deadline)
            if msg.get("request_id") == request_id:
                return msg.get("payload") or {}

    async def find_one(self, pid: int, selector: str, deadline: float,
                       fields=("name", "role")) -> dict:
        """The one element `selector` finds in the process, once it shows."""
        while True:
            answer = await self.ask({"op": "find", "scope": {"pid": pid}, "selector": selector,
                                     "fields": list(fields)}, deadline)
            items = (answer.get("result") or {}).get("items") or []
            if len(items) == 1:
                return items[0]
            if time.monotonic() > deadline:
                raise Failure(f"timed out waiting for the find of {selector}; the last answer: "
                              f"{answer}")
            await asyncio.sleep(0.5)


def error_of(payload: dict) -> str:
    error = payload.get("error")
    return f"{error.get('code')} {error.get('message')}" if isinstance(error, dict) else ""


async def check(control: Control, args) -> None:
    deadline = time.monotonic() + args.timeout
    service_id, attempt = await request(control, args, deadline)
    try:
        uiql = await Uiql.open(control, attempt, deadline)
        say("the agent is in UIQL mode")
        button = await uiql.find_one(args.pid, "button[name='Press me']", deadline,
                                     ("name", "role", "bounds"))
        say(f"found the button {button['name']!r} ({button['role']}), bounds "
            f"{button['bounds']}")
        clicked = await uiql.ask({"op": "click", "ref": button["ref"]}, deadline)
        if (clicked.get("result") or {}).get("completed") is not True:
            raise Failure(f"the click answered {clicked}")
        log = Path(args.app_log)
        await until("the application to log the press", deadline,
                    lambda: "clicked 1" in log.read_text(encoding="utf-8", errors="replace"))
        say("the application logged the press")
        label = await uiql.find_one(args.pid, "static_text[name='Pressed 1']", deadline)
        say(f"the label reads {label['name']!r}")
        window = button.get("window_ref") or (
            await uiql.find_one(args.pid, "window[name='Pelm Probe']", deadline))["ref"]
        shot = await uiql.ask({"op": "screenshot", "ref": window}, deadline)
        say("screenshot: " + ("result" if "result" in shot else "error " + error_of(shot)))
    finally:
        await end_connection(control, service_id, attempt["service_connection_id"])


if __name__ == "__main__":
    parser = arguments(__doc__, timeout=60)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--app-log", required=True)
    operate(check, parser)
