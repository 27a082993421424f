"""The live scene's patch (bench/support/live_scene.cpp with LIVE_SCENE_PATCH):
the number of the newest change on the screen, read back from a picture.

BITS cells of CELL x CELL pixels in a row at the top edge, ending MARGIN
pixels left of the right edge; bit 0 at the left, black 0, white 1, the
number in Gray code.
"""

from __future__ import annotations

from typing import Callable

BITS = 16
CELL = 8
MARGIN = 64
WIDTH = BITS * CELL
HEIGHT = CELL


def origin(screen_width: int) -> tuple[int, int]:
    """The patch's top-left corner on a screen this wide."""
    return screen_width - MARGIN - WIDTH, 0


def read(pixel: Callable[[int, int], int | None]) -> int | None:
    """The number, from `pixel(x, y)`: the brightness (0 to 255) at a point of
    the patch (patch coordinates), or None where it is not known. None when
    a cell is neither clearly black nor clearly white (a picture the encoder
    has not refined yet) or not known."""
    gray = 0
    c = CELL // 2
    for bit in range(BITS):
        x = bit * CELL + c - 1
        samples = (pixel(x, c - 1), pixel(x + 1, c - 1), pixel(x, c), pixel(x + 1, c))
        if any(s is None for s in samples):
            return None
        if all(s > 160 for s in samples):
            gray |= 1 << bit
        elif not all(s < 96 for s in samples):
            return None
    n, shift = gray, 1
    while shift < BITS:
        n ^= n >> shift
        shift <<= 1
    return n & 0xFFFF


def read_luma(luma, stride: int, width: int, height: int, screen_width: int,
              screen_height: int) -> int | None:
    """The number from an 8-bit luma plane (a buffer whose rows are `stride`
    bytes apart) of a picture of the whole screen, which the encoder may
    have scaled down from the screen's size."""
    x0, y0 = origin(screen_width)
    if x0 < 0 or screen_height < HEIGHT or width < 1 or height < 1:
        return None
    sx, sy = width / screen_width, height / screen_height

    def pixel(x: int, y: int) -> int:
        px = min(width - 1, int((x0 + x + 0.5) * sx))
        py = min(height - 1, int((y0 + y + 0.5) * sy))
        return luma[py * stride + px]

    return read(pixel)
