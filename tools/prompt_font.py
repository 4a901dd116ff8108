#!/usr/bin/python3
"""Builds the button-prompt font promptfont.ttf from DejaVu Sans (fonts-dejavu-core).

Button prompts name their glyphs by fixed codepoints (the glyph table of
runtime/psx/input/glyphs.cpp). This font maps each of those codepoints to a
glyph drawn from DejaVu Sans: a single symbol, a label of two characters set
side by side at a smaller size, a letter in a circle (face buttons), or a key
cap: the key's label in a rounded square, so that a keyboard prompt reads as a
key and not as a letter of the text beside it.
Usage: prompt_font.py <DejaVuSans.ttf> <out.ttf>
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
}

# Keyboard keys -> the label on the key cap: Return, arrows, right Shift, letters, digits.
KEYS = {0x242E: "\u21b5", 0x23F5: "\u2192", 0x23F4: "\u2190", 0x23F7: "\u2193", 0x23F6: "\u2191", 0x2450: "\u21e7"}
KEYS.update({0xFF21 + i: chr(ord("A") + i) for i in range(26)})
KEYS.update({0xFF11 + i: chr(ord("1") + i) for i in range(9)})

LABEL_SCALE = 0.62  # two characters in about the width of one symbol
CIRCLED_SCALE = 0.55
KEY_SCALE = 0.55
CIRCLE = "\u25cb"
KEY_CAP = "\u25a2"  # white square with rounded corners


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


def enclosed_glyph(font, frame, letter, scale):
    """A letter, scaled down, centred in a frame (a circle or a key cap)."""
    cx0, cy0, cx1, cy1 = bounds(font, frame)
    lx0, ly0, lx1, ly1 = bounds(font, letter)
    ring = GlyphComponent()
    ring.glyphName = frame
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
    return glyph, font["hmtx"][frame][0]


def main(source, out):
    font = TTFont(source)
    cmap = font.getBestCmap()
    glyf = font["glyf"]
    hmtx = font["hmtx"]
    order = list(font.getGlyphOrder())
    mapping = {}
    for codepoint, text in sorted(list(PROMPTS.items()) + list(KEYS.items())):
        name = "prompt%04X" % codepoint
        if codepoint in KEYS:
            glyph, advance = enclosed_glyph(font, cmap[ord(KEY_CAP)], cmap[ord(text)], KEY_SCALE)
        elif isinstance(text, tuple):
            glyph, advance = enclosed_glyph(font, cmap[ord(CIRCLE)], cmap[ord(text[0])], CIRCLED_SCALE)
        elif len(text) == 1:
            mapping[codepoint] = cmap[ord(text)]
            continue
        else:
            glyph, advance = label_glyph(font, [cmap[ord(ch)] for ch in text], LABEL_SCALE)
        glyf.glyphs[name] = glyph
        # The left side bearing is the ink's left edge; renderers place the outline by it.
        glyph.recalcBounds(glyf)
        hmtx.metrics[name] = (advance, glyph.xMin)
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
