#!/usr/bin/python3
"""Writes a small variable TrueType font for the outline tests: 'A' is two bars,
x 0-300 and 700-1000 of a 1000-unit em, whose inner edges move 150 units towards
each other at the top of the weight axis. The axis has the tag "wght" but is
named "Heaviness", so only a lookup by tag finds it."""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.tables.TupleVariation import TupleVariation


def bars():
    pen = TTGlyphPen(None)
    for points in (((0, 0), (0, 1000), (300, 1000), (300, 0)), ((700, 0), (700, 1000), (1000, 1000), (1000, 0))):
        pen.moveTo(points[0])
        for p in points[1:]:
            pen.lineTo(p)
        pen.closePath()
    return pen.glyph()


def main(path):
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({ord("A"): "A"})
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "A": bars()})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (1000, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Outline Weight Test", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.setupFvar(axes=[("wght", 100, 400, 900, "Heaviness")], instances=[])
    inner = [(0, 0), (0, 0), (150, 0), (150, 0), (-150, 0), (-150, 0), (0, 0), (0, 0)]
    fb.setupGvar({"A": [TupleVariation({"wght": (0, 1.0, 1.0)}, inner + [(0, 0)] * 4)]})
    fb.save(path)


if __name__ == "__main__":
    main(sys.argv[1])
