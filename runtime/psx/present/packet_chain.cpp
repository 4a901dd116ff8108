/*
 * Walks a guest GPU packet chain node by node: each node's header word gives its packet length in
 * the top byte and the next link in its low 24 bits. The packet's words and places are read
 * through EmitMemory into fixed 255-entry scratch arrays and then appended to the caller's flat
 * lists, with any host packets for that node spliced in before and after it. capture selects the
 * head's host packets first, and hostPackets depends on that selection. Nothing here resets
 * walked_, so the packet limit bounds every capture made by one walker together.
 */
#include "runtime/psx/present/packet_chain.h"

#include <optional>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::present {

using psx::gpu::CapturedPacket;
using psx::gpu::HostPackets;

PacketChainWalker::PacketChainWalker(EmitMemory memory, std::uint32_t packetLimit, std::uint32_t windowBase,
                                     std::uint32_t windowSize)
    : memory_(memory), packetLimit_(packetLimit), windowBase_(windowBase), windowSize_(windowSize) {}

// The selected host packets for one node and one side sit next to each other, starting at
// first(offset, after), so the loop stops at the first packet that belongs elsewhere; each gets
// the node's 0x80000000-based address and the word index where its words begin.
void PacketChainWalker::hostPackets(Core& core, std::uint32_t offset, bool after, std::vector<CapturedPacket>& packets,
                                    std::vector<std::uint32_t>& words,
                                    std::vector<std::optional<GtePlace>>& places) const {
  const HostPackets& host = core.hostPackets;
  for (std::size_t i = host.first(offset, after); i < host.selectedCount(); ++i) {
    const HostPackets::Packet& p = host.selected(i);
    if (p.node != offset || p.after != after) break;
    packets.push_back({0x80000000u + offset, static_cast<std::uint32_t>(words.size()), p.wordCount, p.site});
    const auto w = host.wordsOf(p);
    const auto pl = host.placesOf(p);
    words.insert(words.end(), w.begin(), w.end());
    places.insert(places.end(), pl.begin(), pl.end());
  }
}

bool PacketChainWalker::capture(std::uint32_t head, std::vector<CapturedPacket>& packets,
                                std::vector<std::uint32_t>& words, std::vector<std::optional<GtePlace>>& places) {
  Core& core = memory_.core();
  // Must come before any hostPackets call, which reads only the selected set.
  core.hostPackets.select(HostPackets::ramOffset(head));
  // Brent's cycle detection: two addresses and two counters, no visited set.
  std::optional<std::uint32_t> saved;
  std::uint64_t power = 1, steps = 0;
  const std::uint32_t base = windowSize_ != 0 ? HostMemory::normalise(windowBase_) : 0;
  std::uint32_t link = head;
  // A link whose low 24 bits are all zero or all ones ends the walk.
  while ((link & 0xFFFFFF) != 0 && (link & 0xFFFFFF) != 0xFFFFFF) {
    // The word-aligned offset within 2 MiB: link 0x00123457 gives offset 0x123454 and node
    // 0x80123454.
    const std::uint32_t offset = link & 0x1FFFFC;
    const std::uint32_t node = 0x80000000u + offset;
    if (saved == offset) {
      // A speculative walk: the in-between is refused and the renderer stays on.
      ostrel::warn("packet-chain",
                   "the chain from link 0x{:08X} into slot {}:{} returns to it after {} packets (node 0x{:08X}); "
                   "the capture is refused",
                   head, 0, 0, walked_, node);
      return false;
    }
    if (++steps == power) {
      saved = offset;
      power *= 2;
      steps = 0;
    }
    std::uint32_t header = 0;
    memory_.readWords(node, {&header, 1});
    hostPackets(core, offset, false, packets, words, places);
    const std::uint32_t n = header >> 24;
    bool outside = false;
    if (windowSize_ != 0) {
      const std::uint32_t off = node - base;
      // The packet needs its header plus n words. With a window of 0x100 and off 0xF0, n=3 ends
      // exactly at 0x100 and passes, while n=4 is outside. The sum is 64-bit so it cannot wrap.
      outside = off >= windowSize_ || std::uint64_t{off} + 4 * std::uint64_t{n} + 4 > windowSize_;
    }
    ++walked_;
    // walked_ is incremented first, so the packetLimit-th packet passes and only the next one
    // stops.
    if (walked_ > packetLimit_ || outside) {
      psx::fatalStop("packet-chain",
                     ostrel::detail::message("a {}-word packet at 0x{:08X} past {} packets or outside [0x{:08X},+0x{:X})",
                                             n, node, packetLimit_, windowBase_, windowSize_));
    }
    // A zero-length node copies nothing of its own but still gets host packets on both sides.
    if (n > 0) {
      const std::span<std::uint32_t> w(words_.data(), n);
      const std::span<std::optional<GtePlace>> pl(places_.data(), n);
      memory_.readWords(node + 4, w);
      memory_.readPlaces(node + 4, pl);
      packets.push_back({node, static_cast<std::uint32_t>(words.size()), n, memory_.placingSite(node + 4, w)});
      words.insert(words.end(), w.begin(), w.end());
      places.insert(places.end(), pl.begin(), pl.end());
    }
    hostPackets(core, offset, true, packets, words, places);
    // The next link is the header itself; the masks at 125 and 126 drop its length byte.
    link = header;
  }
  return true;
}

}  // namespace psx::present
