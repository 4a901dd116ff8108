// A Core wired to a small owning machine with a real emulated clock, a guest
// program loader (PS-X EXE, symbols from its ELF) and the log captured.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/frame/timing.h"
#include "tests/runtime/psx/game/null_runtime.h"
#include "tests/runtime/psx/platform/log_capture.h"

namespace psx::cpu::test {

inline constexpr std::uint32_t kSentinel = 0xDEAD0000u;
inline constexpr std::uint32_t kStackTop = 0x801FFF00u;

using NullRuntime = psx::game::test::NullRuntime;

// The owning machine: a real clock, scripted BIOS, stock routines and devices.
class TestOwner : public psx::MachineOwner {
 public:
  explicit TestOwner(Core& core) : core_(core) {
    core.setOwner(this);
    timing.setOwner(this);
  }
  ~TestOwner() override { core_.setOwner(nullptr); }

  Core& core() override { return core_; }
  std::uint32_t& interruptStatus() override { return istat; }
  std::uint32_t& interruptMask() override { return imask; }
  void irqPoll() override {
    ++polls;
    if (onIrqPoll) onIrqPoll();
    core_.pendingWork &= ~Core::kWorkInterrupt;
  }
  void deliverEvent(std::uint32_t, std::uint32_t) override {}
  void sio0Service() override {}
  std::uint8_t sio0DataRead() override { return 0xFF; }
  void sio0DataWrite(std::uint8_t) override {}
  std::uint32_t sio0Status() override { return 0; }
  void sio0CtrlWrite(std::uint16_t) override {}
  std::uint16_t& sio0Mode() override { return sio_; }
  std::uint16_t& sio0Ctrl() override { return sio_; }
  std::uint16_t& sio0Baud() override { return sio_; }
  std::uint8_t cdRead(std::uint32_t) override { return 0; }
  void cdWrite(std::uint32_t, std::uint8_t) override {}
  std::uint32_t cdDmaRead(std::uint32_t* words, std::uint32_t count) override;
  bool cdTakeInterruptEdge() override { return false; }
  bool cdService() override { return false; }
  bool cdNextDeadlineTicks(std::uint64_t& tick) const override {
    if (!deviceDeadline) return false;
    tick = *deviceDeadline;
    return true;
  }
  std::uint32_t cdBankIndex() const override { return 0; }
  std::int32_t cdHeadLba() const override { return 0; }
  std::uint16_t spuRead(std::uint32_t) override { return 0; }
  void spuWrite(std::uint32_t address, std::uint16_t value) override {
    spuWrites.push_back({address, value});
    if (onSpuWrite) onSpuWrite(address, value);
  }
  void spuDmaRead(std::uint32_t*, std::uint32_t) override {}
  void spuDmaWrite(const std::uint32_t*, std::uint32_t) override {}
  std::uint32_t mdecDmaIn(const std::uint32_t*, std::uint32_t) override { return 0; }
  psx::frame::CpuTicks emulatedCpuTicks() const override { return timing.emulatedCpuTicks(); }
  std::uint64_t displayField() const override { return 0; }
  std::uint32_t hSyncCounter() const override { return 0; }
  void hSyncCounterWrite(std::uint16_t) override {}
  std::uint32_t rootCounter2() const override { return onRootCounter2 ? onRootCounter2() : 0; }
  std::uint32_t rootCounter2ModeRead() override { return 0; }
  std::uint32_t rootCounter2Target() const override { return 0; }
  void rootCounter2WriteValue(std::uint16_t) override {}
  void rootCounter2WriteMode(std::uint32_t) override {}
  void rootCounter2WriteTarget(std::uint32_t) override {}
  void onDisplayField() override {}
  void recordField() override {}
  bool videoIsPal() const override { return false; }
  void publishLanding(GuestAddressRange) override {}

  psx::frame::Timing* clock() override { return withClock ? &timing : nullptr; }
  bool canDispatchInterrupt() override { return interruptsAllowed && core_.nativeEntry == 0; }
  bool dispatchBios(char table, std::uint32_t number) override {
    biosCalls.push_back(fmt::format("{}0:0x{:02X}", table, number));
    if (table == 'A' && number == 0x44) {
      core_.regs[kV0] = core_.regs[kA0] * 2;
      return true;
    }
    return false;
  }
  NativeRoutine stockRoutine(std::uint32_t address) const override {
    const auto it = stock.find(address);
    return it == stock.end() ? nullptr : it->second;
  }
  int serveSyscall(std::uint32_t code, std::uint32_t) override {
    syscalls.push_back(code);
    return code <= 2 ? 0 : 1;
  }
  void showIfDue() override { ++showChecks; }

  Core& core_;
  psx::frame::Timing timing;
  bool withClock = true;
  bool interruptsAllowed = true;
  std::uint32_t istat = 0;
  std::uint32_t imask = 0;
  int polls = 0;
  int showChecks = 0;
  std::function<void()> onIrqPoll;
  std::function<void(std::uint32_t, std::uint16_t)> onSpuWrite;
  std::function<std::uint32_t()> onRootCounter2;
  std::optional<std::uint64_t> deviceDeadline;
  std::deque<std::uint32_t> cdFifo;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> spuWrites;
  std::vector<std::string> biosCalls;
  std::vector<std::uint32_t> syscalls;
  std::map<std::uint32_t, NativeRoutine> stock;

 private:
  std::uint16_t sio_ = 0;
};

// A loaded guest program: its entry and its symbols.
struct GuestProgram {
  std::uint32_t entry = 0;
  std::uint32_t gp = 0;
  std::uint32_t end = 0;  // first address past the loaded text and data
  std::map<std::string, std::uint32_t> symbols;

  std::uint32_t at(const std::string& name) const;
};

class MachineFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads <name>.exe and its ELF's symbols, activates one image over it, sets gp, sp and ra.
  GuestProgram load(std::string_view name);
  // Calls a guest function with up to four arguments to the sentinel.
  ExecutionResult call(std::uint32_t pc, std::vector<std::uint32_t> arguments = {},
                       ExecutionBudget budget = {100'000'000, 1'000});
  bool logged(std::string_view text) const;
  std::uint32_t reg(unsigned r) const { return core->regs[r]; }
  const ExecutorCounters& counters() const { return core->dynarecExecutor().counters(); }

  NullRuntime runtime;
  std::unique_ptr<psx::platform::test::LogCapture> log;
  std::unique_ptr<Core> core;
  std::unique_ptr<TestOwner> owner;
  ImageIdentity image;
};

}  // namespace psx::cpu::test
