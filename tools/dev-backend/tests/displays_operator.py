#!/usr/bin/python3
"""One remote-control attempt on a desktop of several monitors (or a scaled
one), checked from the operator's side through the development backend, as
an operator meets the displays: with the custom video (AV1 on "pelm-video",
decoded with dav1d), the screen sources on "pelm-control" and the
clipboard.

    displays_operator.py --ready READY_FILE --session OS_SESSION_ID
                         --events EVENTS_FILE --commands COMMANDS_FILE
                         --pixels W1xH1,W2xH2,... [--main I] [--timeout 120]

The desktop shows monitors_app.py, one window on each monitor in a colour
of its own; it writes what it gets to EVENTS_FILE (among it each monitor's
place and size in the desktop's logical units) and takes commands from
COMMANDS_FILE. --pixels gives each monitor's size in pixels, in the
monitors' order, and --main the one that is the main display (0-based).
It checks:
- the ScreenSources list has one source per monitor, at the monitor's place
  and of its size in the desktop's units, the main display first;
- the picture is the main display's: its pixel size (VideoInfo and the
  decoded frames) and its window's colour;
- "Hello, World" typed with the Shift flag on the letters (not a held
  Shift key) arrives exact, after a click that gives the window focus;
- text the application copies reaches the operator over CLP1, and the
  operator's text is what the application pastes;
- for each monitor in turn, selected with SelectScreenSource: the picture
  turns to that monitor's (size and colour), and a click at its centre and
  at each of its corners lands in that monitor's window within 1 pixel of
  the aim;
- selected back to the main display, the picture and the pointer are the
  main display's again.
Each step prints one line; the exit status is 0 when all hold.
"""

from __future__ import annotations

import asyncio
import os
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from demo_operator import Control, Failure, Operator  # noqa: E402
from desktop_operator import (FLAG_SHIFT, Clipboard, EventFile, arguments, attempt,  # noqa: E402
                              bounded, click_at, fetch_until, keyboard, operate,
                              publish_operator_text, say, until)
from peer_parts import CustomVideo, start_rc, unless_the_relay_ends  # noqa: E402

ARC_VIDEO_INFO, ARC_SCREEN_SOURCES, ARC_SELECT_SCREEN_SOURCE = 1, 7, 8
# Windows-style virtual keys of what is typed.
VK_SPACE, VK_COMMA = 0x20, 0xBC
TEXT = "Hello, World"


def select_source(source_id: int) -> bytes:
    return struct.pack("<IIQ", ARC_SELECT_SCREEN_SOURCE, 16, source_id)


def strokes(text: str) -> list[tuple[int, int]]:
    """(virtual key, flags) for each character: letters by their keys, with
    the Shift flag for capitals."""
    out = []
    for c in text:
        if c.isalpha():
            out.append((ord(c.upper()), FLAG_SHIFT if c.isupper() else 0))
        elif c == " ":
            out.append((VK_SPACE, 0))
        elif c == ",":
            out.append((VK_COMMA, 0))
        else:
            raise ValueError(c)
    return out


def near(pixel, colour, tolerance=40) -> bool:
    return all(abs(int(a) - int(b)) <= tolerance for a, b in zip(pixel, colour))


def round_half_away(v: float) -> int:
    return int(v + 0.5) if v >= 0 else -int(-v + 0.5)


class Events(EventFile):
    """What monitors_app.py writes."""

    def monitors(self) -> list[tuple[int, int, int, int]]:
        """Each monitor's place and size in the desktop's units."""
        return [tuple(int(v) for v in line.split()[2:6]) for line in self.lines()
                if line.startswith("monitor ")]

    def colours(self) -> list[tuple[int, int, int]]:
        """The colour of each monitor's window."""
        return [tuple(int(v) for v in line.split()[7:10]) for line in self.lines()
                if line.startswith("monitor ")]

    def clicks(self) -> list[tuple[int, float, float]]:
        out = []
        for line in self.lines():
            if line.startswith("click "):
                _, i, x, y = line.split()
                out.append((int(i), float(x), float(y)))
        return out


class DisplaysOperator(CustomVideo, Operator):
    """The operator's peer with the custom video decoded, the control
    channel's screen sources and video sizes, and the clipboard."""

    TICK = 0.02

    def __init__(self, control: Control, attempt: dict):
        super().__init__(control, attempt["communication_channel_id"], "", 0)
        self.attempt = attempt
        self.clipboard = asyncio.get_running_loop().create_future()
        self.sources: list[dict] | None = None
        self.video_info: tuple[int, int] | None = None
        self.pictures = 0
        # The newest decoded picture: (size, the colour at its centre).
        self.newest: tuple[tuple[int, int], tuple[int, int, int]] | None = None
        self.start_custom_video()
        self.pc.on("datachannel", self.on_datachannel)

    def on_datachannel(self, channel) -> None:
        if channel.label == "pelm-control":
            channel.on("message", self.on_control)
            self.control_opened(channel)
        elif channel.label == "pelm-video":
            channel.on("message", self.on_video)
        elif channel.label == "pelm-clipboard" and not self.clipboard.done():
            ids = (self.attempt["service_connection_id"], self.attempt["communication_attempt_id"],
                   self.attempt["agent_instance_id"])
            self.clipboard.set_result(Clipboard(channel, ids))

    def on_control(self, message) -> None:
        if not isinstance(message, bytes) or len(message) < 8:
            return
        kind, = struct.unpack_from("<I", message)
        if kind == ARC_VIDEO_INFO and len(message) >= 16:
            self.video_info = struct.unpack_from("<II", message, 8)
        elif kind == ARC_SCREEN_SOURCES and len(message) >= 16:
            count, = struct.unpack_from("<I", message, 12)
            at, sources = 16, []
            for _ in range(count):
                sid, display, x, y, w, h, n = struct.unpack_from("<QQiiiiI", message, at)
                title = message[at + 36:at + 36 + n].decode("utf-8", "replace")
                sources.append({"id": sid, "display": display, "rect": (x, y, w, h),
                                "title": title})
                at += 36 + n
            self.sources = sources

    def decoded(self, picture, arrived: float) -> None:
        rgb = picture.to_ndarray(format="rgb24")
        self.pictures += 1
        self.newest = ((picture.width, picture.height),
                       tuple(rgb[picture.height // 2, picture.width // 2]))

    async def close(self) -> None:
        self.stop_custom_video()
        await self.pc.close()


async def the_picture_of(op: DisplaysOperator, index: int, pixels, colours, deadline: float,
                         since: int) -> None:
    """Waits until VideoInfo and a picture decoded after `since` are monitor
    `index`'s: its pixel size and its window's colour."""
    want = pixels[index]
    colour = colours[index]

    def shown():
        return (op.video_info == want and op.pictures > since and op.newest is not None
                and op.newest[0] == want and near(op.newest[1], colour))

    try:
        await until(f"the picture of monitor {index}", deadline, shown, 0.05)
    except Failure:
        raise Failure(f"monitor {index}: VideoInfo {op.video_info}, newest picture {op.newest}"
                      f" ({op.pictures} decoded), not {want} in {colour}") from None


async def click(channel, events: Events, x: float, y: float, deadline: float):
    """A left click at (x, y), fractions of the picture; where it landed."""
    before = len(events.clicks())
    await click_at(channel, x, y, 0.08)
    await until("the click in the application", deadline, lambda: len(events.clicks()) > before)
    return events.clicks()[before]


async def check(control: Control, args) -> None:
    deadline = time.monotonic() + args.timeout
    events = Events(Path(args.events))
    commands = Path(args.commands)
    pixels = [tuple(int(v) for v in size.split("x")) for size in args.pixels.split(",")]
    monitors = events.monitors()
    colours = events.colours()
    if len(monitors) != len(pixels):
        raise Failure(f"the application shows {len(monitors)} monitors, not {len(pixels)}")
    async with attempt(control, args, deadline, DisplaysOperator) as op:

        async def wait(what, awaitable):
            return await unless_the_relay_ends(op.relay_task, awaitable, deadline, what)

        await start_rc(op, "vdc")
        await wait("the screen sources", until("ScreenSources", deadline, lambda: op.sources))
        listed = [s["rect"] for s in op.sources]
        if sorted(listed) != sorted(monitors):
            raise Failure(f"the sources lie at {listed}, the monitors at {monitors}")
        if listed[0] != monitors[args.main]:
            raise Failure(f"the first source is {op.sources[0]}, not monitor {args.main}"
                          f" at {monitors[args.main]} as the main display")
        source_of = {monitors.index(s["rect"]): s["id"] for s in op.sources}
        say("the screen sources are the monitors at their places in the desktop's units, the"
            f" main display first: {listed}")

        await wait("the main display's picture",
                   the_picture_of(op, args.main, pixels, colours, deadline, 0))
        say(f"the picture is the main display's: {pixels[args.main][0]}x{pixels[args.main][1]}"
            " pixels in its colour")

        channel = op.control_dc
        # A click gives the main display's window the keyboard focus.
        await click(channel, events, 0.5, 0.5, deadline)
        await asyncio.sleep(0.3)  # as a person types after the click
        for vk, flags in strokes(TEXT):
            channel.send(keyboard(vk, True, flags))
            await asyncio.sleep(0.03)
            channel.send(keyboard(vk, False, flags))
            await asyncio.sleep(0.03)
        try:
            await until("the typed text", deadline, lambda: events.last("text ") == TEXT)
        except Failure:
            raise Failure(f"the application got {events.last('text ')!r}, not {TEXT!r}") from None
        say(f"{TEXT!r} typed with the Shift flag arrived exact")

        clipboard = await bounded(op.clipboard, deadline, "pelm-clipboard")
        copied = f"copied in the application {os.getpid()}"
        with commands.open("a", encoding="utf-8") as out:
            out.write(f"copy {copied}\n")
        await fetch_until(clipboard, copied, deadline, "the application's text")
        say("the application's copied text reached the operator over CLP1")
        sent = await publish_operator_text(clipboard, deadline)
        for _ in range(50):
            with commands.open("a", encoding="utf-8") as out:
                out.write("paste\n")
            await asyncio.sleep(0.3)
            if events.last("pasted ") == sent:
                break
        if events.last("pasted ") != sent:
            raise Failure(f"the application pasted {events.last('pasted ')!r}, not {sent!r}")
        say("the operator's text is what the application pastes")

        # (A UIQL query that finds the application's "Press me" button and
        # presses it belongs here, on the same attempt: the application logs
        # "pressed".)

        order = [args.main] + [i for i in range(len(monitors)) if i != args.main] + [args.main]
        shown = args.main
        aims = [("the centre", 0.5, 0.5), ("the top left corner", 0.0, 0.0),
                ("the top right corner", 1.0, 0.0), ("the bottom left corner", 0.0, 1.0),
                ("the bottom right corner", 1.0, 1.0)]
        for step, index in enumerate(order):
            if index != shown:
                since = op.pictures
                channel.send(select_source(source_of[index]))
                await wait(f"monitor {index}'s picture",
                           the_picture_of(op, index, pixels, colours, deadline, since))
                shown = index
                say(f"SelectScreenSource {source_of[index]}: the picture is monitor {index}'s"
                    f" ({pixels[index][0]}x{pixels[index][1]})")
            _, _, width, height = monitors[index]
            px, py = pixels[index]
            scale = px / width
            last = step == len(order) - 1
            for name, fx, fy in aims[:1] if last and step > 0 else aims:
                aim = (round_half_away(fx * (px - 1)), round_half_away(fy * (py - 1)))
                landed = await click(channel, events, aim[0] / (px - 1), aim[1] / (py - 1),
                                     deadline)
                on, lx, ly = landed
                off = max(abs(lx * scale - aim[0]), abs(ly * scale - aim[1]))
                if on != index or off > 1.0 + 1e-6:
                    raise Failure(f"a click at {name} of monitor {index} (pixel {aim}) landed on"
                                  f" monitor {on} at {lx},{ly} (x{scale:g}: {off:.2f} px off)")
            say(f"monitor {index}: clicks at the centre"
                f"{'' if last and step > 0 else ' and the corners'} landed within 1 pixel")
        if len(order) > 2:
            say("switched back to the main display: its picture and the pointer are back")


if __name__ == "__main__":
    parser = arguments(__doc__, timeout=120, codec="vdc")
    parser.add_argument("--events", required=True)
    parser.add_argument("--commands", required=True)
    parser.add_argument("--pixels", required=True)
    parser.add_argument("--main", type=int, default=0)
    operate(check, parser)
