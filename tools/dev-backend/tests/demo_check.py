#!/usr/bin/python3
"""scripts/demo on a product build, as a newcomer sees it, then the picture it
saved: the remote screen must show the demonstration's desktop, its colour
kept (Xvfb resets the root window when its last client leaves) and its
window uncovered (the launcher window opens at the top left).

    demo_check.py PRODUCT_BUILD_DIR

The demonstration's output is passed through; the exit status is 0 when it
succeeded and the picture shows what it should.
"""

from __future__ import annotations

import struct
import subprocess
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
DESKTOP = (0x1F, 0x6F, 0xEB)  # xsetroot -solid '#1f6feb'
TERMINAL = (0xFD, 0xF6, 0xE3)  # the background of the demonstration's window
# Points of the 1280x720 screen: bare desktop below and right of the windows,
# and the empty lower half of the demonstration's window (demo_desktop.py, at
# +600+120, 486x266 pixels).
DESKTOP_POINTS = [(1270, 710), (700, 650), (1200, 60)]
TERMINAL_POINTS = [(650, 330), (850, 330), (1050, 330), (1070, 370)]
PICTURE_LINE = "==> the operator's picture of the remote screen: "


def read_png(path: Path) -> tuple[int, int, bytes]:
    """Width, height and packed RGB rows of the demonstration's PNG (8-bit
    RGB, no interlace, as demo_operator.py writes it)."""
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is no PNG file")
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 2, 0):
                raise ValueError(f"{path}: not 8-bit RGB without interlace")
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = 3 * width
    rows = []
    for y in range(height):
        row = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        if row[0] != 0:
            raise ValueError(f"{path}: row {y} uses filter {row[0]}")
        rows.append(row[1:])
    return width, height, b"".join(rows)


def near(pixel, colour, tolerance=40) -> bool:
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def check_picture(path: Path) -> list[str]:
    width, height, rgb = read_png(path)
    if (width, height) != (1280, 720):
        return [f"the picture is {width}x{height}, not the desktop's 1280x720"]

    def at(x: int, y: int) -> tuple[int, ...]:
        i = 3 * (y * width + x)
        return tuple(rgb[i:i + 3])

    faults = []
    for x, y in DESKTOP_POINTS:
        if not near(at(x, y), DESKTOP):
            faults.append(f"desktop at {x},{y} is {at(x, y)}, not the colour it was given")
    for x, y in TERMINAL_POINTS:
        if not near(at(x, y), TERMINAL):
            faults.append(f"the window at {x},{y} is {at(x, y)}: the window is not shown there")
    return faults


def main() -> int:
    build = sys.argv[1]
    proc = subprocess.Popen([str(ROOT / "scripts" / "demo"), "--built", build],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    picture = None
    for line in proc.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        if line.startswith(PICTURE_LINE):
            picture = Path(line[len(PICTURE_LINE):].strip())
    status = proc.wait()
    if status != 0:
        print(f"demo_check: the demonstration failed with status {status}")
        return 1
    if picture is None:
        print("demo_check: the demonstration named no picture")
        return 1
    faults = check_picture(picture)
    for fault in faults:
        print(f"demo_check: {fault} ({picture})")
    if not faults:
        print("demo_check: the picture shows the desktop in its colour and its window")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
