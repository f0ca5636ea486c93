#!/usr/bin/env python3
"""Draws the status-item icons, icon.png and icon_recording.png, beside this script.

A quill: a feather vane with its shaft, in white with a thin dark rim so it
reads on light and dark panels alike (as a template image only its shape
counts). The recording icon adds a red dot at the lower right. 36 by 36
pixels (shown at 18 by 18 points), drawn with 4 by 4 supersampling. Uses only
the Python standard library; run it again after changing the drawing.
"""

import math
import os
import struct
import zlib

SIZE = 36
SAMPLES = 4

TIP = (29.0, 4.5)        # top of the vane
VANE_END = (10.5, 23.0)  # where the vane meets the bare shaft
NIB = (5.5, 31.0)        # end of the shaft
VANE_HALF_WIDTH = 6.8
SHAFT_HALF_WIDTH = 0.9
RIM = 1.3                # width of the dark rim around the white shape

DOT_CENTRE = (27.5, 27.5)
DOT_RADIUS = 6.5
DOT_GAP = 1.6            # transparent ring between the dot and the quill

WHITE = (255, 255, 255)
RIM_COLOUR = (20, 20, 20)
RIM_ALPHA = 0.55
RED = (255, 59, 48)


def along(point, start, end):
    """(position along start->end in 0..1, signed distance from the line)."""
    dx, dy = end[0] - start[0], end[1] - start[1]
    length = math.hypot(dx, dy)
    px, py = point[0] - start[0], point[1] - start[1]
    t = (px * dx + py * dy) / (length * length)
    distance = (px * -dy + py * dx) / length
    return t, distance


def segment_distance(point, start, end):
    t, distance = along(point, start, end)
    if t < 0:
        return math.hypot(point[0] - start[0], point[1] - start[1])
    if t > 1:
        return math.hypot(point[0] - end[0], point[1] - end[1])
    return abs(distance)


def quill_distance(point):
    """Distance outside the quill's shape (negative inside)."""
    t, distance = along(point, TIP, VANE_END)
    if 0 <= t <= 1:
        # The vane is fuller towards its base and narrows to a point at both ends.
        half_width = VANE_HALF_WIDTH * math.sin(math.pi * t) ** 0.7 * (0.75 + 0.25 * t)
        vane = abs(distance) - half_width
    else:
        vane = float("inf")
    shaft = segment_distance(point, VANE_END, NIB) - SHAFT_HALF_WIDTH
    return min(vane, shaft)


def in_shaft_line(point):
    """The shaft drawn through the vane as a fine transparent line."""
    t, distance = along(point, TIP, VANE_END)
    return 0.12 <= t <= 1.0 and abs(distance) < 0.45


def sample(point, recording):
    """(r, g, b, a) of one sample point, components 0..1 for alpha."""
    if recording:
        dot = math.hypot(point[0] - DOT_CENTRE[0], point[1] - DOT_CENTRE[1])
        if dot <= DOT_RADIUS:
            return RED + (1.0,)
        if dot <= DOT_RADIUS + DOT_GAP:
            return (0, 0, 0, 0.0)
    outside = quill_distance(point)
    if outside <= 0 and not in_shaft_line(point):
        return WHITE + (1.0,)
    if outside <= RIM:
        return RIM_COLOUR + (RIM_ALPHA,)
    return (0, 0, 0, 0.0)


def render(recording):
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # no filter
        for x in range(SIZE):
            red = green = blue = alpha = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    point = (x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)
                    r, g, b, a = sample(point, recording)
                    red += r * a
                    green += g * a
                    blue += b * a
                    alpha += a
            count = SAMPLES * SAMPLES
            if alpha > 0:
                red, green, blue = red / alpha, green / alpha, blue / alpha
            row += bytes([round(red), round(green), round(blue), round(255 * alpha / count)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    for name, recording in (("icon.png", False), ("icon_recording.png", True)):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(png(render(recording)))


if __name__ == "__main__":
    main()
