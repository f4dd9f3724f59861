#!/usr/bin/env python3
"""Renders a text-mode screen dump (from tools/screenshot) to a PNG.

The dump holds one line per row, each cell "CC:AA": the CP437 code and the
VGA attribute byte in hex (low nibble foreground, high nibble background),
after '#' header lines. Cells are drawn with the 16-colour VGA text palette;
the box-drawing, shade and block characters are drawn as pixels so frames
join, the rest in a monospace font.

usage: render_screen.py DUMP OUT.png [--cell WxH] [--font PATH] [--no-cursor]
"""
import argparse
import re
import sys

from PIL import Image, ImageDraw, ImageFont

PALETTE = [
    (0x00, 0x00, 0x00), (0x00, 0x00, 0xAA), (0x00, 0xAA, 0x00), (0x00, 0xAA, 0xAA),
    (0xAA, 0x00, 0x00), (0xAA, 0x00, 0xAA), (0xAA, 0x55, 0x00), (0xAA, 0xAA, 0xAA),
    (0x55, 0x55, 0x55), (0x55, 0x55, 0xFF), (0x55, 0xFF, 0x55), (0x55, 0xFF, 0xFF),
    (0xFF, 0x55, 0x55), (0xFF, 0x55, 0xFF), (0xFF, 0xFF, 0x55), (0xFF, 0xFF, 0xFF),
]

# The glyphs of the control codes 0x01..0x1F, as a text-mode screen shows them.
LOW_GLYPHS = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"

FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"


def glyph(code):
    if code < 0x20:
        return LOW_GLYPHS[code]
    return bytes([code]).decode("cp437")


# Box drawing 0xB3..0xDA: the weight of each arm (up, down, left, right),
# 0 none, 1 single, 2 double.
BOX = {
    0xB3: (1, 1, 0, 0), 0xB4: (1, 1, 1, 0), 0xB5: (1, 1, 2, 0), 0xB6: (2, 2, 1, 0),
    0xB7: (0, 2, 1, 0), 0xB8: (0, 1, 2, 0), 0xB9: (2, 2, 2, 0), 0xBA: (2, 2, 0, 0),
    0xBB: (0, 2, 2, 0), 0xBC: (2, 0, 2, 0), 0xBD: (2, 0, 1, 0), 0xBE: (1, 0, 2, 0),
    0xBF: (0, 1, 1, 0), 0xC0: (1, 0, 0, 1), 0xC1: (1, 0, 1, 1), 0xC2: (0, 1, 1, 1),
    0xC3: (1, 1, 0, 1), 0xC4: (0, 0, 1, 1), 0xC5: (1, 1, 1, 1), 0xC6: (1, 1, 0, 2),
    0xC7: (2, 2, 0, 1), 0xC8: (2, 0, 0, 2), 0xC9: (0, 2, 0, 2), 0xCA: (2, 0, 2, 2),
    0xCB: (0, 2, 2, 2), 0xCC: (2, 2, 0, 2), 0xCD: (0, 0, 2, 2), 0xCE: (2, 2, 2, 2),
    0xCF: (1, 0, 2, 2), 0xD0: (2, 0, 1, 1), 0xD1: (0, 1, 2, 2), 0xD2: (0, 2, 1, 1),
    0xD3: (2, 0, 0, 1), 0xD4: (1, 0, 0, 2), 0xD5: (0, 1, 0, 2), 0xD6: (0, 2, 0, 1),
    0xD7: (2, 2, 1, 1), 0xD8: (1, 1, 2, 2), 0xD9: (1, 0, 1, 0), 0xDA: (0, 1, 0, 1),
}


def draw_box(draw, x0, y0, w, h, arms, fg, bg):
    """Draws a box-drawing cell: single lines 2 px wide through the middle,
    double lines as two 2 px lines with a 2 px gap, joined at corners and
    tees the way a text-mode font joins them."""
    up, down, left, right = arms
    cx, cy = w // 2 - 1, h // 2 - 1  # first pixel of the single line
    vert = (up, down)
    horz = (left, right)

    def rect(xa, ya, xb, yb, colour):
        if xb >= xa and yb >= ya:
            draw.rectangle([x0 + xa, y0 + ya, x0 + xb, y0 + yb], fill=colour)

    # Double arms: a band three lines wide, then its middle cleared.
    v_double_or_none = 2 in vert or vert == (0, 0)
    h_double_or_none = 2 in horz or horz == (0, 0)
    bands, gaps = [], []
    if up == 2:
        end = cy + 3 if h_double_or_none else cy + 1
        bands.append((cx - 2, 0, cx + 3, end))
        gaps.append((cx, 0, cx + 1, cy + 1))
    if down == 2:
        start = cy - 2 if h_double_or_none else cy
        bands.append((cx - 2, start, cx + 3, h - 1))
        gaps.append((cx, cy, cx + 1, h - 1))
    if left == 2:
        end = cx + 3 if v_double_or_none else cx + 1
        bands.append((0, cy - 2, end, cy + 3))
        gaps.append((0, cy, cx + 1, cy + 1))
    if right == 2:
        start = cx - 2 if v_double_or_none else cx
        bands.append((start, cy - 2, w - 1, cy + 3))
        gaps.append((cx, cy, w - 1, cy + 1))
    for b in bands:
        rect(*b, fg)
    for g in gaps:
        rect(*g, bg)

    # Single arms: to the near line of a double crossing it on both sides,
    # to the far line of a double on one side (a corner), else to the middle.
    def reach(perp):
        if perp == (2, 2):
            return "near"
        if 2 in perp:
            return "far"
        return "middle"

    r = reach(horz)
    if up == 1:
        end = {"near": cy - 1, "far": cy + 3, "middle": cy + 1}[r]
        rect(cx, 0, cx + 1, end, fg)
    if down == 1:
        start = {"near": cy + 2, "far": cy - 2, "middle": cy}[r]
        rect(cx, start, cx + 1, h - 1, fg)
    r = reach(vert)
    if left == 1:
        end = {"near": cx - 1, "far": cx + 3, "middle": cx + 1}[r]
        rect(0, cy, end, cy + 1, fg)
    if right == 1:
        start = {"near": cx + 2, "far": cx - 2, "middle": cx}[r]
        rect(start, cy, w - 1, cy + 1, fg)


def draw_block(draw, x0, y0, w, h, code, fg):
    """Shades 0xB0..0xB2 and blocks 0xDB..0xDF as pixels; False otherwise."""
    if code in (0xB0, 0xB1, 0xB2):
        for y in range(h):
            for x in range(w):
                if code == 0xB0:
                    on = (x + 2 * y) % 4 == 0
                elif code == 0xB1:
                    on = (x + y) % 2 == 0
                else:
                    on = (x + 2 * y) % 4 != 0
                if on:
                    draw.point((x0 + x, y0 + y), fill=fg)
        return True
    boxes = {
        0xDB: (0, 0, w - 1, h - 1),
        0xDC: (0, h // 2, w - 1, h - 1),
        0xDD: (0, 0, w // 2 - 1, h - 1),
        0xDE: (w // 2, 0, w - 1, h - 1),
        0xDF: (0, 0, w - 1, h // 2 - 1),
    }
    if code in boxes:
        xa, ya, xb, yb = boxes[code]
        draw.rectangle([x0 + xa, y0 + ya, x0 + xb, y0 + yb], fill=fg)
        return True
    return False


def read_dump(path):
    header, rows = "", []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("#"):
                header += line + "\n"
                continue
            rows.append([tuple(int(p, 16) for p in cell.split(":")) for cell in line.split()])
    return header, rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dump")
    ap.add_argument("out")
    ap.add_argument("--cell", default="10x20", help="cell size in pixels, WxH")
    ap.add_argument("--font", default=FONT_PATH)
    ap.add_argument("--no-cursor", action="store_true", help="leave the cursor out")
    args = ap.parse_args()

    w, h = (int(n) for n in args.cell.lower().split("x"))
    header, rows = read_dump(args.dump)
    if not rows:
        sys.exit(f"render_screen: no cells in {args.dump}")
    cols = max(len(r) for r in rows)

    font_size = h * 4 // 5
    font = ImageFont.truetype(args.font, font_size)
    # Shrink until a glyph fits the cell's width.
    while font_size > 6 and font.getlength("M") > w:
        font_size -= 1
        font = ImageFont.truetype(args.font, font_size)
    ascent, descent = font.getmetrics()
    text_dy = (h - (ascent + descent)) // 2
    text_dx = (w - font.getlength("M")) / 2

    img = Image.new("RGB", (cols * w, len(rows) * h), PALETTE[0])
    draw = ImageDraw.Draw(img)
    for r, row in enumerate(rows):
        for c, (code, attr) in enumerate(row):
            fg, bg = PALETTE[attr & 0x0F], PALETTE[(attr >> 4) & 0x0F]
            x0, y0 = c * w, r * h
            draw.rectangle([x0, y0, x0 + w - 1, y0 + h - 1], fill=bg)
            if code in BOX:
                draw_box(draw, x0, y0, w, h, BOX[code], fg, bg)
            elif draw_block(draw, x0, y0, w, h, code, fg):
                pass
            elif code not in (0x00, 0x20, 0xFF):
                draw.text((x0 + text_dx, y0 + text_dy), glyph(code), font=font, fill=fg)

    m = re.search(r"cursor (\d+) (\d+) (visible|hidden)", header)
    if m and m.group(3) == "visible" and not args.no_cursor:
        cr, cc = int(m.group(1)) - 1, int(m.group(2)) - 1
        if 0 <= cr < len(rows) and 0 <= cc < len(rows[cr]):
            fg = PALETTE[rows[cr][cc][1] & 0x0F]
            x0, y0 = cc * w, cr * h
            draw.rectangle([x0, y0 + h - 4, x0 + w - 1, y0 + h - 3], fill=fg)

    img.save(args.out)


if __name__ == "__main__":
    main()
