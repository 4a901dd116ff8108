// A Core whose owning machine (the shared test machine) forwards the native BIOS's
// part to a real Hle, with a memory card, stock routines and a clock, and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/psx/frame/timing.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/hle/platform_hle.h"
#include "tests/support/log_capture.h"
#include "tests/support/machine.h"

namespace psx::hle::test {

// Test owner that routes the Core's BIOS, interrupt, pad and syscall hooks to a real Hle and
// PlatformHle; the platform is bound to the Core for the owner's lifetime.
class BiosOwner : public psx::test::FakeOwner {
 public:
  explicit BiosOwner(Core& core) : FakeOwner(core), hle(core), platform(core) {
    hle.setDmaRegistry(&dmaRegistry);
    core.bindPlatform(&platform);
  }
  // Unbinds the platform so the Core keeps no pointer to a member that is being destroyed;
  // HleFixture resets owner before core for this reason.
  ~BiosOwner() override { core_.bindPlatform(nullptr); }

  std::uint32_t& interruptStatus() override { return hle.interruptStatus(); }
  std::uint32_t& interruptMask() override { return hle.interruptMask(); }
  void irqPoll() override { hle.irqPoll(&core_); }
  void deliverEvent(std::uint32_t cls, std::uint32_t spec) override { hle.deliverEvent(cls, spec); }
  bool canDispatchInterrupt() override { return hle.canDispatchInterrupt(core_); }
  bool dispatchBios(char table, std::uint32_t number) override { return hle.dispatchBios(table, number); }
  bool biosCallKeepsHostState(char table, std::uint32_t number) const override {
    return Hle::biosCallKeepsHostState(table, number);
  }
  // Packs the answer into 16 bits: 0x100 marks a valid answer and the low byte holds the action,
  // while 0 means no action, so callers can tell "none" from action 0.
  std::uint16_t padWorkAreaAction(std::uint32_t address) const override {
    const Hle::PadWorkAreaAnswer answer = hle.padWorkAreaAction(address);
    return answer.valid ? static_cast<std::uint16_t>(0x100 | static_cast<std::uint16_t>(answer.action)) : 0;
  }
  void applyPadWorkAreaAction(std::uint16_t action) override {
    // Reverses that packing by keeping only the low byte.
    hle.applyPadWorkAreaAction(static_cast<Hle::PadWorkAreaAction>(action & 0xFF));
  }
  NativeRoutine stockRoutine(std::uint32_t address) const override { return platform.lookup(address); }
  int serveSyscall(std::uint32_t code, std::uint32_t pc) override { return hle.serveSyscall(core_, code, pc); }

  Hle hle;
  PlatformHle platform;
  DmaCallbackRegistry dmaRegistry;
};

class HleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log channels are enabled and the capture exists before the Core is built, so messages from
    // construction onward are recorded.
    psx::test::resetSeams();
    ostrel::enable_channels("all");
    log = std::make_unique<psx::test::LogCapture>();
    core = std::make_unique<Core>(runtime);
    owner = std::make_unique<BiosOwner>(*core);
  }
  void TearDown() override {
    // Torn down in reverse order: the owner first, because its destructor unbinds the platform
    // from the still-live Core.
    owner.reset();
    core.reset();
    log.reset();
    ostrel::enable_channels("");
  }

  Hle& hle() { return owner->hle; }
  std::uint32_t& reg(std::uint32_t index) { return core->regs[index]; }

  // Calls a BIOS function with up to four arguments; answers v0.
  std::uint32_t call(char vector, std::uint32_t number, std::uint32_t a0 = 0, std::uint32_t a1 = 0,
                     std::uint32_t a2 = 0, std::uint32_t a3 = 0) {
    reg(psx::cpu::kA0) = a0;
    reg(psx::cpu::kA1) = a1;
    reg(psx::cpu::kA2) = a2;
    reg(psx::cpu::kA3) = a3;
    // v0 is preset to a marker so a call that never writes v0 shows up as 0xCCCCCCCC instead of a
    // stale value.
    reg(psx::cpu::kV0) = 0xCCCCCCCC;
    // A false from dispatch means the call was not served; the test is marked failed but v0 is
    // still returned.
    EXPECT_TRUE(hle().dispatchBios(vector, number)) << vector << "0:" << std::hex << number;
    return reg(psx::cpu::kV0);
  }

  void putString(std::uint32_t address, std::string_view text) {
    // The host span covers the text plus its terminator, and the terminator is written separately
    // because memcpy copies only the text.
    std::memcpy(core->host_ptr({address, static_cast<std::uint32_t>(text.size() + 1)}), text.data(), text.size());
    core->host_ptr({address + static_cast<std::uint32_t>(text.size()), 1})[0] = 0;
  }
  std::string getString(std::uint32_t address) {
    std::string s;
    // Reads through mem_r8 one byte at a time up to the first zero, so strings that cross host
    // regions still read back.
    for (std::uint8_t c; (c = core->mem_r8(address + static_cast<std::uint32_t>(s.size()))) != 0;) s.push_back(static_cast<char>(c));
    return s;
  }
  // Copies in host byte order straight into guest memory, bypassing mem_write.
  void poke32(std::uint32_t address, std::uint32_t value) { std::memcpy(core->host_ptr({address, 4}), &value, 4); }
  std::uint32_t peek32(std::uint32_t address) { return core->mem_r32(address); }

  bool logged(std::string_view text) const { return countLogged(text) > 0; }
  // Whether a captured line ends with the text.
  bool loggedLine(std::string_view text) const {
    const auto entries = log->entries();
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      std::string_view line = e.text;
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // Trailing newlines are stripped first, so a line passes only when it ends with the text,
      // unlike logged, which matches anywhere.
      return line.size() >= text.size() && line.substr(line.size() - text.size()) == text;
    });
  }
  std::size_t countLogged(std::string_view text) const {
    const auto entries = log->entries();
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const auto& e) { return e.text.find(text) != std::string::npos; }));
  }

  psx::test::NullRuntime runtime;
  std::unique_ptr<psx::test::LogCapture> log;
  std::unique_ptr<Core> core;
  std::unique_ptr<BiosOwner> owner;
};

}  // namespace psx::hle::test
