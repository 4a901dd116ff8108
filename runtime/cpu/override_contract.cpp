/*
 * Judges two runs of one guest call from the same starting point, the guest body and the native
 * override, by their end snapshots and side-effect logs. judgeCompletedCall compares the
 * continuation pc, the O32 preserved and result registers, COP0 status, and all 64 GTE registers
 * read the way the guest would read them back. It then compares memory while ignoring the dead
 * stack below the entry sp, and compares side effects up to their first divergence. Every
 * difference is counted, but only the first and at most kMaxFurtherDifferences more are recorded,
 * each with a hex rendering of both sides.
 */
#include "runtime/cpu/override_contract.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/psx/core/registers.h"

namespace psx::cpu {

namespace {

constexpr std::uint32_t kScratchpadBase = 0x1F800000;
constexpr std::uint32_t kScratchpadBytes = 1024;
constexpr std::uint32_t kRamBytes = 0x200000;
constexpr std::size_t kShownBytes = 16;

std::string hex32(std::uint32_t value) { return fmt::format("0x{:08X}", value); }

// The way the guest reads a GTE register back.
std::uint32_t normalisedGte(unsigned index, std::uint32_t value) {
  // Indices 1, 3, 5 and 8 to 11 are sign-extended from 16 bits and 7 and 16 to 19 are
  // zero-extended: 0x1234FFFF reads as 0xFFFFFFFF at index 1 and as 0x0000FFFF at index 7.
  switch (index) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(value & 0xFFFF)));
    case 7: case 16: case 17: case 18: case 19:
      return value & 0xFFFF;
    default:
      return value;
  }
}

// The region is chosen by begin, bytes past the buffer print as 00, and at most 16 bytes are
// shown: a 20-byte range gives 32 hex digits followed by "... (16 of 20 bytes shown)".
std::string hexBytes(const MachineSnapshot& state, std::uint32_t begin, std::uint32_t end) {
  const std::uint32_t length = end - begin;
  const std::size_t shown = std::min<std::size_t>(length, kShownBytes);
  const bool scratch = begin >= kScratchpadBase;
  const std::vector<std::uint8_t>& bytes = scratch ? state.scratchpad : state.ram;
  const std::size_t offset = scratch ? begin - kScratchpadBase : begin;
  std::string out;
  out.reserve(shown * 2 + 32);
  for (std::size_t i = 0; i < shown; ++i) {
    const std::size_t at = offset + i;
    fmt::format_to(std::back_inserter(out), "{:02X}", at < bytes.size() ? bytes[at] : 0);
  }
  if (length > kShownBytes) fmt::format_to(std::back_inserter(out), "... ({} of {} bytes shown)", kShownBytes, length);
  return out;
}

void judgeRange(DifferentialOutcome& outcome, const CallObservation& original, const CallObservation& native,
                std::uint32_t begin, std::uint32_t end) {
  // Empty pieces are skipped, so a caller can split ranges without checking them first.
  if (begin >= end) return;
  ++outcome.memoryRangesDiffering;
  outcome.memoryBytesDiffering += end - begin;
  outcome.addDifference({fmt::format("{} [0x{:08X},0x{:08X})", begin >= kScratchpadBase ? "scratchpad" : "ram", begin,
                                     end),
                         hexBytes(original.endState, begin, end), hexBytes(native.endState, begin, end)});
}

}  // namespace

std::string_view differentialVerdictName(DifferentialVerdict verdict) {
  switch (verdict) {
    case DifferentialVerdict::match: return "match";
    case DifferentialVerdict::mismatch: return "mismatch";
    case DifferentialVerdict::incomparable: return "incomparable";
  }
  return "unknown";
}

// Only recording is capped; callers still bump their counters for differences that are not kept.
void DifferentialOutcome::addDifference(DifferentialDifference difference) {
  if (!firstDifference) {
    firstDifference = std::move(difference);
  } else if (furtherDifferences.size() < kMaxFurtherDifferences) {
    furtherDifferences.push_back(std::move(difference));
  }
}

// The window is the size bytes just below the entry sp, clamped at the region start. RAM sp values
// up to four mirrors map to offsets with the top kept as the top: 0x200000 stays 0x200000 and
// 0x201000 becomes 0x1000. RAM windows are offsets from 0 and scratchpad windows are guest
// addresses, matching differingRanges. Anything else gives the empty window {0,0}, so nothing is
// ignored.
GuestAddressRange deadStackWindow(DeadStack deadStack) {
  const std::uint32_t a = deadStack.entrySp & 0x1FFFFFFF;
  if (a != 0 && a <= 4 * kRamBytes) {
    // An sp at the very top of RAM (or of a mirror) stands for the top, not the bottom.
    const std::uint32_t o = (a - 1) % kRamBytes + 1;
    return {o - std::min(o, deadStack.size), o};
  }
  if (a >= kScratchpadBase && a - kScratchpadBase <= kScratchpadBytes) {
    const std::uint32_t o = a - kScratchpadBase;
    return {a - std::min(o, deadStack.size), a};
  }
  return {0, 0};
}

DifferentialOutcome judgeCompletedCall(const CallObservation& original, const CallObservation& native,
                                       DeadStack deadStack, NativeReturn returns) {
  DifferentialOutcome out;
  out.effectsReplayed = original.effects.size();
  out.nativeEffects = native.effects.size();

  if (original.result.pc != native.result.pc) {
    ++out.registersDiffering;
    out.addDifference({"continuation pc", hex32(original.result.pc), hex32(native.result.pc)});
  }
  for (std::uint8_t reg : kO32PreservedOrResultRegisters) {
    // A Void override leaves v0 and v1 undefined, so they are not compared.
    if (returns == NativeReturn::Void && (reg == kV0 || reg == kV1)) continue;
    const std::uint32_t a = original.endState.registers[reg], b = native.endState.registers[reg];
    if (a == b) continue;
    ++out.registersDiffering;
    out.addDifference({fmt::format("register {}", kGprNames[reg]), hex32(a), hex32(b)});
  }
  if (original.endState.cop0[kCop0Sr] != native.endState.cop0[kCop0Sr]) {
    ++out.registersDiffering;
    out.addDifference({"cop0 status", hex32(original.endState.cop0[kCop0Sr]), hex32(native.endState.cop0[kCop0Sr])});
  }
  for (unsigned i = 0; i < 64; ++i) {
    // Only the 32 data registers are normalised; the control registers are compared raw.
    const std::uint32_t a = i < 32 ? normalisedGte(i, original.endState.gte.regs[i]) : original.endState.gte.regs[i];
    const std::uint32_t b = i < 32 ? normalisedGte(i, native.endState.gte.regs[i]) : native.endState.gte.regs[i];
    if (a == b) continue;
    ++out.registersDiffering;
    out.addDifference({fmt::format("gte {} register {}", i < 32 ? "data" : "control", i % 32), hex32(a), hex32(b)});
  }

  const GuestAddressRange window = deadStackWindow(deadStack);
  for (const GuestAddressRange& range : differingRanges(original.endState, native.endState)) {
    // Each differing range is split around the dead stack window: [0x1000,0x1200) against a window
    // of [0x1100,0x1180) judges [0x1000,0x1100) and [0x1180,0x1200) and counts 0x80 bytes as
    // ignored.
    std::uint32_t b = range.begin;
    const std::uint32_t lo = std::max(b, window.begin), hi = std::min(range.end, window.end);
    if (lo < hi) {
      out.deadStackBytesIgnored += hi - lo;
      judgeRange(out, original, native, b, lo);
      b = hi;
    }
    judgeRange(out, original, native, b, range.end);
  }

  // The common prefix is compared first; if it matches but the lengths differ, the entry at the
  // shorter length is reported, shown as "(none: log ended)" for the log that ran out.
  const std::size_t n = std::min(original.effects.size(), native.effects.size());
  const auto mismatch = std::mismatch(original.effects.begin(), original.effects.begin() + n, native.effects.begin());
  if (mismatch.first != original.effects.begin() + n) {
    const std::size_t k = mismatch.first - original.effects.begin();
    out.addDifference({fmt::format("side effect #{}", k), describeSideEffect(original.effects[k]),
                       describeSideEffect(native.effects[k])});
  } else if (original.effects.size() != native.effects.size()) {
    const auto entry = [n](std::span<const SideEffect> log) {
      return n < log.size() ? describeSideEffect(log[n]) : std::string("(none: log ended)");
    };
    out.addDifference({fmt::format("side effect #{} (logs of {} and {} effects)", n, original.effects.size(),
                                   native.effects.size()),
                       entry(original.effects), entry(native.effects)});
  }
  // This function only returns match or mismatch, never incomparable.
  out.verdict = out.firstDifference ? DifferentialVerdict::mismatch : DifferentialVerdict::match;
  return out;
}

}  // namespace psx::cpu
