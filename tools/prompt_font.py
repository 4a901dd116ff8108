#!/usr/bin/python3
"""Builds the button-prompt font promptfont.ttf from DejaVu Sans (fonts-dejavu-core).

Button prompts name their glyphs by fixed codepoints (the glyph table of
runtime/psx/input/glyphs.cpp). This font maps each of those codepoints to a
glyph drawn from DejaVu Sans: a single symbol, or a label of two characters set
side by side at a smaller size. Usage: prompt_font.py <DejaVuSans.ttf> <out.ttf>
"""
import sys

from fontTools.subset import Options, Subsetter
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent

# Codepoint of the prompt -> the text drawn for it.
PROMPTS = {
    # Xbox: shoulders, triggers, menu, view.
    0x2198: "LB", 0x2199: "RB", 0x2196: "LT", 0x2197: "RT", 0x21FB: "\u2261", 0x21FA: "\u25eb",
    # PlayStation: L1, R1, L2, R2; PS3 start and select; PS4 options and share; PS5 options and create.
    0x21B0: "L1", 0x21B1: "R1", 0x21B2: "L2", 0x21B3: "R2",
    0x21F8: "\u25b6", 0x21F7: "\u25ac", 0x21E8: "\u2261", 0x21E6: "\u21d1", 0x2208: "\u2261", 0x2206: "\u270e",
    # Nintendo: L, R, ZL, ZR, plus, minus.
    0x219C: "L", 0x219D: "R", 0x219A: "ZL", 0x219B: "ZR", 0x21FE: "+", 0x21FD: "\u2212",
    # D-pad and stick presses.
    0x219F: "\u25b2", 0x21A1: "\u25bc", 0x219E: "\u25c0", 0x21A0: "\u25b6", 0x21BA: ("L",), 0x21BB: ("R",),
    # Face buttons by label; a one-element tuple is a letter in a circle.
    0x21D3: ("A",), 0x21D2: ("B",), 0x21D0: ("X",), 0x21D1: ("Y",),
    0x21E3: "\u2715", 0x21E2: "\u25cb", 0x21E0: "\u25a1", 0x21E1: "\u25b3",
    # Keyboard: Return, arrows, right Shift.
    0x242E: "\u21b5", 0x23F5: "\u2192", 0x23F4: "\u2190", 0x23F7: "\u2193", 0x23F6: "\u2191", 0x2450: "\u21e7",
}
PROMPTS.update({0xFF21 + i: chr(ord("A") + i) for i in range(26)})
PROMPTS.update({0xFF11 + i: chr(ord("1") + i) for i in range(9)})

LABEL_SCALE = 0.62  # two characters in about the width of one symbol
CIRCLED_SCALE = 0.55
CIRCLE = "\u25cb"


def label_glyph(font, names, scale):
    """A composite of the named glyphs side by side, raised to the middle of the line."""
    hmtx = font["hmtx"]
    glyph = Glyph()
    glyph.numberOfContours = -1
    glyph.components = []
    x = 0
    raise_by = int(font["head"].unitsPerEm * (1 - scale) * 0.35)
    for name in names:
        component = GlyphComponent()
        component.glyphName = name
        component.x, component.y = x, raise_by
        component.flags = 0x0004  # round to the grid
        component.transform = [[scale, 0], [0, scale]]
        glyph.components.append(component)
        x += int(hmtx[name][0] * scale)
    return glyph, x


def bounds(font, name):
    glyph = font["glyf"][name]
    glyph.recalcBounds(font["glyf"])
    return glyph.xMin, glyph.yMin, glyph.xMax, glyph.yMax


def circled_glyph(font, circle, letter, scale):
    """A letter, scaled down, centred in a circle."""
    cx0, cy0, cx1, cy1 = bounds(font, circle)
    lx0, ly0, lx1, ly1 = bounds(font, letter)
    ring = GlyphComponent()
    ring.glyphName = circle
    ring.x, ring.y = 0, 0
    ring.flags = 0x0004
    inner = GlyphComponent()
    inner.glyphName = letter
    inner.x = int((cx0 + cx1) / 2 - (lx0 + lx1) / 2 * scale)
    inner.y = int((cy0 + cy1) / 2 - (ly0 + ly1) / 2 * scale)
    inner.flags = 0x0004
    inner.transform = [[scale, 0], [0, scale]]
    glyph = Glyph()
    glyph.numberOfContours = -1
    glyph.components = [ring, inner]
    return glyph, font["hmtx"][circle][0]


def main(source, out):
    font = TTFont(source)
    cmap = font.getBestCmap()
    glyf = font["glyf"]
    hmtx = font["hmtx"]
    order = list(font.getGlyphOrder())
    mapping = {}
    for codepoint, text in sorted(PROMPTS.items()):
        name = "prompt%04X" % codepoint
        if isinstance(text, tuple):
            glyph, advance = circled_glyph(font, cmap[ord(CIRCLE)], cmap[ord(text[0])], CIRCLED_SCALE)
        elif len(text) == 1:
            mapping[codepoint] = cmap[ord(text)]
            continue
        else:
            glyph, advance = label_glyph(font, [cmap[ord(ch)] for ch in text], LABEL_SCALE)
        glyf.glyphs[name] = glyph
        hmtx.metrics[name] = (advance, 0)
        order.append(name)
        mapping[codepoint] = name
    font.setGlyphOrder(order)
    glyf.glyphOrder = order
    for table in font["cmap"].tables:
        if table.isUnicode():
            table.cmap = dict(mapping) if table.format != 4 else {c: n for c, n in mapping.items() if c <= 0xFFFF}
    options = Options()
    options.hinting = False
    options.layout_features = []
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6]
    options.notdef_outline = True
    options.drop_tables += ["FFTM"]
    subsetter = Subsetter(options)
    subsetter.populate(unicodes=mapping.keys())
    subsetter.subset(font)
    for record in font["name"].names:
        if record.nameID in (1, 4, 6):
            record.string = "TvlPromptGlyphs"
    font.save(out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: prompt_font.py <DejaVuSans.ttf> <out.ttf>")
    main(sys.argv[1], sys.argv[2])
