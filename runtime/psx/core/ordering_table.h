// The display-list walk of a DMA2 linked-list transfer: node by node through guest
// memory, each packet word fed to the GPU device with its origin, host packets
// inserted, replaced or shifted around each node, ordering-table slots reported to
// the record, and a list that links back into itself refused (Brent's check: two
// addresses and two counters, no storage whatever the list's length).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class Core;

namespace psx::gpu {

class GpuDevice;
class HostPackets;

struct OtNode {
  std::uint32_t address = 0;  // RAM offset
  std::uint32_t header = 0;   // word count in bits 24-31, link in bits 0-23

  std::uint32_t wordCount() const { return header >> 24; }
  std::uint32_t link() const { return header & 0xFFFFFF; }
};

class OrderingTableCursor {
 public:
  OrderingTableCursor(Core& core, std::uint32_t head);
  // Steps to the next node; false at the end of the list or when a cycle is refused.
  bool advance();
  const OtNode& node() const { return node_; }
  std::int32_t visited() const { return visited_; }

 private:
  Core& core_;
  OtNode node_;
  std::int32_t visited_ = 1;
  std::uint32_t saved_ = 0;
  std::uint64_t power_ = 2;
  std::uint64_t steps_ = 0;
};

class OrderingTableWalk {
 public:
  static constexpr std::size_t kMaxNodeWords = 255;

  OrderingTableWalk(Core& core, std::uint32_t head);
  // Reads the current node's words with host replacements and x-moves applied.
  void readNode();
  bool advance();
  const OtNode& node() const { return cursor_.node(); }
  std::span<const std::uint32_t> words() const { return {words_.data(), count_}; }
  std::int32_t movedX() const { return movedX_; }

 private:
  Core& core_;
  HostPackets& packets_;
  OrderingTableCursor cursor_;
  std::array<std::uint32_t, kMaxNodeWords> words_{};
  std::uint32_t count_ = 0;
  std::int32_t movedX_ = 0;
};

// Walks one display list from head and feeds it to the device.
void submitOrderingTable(Core& core, GpuDevice& device, std::uint32_t head);
// Latches the draw-list-cycle fault for the refused node (a guest address).
void refuseDrawListCycle(Core& core, std::uint32_t node, std::string_view where, std::string_view detail);
// Names the recorded guest writer of a RAM word.
std::string guestWriterOf(const Core& core, std::uint32_t address);
// The machine's current display field (0 without a clock).
std::uint64_t displayFieldOf(Core& core);

}  // namespace psx::gpu
