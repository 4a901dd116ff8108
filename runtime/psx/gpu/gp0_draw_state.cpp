/*
 * Tracks the GPU drawing registers that GP0 commands change, and stamps them onto decoded
 * primitives. execute updates the registers from E1h to E6h packets and from the texture-page word
 * of textured polygons. apply adds the drawing offset to a primitive and copies the current state
 * into it. decodePackets runs captured display-list packets through one Gp0DrawState in order, so
 * each primitive carries the state in force after its own packet. skip is derived from dfe and
 * displaySkip, so E1h and setControl both recompute it through updateSkipParity.
 */
#include "runtime/psx/gpu/gp0_draw_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/psx/gpu/gp0_decode.h"

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::PrimitiveKind;
using psx::present::RecordVertex;

// displaySkip starts from the record's skip, so a later updateSkipParity with dfe off keeps that
// value.
Gp0DrawState::Gp0DrawState(const psx::present::RecordDrawState& state) {
  r_.state = state;
  r_.displaySkip = state.skip;
}

void Gp0DrawState::setTexPage(std::uint16_t a) {
  auto& s = r_.state;
  // Example: a = 0x15 gives pageX 5*64 = 320, pageY 256 (bit 4 set), blend 0 and mode 0.
  s.pageX = (a & 0xF) * 64;
  s.pageY = (a & 0x10) ? 256 : 0;
  s.blend = (a >> 5) & 3;
  // The two-bit depth field can hold 3; it is clamped to 2, the same clamp readRegisters applies
  // to the chip's texDepth.
  s.mode = std::min((a >> 7) & 3, 2);
  // Without the allow switch the chip writes the bit as 0.
  r_.texDisable = r_.texDisableAllowed && (a & 0x800) != 0;
}

// Packets whose first word is not E1h to E6h and not a textured polygon leave the state unchanged.
void Gp0DrawState::execute(std::span<const std::uint32_t> words) {
  if (words.empty()) return;
  const std::uint32_t w = words[0];
  auto& s = r_.state;
  switch (w >> 24) {
    case 0xE1:
      setTexPage(static_cast<std::uint16_t>(w));
      // Bits 12 and 13 are the sprite flips; readRegisters reads them from the chip's spriteFlip
      // at 0x1000 and 0x2000.
      r_.flipX = (w >> 12 & 1) != 0;
      r_.flipY = (w >> 13 & 1) != 0;
      r_.dfe = (w >> 10 & 1) != 0;
      // Needed because dfe just changed, and skip is -1 whenever dfe is set.
      updateSkipParity();
      return;
    case 0xE2:
      // The four window fields are 5 bits each, at bits 0, 5, 10 and 15.
      s.windowMaskX = static_cast<std::int32_t>(w & 0x1F);
      s.windowMaskY = static_cast<std::int32_t>((w >> 5) & 0x1F);
      s.windowOffsetX = static_cast<std::int32_t>((w >> 10) & 0x1F);
      s.windowOffsetY = static_cast<std::int32_t>((w >> 15) & 0x1F);
      return;
    case 0xE3:
      // The area corners are 10-bit x at bit 0 and 10-bit y at bit 10; E3h sets the top-left
      // corner and E4h the bottom-right.
      s.areaLeft = static_cast<std::int32_t>(w & 0x3FF);
      s.areaTop = static_cast<std::int32_t>((w >> 10) & 0x3FF);
      return;
    case 0xE4:
      s.areaRight = static_cast<std::int32_t>(w & 0x3FF);
      s.areaBottom = static_cast<std::int32_t>((w >> 10) & 0x3FF);
      return;
    case 0xE5:
      // The X offset occupies bits 0 to 10 and the Y offset bits 11 to 21, each passed through
      // signed11.
      s.offsetX = signed11(w);
      s.offsetY = signed11(w >> 11);
      return;
    case 0xE6:
      s.maskSet = w & 1;
      s.maskCheck = (w >> 1) & 1;
      return;
    default: break;
  }
  const std::uint32_t op = w >> 24;
  // Polygon opcodes with bit 2 set are textured, and their second UV word carries the texture page
  // in its high half.
  if (op >= 0x20 && op < 0x40 && (op & 0x04) != 0) {
    // Flat packets put it at word 4 (colour, v0, uv0, v1, uv1); gouraud packets insert a colour
    // before v1, moving it to word 5. A packet too short to reach it is ignored.
    const std::size_t at = (op & 0x10) ? 5 : 4;
    if (at < words.size()) setTexPage(static_cast<std::uint16_t>(words[at] >> 16));
  }
}

// After the reset both skip fields are -1, the same value updateSkipParity gives when dfe is set.
void Gp0DrawState::softReset() {
  r_ = Gp0DrawRegisters{};
  r_.state.skip = -1;
  r_.displaySkip = -1;
}

void Gp0DrawState::setControl(bool texDisableAllowed, std::int32_t displaySkip) {
  r_.texDisableAllowed = texDisableAllowed;
  r_.displaySkip = displaySkip;
  updateSkipParity();
}

RecordVertex Gp0DrawState::offset(RecordVertex v) const {
  v.x += r_.state.offsetX;
  v.y += r_.state.offsetY;
  return v;
}

// Sprites get the offset only on their one vertex, with the sum passed through signed11, and keep
// their flips only when textured. Other kinds have each of up to four vertices offset without
// signed11.
DrawPrimitive Gp0DrawState::apply(DrawPrimitive p) const {
  const psx::present::RecordDrawState state = r_.state;
  if (p.kind == PrimitiveKind::sprite) {
    RecordVertex& v = p.vertices[0];
    v.x = signed11(static_cast<std::uint32_t>(v.x + state.offsetX));
    v.y = signed11(static_cast<std::uint32_t>(v.y + state.offsetY));
    if (p.textured) {
      p.flipX = r_.flipX;
      p.flipY = r_.flipY;
    }
  } else {
    // The bound of 4 keeps a bad vertexCount inside the vertex array.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(p.vertexCount, 4); ++i) p.vertices[i] = offset(p.vertices[i]);
  }
  p.state = state;
  return p;
}

std::string describe(const Gp0DrawRegisters& r) {
  const auto& s = r.state;
  return fmt::format(
      "area ({},{})-({},{}) offset ({},{}) page ({},{}) mode {} blend {} window {}/{} {}/{} mask set {} check {} "
      "skip {} texDisable {}/{} flip {}{} dfe {} displaySkip {}",
      s.areaLeft, s.areaTop, s.areaRight, s.areaBottom, s.offsetX, s.offsetY, s.pageX, s.pageY, s.mode, s.blend,
      s.windowMaskX, s.windowMaskY, s.windowOffsetX, s.windowOffsetY, s.maskSet != 0, s.maskCheck != 0, s.skip,
      r.texDisable, r.texDisableAllowed, r.flipX ? "x" : "-", r.flipY ? "y" : "-", r.dfe, r.displaySkip);
}

// Stops at the first packet that reaches past words, or holds a truncated or unknown command, or
// one that fails to decode.
bool decodePackets(std::span<const std::uint32_t> words, std::span<const std::optional<GtePlace>> places,
                   std::span<const CapturedPacket> packets, const psx::present::RecordDrawState& initial,
                   std::vector<psx::present::Entry>& out) {
  Gp0DrawState draw(initial);
  for (const CapturedPacket& packet : packets) {
    // Summed in 64 bits, so a large firstWord plus wordCount cannot wrap past the check.
    if (std::uint64_t{packet.firstWord} + packet.wordCount > words.size()) return false;
    const auto packetWords = words.subspan(packet.firstWord, packet.wordCount);
    // An empty places span stays empty; otherwise it is cut to the same range as the words.
    const auto packetPlaces = places.empty() ? places : places.subspan(packet.firstWord, packet.wordCount);
    const auto emit = [&](DrawPrimitive p, std::size_t index) {
      p = draw.apply(p);
      // The extra 4 skips the chain node header. Example: packet at 0x80010000, command at index
      // 2, gives 0x8001000C.
      p.wordAddress = packet.address + 4 + 4 * static_cast<std::uint32_t>(index);
      p.packetAddress = packet.address;
      p.site = packet.site;
      out.emplace_back(p);
    };
    for (std::size_t i = 0; i < packetWords.size();) {
      const std::uint32_t command = packetWords[i];
      const std::size_t left = packetWords.size() - i;
      const auto viewAt = [&](std::size_t n) {
        PacketView v{packetWords.subspan(i, n), {}};
        if (!packetPlaces.empty()) v.places = packetPlaces.subspan(i, n);
        return v;
      };
      if (isPolyLine(command)) {
        const bool gouraud = (command >> 28 & 1) != 0;
        // The first segment needs colour, v0 and v1, plus a second colour when gouraud: 3 or 4
        // words.
        const std::size_t first = gouraud ? 4 : 3;
        if (left < first) return false;
        const PacketView all = viewAt(left);
        const auto ends = decodePlacedLineEnds(all);
        emit(lineSegment(command, ends[0], ends[1]), i);
        RecordVertex previous = ends[1];
        std::size_t k = first;
        const std::size_t step = gouraud ? 2 : 1;
        for (;;) {
          // Running out of words before a terminator makes the whole call fail.
          if (k >= left) return false;
          if (isPolyLineTerminator(all.words[k])) break;
          if (k + step > left) return false;
          const RecordVertex next = polyLinePoint(all, k, k + step - 1, previous);
          emit(lineSegment(command, previous, next), i);
          previous = next;
          k += step;
        }
        break;  // the rest of the packet follows the terminator
      }
      const std::size_t length = gp0PacketLength(command);
      if (left < length) return false;
      const std::uint32_t op = command >> 24;
      const PacketView view = viewAt(length);
      if (op >= 0xE1 && op <= 0xE6) {
        draw.execute(view.words);
      } else if (op >= 0x20 && op < 0x80) {
        const std::optional<DrawPrimitive> p = decodePacketPrimitive(view);
        if (!p) return false;
        // Executed before emit, so a textured polygon is stamped with the texture page its own
        // packet sets.
        draw.execute(view.words);
        emit(*p, i);
      } else if (op == 0x02) {
        // Fills and copies take the current state but get no addresses or site, since they skip
        // emit.
        out.emplace_back(decodeFill(view.words, draw.state()));
      } else if (op >= 0x80 && op < 0xA0) {
        out.emplace_back(decodeCopy(view, draw.state()));
      } else if (op != 0x00 && op != 0x01) {
        return false;
      }
      i += length;
    }
  }
  return true;
}

}  // namespace psx::gpu
