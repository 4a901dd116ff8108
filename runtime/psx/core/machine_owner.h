// What a Core (and the clock) needs of the machine that owns it: the native BIOS's
// interrupt registers and chain, the pad port, the CD controller, the SPU and
// MDEC devices, the emulated clock's counters and the per-field hooks. The Game
// implements it; tests give doubles.
#pragma once

#include <cstdint>

#include "chips/mdec/mdec.h"
#include "runtime/psx/core/guest_types.h"
#include "runtime/psx/frame/cpu_ticks.h"

class Core;

namespace psx::frame {
class Timing;
}

namespace psx {

class MachineOwner {
 public:
  virtual ~MachineOwner() = default;

  virtual Core& core() = 0;

  // Native BIOS: I_STAT and I_MASK, the interrupt chain, events.
  virtual std::uint32_t& interruptStatus() = 0;
  virtual std::uint32_t& interruptMask() = 0;
  virtual void irqPoll() = 0;
  virtual void deliverEvent(std::uint32_t eventClass, std::uint32_t spec) = 0;

  // Pad port (Sio0); MODE, CTRL and BAUD are its stored halfwords.
  virtual void sio0Service() = 0;
  virtual std::uint8_t sio0DataRead() = 0;
  virtual void sio0DataWrite(std::uint8_t byte) = 0;
  virtual std::uint32_t sio0Status() = 0;
  virtual void sio0CtrlWrite(std::uint16_t value) = 0;
  virtual std::uint16_t& sio0Mode() = 0;
  virtual std::uint16_t& sio0Ctrl() = 0;
  virtual std::uint16_t& sio0Baud() = 0;

  // CD-ROM controller.
  virtual std::uint8_t cdRead(std::uint32_t reg) = 0;
  virtual void cdWrite(std::uint32_t reg, std::uint8_t value) = 0;
  // Fills count words; answers how many came from the data FIFO (the rest are zeros).
  virtual std::uint32_t cdDmaRead(std::uint32_t* words, std::uint32_t count) = 0;
  // Answers whether the interrupt edge was set, and clears it.
  virtual bool cdTakeInterruptEdge() = 0;
  // Advances the controller to now; true when it raised its interrupt.
  virtual bool cdService() = 0;
  virtual bool cdNextDeadlineTicks(std::uint64_t& tick) const = 0;
  virtual std::uint32_t cdBankIndex() const = 0;
  virtual std::int32_t cdHeadLba() const = 0;

  // SPU device.
  virtual std::uint16_t spuRead(std::uint32_t address) = 0;
  virtual void spuWrite(std::uint32_t address, std::uint16_t value) = 0;
  virtual void spuDmaRead(std::uint32_t* words, std::uint32_t count) = 0;
  virtual void spuDmaWrite(const std::uint32_t* words, std::uint32_t count) = 0;

  // MDEC device: DMA input through the device, the rest straight to the bound core.
  virtual std::uint32_t mdecDmaIn(const std::uint32_t* words, std::uint32_t count) = 0;
  virtual bool mdecCanWrite() { return MDEC_DMACanWrite(); }
  virtual std::uint32_t mdecCanRead() { return MDEC_DMACanRead(); }
  virtual std::uint32_t mdecDmaRead(std::uint32_t* offset) { return MDEC_DMARead(offset); }
  virtual void mdecRun(std::int32_t clocks) { MDEC_Run(clocks); }
  virtual std::uint32_t mdecRead(std::uint32_t address) { return MDEC_Read(address); }
  virtual void mdecWrite(std::uint32_t address, std::uint32_t value) { MDEC_Write(address, value); }

  // Emulated clock.
  virtual psx::frame::CpuTicks emulatedCpuTicks() const = 0;
  virtual std::uint64_t displayField() const = 0;
  virtual std::uint32_t hSyncCounter() const = 0;
  virtual void hSyncCounterWrite(std::uint16_t value) = 0;
  virtual std::uint32_t rootCounter2() const = 0;
  // The mode register as the guest reads it (reading clears the reached flags).
  virtual std::uint32_t rootCounter2ModeRead() = 0;
  virtual std::uint32_t rootCounter2Target() const = 0;
  virtual void rootCounter2WriteValue(std::uint16_t value) = 0;
  virtual void rootCounter2WriteMode(std::uint32_t value) = 0;
  virtual void rootCounter2WriteTarget(std::uint32_t value) = 0;

  // Per-field hooks of the clock and the video standard it keeps.
  virtual void onDisplayField() = 0;  // HostTurnClock::onDisplayField
  virtual void recordField() = 0;     // FieldDigest::recordField
  virtual bool videoIsPal() const = 0;

  // Guest code landed by CD DMA.
  virtual void publishLanding(GuestAddressRange landed) = 0;

  // Guest execution (runtime/cpu): the clock the executor meters guest time on,
  // and the native BIOS and stock routines that native dispatch serves. The
  // defaults stand for a machine that has none of them.
  using NativeRoutine = void (*)(Core&);
  // The machine's emulated clock; null when it keeps no guest time.
  virtual psx::frame::Timing* clock() { return nullptr; }
  // Whether the native BIOS may run guest interrupt code now.
  virtual bool canDispatchInterrupt() { return false; }
  // Serves BIOS table call ('A', 'B' or 'C', number); false when there is no such call.
  virtual bool dispatchBios(char /*table*/, std::uint32_t /*number*/) { return false; }
  virtual bool biosCallKeepsHostState(char /*table*/, std::uint32_t /*number*/) const { return true; }
  // The pad work-area action at a guest address: low byte the action, bit 0x100 set when there is one.
  virtual std::uint16_t padWorkAreaAction(std::uint32_t /*address*/) const { return 0; }
  virtual void applyPadWorkAreaAction(std::uint16_t /*action*/) {}
  // The native stock routine bound at a guest address, or null.
  virtual NativeRoutine stockRoutine(std::uint32_t /*address*/) const { return nullptr; }
  // The syscall with function code `code` at pc, after the journal admitted it:
  // 0 served, 1 a code that is not served.
  virtual int serveSyscall(std::uint32_t /*code*/, std::uint32_t /*pc*/) { return 1; }
  // Shows a scheduled picture whose wall-clock time has come.
  virtual void showIfDue() {}
  // Display pictures built so far (the store watch's frame number).
  virtual std::int32_t picturesBuilt() const { return 0; }
};

}  // namespace psx
