#include "runtime/psx/present/packet_chain.h"

namespace psx::present {

PacketChainWalker::PacketChainWalker(EmitMemory memory, std::uint32_t packetLimit, std::uint32_t windowBase,
                                     std::uint32_t windowSize)
    : memory_(memory), packetLimit_(packetLimit), windowBase_(windowBase), windowSize_(windowSize) {}

bool PacketChainWalker::capture(std::uint32_t, std::vector<psx::gpu::CapturedPacket>&, std::vector<std::uint32_t>&,
                                std::vector<std::optional<GtePlace>>&) {
  return false;
}

}  // namespace psx::present
