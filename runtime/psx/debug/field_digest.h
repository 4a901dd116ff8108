// One log line per advance of the display-field clock with a digest of main RAM,
// the clock, the interrupt registers and the pad word, so that two runs that
// should match can be compared line by line to find where they part.
#pragma once

#include <cstdint>
#include <span>

class Core;

namespace psx::diag {

class FieldDigest {
 public:
  // 64-bit FNV-style hash of the whole 8-byte little-endian words; trailing bytes are ignored.
  static std::uint64_t hashWords(std::span<const std::uint8_t> bytes);

  // Counts the call; logs on channel "fielddigest" only while it is enabled.
  // The Core gives RAM and its clock, its owner the interrupt registers; padWord
  // is the pad port's current 16-bit button word (active low).
  void recordField(Core& core, std::uint16_t padWord);

  std::uint64_t calls() const { return calls_; }

 private:
  std::uint64_t calls_ = 0;
};

}  // namespace psx::diag
