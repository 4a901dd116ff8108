// The SPU's view of a Core: the clock the Core was handed and interrupt line 9.
#pragma once

#include "runtime/psx/audio/spu_port.h"

class Core;

namespace psx {

class CoreSpuMachine final : public psx::audio::SpuMachine {
 public:
  explicit CoreSpuMachine(Core& core) : core_(core) {}
  std::uint64_t emulatedCpuTicks() const override;
  void raiseSpuInterrupt() override;

 private:
  Core& core_;
};

}  // namespace psx
