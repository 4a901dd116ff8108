/*
 * Adapts Core to the frame clock's ClockedMachine interface. Each override forwards to the Core's
 * pad or CD port, its interrupt latch, its GPU device or its owning machine. The require* calls
 * stop the program with a message naming the access when a piece is not wired.
 */
#include "runtime/psx/core/clock_binding.h"

#include "runtime/psx/cd/cd_port.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/pad_port.h"
#include "runtime/psx/gpu/gpu_device.h"

namespace psx {

bool CoreClockBinding::wired() const { return core_.owner() != nullptr; }

void CoreClockBinding::servicePad(std::string_view access) { core_.requirePad(access).service(); }

void CoreClockBinding::serviceCd(std::string_view access) {
  // When the CD service reports true, running the latch at once moves any CD interrupt edge into
  // I_STAT.
  if (core_.requireCd(access).service()) core_.irqStatLatch();
}

bool CoreClockBinding::nextCdDeadline(std::string_view access, std::uint64_t& tick) const {
  return core_.requireCd(access).nextDeadlineTicks(tick);
}

void CoreClockBinding::pollInterrupts() {
  if (core_.irqPendingEnabled() != 0) core_.requireOwner("the interrupt poll").irqPoll();
}

void CoreClockBinding::raiseVBlank() {
  // If a VBlank is already pending and enabled, the owner is polled before the new one is raised.
  if (core_.irqPendingEnabled(IrqBit::VBlank)) core_.requireOwner("a VBlank").irqPoll();
  core_.raiseInterrupt(IrqBit::VBlank);
}

void CoreClockBinding::fieldStarted() { core_.requireOwner("a display field").onDisplayField(); }

void CoreClockBinding::fieldRecorded() { core_.requireOwner("a display field").recordField(); }

bool CoreClockBinding::videoIsPal() const { return core_.owner() != nullptr && core_.owner()->videoIsPal(); }

std::uint32_t CoreClockBinding::dotClockDivider() const {
  // The divider is picked from the display width. Widths not listed, such as 320, get 8.
  switch (core_.gpuDevice().displayArea().width) {
    case 256: return 10;
    case 368: return 7;
    case 512: return 5;
    case 640: return 4;
    default: return 8;
  }
}

void CoreClockBinding::raiseCounterInterrupt(std::uint32_t counter) {
  // Counter n maps to the interrupt bit n places after Timer0.
  core_.raiseInterrupt(static_cast<IrqBit>(static_cast<unsigned>(IrqBit::Timer0) + counter));
}

}  // namespace psx
