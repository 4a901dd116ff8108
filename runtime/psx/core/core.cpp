/*
 * Builds and tears down the Core and keeps its interrupt latch. Device accessors go through
 * required, which stops the program with a fatal message when a device or the owner was never
 * wired. raiseInterrupt and latchStep set bits in the owner's I_STAT and flag kWorkInterrupt in
 * pendingWork. irqStatLatch and both irqPendingEnabled overloads run latchStep first, so pad
 * servicing and any CD interrupt edge are folded in before the status is read.
 */
#include "runtime/psx/core/core.h"

#include <cstdlib>

#include "runtime/psx/cd/cd_port.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/pad_port.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/fatal.h"

Core::Core(psx::game::GameRuntime& runtime)
    : runtime_(runtime),
      ownerLedger(*this),
      vertexPlaces(rollback),
      gte([](void* core) { static_cast<Core*>(core)->otAttr.trackGte(static_cast<Core*>(core)); }, this) {
  rollback.onRestore(&Core::notifyRestored, this);
  gpu_ = std::make_unique<psx::gpu::GpuDevice>();
  execution_ = psx::cpu::buildExecution(*this);
  storeWatch.configure();
}

// Resets the execution parts in this explicit order, then the GPU device, before the remaining
// members are destroyed.
Core::~Core() {
  execution_.dispatcher.reset();
  execution_.executor.reset();
  execution_.catalog.reset();
  execution_.control.reset();
  gpu_.reset();
}

namespace {

template <typename T>
T& required(T* wired, std::string_view what, std::string_view access) {
  // A null device or owner stops the program, so callers always get a reference.
  if (wired == nullptr) {
    psx::fatalStop("core", ostrel::detail::message("{} needs {}, but this Core has none (it was never wired to one)",
                                                   access, what));
  }
  return *wired;
}

}  // namespace

psx::MachineOwner& Core::requireOwner(std::string_view access) {
  return required(owner_, "the owning machine", access);
}
psx::frame::Timing& Core::requireClock(std::string_view access) {
  return required(devices_.clock, "the machine's clock", access);
}
psx::cd::CdPort& Core::requireCd(std::string_view access) {
  return required(devices_.cd, "the machine's CD controller", access);
}
psx::audio::SpuPort& Core::requireSpu(std::string_view access) {
  return required(devices_.spu, "the machine's SPU", access);
}
psx::movie::MdecPort& Core::requireMdec(std::string_view access) {
  return required(devices_.mdec, "the machine's MDEC", access);
}
psx::PadPort& Core::requirePad(std::string_view access) {
  return required(devices_.pad, "the machine's pad port", access);
}

void Core::logRaised(unsigned line) {
  if (!ostrel::channel_on("irq")) return;
  // owner_ is read directly here because every caller has already gone through requireOwner.
  const std::uint32_t stat = owner_->interruptStatus();
  const std::uint32_t mask = owner_->interruptMask();
  ostrel::debug("irq", "IRQ{} raised -> I_STAT=0x{:03X} (mask=0x{:03X}, {})", line, stat, mask,
                (mask & (1u << line)) != 0 ? "enabled" : "masked by the guest");
}

void Core::raiseInterrupt(IrqBit line) {
  requireOwner("raising an interrupt").interruptStatus() |= irqMask(line);
  pendingWork |= kWorkInterrupt;
  logRaised(static_cast<unsigned>(line));
}

void Core::latchStep() {
  psx::MachineOwner& owner = requireOwner("the interrupt latch");
  requirePad("the interrupt latch").service();
  // A CD edge gets the same handling as raiseInterrupt, using the owner already obtained above.
  if (requireCd("the interrupt latch").takeInterruptEdge()) {
    owner.interruptStatus() |= irqMask(IrqBit::Cd);
    pendingWork |= kWorkInterrupt;
    logRaised(static_cast<unsigned>(IrqBit::Cd));
  }
}

std::uint32_t Core::irqStatLatch() {
  latchStep();
  // latchStep has just required the owner, so owner_ is not null here.
  return owner_->interruptStatus();
}

std::uint32_t Core::irqPendingEnabled() {
  latchStep();
  return owner_->interruptStatus() & owner_->interruptMask();
}

// This overload also runs the latch step before testing the single bit.
bool Core::irqPendingEnabled(IrqBit line) { return (irqPendingEnabled() & irqMask(line)) != 0; }
