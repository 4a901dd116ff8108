// The Core as the machine its clock drives: the clock's view of the Core's
// interrupt latch, devices and owner.
#pragma once

#include "runtime/psx/frame/clocked_machine.h"

class Core;

namespace psx {

class CoreClockBinding final : public psx::frame::ClockedMachine {
 public:
  explicit CoreClockBinding(Core& core) : core_(core) {}
  bool wired() const override;
  void servicePad(std::string_view access) override;
  void serviceCd(std::string_view access) override;
  bool nextCdDeadline(std::string_view access, std::uint64_t& tick) const override;
  void pollInterrupts() override;
  void raiseVBlank() override;
  void fieldStarted() override;
  void fieldRecorded() override;
  bool videoIsPal() const override;
  std::uint32_t dotClockDivider() const override;
  void raiseCounterInterrupt(std::uint32_t counter) override;

 private:
  Core& core_;
};

}  // namespace psx
