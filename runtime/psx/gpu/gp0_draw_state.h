// The GPU drawing state as GP0 evolves it (E1h-E6h and the texture page of
// textured polygons), its text form for divergence messages, and the decoding of
// captured guest packets into record entries without the GPU chip.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/cpu/noted_place.h"
#include "runtime/psx/gpu/draw_registers.h"
#include "runtime/psx/record/frame_record.h"

namespace psx::gpu {

class Gp0DrawState {
 public:
  Gp0DrawState() = default;
  explicit Gp0DrawState(const Gp0DrawRegisters& registers) : r_(registers) {}
  explicit Gp0DrawState(const psx::present::RecordDrawState& state);

  // Applies one packet; commands that change no state are ignored.
  void execute(std::span<const std::uint32_t> words);
  // A texture-page attribute as E1h applies it to page, blend, depth and texDisable.
  void setTexPage(std::uint16_t attribute);
  void updateSkipParity() { r_.state.skip = r_.dfe ? -1 : r_.displaySkip; }
  // The state the chip holds after GP1 00h.
  void softReset();
  void setControl(bool texDisableAllowed, std::int32_t displaySkip);
  psx::present::RecordVertex offset(psx::present::RecordVertex v) const;
  psx::present::DrawPrimitive apply(psx::present::DrawPrimitive p) const;

  const Gp0DrawRegisters& registers() const { return r_; }
  const psx::present::RecordDrawState& state() const { return r_.state; }

 private:
  Gp0DrawRegisters r_;
};

std::string describe(const Gp0DrawRegisters& registers);

// One guest packet captured from a display list: the chain node it belongs to
// (0x80000000 + RAM offset), its first word in the captured word span, its word
// count (the node header excluded) and the site of its places.
struct CapturedPacket {
  std::uint32_t address = 0;
  std::uint32_t firstWord = 0;
  std::uint32_t wordCount = 0;
  std::uint32_t site = 0;
  friend bool operator==(const CapturedPacket&, const CapturedPacket&) = default;
};

// Decodes captured packets into entries under a draw state that starts as given.
// places is empty or parallel to words. False when a packet cannot be drawn; the
// entries decoded before it stay in out.
bool decodePackets(std::span<const std::uint32_t> words, std::span<const std::optional<GtePlace>> places,
                   std::span<const CapturedPacket> packets, const psx::present::RecordDrawState& initial,
                   std::vector<psx::present::Entry>& out);

}  // namespace psx::gpu
