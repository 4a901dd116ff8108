// Whether anything on screen moved between two frame records: each record's
// primitives are grouped by the guest code that wrote them (owner ledger) and each
// group's drawing is hashed relative to the drawing offset; changed, new and
// vanished groups become findings that name the guest code.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/psx/core/owner_ledger.h"
#include "runtime/psx/record/frame_record.h"

namespace psx::present {

enum class OwnerReason : std::uint8_t { moving = 0, port = 1, replayRefused = 2, intervalHeld = 3 };
enum class HeldCause : std::uint8_t { none = 0, cut = 1, staleShown = 2, noPrevious = 3, chainBreak = 4, notReplayed = 5 };

// "Moving", "Port", "ReplayRefused", "IntervalHeld"; "?" otherwise.
std::string_view ownerReasonName(OwnerReason reason);
// "" for none, "cut", "stale-shown", "no-previous", "chain-break", "not-replayed"; "?" otherwise.
std::string_view heldCauseName(HeldCause cause);

inline constexpr std::uint16_t kNoTable = 0xFFFF;

struct OwnerFinding {
  OwnerReason reason = OwnerReason::moving;
  HeldCause cause = HeldCause::none;
  std::uint32_t writer = 0;    // owner-ledger writer id; 0 unknown
  std::uint32_t function = 0;  // when no writer names it
  std::uint16_t table = kNoTable;
  std::uint32_t bucketLow = 0, bucketHigh = 0;
  std::uint32_t primitives = 0;  // in the later record; 0 when the group vanished
  std::uint32_t samplePacket = 0;
  std::uint8_t command = 0;
  friend bool operator==(const OwnerFinding&, const OwnerFinding&) = default;
};

// The combining step of every hash here (64-bit wrapping).
constexpr std::uint64_t hashStep(std::uint64_t s, std::uint64_t v) {
  return s ^ (v + 0x9E3779B97F4A7C15ull + (s << 6) + (s >> 2));
}

// The hash of one primitive's drawing, positions relative to the drawing offset.
std::uint64_t primitiveHash(const FrameRecord& record, const DrawPrimitive& p);

class OwnershipVerdict {
 public:
  struct Group {
    WriterKind kind = WriterKind::guest;
    std::uint32_t code = 0;  // the writer's function, or its block when that is 0
    std::uint32_t dispatched = 0;
    std::int16_t table = -1;
    std::uint64_t hash = 0;
    std::uint32_t count = 0;
    std::uint32_t bucketLow = 0xFFFFFFFF;
    std::uint32_t bucketHigh = 0;
    std::uint32_t writer = 0;
    std::uint32_t samplePacket = 0;
    std::uint8_t command = 0;
  };

  static void collect(const FrameRecord& record, const OwnerLedger& ledger, std::vector<Group>& groups);
  // Fills findings(); true when nothing changed.
  bool judge(const FrameRecord& previous, const FrameRecord& current, const OwnerLedger& ledger);
  const std::vector<OwnerFinding>& findings() const { return findings_; }
  // Forgets the groups kept from the last judgement (a loaded state renumbers records).
  void forget() {
    groupsOf_.reset();
    current_.clear();
  }

 private:
  std::vector<Group> previous_;
  std::vector<Group> current_;
  std::optional<std::uint64_t> groupsOf_;
  std::vector<OwnerFinding> findings_;
};

}  // namespace psx::present
