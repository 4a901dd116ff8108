/*
 * Holds the ordering-table areas a machine has named, which persist until clear(), and the
 * per-walk bucket assignments and empty-slot placements, which endWalk() drops. Node addresses
 * from assign, placeEmpty and emptyAfter are masked to a RAM offset first. assign() leaves the
 * bucket list unsorted; beginWalk() sorts it so assigned() can binary-search, and assigned() stops
 * the program if it is called in between.
 */
#include "runtime/psx/gpu/ot_tables.h"

#include <algorithm>

#include "ostrel/log.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::gpu {
namespace {

constexpr std::string_view kOtChannel = "ot";
// Keeps a word-aligned offset inside the low 2 MB: 0x80012346 becomes 0x00012344.
constexpr std::uint32_t kRamMask = 0x1FFFFC;

}  // namespace

bool OtTables::name(std::uint16_t table, std::uint32_t base, std::uint32_t count, std::uint32_t stride, OtWalk walk) {
  if (stride == 0) {
    ostrel::error(kOtChannel, "table {} at 0x{:08X} named with a stride of 0; refused", table, base);
    return false;
  }
  const Area area{table, base & kRamMask, count, stride, walk};
  for (Area& a : areas_) {
    if (a.base == area.base) {
      a = area;
      return true;
    }
  }
  areas_.push_back(area);
  return true;
}

void OtTables::assign(std::uint32_t node, psx::present::OtSlot slot) {
  // The sequence is the insertion index, so the walk sort keeps later assignments of one node
  // after earlier ones.
  buckets_.push_back({node & kRamMask, static_cast<std::uint32_t>(buckets_.size()), slot});
  sorted_ = false;
}

void OtTables::placeEmpty(psx::present::OtSlot slot, std::uint32_t node) { empties_.push_back({node & kRamMask, 0, slot}); }

std::optional<psx::present::OtSlot> OtTables::emptyAfter(std::uint32_t node) const {
  node &= kRamMask;
  for (const Bucket& b : empties_) {
    if (b.node == node) return b.slot;
  }
  return std::nullopt;
}

std::optional<psx::present::OtSlot> OtTables::slotOf(std::uint32_t node) const {
  for (const Area& a : areas_) {
    // In 32 bits, as the table's guest code computes its buckets.
    const std::uint32_t end = a.base + a.count * a.stride;
    if (a.base <= node && node < end && (node - a.base) % a.stride == 0) {
      return psx::present::OtSlot{a.table, (node - a.base) / a.stride};
    }
  }
  return std::nullopt;
}

std::optional<psx::present::OtSlot> OtTables::assigned(std::uint32_t node) const {
  if (!sorted_) psx::fatalStop(kOtChannel, "an assigned bucket was asked for outside a walk");
  // upper_bound lands on the first bucket past the node, so the one before it is the node's latest
  // assignment, or a different node if there is none.
  const auto it = std::upper_bound(buckets_.begin(), buckets_.end(), node,
                                   [](std::uint32_t n, const Bucket& b) { return n < b.node; });
  if (it == buckets_.begin() || std::prev(it)->node != node) return std::nullopt;
  return std::prev(it)->slot;
}

bool OtTables::descending(std::uint16_t table) const {
  for (const Area& a : areas_) {
    if (a.table == table) return a.walk == OtWalk::descending;
  }
  // A table that was never named counts as descending.
  return true;
}

void OtTables::beginWalk() {
  std::sort(buckets_.begin(), buckets_.end(), [](const Bucket& a, const Bucket& b) {
    return a.node != b.node ? a.node < b.node : a.sequence < b.sequence;
  });
  sorted_ = true;
}

void OtTables::endWalk() {
  buckets_.clear();
  empties_.clear();
  // An empty list counts as sorted, so assigned() after a walk answers nullopt instead of
  // stopping.
  sorted_ = true;
}

void OtTables::clear() {
  areas_.clear();
  endWalk();
}

}  // namespace psx::gpu
