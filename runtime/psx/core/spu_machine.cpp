#include "runtime/psx/core/spu_machine.h"

#include "runtime/psx/core/core.h"
#include "runtime/psx/frame/timing.h"

namespace psx {

std::uint64_t CoreSpuMachine::emulatedCpuTicks() const {
  return core_.requireClock("the SPU catch-up").emulatedCpuTicks();
}

void CoreSpuMachine::raiseSpuInterrupt() { core_.raiseInterrupt(IrqBit::Spu); }

}  // namespace psx
