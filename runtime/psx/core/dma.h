// The DMA controller's registers and the pure pieces of its behaviour: block
// word counts, DICR and DPCR byte-lane stores, sync modes, CD chain walks.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::dma {

enum class DmaChannel : std::uint8_t { MdecIn = 0, MdecOut = 1, Gpu = 2, Cd = 3, Spu = 4, Pio = 5, Otc = 6 };

inline constexpr std::uint32_t kChannels = 7;
inline constexpr std::uint32_t kChainWordCap = 65536;
inline constexpr std::uint32_t kChunkWords = 65536;
inline constexpr std::uint32_t kChcrStart = 1u << 24;
inline constexpr std::uint32_t kChcrTrigger = 1u << 28;
// CHCR bits the console keeps: direction, step, chopping, sync mode, the two
// window sizes, start, trigger and two free bits; channel 6 keeps start, trigger
// and bit 30, and its step bit (backwards) always reads 1.
inline constexpr std::uint32_t kChcrKept = 0x71770703;
inline constexpr std::uint32_t kOtcChcrKept = 0x51000000;
inline constexpr std::uint32_t kOtcChcrFixed = 0x00000002;
inline constexpr std::uint32_t kDpcrReset = 0x07654321;

struct ChannelRegisters {
  std::uint32_t madr = 0;
  std::uint32_t bcr = 0;
  std::uint32_t chcr = 0;
};

struct DmaRegisters {
  std::array<ChannelRegisters, kChannels> channel{};
  std::uint32_t mdecInCursor = 0;
  std::int32_t mdecInRemaining = 0;
  std::uint32_t mdecOutCursor = 0;
  std::int32_t mdecOutRemaining = 0;
  std::uint32_t spuTransferAddress = 0;  // for log lines only
  std::uint32_t dpcr = kDpcrReset;
  std::uint32_t dicr = 0;
  std::uint32_t owedCallbacks = 0;
};

// Words of a block transfer (channels 0, 1, 3 and 4); never wraps.
constexpr std::uint64_t blockWords(std::uint32_t bcr) {
  return bcr <= 0x10000 ? (bcr & 0xFFFF) : std::uint64_t{bcr >> 16} * (bcr & 0xFFFF);
}

constexpr std::uint32_t syncMode(std::uint32_t chcr) { return (chcr >> 9) & 3; }

// CHCR as the channel keeps a written value.
constexpr std::uint32_t keptChcr(std::uint32_t channel, std::uint32_t value) {
  return channel == 6 ? (value & kOtcChcrKept) | kOtcChcrFixed : value & kChcrKept;
}

// Whether a CHCR asks its channel to run: the start bit, and for channel 6
// (always manual sync) the trigger bit too.
constexpr bool startRequested(std::uint32_t channel, std::uint32_t chcr) {
  if ((chcr & kChcrStart) == 0) return false;
  return channel != 6 || (chcr & kChcrTrigger) != 0;
}

// DPCR's master enable of a channel (bit 3 of its nibble).
constexpr bool channelEnabled(std::uint32_t dpcr, std::uint32_t channel) {
  return (dpcr & (8u << (4 * channel))) != 0;
}

// DICR as the guest reads it: bit 31 computed from the force, master and flag bits.
constexpr std::uint32_t dicrRead(std::uint32_t dicr) {
  const bool irq = (dicr & (1u << 15)) != 0 ||
                   ((dicr & (1u << 23)) != 0 && (((dicr >> 16) & (dicr >> 24) & 0x7F) != 0));
  return (dicr & 0x7FFFFFFF) | (irq ? 0x80000000u : 0u);
}

// The lane mask of a store of width 1, 2 or 4 at that address.
constexpr std::uint32_t laneMask(std::uint32_t address, std::uint32_t width) {
  if (width >= 4) return 0xFFFFFFFF;
  return ((1u << (8 * width)) - 1) << (8 * (address & 3));
}

std::uint32_t storeDicr(std::uint32_t oldDicr, GuestStore store);
std::uint32_t storeDpcr(std::uint32_t oldDpcr, GuestStore store);

// Channels whose completion sets their DICR flag (bit n: DICR bit 16 + n set).
constexpr std::uint32_t flaggedChannels(std::uint32_t dicr) { return (dicr >> 16) & 0x7F; }

// Channels armed for a completion callback (bit n: DICR bits 23 and 16 + n set).
constexpr std::uint32_t armedChannels(std::uint32_t dicr) {
  return (dicr & (1u << 23)) != 0 ? (dicr >> 16) & 0x7F : 0;
}

// Walks a CD chain from madr and answers the payload words it holds; refused
// (and 0) when they exceed kChainWordCap.
std::uint32_t chainWords(Core& core, std::uint32_t madr, std::uint32_t& nextMadr, bool& refused);

}  // namespace psx::dma

// One guest callback address per DMA channel, set natively by the title layer.
class DmaCallbackRegistry {
 public:
  std::uint32_t exchange(psx::dma::DmaChannel channel, std::uint32_t address) {
    const std::uint32_t previous = callbacks_[index(channel)];
    callbacks_[index(channel)] = address;
    return previous;
  }
  std::uint32_t current(psx::dma::DmaChannel channel) const { return callbacks_[index(channel)]; }

 private:
  static std::size_t index(psx::dma::DmaChannel channel) { return static_cast<std::size_t>(channel); }
  std::array<std::uint32_t, psx::dma::kChannels> callbacks_{};
};
