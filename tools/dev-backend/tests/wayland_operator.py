#!/usr/bin/python3
"""One remote-control attempt on a Wayland desktop (GNOME's or a wlroots
compositor's), checked end to end from the operator's side, through the
development backend.

    wayland_operator.py --ready READY_FILE --session OS_SESSION_ID
                        --events EVENTS_FILE --kill-compositor PID_FILE
                        [--no-frames] [--app-clipboard] [--codec h264] [--timeout 120]

The desktop shows wayland_app.py full screen (its red patch at 700,300),
which writes what it gets to EVENTS_FILE. WAYLAND_DISPLAY (and
XDG_RUNTIME_DIR) name the compositor for wl-copy and wl-paste. As
desktop_operator.py's peer, it checks:
- the video track's frames decode and show the patch where it is;
- on the static screen no new frame arrives for 2 s beyond the refreshes
  (one a second on the track);
- a click sent on "pelm-control" arrives in the client at that point;
- the keys a, A (with Shift), Return, Left and F5 arrive as the client
  reports them;
- text copied with wl-copy reaches the operator over CLP1, and the
  operator's text is what wl-paste gives;
- killing the compositor (the pid in PID_FILE) ends the attempt, with the
  loss reported within 5 s: the agent closes the channel and the attempt
  ends with a reason naming the loss (see loss_reported).
With --no-frames (a compositor that negotiates its stream but sends no
frame: headless KWin) the video track's arrival stands for the frames and
the still screen. With --app-clipboard the other application of the
clipboard is wayland_app.py itself (WAYLAND_APP_CLIPBOARD=1): the text it
copies on the click reaches the operator, and the operator's text is what it
reads back.
Each step prints one line; the exit status is 0 when all hold.
"""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from demo_operator import Control, Failure  # noqa: E402
from desktop_operator import (FLAG_SHIFT, PATCH, EventFile, arguments, attempt,  # noqa: E402
                              bounded, click_at, fetch_until, keyboard, operate,
                              publish_operator_text, say, see_the_patch,
                              the_agent_closes_the_channel, until)
from peer_parts import start_rc  # noqa: E402


# Windows-style virtual keys of the ARC keyboard messages.
VK_SHIFT, VK_RETURN, VK_LEFT, VK_A, VK_F5 = 0x10, 0x0D, 0x25, 0x41, 0x74
FLAG_EXTENDED = 16
STATIC_WINDOW = 2.0
REFRESHES_IN_WINDOW = 3  # one a second, and one at the window's edge


def wl_paste() -> str:
    r = subprocess.run(["wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"],
                       capture_output=True, timeout=10)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""


class Events(EventFile):
    """What wayland_app.py writes."""

    def clicks(self) -> list[tuple[int, int]]:
        return [tuple(int(v) for v in line.split()[1:3]) for line in self.lines()
                if line.startswith("click ")]

    def copied(self) -> str:
        return self.last("copied ") or ""

    def pasted(self) -> list[str]:
        return [line[10:] for line in self.lines() if line.startswith("clipboard ")]

    def keys(self) -> list[str]:
        # The modifiers themselves (ours or the agent's) are not what was typed.
        return [line[4:] for line in self.lines() if line.startswith("key ")
                and line[4:] not in ("Shift_L", "Shift_R", "Control_L", "Control_R")]


async def wl_clipboard(clipboard, deadline: float) -> None:
    """Text both ways with wl-copy and wl-paste."""
    copied = f"copied with wl-copy {os.getpid()}"
    copier = subprocess.Popen(["wl-copy", "--foreground", "--type",
                               "text/plain;charset=utf-8", copied],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        await fetch_until(clipboard, copied, deadline, "wl-copy's text")
        say("wl-copy's text reached the operator over CLP1")
    finally:
        copier.kill()
        copier.wait()

    sent = await publish_operator_text(clipboard, deadline)
    await until("the operator's text in wl-paste", deadline, lambda: wl_paste() == sent, 0.3)
    say("the operator's text is what wl-paste gives")


async def app_clipboard(clipboard, events: "Events", deadline: float) -> None:
    """Text both ways with the desktop's GTK client, which copied on the
    click and reads each new clipboard."""
    copied = await until("the client's copy", deadline, events.copied)
    await fetch_until(clipboard, copied, deadline, "the GTK client's text")
    say("the GTK client's text reached the operator over CLP1")
    sent = await publish_operator_text(clipboard, deadline)
    await until("the operator's text in the GTK client", deadline,
                lambda: sent in events.pasted(), 0.3)
    say("the operator's text is what the GTK client reads")


# How the end of an attempt names the desktop's loss: the agent's capture
# failing for good. The session's window (a client of the same compositor)
# goes at the same moment, but the agent's own report names the cause, and
# the attempt closes with it as a code. Any other end (the window's loss,
# the channel dropped by the transport, the lease, an agent that crashed,
# the operator) is not the loss reported.
CAPTURE_LOST = "screen_capture_permanent_error"


async def loss_reported(control: Control, attempt_id: str, deadline: float) -> str:
    """Waits for the attempt's end at the backend: the agent closed its
    channel and the attempt closed with a reason naming the loss. Returns
    the reason; a Failure names the end it saw instead."""
    seen: dict = {}

    def closed(state):
        for c in state["connections"]:
            for a in c["attempts"]:
                if a["communication_attempt_id"] == attempt_id:
                    seen.update(a)
                    if a["closed"] is not None and a["channel"]["closed"] is not None:
                        return a
        return None

    try:
        found = await control.wait_state(closed, deadline, "the attempt's end")
    except Failure:
        raise Failure(f"the attempt did not end with a reason within 5 s: closed="
                      f"{seen.get('closed')}, channel {(seen.get('channel') or {}).get('closed')}"
                      ) from None
    by = found["channel"]["closed"].get("by")
    if by != "peer":
        raise Failure(f"the channel was not closed by the agent but by {by}")
    # The attempt closes with the code of the cause; the agent's status
    # keeps its whole text ("video_stream_failed: screen_capture_...").
    reason = found["closed"]
    if reason == CAPTURE_LOST:
        return f"closed: {reason}"
    raise Failure(f"the attempt ended for another reason: closed={found['closed']}, "
                  f"statuses {found['statuses']}")


async def check(control: Control, args) -> None:
    deadline = time.monotonic() + args.timeout
    events = Events(Path(args.events))
    async with attempt(control, args, deadline) as operator:
        # What the service grants is what the agent's hello offered, of the asked.
        granted = (operator.attempt.get("request") or {}).get("granted_capabilities") or []
        say(f"the attempt grants {', '.join(granted)}")
        if args.no_frames:
            tracks = []
            operator.pc.on("track", tracks.append)
            await start_rc(operator, args.codec)
            await bounded(operator.control_channel, deadline, "pelm-control")
            await until("the video track", deadline,
                        lambda: any(t.kind == "video" for t in tracks))
            say("the video track is negotiated (the compositor sends no frame)")
        else:
            await see_the_patch(operator, args, deadline)

            # The screen stands still: only the refreshes come.
            await asyncio.sleep(1.5)
            before = operator.frames
            await asyncio.sleep(STATIC_WINDOW)
            extra = operator.frames - before
            if extra > REFRESHES_IN_WINDOW:
                raise Failure(f"{extra} frames in {STATIC_WINDOW} s of a static screen")
            say(f"a static screen sent {extra} frames in {STATIC_WINDOW:.0f} s (refreshes only)")

        control_channel = await bounded(operator.control_channel, deadline, "pelm-control")
        await click_at(control_channel, PATCH[0] / 1280, PATCH[1] / 720)
        at = await until("the click in the Wayland client", deadline,
                         lambda: (events.clicks() or [None])[-1])
        if any(abs(a - b) > args.click_tolerance for a, b in zip(at, PATCH)):
            raise Failure(f"the click landed at {at}, not at {PATCH}")
        say(f"the click arrived in the Wayland client at {at[0]},{at[1]}")

        await asyncio.sleep(0.3)  # as a person types after the click
        for key, down, flags in ((VK_A, True, 0), (VK_A, False, 0),
                                 (VK_SHIFT, True, FLAG_SHIFT), (VK_A, True, FLAG_SHIFT),
                                 (VK_A, False, FLAG_SHIFT), (VK_SHIFT, False, 0),
                                 (VK_RETURN, True, 0), (VK_RETURN, False, 0),
                                 (VK_LEFT, True, FLAG_EXTENDED), (VK_LEFT, False, FLAG_EXTENDED),
                                 (VK_F5, True, 0), (VK_F5, False, 0)):
            control_channel.send(keyboard(key, down, flags))
            await asyncio.sleep(0.05)
        wanted = ["a", "A", "Return", "Left", "F5"]
        try:
            await until("the keys in the Wayland client", deadline,
                        lambda: events.keys()[-5:] == wanted)
        except Failure:
            raise Failure(f"the client got the keys {events.keys()}, not {wanted}") from None
        say("the keys a, A, Return, Left and F5 arrived in the Wayland client")

        clipboard = await bounded(operator.clipboard, deadline, "pelm-clipboard")
        if args.app_clipboard:
            await app_clipboard(clipboard, events, deadline)
        else:
            await wl_clipboard(clipboard, deadline)

        # The compositor goes: the attempt ends with the loss reported. The
        # test writes its PID once it has checked what it checks while the
        # compositor runs.
        def compositor_pid() -> int:
            try:
                return int(Path(args.kill_compositor).read_text().strip() or 0)
            except (OSError, ValueError):
                return 0
        pid = await until("the compositor's PID in " + args.kill_compositor, deadline,
                          compositor_pid)
        killed = time.monotonic()
        os.kill(pid, signal.SIGKILL)
        # The relay ends when the agent closes the channel.
        await the_agent_closes_the_channel(
            operator.relay_task, 5, "the attempt went on for 5 s after the compositor was killed")
        reason = await loss_reported(control, operator.attempt["communication_attempt_id"],
                                     killed + 5)
        operator.left_by_the_agent = True
        say(f"the compositor's loss ended the attempt within {time.monotonic() - killed:.1f} s"
            f" ({reason})")


if __name__ == "__main__":
    parser = arguments(__doc__, timeout=120)
    parser.add_argument("--events", required=True)
    parser.add_argument("--kill-compositor", required=True)
    parser.add_argument("--no-frames", action="store_true")
    parser.add_argument("--app-clipboard", action="store_true")
    parser.add_argument("--click-tolerance", type=int, default=3)
    operate(check, parser)
