/*
 * Maps guest addresses to native handlers that run in place of the title's own SDK routines, in a
 * fixed table of up to 32 entries. Binding goes through insert, which replaces the handler on an
 * address already listed or appends a new one, and bumps the core's code revision on each change.
 * lookup first rejects addresses outside the lowest-to-highest span, then scans the table. The
 * VSync routine is held by pointer, so the bound StockVSync must outlive the table; its handler
 * either answers a query or ends the guest frame.
 */
#include "runtime/psx/hle/platform_hle.h"

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/geometry.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/platform/fatal.h"

namespace {

constexpr const char* kPlatformChannel = "plat-hle";
using namespace psx::cpu;

}  // namespace

bool PlatformHle::insert(std::uint32_t address, psx::hle::StockHandler handler) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (addresses_[i] != address) continue;
    // The VSync is one routine in every segment it was bound through.
    if (vsync_ != nullptr && (address & 0x1FFFFFFF) == (vsync_->vsync & 0x1FFFFFFF) && handler != handlers_[i]) {
      ostrel::error(kPlatformChannel, "refused replacement of the VSync frame boundary at 0x{:08X}", address);
      return false;
    }
    handlers_[i] = handler;
    ++core_.codeRevision;
    return true;
  }
  if (count_ >= kCapacity) {
    ostrel::error(kPlatformChannel, "hardware-service table is full while registering 0x{:08X}", address);
    return false;
  }
  addresses_[count_] = address;
  handlers_[count_] = handler;
  ++count_;
  // These bounds let lookup reject most addresses without scanning the table.
  lowest_ = std::min(lowest_, address);
  highest_ = std::max(highest_, address);
  ++core_.codeRevision;
  return true;
}

void PlatformHle::bindStock(std::uint32_t address, psx::hle::StockHandler handler) {
  // Address 0 means the title has no such routine, so nothing is bound.
  if (address == 0) return;
  if (!insert(address, handler)) psx::fatalStop(kPlatformChannel, fmt::format("stock routine at 0x{:08X} was not bound", address));
}

void PlatformHle::bindVSync(const psx::hle::StockVSync& stock) {
  if (stock.vsync == 0) return;
  // A second bind must name the same masked address and the same field counter, or execution
  // stops.
  if (vsync_ != nullptr) {
    if ((vsync_->vsync & 0x1FFFFFFF) != (stock.vsync & 0x1FFFFFFF)) {
      psx::fatalStop(kPlatformChannel, fmt::format("conflicting VSync addresses 0x{:08X} and 0x{:08X}", vsync_->vsync, stock.vsync));
    }
    if (vsync_->fieldCounter != stock.fieldCounter) {
      psx::fatalStop(kPlatformChannel, fmt::format("conflicting VSync query counters 0x{:08X} and 0x{:08X}",
                                           vsync_->fieldCounter, stock.fieldCounter));
    }
  }
  const psx::hle::StockVSync* previous = vsync_;
  // vsync_ is set before insert so that insert's VSync guard already covers this address; on
  // failure the previous pointer is restored.
  vsync_ = &stock;
  if (!insert(stock.vsync, &psx::hle::StockVSync::serve)) {
    vsync_ = previous;
    psx::fatalStop(kPlatformChannel, fmt::format("the VSync frame boundary at 0x{:08X} was not bound", stock.vsync));
  }
}

void PlatformHle::requireNativeFrameLoopContract() const {
  if (vsyncAddress() == 0) psx::fatalStop(kPlatformChannel, "no measured VSync address; refusing guest execution");
}

psx::hle::StockHandler PlatformHle::lookup(std::uint32_t address) const {
  if (count_ == 0 || address < lowest_ || address > highest_) return nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    if (addresses_[i] == address) return handlers_[i];
  }
  return nullptr;
}

// Sets v0 to 0 as the routine's result.
void PlatformHle::completeImmediately(Core& core) { core.regs[kV0] = 0; }

namespace psx::hle {

PlatformHle& platformOf(Core& core) {
  PlatformHle* platform = core.platform();
  if (platform == nullptr) psx::fatalStop(kPlatformChannel, "this Core's machine has no native stock routines");
  return *platform;
}

void StockVSync::bind(PlatformHle& platform) const { platform.bindVSync(*this); }

void StockVSync::serve(Core& core) {
  const auto mode = static_cast<std::int32_t>(core.regs[kA0]);
  const StockVSync* stock = platformOf(core).vsync();
  core.requireOwner("the native VSync");
  psx::frame::Timing* clock = core.clock();
  // A negative mode returns the libetc field counter word read from guest memory; without a
  // measured counter, execution stops.
  if (mode < 0) {
    const std::uint32_t counter = stock != nullptr ? stock->fieldCounter : 0;
    if (counter == 0) {
      psx::fatalStop(kPlatformChannel, fmt::format("VSync negative query at 0x{:08X} has no measured libetc field counter",
                                           stock != nullptr ? stock->vsync : 0));
    }
    core.regs[kV0] = core.mem_r32(counter);
    return;
  }
  if (clock == nullptr) psx::fatalStop(kPlatformChannel, "the native VSync needs the machine's clock");
  if (mode == 1) {
    // Mode 1 returns the hsyncs since the display boundary, truncated to 16 bits.
    core.regs[kV0] = static_cast<std::uint32_t>(clock->hSyncsSinceDisplayBoundary() & 0xFFFF);
    return;
  }
  // Any other mode counts as a wait: the clock notes it, v0 gets 314 for PAL or 263 otherwise, and
  // execution leaves at the frame boundary.
  clock->noteVSyncWait(static_cast<std::uint32_t>(mode));
  core.regs[kV0] = core.gpuDevice().displayArea().pal ? 314 : 263;
  requestExecutionExit(core, ExecutionExitReason::frame_boundary);
}

void StockLibgte::bind(PlatformHle& platform) const {
  platform.bindStock(setGeomOffsetAddress, &StockLibgte::setGeomOffset);
  platform.bindStock(setGeomScreenAddress, &StockLibgte::setGeomScreen);
}

void StockLibgte::setGeomOffset(Core& core) {
  const std::uint32_t ofx = core.regs[kA0], ofy = core.regs[kA1];
  // a0 and a1 are left holding the arguments shifted 16 bits left (ofx 160 leaves a0 =
  // 0x00A00000), while the GTE receives the unshifted values.
  core.regs[kA0] = ofx << 16;
  core.regs[kA1] = ofy << 16;
  psx::gte::setGeomOffset(core, static_cast<int>(ofx), static_cast<int>(ofy));
}

void StockLibgte::setGeomScreen(Core& core) { psx::gte::setGeomScreen(core, static_cast<int>(core.regs[kA0])); }

void StockDmaCallbacks::bind(Hle& hle) const { hle.bindDmaCallbacks(this); }

std::uint32_t StockDmaCallbacks::callback(Core& core, psx::dma::DmaChannel channel) const {
  // With no table, every channel reads as 0.
  if (table_ == 0) return 0;
  // Channel n's word sits at table + 4n, so channel 2 is read from table + 8.
  return core.mem_r32(table_ + 4 * static_cast<std::uint32_t>(channel));
}

bool StockDmaCallbacks::handlerRuns(const Core& core) const {
  psx::MachineOwner* owner = core.owner();
  // Without an owner, the handler counts as not running.
  return owner != nullptr && (owner->interruptMask() & (1u << 3)) != 0;
}

}  // namespace psx::hle
