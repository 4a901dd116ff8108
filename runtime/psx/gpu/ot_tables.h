// The ordering tables a machine's display lists are known to hold: named tables
// (base, bucket count, stride, walk direction) and, for one walk, buckets assigned
// to single nodes and slots to enter after a node. A walk reports each node's slot
// to the record through them; with nothing named or assigned no slot is entered.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/psx/record/frame_record.h"

namespace psx::gpu {

enum class OtWalk : std::uint8_t { descending = 0, ascending = 1 };

class OtTables {
 public:
  struct Area {
    std::uint16_t table = 0;
    std::uint32_t base = 0;  // RAM offset of bucket 0
    std::uint32_t count = 0;
    std::uint32_t stride = 0;
    OtWalk walk = OtWalk::descending;
  };
  struct Bucket {
    std::uint32_t node = 0;  // RAM offset
    std::uint32_t sequence = 0;
    psx::present::OtSlot slot;
  };

  OtTables() = default;
  OtTables(const OtTables&) = delete;
  OtTables& operator=(const OtTables&) = delete;

  // An area with the same base is overwritten. A stride of 0 is refused (false).
  bool name(std::uint16_t table, std::uint32_t base, std::uint32_t count, std::uint32_t stride, OtWalk walk);
  void assign(std::uint32_t node, psx::present::OtSlot slot);
  // Enter slot after the node.
  void placeEmpty(psx::present::OtSlot slot, std::uint32_t node);
  std::optional<psx::present::OtSlot> emptyAfter(std::uint32_t node) const;
  // The named table and bucket that hold the node.
  std::optional<psx::present::OtSlot> slotOf(std::uint32_t node) const;
  // The last bucket assigned to exactly this node; fatal outside a walk.
  std::optional<psx::present::OtSlot> assigned(std::uint32_t node) const;
  bool descending(std::uint16_t table) const;
  void beginWalk();
  void endWalk();
  void clear();

  const std::vector<Area>& areas() const { return areas_; }

 private:
  std::vector<Area> areas_;
  std::vector<Bucket> buckets_;
  std::vector<Bucket> empties_;
  bool sorted_ = true;
};

}  // namespace psx::gpu
