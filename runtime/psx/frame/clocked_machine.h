// What the clock drives as time advances: the machine's interrupt latch, its CD
// controller and pad port, and the host's per-field hooks. The Core implements it
// (psx::CoreClockBinding); the clock keeps the interface, so it needs nothing of the
// Core's and builds below the machine.
#pragma once

#include <cstdint>
#include <string_view>

namespace psx::frame {

class ClockedMachine {
 public:
  // Whether the machine is wired to its owner; the clock drives nothing before.
  virtual bool wired() const = 0;
  // `access` names what needed the device, for the stop when the machine has none.
  virtual void servicePad(std::string_view access) = 0;
  // Advances the CD controller to now and latches its interrupt when it raised one.
  virtual void serviceCd(std::string_view access) = 0;
  virtual bool nextCdDeadline(std::string_view access, std::uint64_t& tick) const = 0;
  // Runs the native BIOS's interrupt poll when an enabled line is pending.
  virtual void pollInterrupts() = 0;
  // Polls a pending enabled VBlank first, so back-to-back VBlanks arrive one by one.
  virtual void raiseVBlank() = 0;
  // The host's hooks at each completed field: before its VBlanks, and after them.
  virtual void fieldStarted() = 0;
  virtual void fieldRecorded() = 0;
  virtual bool videoIsPal() const = 0;
  // Video clock cycles per dot at the display's horizontal resolution (counter 0's dot clock).
  virtual std::uint32_t dotClockDivider() const = 0;
  // Latches root counter n's interrupt line (I_STAT bit 4 + n).
  virtual void raiseCounterInterrupt(std::uint32_t counter) = 0;

 protected:
  ~ClockedMachine() = default;
};

}  // namespace psx::frame
