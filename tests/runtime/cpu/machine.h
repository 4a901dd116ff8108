// A Core wired to the test machine with a scripted BIOS, a real emulated clock, a guest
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
#include "runtime/psx/frame/timing.h"
#include "tests/support/log_capture.h"
#include "tests/support/machine.h"

namespace psx::cpu::test {

inline constexpr std::uint32_t kSentinel = 0xDEAD0000u;
inline constexpr std::uint32_t kStackTop = 0x801FFF00u;

using psx::test::NullRuntime;

// The owning machine: the shared test machine with a scripted BIOS and stock routines.
class TestOwner : public psx::test::FakeOwner {
 public:
  using FakeOwner::FakeOwner;

  void irqPoll() override {
    ++polls;
    if (onIrqPoll) onIrqPoll();
    core_.pendingWork &= ~Core::kWorkInterrupt;
  }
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

  bool interruptsAllowed = true;
  int showChecks = 0;
  std::function<void()> onIrqPoll;
  std::vector<std::string> biosCalls;
  std::vector<std::uint32_t> syscalls;
  std::map<std::uint32_t, NativeRoutine> stock;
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
  std::unique_ptr<psx::test::LogCapture> log;
  std::unique_ptr<Core> core;
  std::unique_ptr<TestOwner> owner;
  ImageIdentity image;
};

}  // namespace psx::cpu::test
