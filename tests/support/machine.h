// A test machine for everything that builds a Core: a recording owning machine
// with scripted devices and a real clock, and a log of the executable-write notices
// the Core makes. The GPU device and the Core's own members are the real ones.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cpu/side_effect_journal.h"
#include "runtime/psx/audio/spu_port.h"
#include "runtime/psx/cd/cd_port.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/executable_write.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/pad_port.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/movie/mdec_port.h"
#include "tests/runtime/psx/game/null_runtime.h"

namespace psx::test {

struct Notice {
  GuestAddressRange range;
  psx::cpu::ExecutableWriteSource source;
};

// What the test machine saw; reset by each fixture.
struct SeamLog {
  // Nothing is recorded until a fixture resets the log.
  bool recording = false;
  std::vector<Notice> notices;
  bool pal = false;
};

SeamLog& seams();
void resetSeams();

using NullRuntime = psx::game::test::NullRuntime;

class FakeOwner;

// Records every executable-write notice of a Core into the seam log.
class NoticeRecorder final : public psx::cpu::ExecutableWriteObserver {
 public:
  void executableWrite(GuestAddressRange range, psx::cpu::ExecutableWriteSource source) override;
};

// The devices a FakeOwner hands its Core: each records what it was asked into the
// owner's `reached` list and answers from the owner's scripted state.
class FakeCd final : public psx::cd::CdPort {
 public:
  explicit FakeCd(FakeOwner& owner) : owner_(owner) {}
  std::uint8_t read(std::uint32_t reg) override;
  void write(std::uint32_t reg, std::uint8_t value) override;
  std::uint32_t dmaRead(std::uint32_t* words, std::uint32_t count) override;
  bool takeInterruptEdge() override;
  bool service() override;
  bool nextDeadlineTicks(std::uint64_t& tick) const override;
  std::uint32_t bankIndex() const override { return 0; }
  std::uint32_t position() const override { return 150; }

 private:
  FakeOwner& owner_;
};

class FakeSpu final : public psx::audio::SpuPort {
 public:
  explicit FakeSpu(FakeOwner& owner) : owner_(owner) {}
  std::uint16_t read(std::uint32_t address) override;
  void write(std::uint32_t address, std::uint16_t value) override;
  void dmaWrite(const std::uint32_t* words, std::uint32_t count) override;
  std::uint32_t dmaRead(std::uint32_t* words, std::uint32_t count) override;

 private:
  FakeOwner& owner_;
};

// A scripted decoder: input collects in a FIFO of `mdecCapacity` words; a run turns the
// whole FIFO into output (each word inverted) when the output FIFO is empty.
class FakeMdec final : public psx::movie::MdecPort {
 public:
  explicit FakeMdec(FakeOwner& owner) : owner_(owner) {}
  void write(std::uint32_t address, std::uint32_t value) override;
  std::uint32_t read(std::uint32_t address) override;
  void run() override;
  bool canWrite() override;
  std::uint32_t readyWords() override;
  std::uint32_t readWord(std::uint32_t* offset) override;
  std::size_t dmaIn(const std::uint32_t* words, std::size_t count) override;
  std::size_t dmaOut(std::uint32_t*, std::size_t) override { return 0; }
  std::size_t dmaOutRest(std::uint32_t*, std::size_t) override { return 0; }

 private:
  FakeOwner& owner_;
};

class FakePad final : public psx::PadPort {
 public:
  explicit FakePad(FakeOwner& owner) : owner_(owner) {}
  void service() override;
  std::uint8_t dataRead() override;
  void dataWrite(std::uint8_t byte) override;
  std::uint32_t status() override;
  void ctrlWrite(std::uint16_t value) override;
  std::uint16_t& mode() override;
  std::uint16_t& ctrl() override;
  std::uint16_t& baud() override;

 private:
  FakeOwner& owner_;
};

// An owning machine that records which device each access reached: it hands its
// Core the scripted devices above and a real clock, and answers for the native BIOS
// with scripted values. Tests that need a real BIOS or devices override or rebind.
class FakeOwner : public psx::MachineOwner {
 public:
  explicit FakeOwner(Core& core);
  ~FakeOwner() override;

  std::uint32_t& interruptStatus() override { return istat; }
  std::uint32_t& interruptMask() override { return imask; }
  void irqPoll() override { reach("irqPoll"); ++polls; }
  void deliverEvent(std::uint32_t cls, std::uint32_t spec) override {
    reach("deliverEvent");
    events.push_back({cls, spec});
  }
  bool canDispatchInterrupt() override { return false; }
  bool dispatchBios(char, std::uint32_t) override { return false; }
  bool biosCallKeepsHostState(char, std::uint32_t) const override { return true; }
  int serveSyscall(std::uint32_t, std::uint32_t) override { return 1; }
  NativeRoutine stockRoutine(std::uint32_t) const override { return nullptr; }
  std::uint16_t padWorkAreaAction(std::uint32_t) const override { return 0; }
  void applyPadWorkAreaAction(std::uint16_t) override {}
  void onDisplayField() override { ++hostTurnFields; }
  void recordField() override { ++recordedFields; }
  bool videoIsPal() const override { return seams().pal; }
  void publishLanding(GuestAddressRange landed) override { landings.push_back(landed); }
  void showIfDue() override {}
  std::int32_t picturesBuilt() const override { return 0; }
  void latchDrawListCycle(std::string_view summary, std::string_view detail) override {
    drawListCycles.push_back({std::string(summary), std::string(detail)});
  }

  // Hands the Core these devices with `clock` as its clock (null: none), and makes it that clock's machine.
  void bindClock(psx::frame::Timing* clock);
  // Advances the clock to `tick` as guest instructions would.
  void advanceClockTo(std::uint64_t tick);

  static std::string hex(std::uint32_t v);
  void reach(std::string what) { reached.push_back(std::move(what)); }

  Core& core_;
  NoticeRecorder notices;
  FakeCd cd{*this};
  FakeSpu spu{*this};
  FakeMdec mdec{*this};
  FakePad pad{*this};
  psx::frame::Timing timing;
  std::uint32_t istat = 0;
  std::uint32_t imask = 0;
  std::uint16_t mode = 0, ctrl = 0, baud = 0;
  int sioServices = 0;
  int polls = 0;
  bool cdEdge = false;
  std::deque<std::uint32_t> cdFifo;       // words the controller's data FIFO holds
  std::deque<std::uint64_t> cdDeadlines;  // pending controller deadlines, earliest first
  std::vector<std::uint64_t> cdServicedAt;
  std::vector<std::uint32_t> cdServicedIstat;  // I_STAT when each deadline was served
  std::vector<std::uint32_t> spuRam;  // what SPU DMA reads and writes, in words
  std::vector<std::pair<std::uint32_t, std::uint16_t>> spuWrites;  // register address (low 16 bits), value
  std::function<void(std::uint32_t, std::uint16_t)> onSpuWrite;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
  std::vector<GuestAddressRange> landings;
  std::vector<std::string> reached;
  std::vector<std::pair<std::string, std::string>> drawListCycles;  // summary, detail
  int hostTurnFields = 0;
  int recordedFields = 0;

  bool mdecScripted = false;
  std::uint32_t mdecCapacity = 32;
  std::deque<std::uint32_t> mdecIn;
  std::deque<std::uint32_t> mdecOut;
  bool mdecTakesNothing = false;
  bool mdecStuck = false;
  int mdecRuns = 0;

 private:
  psx::frame::Timing* clock_ = nullptr;
};

}  // namespace psx::test
