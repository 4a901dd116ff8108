// A guest program (tests/guest/programs/machine_devices.c) on a Game's machine: the
// executor, the native BIOS and the Game's own devices, bound as the frame loop
// binds them, with the demo disc in the drive.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/cpu/guest_call.h"
#include "runtime/psx/boot/psx_exe.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/host/frame_loop.h"
#include "runtime/psx/host/game.h"
#include "tests/guest/guest_files.h"
#include "tests/runtime/psx/game/scripted_runtime.h"

namespace psx::host::test {

class GameGuest : public ::testing::Test {
 protected:
  static psx::config::Config headless() {
    psx::config::Config c;
    c.nopace = true;
    return c;
  }

  void SetUp() override {
    game.runtime.registerOverrides(game);
    shell.prepareProduct(game);
    shell.bindRunningCore(game);
    const std::string base = std::string(GUEST_DIR) + "/machine_devices";
    const std::vector<std::uint8_t> exe = guest_test::readFile(base + ".exe");
    const psx::cpu::PsxExeLoad load = psx::cpu::loadTopLevelPsxExe(game.core, exe, "machine_devices");
    ASSERT_TRUE(load.loaded) << load.message;
    symbols = guest_test::elfSymbols(guest_test::readFile(base + ".elf"));
  }

  std::uint32_t at(const std::string& name) const { return symbols.at(name); }

  // Calls a guest function to its return; answers v0.
  std::uint32_t call(const std::string& name, const std::vector<std::uint32_t>& arguments) {
    game.core.regs[psx::cpu::kGp] = symbols.at("_gp");
    game.core.regs[psx::cpu::kSp] = 0x801FFF00;
    const psx::cpu::ExecutionResult r = psx::cpu::dispatchGuestWithArgumentsToReturn(
        game.core, at(name), arguments, {2'000'000'000, 1'000'000}, "test");
    EXPECT_TRUE(r.returned()) << name << " ended at pc " << std::hex << r.pc;
    return psx::cpu::guestReturnValue(game.core);
  }

  void writeWords(std::uint32_t address, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      game.core.mem_w32(address + static_cast<std::uint32_t>(4 * i), words[i], psx::cpu::ExecutableWriteSource::debugger);
    }
  }

  psx::game::test::ScriptedRuntime runtime;
  Game game{runtime, headless()};
  psx::frame::FrameLoopShell shell;
  std::map<std::string, std::uint32_t> symbols;
};

}  // namespace psx::host::test
