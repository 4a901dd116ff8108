// The machine guest program on the Game's own machine: the Game's clock, native
// BIOS and executor meet the console's DMA, counter and bus rules and the
// guest's own exception handler.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/psx/core/registers.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/hle/code_module.h"
#include "runtime/psx/host/game.h"
#include "tests/guest/guest_files.h"
#include "tests/runtime/psx/game/null_runtime.h"

namespace {

using namespace psx::cpu;

class MachineOnTheGame : public ::testing::Test {
 protected:
  void SetUp() override {
    psx::config::Config config;
    config.nopace = true;
    game.emplace(runtime, config);
    Core& core = game->core;
    const std::string base = std::string(GUEST_DIR) + "/machine";
    const std::vector<std::uint8_t> exe = guest_test::readFile(base + ".exe");
    symbols = guest_test::elfSymbols(guest_test::readFile(base + ".elf"));
    const auto load = guest_test::le<std::uint32_t>(exe, 0x18);
    const auto size = guest_test::le<std::uint32_t>(exe, 0x1C);
    const std::span<const std::uint8_t> text = std::span(exe).subspan(0x800, size);
    core.mem_write(load, text, ExecutableWriteSource::module_load);
    core.dynarecExecutor().invalidate({load, load + size}, ExecutableWriteSource::module_load);
    psx::code_module::activate(core, "machine", {load & 0x1FFFFFFF, (load & 0x1FFFFFFF) + size},
                               psx::code_module::digest(text));
    core.regs[kGp] = symbols.at("_gp");
    ASSERT_TRUE(call("_start").returned());
  }

  ExecutionResult call(const char* symbol) {
    Core& core = game->core;
    core.regs[kRa] = psx::hle::kReturnSentinel;
    core.regs[kSp] = 0x801FFF00;
    return dispatchGuestWithArguments(core, symbols.at(symbol), {}, ExecutionBudget{50'000'000, 10'000});
  }
  std::uint32_t word(const char* symbol, std::uint32_t index = 0) {
    return game->core.mem_r32(symbols.at(symbol) + 4 * index);
  }

  psx::game::test::NullRuntime runtime;
  std::optional<Game> game;
  std::map<std::string, std::uint32_t> symbols;
};

TEST_F(MachineOnTheGame, DmaCountersBusAndExceptions) {
  ASSERT_TRUE(call("dma_registers").returned());
  EXPECT_EQ(word("results", 1), 0x51000002u);
  EXPECT_EQ(word("results", 7), 0x00FFFFFFu);  // the clear waited for its DPCR enable, then ran
  EXPECT_EQ(word("results", 10), 0x40400000u);

  ASSERT_TRUE(call("counter_registers").returned());
  EXPECT_EQ(word("results", 6), 0x0C08u);  // reached target, then cleared by the read
  EXPECT_EQ(word("results", 8), 0x40u);    // the target interrupt latched I_STAT bit 6
  EXPECT_EQ(word("results", 11), 0x0898u);

  ASSERT_TRUE(call("bus_regions").returned());
  EXPECT_EQ(word("results", 0), 0xFFFFFFFFu);
  EXPECT_EQ(word("results", 6), 1u);

  ASSERT_TRUE(call("install_handler").returned());
  ASSERT_TRUE(call("op_cop3").returned());
  EXPECT_EQ(word("exc_log"), 1u);
  EXPECT_EQ(word("exc_log", 4), 0x3000002Cu);  // coprocessor 3 unusable
  EXPECT_EQ(word("exc_log", 5), symbols.at("op_cop3_at"));
}

TEST_F(MachineOnTheGame, MemoryControlRamMirrorsAndBusErrors) {
  ASSERT_TRUE(call("memory_control").returned());
  EXPECT_EQ(word("results", 9), 0x00000B88u);   // RAM_SIZE as the BIOS leaves it
  EXPECT_EQ(word("results", 10), 0x0001E988u);  // cache control
  EXPECT_EQ(word("results", 16), 0xEF1FFFFFu);  // the SPU delay register's kept bits
  ASSERT_TRUE(call("ram_mirror").returned());
  EXPECT_EQ(word("results", 0), 0x11111111u);  // stored at 0x00200000 + x, read at x
  EXPECT_EQ(word("results", 4), 0x33334433u);

  ASSERT_TRUE(call("install_handler").returned());
  ASSERT_TRUE(call("bus_lw").returned());
  EXPECT_EQ(word("exc_log"), 1u);
  EXPECT_EQ(word("exc_log", 4), 0x0000001Cu);  // data bus error
  EXPECT_EQ(word("exc_log", 5), symbols.at("bus_lw_at"));
  game->core.regs[kA0] = 0x00800000;
  ASSERT_TRUE(call("bus_jump").returned());
  EXPECT_EQ(word("exc_log"), 2u);
  EXPECT_EQ(word("exc_log", 8), 0x00000018u);  // instruction bus error
  EXPECT_EQ(word("exc_log", 9), 0x00800000u);
}

}  // namespace
