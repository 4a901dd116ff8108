// What only the machine that owns a Core can answer: the native BIOS (I_STAT and
// I_MASK, the interrupt chain, BIOS calls, syscalls, stock routines, the pad work
// area) and the host's per-field and presentation hooks. The devices are not
// here: the owner hands them to the Core itself (Core::bindDevices). The Game
// implements it; tests give one double (tests/support).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::present {
class OwnerJournal;
}
namespace psx::cd {
struct StockReadLanding;
}

namespace psx {

class MachineOwner {
 public:
  using NativeRoutine = void (*)(Core&);

  virtual ~MachineOwner() = default;

  // Native BIOS: I_STAT and I_MASK, the interrupt chain, events.
  virtual std::uint32_t& interruptStatus() = 0;
  virtual std::uint32_t& interruptMask() = 0;
  virtual void irqPoll() = 0;
  virtual void deliverEvent(std::uint32_t eventClass, std::uint32_t spec) = 0;
  // Whether the native BIOS may run guest interrupt code now.
  virtual bool canDispatchInterrupt() = 0;

  // Native BIOS calls and routines that native dispatch serves.
  // Serves BIOS table call ('A', 'B' or 'C', number); false when there is no such call.
  virtual bool dispatchBios(char table, std::uint32_t number) = 0;
  virtual bool biosCallKeepsHostState(char table, std::uint32_t number) const = 0;
  // The syscall with function code `code` at pc, after the journal admitted it:
  // 0 served, 1 a code that is not served.
  virtual int serveSyscall(std::uint32_t code, std::uint32_t pc) = 0;
  // The native stock routine bound at a guest address, or null.
  virtual NativeRoutine stockRoutine(std::uint32_t address) const = 0;
  // The pad work-area action at a guest address: low byte the action, bit 0x100 set when there is one.
  virtual std::uint16_t padWorkAreaAction(std::uint32_t address) const = 0;
  virtual void applyPadWorkAreaAction(std::uint16_t action) = 0;

  // Host hooks: each display field the clock completes (HostTurnClock::onDisplayField,
  // then FieldDigest::recordField), the video standard the clock keeps, guest code
  // landed by CD DMA, a scheduled picture whose wall-clock time has come, the
  // display pictures built so far (the store watch's frame number), and a display
  // list that links back into itself, refused: the renderer latches the
  // draw-list-cycle fault with this summary and detail.
  virtual void onDisplayField() = 0;
  virtual void recordField() = 0;
  virtual bool videoIsPal() const = 0;
  virtual void publishLanding(GuestAddressRange landed) = 0;
  virtual void showIfDue() = 0;
  virtual std::int32_t picturesBuilt() const = 0;
  virtual void latchDrawListCycle(std::string_view summary, std::string_view detail) = 0;

  // What a guest redraw saves and puts back or reports to: the native BIOS's
  // critical-section flag (none when the machine keeps none) and the owners
  // journal that collects refused replays (null when nothing collects them).
  virtual std::optional<std::uint32_t> criticalSection() const { return std::nullopt; }
  virtual void setCriticalSection(std::uint32_t) {}
  virtual psx::present::OwnerJournal* ownerFindings() { return nullptr; }

  // A native CdRead wrote guest memory: the title hears of it and answers the RAM
  // window a code image of the landed bytes must lie within (empty: anywhere).
  virtual GuestAddressRange stockCdReadLanded(const psx::cd::StockReadLanding& /*landing*/) { return {}; }
};

}  // namespace psx
