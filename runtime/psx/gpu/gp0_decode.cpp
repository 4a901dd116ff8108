/*
 * Turns the words of one GP0 packet into frame-record entries without touching the GPU device. The
 * decoders read integer fields from the words, then placed and applyPlace let the GTE place noted
 * for a word add depth, tag and sub-pixel fraction to the vertex decoded from it. gp0PacketLength
 * fixes how many words a command owns, bounding the reads of decodePacketPrimitive and
 * moveVerticesX. DrawModeTracker alone keeps state: the last E1 word, stamped onto primitives
 * without a page of their own.
 */
#include "runtime/psx/gpu/gp0_decode.h"

#include <cmath>

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::PrimitiveKind;
using psx::present::RecordDrawState;
using psx::present::RecordVertex;

namespace {

void setPosition(RecordVertex& v, std::uint32_t word) {
  v.x = signed11(word);
  v.y = signed11(word >> 16);
}

void setColour(RecordVertex& v, std::uint32_t word) {
  v.r = static_cast<std::uint8_t>(word);
  v.g = static_cast<std::uint8_t>(word >> 8);
  v.b = static_cast<std::uint8_t>(word >> 16);
}

void setUv(RecordVertex& v, std::uint32_t word) {
  v.u = static_cast<std::uint8_t>(word);
  v.v = static_cast<std::uint8_t>(word >> 8);
}

// Bit 24 marks raw texturing, so only a textured command with it clear is modulated; untextured
// primitives never are.
DrawPrimitive freshPrimitive(std::uint32_t command) {
  DrawPrimitive p;
  p.textured = (command >> 26 & 1) != 0;
  p.gouraud = (command >> 28 & 1) != 0;
  p.semiTransparent = (command >> 25 & 1) != 0;
  p.modulated = p.textured && (command >> 24 & 1) == 0;
  return p;
}

RecordVertex placed(RecordVertex v, const PacketView& view, std::size_t index) {
  if (const GtePlace* place = view.placeAt(index)) return applyPlace(v, *place);
  return v;
}

float keptFraction(float v) { return std::fabs(v) < 1.0f ? v : 0.0f; }

}  // namespace

// Polygons count n vertex words, doubled when textured, plus n colour words when gouraud or one
// otherwise: op 0x3C gives (4 << 1) + 4 = 12, op 0x20 gives 3 + 1 = 4. Sprites add a UV word for
// bit 26 and a size word for size mode 0: op 0x64 gives 4, op 0x74 gives 3.
std::uint32_t gp0PacketLength(std::uint32_t command) {
  const std::uint32_t op = command >> 24;
  if (op >= 0x20 && op < 0x40) {
    const std::uint32_t n = (op & 0x08) ? 4 : 3;
    return (n << ((op >> 2) & 1)) + ((op & 0x10) ? n : 1);
  }
  if (op >= 0x40 && op < 0x60) return (op & 0x10) ? 4 : 3;
  if (op >= 0x60 && op < 0x80) return 2 + ((op >> 2) & 1) + (((op >> 3) & 3) == 0 ? 1 : 0);
  if (op >= 0x80 && op < 0xA0) return 4;
  if (op >= 0xA0 && op < 0xE0) return 3;
  if (op == 0x02) return 3;
  return 1;
}

// Depth, shift and tag always come from the place; the fraction only when the place lies within 2
// units on both axes, so (100.6, 50.2) over (100, 50) gives (0.6, 0.2), while a place 3 units off
// leaves the fraction unchanged.
RecordVertex applyPlace(RecordVertex v, const GtePlace& place) {
  v.depth = place.depth;
  v.depthShift = place.w;
  v.tag = place.tag;
  const float dx = place.x - static_cast<float>(v.x);
  const float dy = place.y - static_cast<float>(v.y);
  if (std::fabs(dx) < 2.0f && std::fabs(dy) < 2.0f) {
    v.fracX = dx;
    v.fracY = dy;
  }
  return v;
}

RecordVertex colourVertex(std::uint32_t colour) {
  RecordVertex v;
  setColour(v, colour);
  return v;
}

// The cursor rests on a colour word for the first vertex (the command word itself) and for every
// gouraud vertex, so the position is one word further.
std::uint64_t polygonPositionWord(std::uint64_t index, Gp0PrimitiveFlags flags, bool firstVertex) {
  return index + ((firstVertex || flags.gouraud) ? 1 : 0);
}

RecordVertex polygonVertex(std::span<const std::uint32_t> words, std::uint64_t& cursor, Gp0PrimitiveFlags flags,
                           const RecordVertex& first, bool firstVertex) {
  const auto at = [&](std::uint64_t i) { return i < words.size() ? words[i] : 0u; };
  RecordVertex v;
  if (firstVertex || flags.gouraud) {
    setColour(v, at(cursor++));
  } else {
    // A flat vertex copies the first vertex's colour and also its placement, which the resets
    // below clear.
    v = first;
  }
  setPosition(v, at(cursor++));
  v.fracX = v.fracY = v.depth = v.depthShift = 0.0f;
  v.tag = 0;
  if (flags.textured) setUv(v, at(cursor++));
  return v;
}

// A flat textured polygon's second UV word is word 4 (command, position, UV, position, UV);
// gouraud inserts a colour word, making it 5.
std::uint32_t polygonTexture(std::span<const std::uint32_t> words) {
  const Gp0PrimitiveFlags f = Gp0PrimitiveFlags::of(words.empty() ? 0 : words[0]);
  const std::size_t clutIndex = 2;
  const std::size_t pageIndex = f.gouraud ? 5 : 4;
  const std::uint32_t clut = clutIndex < words.size() ? (words[clutIndex] >> 16) & 0x7FFF : 0;
  const std::uint32_t page = pageIndex < words.size() ? words[pageIndex] >> 16 : 0;
  return (page << 16) | clut;
}

// Indexes unchecked, so the words must hold the whole line: colour, position, colour, position
// when gouraud, else colour, position, position.
std::array<RecordVertex, 2> decodePlacedLineEnds(const PacketView& view) {
  const auto& w = view.words;
  const bool gouraud = (w[0] >> 28 & 1) != 0;
  RecordVertex a, b;
  setColour(a, w[0]);
  setPosition(a, w[1]);
  a = placed(a, view, 1);
  const std::size_t bPos = gouraud ? 3 : 2;
  setColour(b, gouraud ? w[2] : w[0]);
  setPosition(b, w[bPos]);
  b = placed(b, view, bPos);
  return {a, b};
}

RecordVertex polyLinePoint(const PacketView& view, std::uint64_t colourIndex, std::uint64_t positionIndex,
                           const RecordVertex& previous) {
  RecordVertex v;
  if (colourIndex == positionIndex) {
    v = previous;
  } else {
    setColour(v, view.words[colourIndex]);
  }
  setPosition(v, view.words[positionIndex]);
  // The previous point's fraction belongs to its own position, so it is cleared before this
  // point's place may set a new one; equal indices above mean the point has no colour word.
  v.fracX = v.fracY = 0.0f;
  return placed(v, view, positionIndex);
}

DrawPrimitive lineSegment(Gp0Command command, const RecordVertex& a, const RecordVertex& b) {
  DrawPrimitive p;
  p.kind = PrimitiveKind::line;
  p.vertexCount = 2;
  p.vertices[0] = a;
  p.vertices[1] = b;
  p.gouraud = (command >> 28 & 1) != 0;
  p.semiTransparent = (command >> 25 & 1) != 0;
  return p;
}

std::optional<DrawPrimitive> decodePacketPrimitive(const PacketView& view) {
  const auto& w = view.words;
  // Rejecting short packets here is what keeps the unchecked indexing below inside the words.
  if (w.empty() || w.size() < gp0PacketLength(w[0])) return std::nullopt;
  const std::uint32_t command = w[0];
  const std::uint32_t op = command >> 24;
  DrawPrimitive p = freshPrimitive(command);
  if (op >= 0x20 && op < 0x40) {
    const Gp0PrimitiveFlags f = Gp0PrimitiveFlags::of(command);
    p.kind = PrimitiveKind::polygon;
    p.vertexCount = f.quad ? 4 : 3;
    std::uint64_t cursor = 0;
    for (std::uint32_t i = 0; i < p.vertexCount; ++i) {
      const std::uint64_t pos = polygonPositionWord(cursor, f, i == 0);
      // Later flat vertices copy the already placed vertices[0]; polygonVertex clears that before
      // this vertex's own place applies.
      p.vertices[i] = placed(polygonVertex(w, cursor, f, p.vertices[0], i == 0), view, pos);
    }
    if (f.textured) {
      p.clutWord = static_cast<std::uint16_t>((w[2] >> 16) & 0x7FFF);
      const std::uint32_t attr = w[f.gouraud ? 5 : 4] >> 16;
      // Attribute 0x15 selects page x 5 * 64 = 320 and y 256.
      p.state.pageX = static_cast<std::int32_t>(attr & 0xF) * 64;
      p.state.pageY = (attr & 0x10) ? 256 : 0;
      p.state.blend = static_cast<std::int32_t>((attr >> 5) & 3);
      p.state.mode = static_cast<std::int32_t>((attr >> 7) & 3);
    }
    return p;
  }
  if (op >= 0x40 && op < 0x60) {
    // A poly-line's length covers only its first segment, so it is not decoded whole here.
    if (isPolyLine(command)) return std::nullopt;
    const auto ends = decodePlacedLineEnds(view);
    DrawPrimitive line = lineSegment(command, ends[0], ends[1]);
    return line;
  }
  if (op >= 0x60 && op < 0x80) {
    p.kind = PrimitiveKind::sprite;
    p.vertexCount = 1;
    RecordVertex v;
    setColour(v, command);
    setPosition(v, w[1]);
    v = placed(v, view, 1);
    std::size_t i = 2;
    if (p.textured) {
      setUv(v, w[2]);
      p.clutWord = static_cast<std::uint16_t>((w[2] >> 16) & 0x7FFF);
      i = 3;
    }
    p.vertices[0] = v;
    // Size mode 0 reads width and height from the packet's last word; 1, 2 and 3 give squares of
    // 1, 8 and 16 pixels.
    switch ((command >> 27) & 3) {
      case 0:
        p.spriteWidth = static_cast<std::int32_t>(w[i] & 0x3FF);
        p.spriteHeight = static_cast<std::int32_t>((w[i] >> 16) & 0x1FF);
        break;
      case 1: p.spriteWidth = p.spriteHeight = 1; break;
      case 2: p.spriteWidth = p.spriteHeight = 8; break;
      default: p.spriteWidth = p.spriteHeight = 16; break;
    }
    return p;
  }
  return std::nullopt;
}

RecordDrawState applyTexPageAttribute(RecordDrawState s, std::uint16_t a) {
  s.pageX = (a & 0xF) * 64;
  s.pageY = ((a >> 4) & 1) * 256;
  s.blend = (a >> 5) & 3;
  s.mode = (a >> 7) & 3;
  return s;
}

psx::present::VramFill decodeFill(std::span<const std::uint32_t> w, const RecordDrawState& state) {
  psx::present::VramFill f;
  f.x = static_cast<std::int32_t>(w[1] & 0x3F0);
  f.y = static_cast<std::int32_t>((w[1] >> 16) & 0x1FF);
  // x drops to a multiple of 16 and width rounds up to one, so a width of 17 fills 32.
  f.width = static_cast<std::int32_t>(((w[2] & 0x3FF) + 15) & ~15u);
  f.height = static_cast<std::int32_t>((w[2] >> 16) & 0x1FF);
  const std::uint32_t c = w[0];
  // Keeps the top five bits of each 8-bit channel: colour 0xFF0000 becomes 31 << 10 = 0x7C00.
  f.colour = static_cast<std::uint16_t>(((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10));
  f.parity = state.skip;
  return f;
}

psx::present::VramCopy decodeCopy(const PacketView& view, const RecordDrawState& state) {
  const auto& w = view.words;
  psx::present::VramCopy c;
  c.srcX = w[1] & 0x3FF;
  c.srcY = (w[1] >> 16) & 0x1FF;
  c.dstX = w[2] & 0x3FF;
  c.dstY = (w[2] >> 16) & 0x1FF;
  c.width = w[3] & 0x3FF;
  c.height = (w[3] >> 16) & 0x1FF;
  if (c.width == 0) c.width = 1024;
  if (c.height == 0) c.height = 512;
  c.maskSet = state.maskSet != 0;
  c.maskCheck = state.maskCheck != 0;
  const auto frac = [&](std::size_t index, std::uint32_t x, std::uint32_t y) {
    psx::present::FloatPair f;
    if (const GtePlace* p = view.placeAt(index)) {
      f.x = keptFraction(p->x - static_cast<float>(x));
      f.y = keptFraction(p->y - static_cast<float>(y));
    }
    return f;
  };
  c.srcFrac = frac(1, c.srcX, c.srcY);
  c.dstFrac = frac(2, c.dstX, c.dstY);
  c.sizeFrac = frac(3, c.width, c.height);
  return c;
}

bool moveVerticesX(std::span<std::uint32_t> words, std::int32_t dx) {
  // Position-word indices, counted first so that a refusal changes nothing.
  const auto forEachPosition = [&](auto&& visit) {
    for (std::size_t i = 0; i < words.size();) {
      const std::uint32_t command = words[i];
      const std::uint32_t op = command >> 24;
      if (isPolyLine(command)) return false;
      const std::uint32_t length = gp0PacketLength(command);
      if (i + length > words.size()) return false;
      if (op >= 0x20 && op < 0x40) {
        const Gp0PrimitiveFlags f = Gp0PrimitiveFlags::of(command);
        const std::size_t stride = 1 + (f.textured ? 1 : 0) + (f.gouraud ? 1 : 0);
        // Each vertex spans its position word plus a UV word if textured and a colour word if
        // gouraud, so a gouraud textured quad visits words 1, 4, 7 and 10.
        for (std::size_t k = 0; k < (f.quad ? 4u : 3u); ++k) visit(i + 1 + k * stride);
      } else if (op >= 0x40 && op < 0x60) {
        visit(i + 1);
        visit(i + ((command >> 28 & 1) ? 3 : 2));
      } else if (op >= 0x60 && op < 0x80) {
        visit(i + 1);
      }
      i += length;
    }
    return true;
  };
  // The no-op pass only validates; the writing pass runs once every packet proved whole and free
  // of poly-lines.
  if (!forEachPosition([](std::size_t) {})) return false;
  forEachPosition([&](std::size_t at) {
    // Adds in 16 bits and keeps y in the high half: x 0xFFFE (-2) plus 5 wraps to 3.
    const std::uint32_t x = (words[at] + static_cast<std::uint32_t>(dx)) & 0xFFFF;
    words[at] = (words[at] & 0xFFFF0000) | x;
  });
  return true;
}

}  // namespace psx::gpu

namespace psx::present {

bool DrawModeTracker::take(std::span<const std::uint32_t> words) {
  if (words.empty() || (words[0] >> 24) != 0xE1) return false;
  mode_ = static_cast<std::uint16_t>(words[0]);
  return true;
}

DrawPrimitive DrawModeTracker::apply(DrawPrimitive p) const {
  // A textured polygon carries its page in its UV attribute; every other primitive takes the last
  // E1 mode, or page (0, 0) with blend and mode 0 before any E1.
  if (p.kind == PrimitiveKind::polygon && p.textured) return p;
  p.state = psx::gpu::applyTexPageAttribute(p.state, mode_);
  return p;
}

}  // namespace psx::present
