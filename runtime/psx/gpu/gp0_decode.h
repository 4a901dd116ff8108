// Pure decoders from the words of one GP0 packet, with the precise GTE places its
// words carry, to frame-record entries: polygons, lines, poly-line points and
// sprites, fills and VRAM copies; and the x shift of every vertex in a run of
// packets. None keeps state (except the draw-mode tracker) or touches the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "runtime/psx/cpu/noted_place.h"
#include "runtime/psx/record/frame_record.h"

namespace psx::gpu {

// The words of one packet, command word first, and word for word their places;
// the places may be fewer than the words (a word past them has no place).
struct PacketView {
  std::span<const std::uint32_t> words;
  std::span<const std::optional<GtePlace>> places;

  const GtePlace* placeAt(std::size_t i) const {
    return i < places.size() && places[i].has_value() ? &*places[i] : nullptr;
  }
};

// Flags of a polygon command word.
struct Gp0PrimitiveFlags {
  bool raw = false;              // bit 24: texture not blended with the colour
  bool semiTransparent = false;  // bit 25
  bool textured = false;         // bit 26
  bool quad = false;             // bit 27
  bool gouraud = false;          // bit 28

  static Gp0PrimitiveFlags of(std::uint32_t command) {
    return {(command >> 24 & 1) != 0, (command >> 25 & 1) != 0, (command >> 26 & 1) != 0,
            (command >> 27 & 1) != 0, (command >> 28 & 1) != 0};
  }
};

using Gp0Command = std::uint32_t;

// Words of the packet a command word starts, a quad counted whole; a poly-line
// counts as a plain line.
std::uint32_t gp0PacketLength(std::uint32_t command);
// A line command with bit 27: points follow until the terminator.
inline bool isPolyLine(std::uint32_t command) { return (command & 0xE8000000) == 0x48000000; }
// A word whose value ends a poly-line when it starts a point.
inline bool isPolyLineTerminator(std::uint32_t word) { return (word & 0xF000F000) == 0x50005000; }
// Sign-extends an 11-bit field.
inline std::int32_t signed11(std::uint32_t v) { return static_cast<std::int32_t>((v & 0x7FF) ^ 0x400) - 0x400; }

std::optional<psx::present::DrawPrimitive> decodePacketPrimitive(const PacketView& view);
std::uint64_t polygonPositionWord(std::uint64_t index, Gp0PrimitiveFlags flags, bool firstVertex);
psx::present::RecordVertex polygonVertex(std::span<const std::uint32_t> words, std::uint64_t& cursor,
                                         Gp0PrimitiveFlags flags, const psx::present::RecordVertex& first,
                                         bool firstVertex);
// Texture-page attribute in bits 16-31, CLUT attribute AND 0x7FFF in bits 0-15.
std::uint32_t polygonTexture(std::span<const std::uint32_t> words);
psx::present::RecordVertex colourVertex(std::uint32_t colour);
psx::present::RecordVertex applyPlace(psx::present::RecordVertex vertex, const GtePlace& place);
std::array<psx::present::RecordVertex, 2> decodePlacedLineEnds(const PacketView& view);
psx::present::RecordVertex polyLinePoint(const PacketView& view, std::uint64_t colourIndex,
                                         std::uint64_t positionIndex, const psx::present::RecordVertex& previous);
psx::present::DrawPrimitive lineSegment(Gp0Command command, const psx::present::RecordVertex& a,
                                        const psx::present::RecordVertex& b);
psx::present::RecordDrawState applyTexPageAttribute(psx::present::RecordDrawState state, std::uint16_t attribute);
psx::present::VramFill decodeFill(std::span<const std::uint32_t> words, const psx::present::RecordDrawState& state);
psx::present::VramCopy decodeCopy(const PacketView& view, const psx::present::RecordDrawState& state);
// Adds dx to the x of every vertex of a run of whole packets; false (nothing
// changed) for a run holding a poly-line or a packet cut by its end.
bool moveVerticesX(std::span<std::uint32_t> words, std::int32_t dx);

}  // namespace psx::gpu

namespace psx::present {

// The texture-page attribute of the last GP0 E1h it was given.
class DrawModeTracker {
 public:
  bool take(std::span<const std::uint32_t> words);
  DrawPrimitive apply(DrawPrimitive primitive) const;

 private:
  std::uint16_t mode_ = 0;
};

}  // namespace psx::present
