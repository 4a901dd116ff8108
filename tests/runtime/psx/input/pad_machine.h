// A machine with the native BIOS, a real Sio0 and a real Pad over the host input
// (SDL's dummy video driver): the pad test program runs on it, and a title
// runtime double writes the pad bytes into the program's BIOS pad buffers.
#pragma once

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cpu/guest_call.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/input/pad.h"
#include "runtime/psx/input/sio0.h"
#include "tests/guest/guest_files.h"
#include "tests/runtime/psx/hle/fixture.h"
#include "tests/runtime/psx/hle/guest_machine.h"
#include "tests/runtime/psx/input/input_support.h"

namespace psx::input::test {

// The title: pad bytes go to the buffers it was told of; the phase is scripted.
class PadTitle : public psx::game::test::NullRuntime {
 public:
  bool deliverPad(Core& core, const PadDelivery& delivery) override {
    ++deliveries;
    last = delivery;
    for (int port = 0; port < 2; ++port) {
      if (buffers[port] == 0) continue;
      for (std::uint32_t i = 0; i < 4; ++i) core.mem_w8(buffers[port] + i, delivery.ports[port][i], psx::cpu::ExecutableWriteSource::mapped_store);
    }
    return takes;
  }
  int padPorts() const override { return ports; }
  std::int64_t inputPhase(Core& /*core*/) const override { return phase; }

  std::uint32_t buffers[2] = {0, 0};
  bool takes = true;  // false: the native BIOS fills the InitPad buffers
  int ports = 1;
  std::int64_t phase = -1;
  int deliveries = 0;
  PadDelivery last;
};

// The Game's part: the pad port handed to the Core, hot keys and the card.
class PadOwner : public psx::hle::test::BiosOwner, public Sio0Machine, public PadHooks {
 public:
  explicit PadOwner(Core& core) : BiosOwner(core), sio(*this) {
    core.bindDevices({&cd, &spu, &mdec, &sio, &timing});
  }

  psx::frame::CpuTicks emulatedCpuTicks() const override { return timing.emulatedCpuTicks(); }
  void raisePadInterrupt() override { core_.raiseInterrupt(IrqBit::Sio0); }
  std::uint16_t padPort1Mask() const override { return padDevice ? padDevice->mask() : 0xFFFF; }

  bool shown() const override { return false; }
  int padPorts() const override { return core_.runtime().padPorts(); }
  std::int64_t inputPhase() override { return core_.runtime().inputPhase(core_); }
  bool deliverPad(const PadDelivery& delivery) override { return core_.runtime().deliverPad(core_, delivery); }
  void hotKey(HotKey key) override { hotKeys.push_back(key); }
  std::optional<CardSnapshot> cardSnapshot() override { return CardSnapshot{{}, CardIdentity{1, {}}}; }

  Sio0 sio;
  Pad* padDevice = nullptr;
  std::vector<HotKey> hotKeys;
};

class PadMachineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startSdlDummyVideo(); }
  static void TearDownTestSuite() { stopSdl(); }

  void SetUp() override {
    psx::test::resetSeams();
    host = std::make_unique<HostInput>();
    boot();
  }
  void TearDown() override {
    pad.reset();
    owner.reset();
    core.reset();
    host.reset();
    flushSdlEvents();
  }

  // A fresh machine with the pad program loaded; main ran (InitPad, StartPad).
  void boot() {
    pad.reset();
    owner.reset();
    core = std::make_unique<Core>(title);
    owner = std::make_unique<PadOwner>(*core);
    owner->hle.setExecutableLoader(&psx::hle::test::loadPsxExe);
    pad = std::make_unique<Pad>(*core, owner->hle, *host, *owner);
    owner->padDevice = pad.get();
    pad->init();
    const std::string base = std::string(GUEST_DIR) + "/pad_sio";
    const auto exe = guest_test::readFile(base + ".exe");
    const auto loaded = psx::hle::test::loadPsxExe(*core, exe, "pad_sio");
    ASSERT_TRUE(loaded.loaded) << loaded.message;
    symbols = guest_test::elfSymbols(guest_test::readFile(base + ".elf"));
    title.buffers[0] = symbols.at("pad_buffer1");
    title.buffers[1] = symbols.at("pad_buffer2");
    ASSERT_EQ(call("main"), 0u);
  }

  std::uint32_t call(const char* function) {
    core->regs[psx::cpu::kRa] = psx::hle::kReturnSentinel;
    core->regs[psx::cpu::kSp] = 0x801FFF00;
    core->regs[psx::cpu::kGp] = symbols.count("_gp") ? symbols.at("_gp") : 0;
    const psx::cpu::ExecutionResult r = psx::cpu::dispatchGuestWithArguments(
        *core, symbols.at(function), std::span<const std::uint32_t>{}, psx::cpu::ExecutionBudget{50'000'000, 10'000});
    EXPECT_TRUE(r.returned()) << function << ": " << r.message;
    return core->regs[psx::cpu::kV0];
  }
  std::uint32_t word(const char* symbol, std::uint32_t index = 0) {
    return core->mem_r32(symbols.at(symbol) + 4 * index);
  }
  std::vector<std::uint8_t> bytes(const char* symbol, std::uint32_t count) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(core->mem_r8(symbols.at(symbol) + i));
    return out;
  }
  void key(int scancode, bool down) { host->noteHostKey(scancode, down); }

  PadTitle title;
  std::unique_ptr<HostInput> host;
  std::unique_ptr<Core> core;
  std::unique_ptr<PadOwner> owner;
  std::unique_ptr<Pad> pad;
  std::map<std::string, std::uint32_t> symbols;
};

}  // namespace psx::input::test
