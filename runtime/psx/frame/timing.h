// The emulated clock of one machine: CPU ticks at 33,868,800 Hz, display fields
// with their VBlank interrupts, the three root counters, and the servicing of the
// devices whose deadlines fall due as time advances.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/psx/frame/clocked_machine.h"
#include "runtime/psx/frame/cpu_ticks.h"
#include "runtime/psx/frame/emulated_time.h"
#include "runtime/psx/frame/root_counters.h"

namespace psx::platform {
class BlobWriter;
class BlobReader;
}  // namespace psx::platform

namespace psx::cd {
class CdController;
}

namespace psx::frame {

// A display-field rate as an exact fraction: numerator = hertz x denominator.
struct DisplayFieldRate {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;

  constexpr std::uint32_t millihertz() const {
    return static_cast<std::uint32_t>(std::uint64_t{numerator} * 1000 / denominator);
  }
  // Numerator in the low 32 bits, denominator in the high 32 bits.
  constexpr std::uint64_t packed() const { return numerator | std::uint64_t{denominator} << 32; }
  friend constexpr bool operator==(const DisplayFieldRate&, const DisplayFieldRate&) = default;
};

inline constexpr DisplayFieldRate kNtscFieldRate{53'693'175, 897'619};
inline constexpr DisplayFieldRate kPalFieldRate{53'203'425, 1'069'484};
inline constexpr std::uint32_t kNtscLinesPerField = 263;
inline constexpr std::uint32_t kPalLinesPerField = 314;

// Display fields of one guest frame, and how many shows the frame is split into.
struct FieldCadence {
  std::int32_t fields = 1;
  std::int32_t parts = 1;
};

struct FieldPosition {
  std::uint64_t field = 0;
  std::uint32_t line = 0;
};

class Timing {
 public:
  // Everything needed to resume the clock exactly, with whole 128-bit values.
  struct ClockSnapshot {
    EmulatedTime::Saved time;
    u128 owedNumerator = 0;
    u128 owedDenominator = 1;
    std::uint32_t notedWaitFields = 0;
    std::uint32_t takenFields = 0;
    std::uint32_t frameCount = 0;
    std::uint32_t logicFrame = 0;
    std::uint64_t instructionTicks = 0;
    std::uint32_t rc2Mode = 0;
    std::uint16_t rc2Target = 0;
    std::uint16_t rc2Value = 0;
    std::uint64_t rc2Base = 0;
    std::uint32_t rc2Flags = 0;
    std::uint64_t rc2FlagTick = 0;
    std::uint64_t hsyncBase = 0;
    // All three counters; a section from before they were kept has only the fields above.
    bool countersSaved = false;
    std::array<RootCounters::Counter, 3> counters{};
  };
  static constexpr std::uint8_t kSnapshotLayout = 2;

  Timing() = default;
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

  // The machine this clock drives (Core::clockBinding), set at wiring.
  void setMachine(ClockedMachine* machine) { machine_ = machine; }

  CpuTicks emulatedCpuTicks() const { return time_.nowTicks(); }
  CpuTicks displayBoundaryTicks() const { return time_.boundaryTicks(); }
  // PAL while the GPU reports PAL video, NTSC otherwise and without an owner.
  DisplayFieldRate displayFieldRate() const;
  std::uint32_t linesPerField() const;
  FieldPosition displayField() const;
  std::uint64_t ticksToNextField() const;
  std::uint64_t hSyncsSinceDisplayBoundary() const;
  std::uint64_t hSyncTotal() const;
  // Root counter n's register reg (0 value, 1 mode, 2 target), as the guest reads
  // and writes them. A mode read answers the kept mode bits, bit 10 (1: no
  // interrupt requested) and the reached target (11) and 0xFFFF (12) flags, which
  // it clears; a mode write restarts the count.
  std::uint32_t counterRead(std::uint32_t counter, std::uint32_t reg);
  void counterWrite(std::uint32_t counter, std::uint32_t reg, std::uint32_t value);
  // Raises the counter interrupts that came by now and plans the next one.
  void serviceCounters();
  std::uint64_t counterDeadline() const { return counters_.deadline(); }

  std::uint32_t hSyncCounter() { return counterRead(1, 0); }
  void hSyncCounterWrite(std::uint16_t value) { counterWrite(1, 0, value); }
  std::uint32_t rootCounter2() { return counterRead(2, 0); }
  void rootCounter2WriteValue(std::uint16_t value) { counterWrite(2, 0, value); }
  void rootCounter2WriteMode(std::uint32_t value) { counterWrite(2, 1, value); }
  void rootCounter2WriteTarget(std::uint32_t value) { counterWrite(2, 2, value); }
  std::uint32_t rootCounter2ModeRead() { return counterRead(2, 1); }
  std::uint32_t rootCounter2Mode() const { return counters_.counters()[2].mode & 0x3FF; }
  std::uint32_t rootCounter2Target() const { return counters_.counters()[2].target; }

  void advanceGuestInstructionTicks(std::uint32_t ticks);
  bool advanceDisplayFields(FieldCadence cadence, std::uint32_t rateMillihertz);
  void serviceDeviceEventsBefore(std::uint64_t endTick);
  void serviceCdc();
  std::optional<std::uint64_t> ticksUntilDeviceEvent() const;

  // Makes this clock the controller's tick source.
  // Installs this clock's emulated-tick reader as the CD controller's tick source.
  void bindCdcClock(psx::cd::CdController& controller);

  std::uint32_t vsyncFields(std::uint32_t minimum) const;
  std::uint32_t noteVSyncWait(std::uint32_t requested);
  std::uint32_t takeStepFields();
  std::uint32_t consumeCompletedDisplayFields(FieldCadence cadence);
  void frameTick() { ++frameCount_; }
  std::uint32_t frameCount() const { return frameCount_; }
  std::uint32_t logicFrame() const { return logicFrame_; }
  void setLogicFrame(std::uint32_t step) { logicFrame_ = step; }
  std::uint64_t instructionTicks() const { return instructionTicks_; }
  const EmulatedTime& time() const { return time_; }

  ClockSnapshot clockSnapshot() const;
  void restoreClockSnapshot(const ClockSnapshot& snapshot);

 private:
  ClockedMachine& requireMachine(std::string_view access) const;
  std::uint32_t fieldsSinceBoundary() const;
  void pollIfPending();
  std::uint32_t addOwed(std::uint32_t fields, std::uint32_t parts);
  CounterClock counterClock() const;
  void raiseCounters(std::uint32_t raised);

  ClockedMachine* machine_ = nullptr;
  std::uint32_t frameCount_ = 0;
  std::uint32_t logicFrame_ = 0;
  std::uint64_t instructionTicks_ = 0;
  RootCounters counters_;
  EmulatedTime time_;
  std::uint32_t notedWaitFields_ = 0;
  std::uint32_t takenFields_ = 0;
  u128 owedNumerator_ = 0;
  u128 owedDenominator_ = 1;
};

// The snapshot as a little-endian section: a layout byte, then every field, 128-bit
// values as two 64-bit halves, low first.
void writeClockSnapshot(psx::platform::BlobWriter& out, const Timing::ClockSnapshot& snapshot);
// False, with the error text set, when the section does not decode.
bool readClockSnapshot(psx::platform::BlobReader& in, Timing::ClockSnapshot& snapshot, std::string& error);

}  // namespace psx::frame
