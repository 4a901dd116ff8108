/*
 * Walks a DMA2 linked list from its head through guest RAM and feeds every packet word to the GPU
 * device. OrderingTableCursor follows the links and stops at a terminator or at a node that loops
 * back. OrderingTableWalk reads each node's words, applying the host packet replacements and
 * x-moves. submitOrderingTable drives the walk, drawing host packets before and after each node
 * and entering ordering-table slots as nodes are reached. HostPackets, OtTables and the device
 * chain are opened before the loop and closed after it.
 */
#include "runtime/psx/core/ordering_table.h"

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/frame/clock_port.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/gpu/ot_tables.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::gpu {
namespace {

// Turns any segment form into a word-aligned offset in 2 MiB RAM, e.g. 0x801FFFFB becomes
// 0x1FFFF8.
constexpr std::uint32_t kRamMask = 0x1FFFFC;

// Either link value ends the list.
bool endsList(std::uint32_t link) { return link == 0 || link == 0xFFFFFF; }

// The owner ledger's writer of a RAM word.
std::uint32_t writerOf(Core& core, std::uint32_t address) { return core.ownerLedger.ownerOf(address); }

}  // namespace

std::uint64_t displayFieldOf(Core& core) {
  const psx::frame::Timing* clock = core.clock();
  return clock ? psx::frame::displayFieldOf(*clock) : 0;
}

// The head node is read here, so node() is valid before the first advance.
OrderingTableCursor::OrderingTableCursor(Core& core, std::uint32_t head) : core_(core) {
  node_.address = head & kRamMask;
  node_.header = core_.mem_r32(node_.address);
  saved_ = node_.address;
}

bool OrderingTableCursor::advance() {
  const std::uint32_t link = node_.link();
  if (endsList(link)) return false;
  const std::uint32_t previous = node_.address;
  const std::uint32_t next = link & kRamMask;
  node_.address = next;
  node_.header = core_.mem_r32(next);
  ++visited_;
  // Brent's check: each new node is compared with saved_, and every time steps_ reaches power_ the
  // saved node moves to the current one and power_ doubles. Starting from the head, saved_ becomes
  // the second node after 2 steps, then the sixth after 4 more, so a loop of any length is met
  // once power_ exceeds it.
  if (next == saved_) {
    const std::string detail = fmt::format("node 0x{:08X} links back to it after {} nodes; {}", previous | kKseg0,
                                           visited_, guestWriterOf(core_, previous | kKseg0));
    refuseDrawListCycle(core_, next | kKseg0, "gpu/ordering_table:OrderingTableCursor::advance", detail);
    return false;
  }
  if (++steps_ == power_) {
    saved_ = next;
    power_ *= 2;
    steps_ = 0;
  }
  return true;
}

OrderingTableWalk::OrderingTableWalk(Core& core, std::uint32_t head)
    : core_(core), packets_(core.hostPackets), cursor_(core, head) {
  packets_.select(head);
  readNode();
}

void OrderingTableWalk::readNode() {
  const OtNode& n = cursor_.node();
  count_ = n.wordCount();
  movedX_ = 0;
  if (count_ == 0) return;
  // A replacement must hold exactly the header's word count; any other size stops the machine
  // rather than being drawn.
  if (const auto replacement = packets_.replaced(n.address)) {
    if (replacement->size() != count_) {
      psx::fatalStop("host-packets", fmt::format("node 0x{:08X} at field {} holds {} word(s) and was replaced by {}",
                                                 n.address | kKseg0, displayFieldOf(core_), count_,
                                                 replacement->size()));
    }
    std::copy(replacement->begin(), replacement->end(), words_.begin());
  } else {
    // Each word address is masked, so a node at the top of RAM continues at offset 0.
    for (std::uint32_t i = 0; i < count_; ++i) words_[i] = core_.mem_r32((n.address + 4 + 4 * i) & kRamMask);
  }
  // The x-move is applied after any replacement, so it shifts the replaced words.
  const std::int32_t dx = packets_.movedX(n.address);
  if (dx != 0) {
    if (!moveVerticesX(std::span(words_.data(), count_), dx)) {
      psx::fatalStop("host-packets",
                     fmt::format("node 0x{:08X} at field {} was given a move, but its {} word(s) hold a poly-line or "
                                 "a cut command",
                                 n.address | kKseg0, displayFieldOf(core_), count_));
    }
    movedX_ = dx;
  }
}

bool OrderingTableWalk::advance() {
  if (!cursor_.advance()) return false;
  readNode();
  return true;
}

// The walk is built before the device and tables open, so its constructor has already read the
// head node.
void submitOrderingTable(Core& core, GpuDevice& device, std::uint32_t head) {
  HostPackets& packets = core.hostPackets;
  OtTables& tables = core.otTables;
  packets.beginWalk(head);
  OrderingTableWalk walk(core, head);
  device.noteDrawEntry(displayFieldOf(core));
  tables.beginWalk();
  device.enterSlot(std::nullopt, true);
  device.beginChain(head);
  psx::MachineOwner* owner = core.owner();
  for (;;) {
    if (owner) owner->showIfDue();
    const std::uint32_t node = walk.node().address;
    const bool hasWords = walk.node().wordCount() != 0;
    packets.draw(device, node | kKseg0, false);
    std::optional<psx::present::OtSlot> slot = tables.slotOf(node);
    // A node with words but no slot of its own takes the slot the tables assigned to it; an empty
    // node without a slot changes nothing.
    if (!slot && hasWords) slot = tables.assigned(node);
    if (slot) device.enterSlot(slot, tables.descending(slot->table));
    if (hasWords) {
      // The writer of the node's first packet word is reported for all of its words.
      const std::uint32_t writer = writerOf(core, (node + 4) | kKseg0);
      const std::span<const std::uint32_t> words = walk.words();
      for (std::uint32_t i = 0; i < words.size(); ++i) {
        // This is the RAM address of the word as read, even when the word came from a replacement.
        const std::uint32_t address = ((node + 4 + 4 * i) & kRamMask) | kKseg0;
        device.gp0(words[i], Gp0Origin{address, node | kKseg0, writer, core.vertexPlaces.at(address, words[i])});
      }
    }
    packets.draw(device, node | kKseg0, true);
    // After the node, the slot of an empty stretch that follows it is entered.
    if (const auto empty = tables.emptyAfter(node)) device.enterSlot(empty, tables.descending(empty->table));
    if (!walk.advance()) break;
  }
  // The chain, the null slot, the tables and the host packets close in the reverse of their
  // opening order.
  device.endChain();
  device.enterSlot(std::nullopt, true);
  tables.endWalk();
  packets.endWalk(core);
}

void refuseDrawListCycle(Core& core, std::uint32_t node, std::string_view where, std::string_view detail) {
  const std::string summary = fmt::format("0x{:08X}, refused by {}", node, where);
  ostrel::error("ot", "draw-list cycle: {}; {}", summary, detail);
  // Without a machine owner the cycle is only logged.
  if (psx::MachineOwner* owner = core.owner()) owner->latchDrawListCycle(summary, detail);
}

std::string guestWriterOf(const Core& core, std::uint32_t address) {
  const std::uint32_t id = core.ownerLedger.ownerOf(address);
  const psx::present::GuestWriter* w = core.ownerLedger.writer(id);
  if (w == nullptr) return fmt::format("no recorded writer of 0x{:08X}", address);
  // A function of 0 means none was on the shadow call stack, so only the block is named.
  if (w->function != 0) {
    return fmt::format("{} writer fn 0x{:08X} block 0x{:08X} wrote 0x{:08X}", psx::present::writerKindName(w->kind),
                       w->function, w->block, address);
  }
  return fmt::format("{} writer block 0x{:08X} (its function is not on the shadow call stack) wrote 0x{:08X}",
                     psx::present::writerKindName(w->kind), w->block, address);
}

}  // namespace psx::gpu
