/*
 * Wraps the shared GTE emulation core so that each machine keeps its own GteState, bound before
 * every read, write or command. Beside the core's registers it keeps a three-slot FIFO of precise
 * float places, filled by the core's projection hook in whichever state is current. Writes to the
 * SXY registers reset or push integer places so the FIFO stays aligned with the integer words.
 * projected() joins the two and applies the depth override adopted from a carried place, which a
 * TRZ write clears. Saving and restoring carry registers, FIFO and override together.
 */
#include "runtime/psx/cpu/gte.h"

#include <algorithm>
#include <cstring>

#include "ostrel/log.h"
#include "runtime/psx/platform/fatal.h"

namespace {

// Bits 0..10 of a halfword as a signed 11-bit screen coordinate.
float screenCoordinate(std::uint32_t half) {
  // Shifting the 11 bits to the top and arithmetic-shifting them back sign-extends them: 0x7FF
  // becomes -1 and 0x3FF stays 1023.
  const auto v = static_cast<std::int32_t>((half & 0x7FF) << 21) >> 21;
  return static_cast<float>(v);
}

GtePreciseSlot integerPlace(std::uint32_t sxy) {
  // An integer place has no depth, w or tag; the low half gives x and the high half gives y.
  return GtePreciseSlot{screenCoordinate(sxy), screenCoordinate(sxy >> 16), 0.0f, 0.0f, 0};
}

void shiftIn(GteState& s, const GtePreciseSlot& slot) {
  // Oldest first: slot 0 is discarded and the new place becomes slot 2.
  s.precise[0] = s.precise[1];
  s.precise[1] = s.precise[2];
  s.precise[2] = slot;
}

}  // namespace

// The core's hooks: every projected vertex enters the precise FIFO of the state
// it was computed on; NCLIP works on the integer coordinates.
extern "C" void PREC_pushSXYZ2f(float x, float y, float z) {
  // The place goes to GTE_CurState(), so it lands in whichever machine is bound at the time.
  shiftIn(*GTE_CurState(), GtePreciseSlot{x, y, z, 0.0f, 0});
}

extern "C" int PREC_NCLIP_valid(std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }

extern "C" float PREC_NCLIP(void) { return 0.0f; }

namespace psx::cpu {

Gte::Gte(PerspectiveHook onPerspective, void* context) : onPerspective_(onPerspective), context_(context) {
  GTE_Init();
}

Gte::~Gte() { release(); }

void Gte::release() {
  // Only when this state is current, so releasing one machine does not unbind another machine's
  // state.
  if (bound()) GTE_BindState(nullptr);
}

std::int32_t Gte::execute(std::uint32_t instruction) {
  bind();
  const std::int32_t cycles = GTE_Instruction(instruction);
  const std::uint32_t function = instruction & 0x3F;
  // The function code is the low six bits; the hook runs after the core has executed the command.
  if ((function == ::gte::kRTPS || function == ::gte::kRTPT) && onPerspective_ != nullptr) onPerspective_(context_);
  return cycles;
}

std::uint32_t Gte::readControl(std::uint32_t index) {
  bind();
  return GTE_ReadCR(index);
}

void Gte::writeControl(std::uint32_t index, std::uint32_t value) {
  bind();
  GTE_WriteCR(index, value);
  // The index is masked to five bits, so any index that aliases TRZ also clears the override.
  if ((index & 31) == ::gte::kTRZ) clearDepthOverride();
}

std::uint32_t Gte::readData(std::uint32_t index) {
  index &= 31;
  // These words would lose the sub-pixel place, so reading them as plain words stops the run.
  if (index >= ::gte::kSXY0 && index <= ::gte::kSXYP) {
    psx::fatalStop("gte", ostrel::detail::message(
                              "data register {} read as a word; a projected vertex is read through Gte::projected",
                              index));
  }
  bind();
  return GTE_ReadDR(index);
}

void Gte::writeData(std::uint32_t index, std::uint32_t value) {
  index &= 31;
  bind();
  GTE_WriteDR(index, value);
  // A direct write to SXY0..SXY2 replaces its own slot, while a write to SXYP shifts the FIFO, so
  // the precise slots keep the same order as the integer words.
  if (index >= ::gte::kSXY0 && index <= ::gte::kSXY2) {
    state_.precise[index - ::gte::kSXY0] = integerPlace(value);
  } else if (index == ::gte::kSXYP) {
    shiftIn(state_, integerPlace(value));
  }
}

psx::gte::ProjectedVertex Gte::projected(unsigned slot) {
  // Slots past 2 are clamped to the newest slot.
  slot = std::min(slot, 2u);
  bind();
  const GtePreciseSlot& p = state_.precise[slot];
  float scale = kBaseDepthScale;
  float offset = kBaseDepthOffset;
  float w = p.w;
  std::uint32_t tag = p.tag;
  // An active override multiplies the scale, adds its offset and w shift, and replaces the tag.
  // For example, depth 100 with override scale 0.5 and offset 10 gives 100 * 0.5 - 10 = 40, and
  // the result is floored at zero.
  if (override_.active != 0) {
    scale *= override_.scale;
    offset += override_.offset;
    w += override_.wAdd;
    tag = override_.tag;
  }
  // The screen word is read from the core's SXY register of the same slot, so it is the integer
  // form of the same vertex.
  return {GTE_ReadDR(::gte::kSXY0 + slot), GtePlace{p.x, p.y, std::max(0.0f, p.depth * scale - offset), w, tag}};
}

void Gte::loadRegisters(std::span<const std::uint32_t, kRegisterWords> block) {
  bind();
  std::uint32_t* d = state_.regs;
  // This comparison runs before the copy below overwrites d, so only the slots whose SXY word
  // changed lose their precise place.
  for (std::uint32_t i = ::gte::kSXY0; i <= ::gte::kSXY2; ++i) {
    if (block[i] != d[i]) state_.precise[i - ::gte::kSXY0] = integerPlace(block[i]);
  }
  // The state is kept normalised, so only the words the engine changed need it.
  for (std::uint32_t i = 0; i < kRegisterWords; ++i) {
    if (block[i] == d[i]) continue;
    d[i] = block[i];
    normalise(i);
  }
  d[::gte::kSXYP] = d[::gte::kSXY2];
  // LZCR is read back from the core rather than taken from the block.
  d[::gte::kLZCR] = GTE_ReadDR(::gte::kLZCR);
}

void Gte::normalise(std::uint32_t word) {
  std::uint32_t* d = state_.regs;
  // Words 32..63 are control registers 0..31.
  if (word >= 32) {
    d[word] = GTE_ReadCR(word - 32);
  } else if (word != ::gte::kSXYP && word != ::gte::kIRGB && word != ::gte::kORGB) {
    // Reading a 16-bit register back through the core gives the value the guest sees.
    d[word] = GTE_ReadDR(word);
  }
}

void Gte::storeRegisters(std::span<std::uint32_t, kRegisterWords> block) {
  // The binding comes first, so the core switches this machine's registers.
  bind();
  GTE_SwitchRegisters(1, block.data());
}

void Gte::adoptDepthOverride(const NotedPlace& place) {
  override_ = DepthOverride{place.overrideScale, place.overrideOffset, place.overrideWAdd, place.overrideTag,
                            place.overrideActive};
}

GteRawState Gte::saveRaw() const {
  GteRawState raw;
  std::memcpy(raw.regs, state_.regs, sizeof raw.regs);
  raw.coreWord = state_.lastCommand;
  // The FIFO and the override are saved with the registers, so a restore brings back the sub-pixel
  // places and the depth shift as well as the integer words.
  std::copy(std::begin(state_.precise), std::end(state_.precise), raw.fifo);
  raw.overrideScale = override_.scale;
  raw.overrideOffset = override_.offset;
  raw.overrideWAdd = override_.wAdd;
  raw.overrideTag = override_.tag;
  raw.overrideActive = override_.active;
  return raw;
}

void Gte::restoreRaw(const GteRawState& raw) {
  std::memcpy(state_.regs, raw.regs, sizeof raw.regs);
  // A state from a file may hold 16-bit registers as written; normalise them
  // without disturbing which machine is bound.
  GteState* const previous = GTE_CurState();
  GTE_BindState(&state_);
  for (std::uint32_t i = 0; i < kRegisterWords; ++i) normalise(i);
  // SXYP is kept equal to SXY2, as loadRegisters does.
  state_.regs[::gte::kSXYP] = state_.regs[::gte::kSXY2];
  GTE_BindState(previous);
  // lastCommand is copied as is, after the previous binding is back.
  state_.lastCommand = raw.coreWord;
  std::copy(std::begin(raw.fifo), std::end(raw.fifo), state_.precise);
  override_ = DepthOverride{raw.overrideScale, raw.overrideOffset, raw.overrideWAdd, raw.overrideTag,
                            raw.overrideActive};
}

}  // namespace psx::cpu
