// The SPU device bound to a Core: the clock comes from the Core's owning machine and
// the interrupt is raised on the Core.
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"

namespace psx::audio {

namespace {

class CoreSpuMachine final : public SpuMachine {
 public:
  explicit CoreSpuMachine(Core& core) : core_(core) {}
  std::uint64_t emulatedCpuTicks() const override {
    return core_.requireOwner("the SPU catch-up").emulatedCpuTicks();
  }
  void raiseSpuInterrupt() override { core_.raiseInterrupt(IrqBit::Spu); }

 private:
  Core& core_;
};

}  // namespace

void SpuDevice::bind(Core& core) {
  coreMachine_ = std::make_unique<CoreSpuMachine>(core);
  bind(*coreMachine_);
}

}  // namespace psx::audio
