// Native stock routines at guest addresses: native code in place of the title's
// copies of SDK routines (VSync, libgte, the DMA callback table), with the VSync
// routine as the frame boundary that ends every guest frame.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/psx/core/dma.h"

class Core;
class Hle;
class PlatformHle;

namespace psx::hle {

using StockHandler = void (*)(Core& core);

// The title's VSync routine and libetc's field counter word (0 = absent).
struct StockVSync {
  std::uint32_t vsync = 0;
  std::uint32_t fieldCounter = 0;

  void bind(PlatformHle& platform) const;
  // The native VSync: mode = a0 as a signed number.
  static void serve(Core& core);
};

// The title's libgte routines that set the GTE's screen offset and distance.
struct StockLibgte {
  std::uint32_t setGeomOffsetAddress = 0;
  std::uint32_t setGeomScreenAddress = 0;

  void bind(PlatformHle& platform) const;
  static void setGeomOffset(Core& core);
  static void setGeomScreen(Core& core);
};

// The title's DMA callback table, one word per channel.
class StockDmaCallbacks {
 public:
  explicit StockDmaCallbacks(std::uint32_t table = 0) : table_(table) {}
  // The native BIOS takes owed callbacks from this table from now on.
  void bind(Hle& hle) const;
  std::uint32_t callback(Core& core, psx::dma::DmaChannel channel) const;
  // Whether the guest's handler runs now: I_MASK bit 3 set.
  bool handlerRuns(const Core& core) const;
  std::uint32_t table() const { return table_; }

 private:
  std::uint32_t table_;
};

// The PlatformHle bound on the Core (Core::bindPlatform); a fatal stop when none is.
PlatformHle& platformOf(Core& core);

}  // namespace psx::hle

class PlatformHle {
 public:
  static constexpr std::size_t kCapacity = 32;

  explicit PlatformHle(Core& core) : core_(core) {}
  PlatformHle(const PlatformHle&) = delete;
  PlatformHle& operator=(const PlatformHle&) = delete;

  bool insert(std::uint32_t address, psx::hle::StockHandler handler);
  void bindStock(std::uint32_t address, psx::hle::StockHandler handler);
  void bindVSync(const psx::hle::StockVSync& stock);
  std::uint32_t vsyncAddress() const { return vsync_ != nullptr ? vsync_->vsync : 0; }
  const psx::hle::StockVSync* vsync() const { return vsync_; }
  void requireNativeFrameLoopContract() const;
  psx::hle::StockHandler lookup(std::uint32_t address) const;
  std::size_t count() const { return count_; }

  static void completeImmediately(Core& core);

 private:
  Core& core_;
  std::array<std::uint32_t, kCapacity> addresses_{};
  std::array<psx::hle::StockHandler, kCapacity> handlers_{};
  std::size_t count_ = 0;
  std::uint32_t lowest_ = 0xFFFFFFFF;
  std::uint32_t highest_ = 0;
  const psx::hle::StockVSync* vsync_ = nullptr;
};
