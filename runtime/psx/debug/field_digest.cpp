/*
 * Logs one digest line per call of recordField. Each call takes its field number from the call
 * counter, and only while the channel is on does it hash main RAM and read the clock and the
 * owner's interrupt registers, so a disabled channel costs one increment.
 */
#include "runtime/psx/debug/field_digest.h"

#include <cstring>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/frame/timing.h"

namespace psx::diag {

namespace {

const ostrel::Channel kChannel{"fielddigest"};

}  // namespace

std::uint64_t FieldDigest::hashWords(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0x14650fb0739d0383ull;
  // Each word packs bytes i..i+7 with byte i lowest. A 12-byte span hashes one word and drops
  // bytes 8..11.
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | bytes[i + static_cast<std::size_t>(b)];
    h = (h ^ word) * 0x100000001b3ull;
  }
  return h;
}

void FieldDigest::recordField(Core& core, std::uint16_t padWord) {
  // Counted before the channel test, so the logged field number equals the number of earlier calls
  // even across stretches with logging off.
  const std::uint64_t n = calls_++;
  if (!kChannel.on()) return;
  psx::MachineOwner& machine = core.requireOwner("the field digest");
  const psx::frame::Timing* timing = core.clock();
  // Without a clock, ticks and boundary both log as 0.
  const std::uint64_t ticks = timing != nullptr ? timing->emulatedCpuTicks() : 0;
  const std::uint64_t boundary = timing != nullptr ? timing->displayBoundaryTicks() : 0;
  const std::uint64_t ram = hashWords({core.ram(), Core::kRamSize});
  ostrel::info("fielddigest", "field={} ticks={} boundary={} ram={:016x} i_stat={:x} i_mask={:x} pad={:04x}", n,
               ticks, boundary, ram, machine.interruptStatus(), machine.interruptMask(), padWord);
}

}  // namespace psx::diag
