// Follows a linked GPU packet chain in guest memory as a DMA linked-list transfer
// would and copies every packet (with the host packets inserted around its
// nodes) into flat capture lists, so that the chain a guest redraw built can be
// decoded after the redraw's stores are rolled back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/psx/cpu/noted_place.h"
#include "runtime/psx/gpu/gp0_draw_state.h"
#include "runtime/psx/present/host_memory.h"

namespace psx::present {

class PacketChainWalker {
 public:
  static constexpr std::uint32_t kMaxPacketWords = 255;

  // windowSize 0: no window. More packets than packetLimit, or a packet outside
  // the window, is fatal.
  explicit PacketChainWalker(EmitMemory memory, std::uint32_t packetLimit = 0xFFFFFFFF,
                             std::uint32_t windowBase = 0, std::uint32_t windowSize = 0);

  // Walks the chain from head and appends to the lists. False, with a warning,
  // when the chain returns to a node it passed: the capture is then truncated
  // and must not be used. A speculative walk never latches the renderer's fault.
  bool capture(std::uint32_t head, std::vector<psx::gpu::CapturedPacket>& packets, std::vector<std::uint32_t>& words,
               std::vector<std::optional<GtePlace>>& places);

  std::uint32_t walked() const { return walked_; }

 private:
  void hostPackets(Core& core, std::uint32_t offset, bool after, std::vector<psx::gpu::CapturedPacket>& packets,
                   std::vector<std::uint32_t>& words, std::vector<std::optional<GtePlace>>& places) const;

  EmitMemory memory_;
  std::uint32_t packetLimit_;
  std::uint32_t windowBase_;
  std::uint32_t windowSize_;
  std::uint32_t walked_ = 0;
  std::array<std::uint32_t, kMaxPacketWords> words_{};
  std::array<std::optional<GtePlace>, kMaxPacketWords> places_{};
};

}  // namespace psx::present
