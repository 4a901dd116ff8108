/*
 * Gives the SPU the machine's CPU tick count, taken from the Core's required clock, and its
 * interrupt line.
 */
#include "runtime/psx/core/spu_machine.h"

#include "runtime/psx/core/core.h"
#include "runtime/psx/frame/clock_port.h"

namespace psx {

std::uint64_t CoreSpuMachine::emulatedCpuTicks() const {
  return psx::frame::cpuTicksOf(core_.requireClock("the SPU catch-up"));
}

void CoreSpuMachine::raiseSpuInterrupt() { core_.raiseInterrupt(IrqBit::Spu); }

}  // namespace psx
