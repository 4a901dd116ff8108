// A guest program driving the GTE through COP2 instructions, run through
// compiled code and through the interpreter only, every command on a Core's
// GTE, and once more through the machine's own executor: the result tables,
// the GTE register file and the general registers must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/guest_call.h"
#include "runtime/psx/cpu/gte.h"
#include "tests/dynarec/machine.h"
#include "tests/runtime/psx/core/fixture.h"

#if TVL_HAVE_JIT

namespace psx::test {
namespace {

using namespace psx::cpu;  // register numbers

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct GteRun {
  std::uint32_t pc = 0;
  std::array<std::uint32_t, 34> gpr{};
  std::vector<std::uint32_t> table;
  std::array<std::uint32_t, 64> file{};  // the recompiler's register block
  std::array<std::uint32_t, psx::cpu::Gte::kRegisterWords> gte{};  // the GTE's own
  std::uint64_t translatedBlocks = 0;
  std::uint64_t fallbackCalls = 0;
  std::uint32_t commands = 0;
};

class GteProgram : public CoreFixture {
 protected:
  // The same program on the fixture's Core, through its executor and its GTE callbacks.
  GteRun runOnCore() {
    std::ifstream in(std::string(GUEST_DIR) + "/gte_commands.exe", std::ios::binary);
    const std::vector<std::uint8_t> exe{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_GT(exe.size(), 2048u);
    if (exe.size() <= 2048) return {};
    const std::uint32_t entry = le32(exe, 0x10);
    const std::uint32_t text = le32(exe, 0x18);
    const std::uint32_t size = std::min<std::uint32_t>(le32(exe, 0x1C), exe.size() - 2048);
    core->mem_write(text, std::span<const std::uint8_t>(exe.data() + 2048, size),
                    psx::cpu::ExecutableWriteSource::module_load);
    // Room for the zeroed table past the loaded words.
    core->imageCatalog().activate("gte_commands", {text & 0x1FFFFFFF, (text + size + 0x2000) & 0x1FFFFFFF}, 1);
    core->regs[kGp] = le32(exe, 0x14);
    core->regs[kSp] = dyntest::kStackTop;
    core->regs[kRa] = dyntest::kSentinel;
    const psx::cpu::ExecutionResult result =
        psx::cpu::dispatchGuestWithArguments(*core, entry, {}, psx::cpu::ExecutionBudget{10'000'000, 100});
    GteRun out;
    out.pc = result.pc;
    std::copy_n(core->regs.begin(), 34, out.gpr.begin());
    const std::uint32_t words = std::min(core->regs[kV1], 1024u);
    for (std::uint32_t k = 0; k < words; ++k) out.table.push_back(core->mem_r32(core->regs[kV0] + 4 * k));
    core->gte.storeRegisters(out.gte);
    return out;
  }

  // Every command reaches a GTE of its own Core, the way the executor hands it over.
  GteRun run(bool compiled) {
    Core machine(runtime);
    dyntest::Machine m;
    m.on_cop2_operation = [&](std::uint32_t op) {
      dynarec_registers& r = m.regs();
      std::array<std::uint32_t, psx::cpu::Gte::kRegisterWords> block{};
      std::copy_n(r.cp2d, 32, block.begin());
      std::copy_n(r.cp2c, 32, block.begin() + 32);
      machine.gte.bind();
      machine.gte.loadRegisters(block);
      machine.gte.execute(op);
      machine.gte.storeRegisters(block);
      std::copy_n(block.begin(), 32, r.cp2d);
      std::copy_n(block.begin() + 32, 32, r.cp2c);
    };
    dynarec_state* st = m.state();
    std::uint32_t pc = m.loadExe(std::string(GUEST_DIR) + "/gte_commands.exe");
    for (int n = 0; n < 1000 && pc != dyntest::kSentinel; ++n) {
      dynarec_reset_cycle_count(st, 0);
      if (compiled) {
        pc = dynarec_execute(st, pc, 0x7FFFFFFF);
      } else {
        // No boundary callback here: the interpreter stops at the unmapped sentinel with a fault.
        testing::internal::CaptureStderr();
        pc = dynarec_run_interpreter(st, pc, 0x7FFFFFFF);
        testing::internal::GetCapturedStderr();
      }
      if (dynarec_exit_flags(st) != DYNAREC_EXIT_CHECK_INTERRUPT) break;
    }
    GteRun out;
    out.pc = pc;
    std::copy_n(m.regs().gpr, 34, out.gpr.begin());
    const std::uint32_t words = m.gpr(dyntest::v1);
    EXPECT_GT(words, 300u);
    EXPECT_LT(words, 1024u);
    for (std::uint32_t k = 0; k < std::min(words, 1024u); ++k) out.table.push_back(m.read32(m.gpr(dyntest::v0) + 4 * k));
    std::copy_n(m.regs().cp2d, 32, out.file.begin());
    std::copy_n(m.regs().cp2c, 32, out.file.begin() + 32);
    // Back into the GTE the way the executor hands the registers over after a run.
    machine.gte.bind();
    machine.gte.loadRegisters(out.file);
    machine.gte.storeRegisters(out.gte);
    machine.gte.release();
    const auto* stats = dynarec_get_execution_stats(st)->counters;
    out.translatedBlocks = stats[DYNAREC_STAT_TRANSLATED_BLOCKS];
    out.fallbackCalls = stats[DYNAREC_STAT_FALLBACK_CALLS];
    out.commands = m.cop2_ops;
    return out;
  }
};

std::string differences(const char* what, const std::uint32_t* a, const std::uint32_t* b, std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) s += fmt::format("{}[{}]: {:08x} / {:08x}\n", what, k, a[k], b[k]);
  return s;
}

TEST_F(GteProgram, CompiledAndInterpretedAgreeOnEveryResult) {
  const GteRun c = run(true);
  const GteRun i = run(false);
  ASSERT_EQ(c.pc, dyntest::kSentinel);
  ASSERT_EQ(i.pc, dyntest::kSentinel);
  EXPECT_GT(c.translatedBlocks, 0u) << "the compiled run emitted code";
  EXPECT_EQ(c.fallbackCalls, 0u) << "and fell back to the interpreter nowhere";
  EXPECT_EQ(i.translatedBlocks, 0u) << "the interpreted run emitted none";
  EXPECT_EQ(c.commands, 30u);
  EXPECT_EQ(c.commands, i.commands);

  ASSERT_EQ(c.table.size(), i.table.size());
  EXPECT_EQ(c.table, i.table) << differences("table", c.table.data(), i.table.data(), c.table.size());
  EXPECT_EQ(c.file, i.file) << differences("file", c.file.data(), i.file.data(), 64);
  EXPECT_EQ(c.gte, i.gte) << differences("gte", c.gte.data(), i.gte.data(), c.gte.size());
  EXPECT_EQ(c.gpr, i.gpr) << differences("r", c.gpr.data(), i.gpr.data(), 34);
}

TEST_F(GteProgram, TheMachinesExecutorGivesTheInterpretersResults) {
  const GteRun i = run(false);
  const GteRun c = runOnCore();
  ASSERT_EQ(c.pc, dyntest::kSentinel);
  ASSERT_EQ(c.table.size(), i.table.size());
  EXPECT_EQ(c.table, i.table) << differences("table", c.table.data(), i.table.data(), c.table.size());
  EXPECT_EQ(c.gte, i.gte) << differences("gte", c.gte.data(), i.gte.data(), c.gte.size());
  EXPECT_EQ(c.gpr, i.gpr) << differences("r", c.gpr.data(), i.gpr.data(), 34);
  EXPECT_GT(core->dynarecExecutor().counters().translatedBlocks, 0u);
}

TEST_F(GteProgram, ResultsMatchHandDerivedValues) {
  const GteRun r = run(false);
  ASSERT_GE(r.table.size(), 12u);
  // RTPS of (101, 52, 1000), identity, H 200, centre (160, 120): 200/1000 = 0.2,
  // so (160 + 20.2, 120 + 10.4) truncated.
  EXPECT_EQ(r.table[0], 0x008200B4u) << std::hex << r.table[0];
  EXPECT_EQ(r.table[1], 1000u);
  // The last 64 words are the register file as the guest reads it: LZCS of the
  // last value written there, and FLAG after the last command-free write.
  const std::size_t file = r.table.size() - 64;
  EXPECT_EQ(r.table[file + 30], 0x40000000u);
  EXPECT_EQ(r.table[file + 31], 1u) << "one leading zero in 0x40000000";
  EXPECT_EQ(r.table[file - 3], 0xFFFFF000u) << "FLAG keeps bits 12 to 30 and sets the summary";
  EXPECT_EQ(r.table[file - 2], 0x00001000u) << "IR0 saturation alone leaves the summary clear";
  EXPECT_EQ(r.table[file - 1], 0x00400000u) << "IR3 saturation alone leaves the summary clear";
  EXPECT_EQ(r.table[file + 32 + 31], 0x00400000u);
  EXPECT_EQ(r.table[file + 32 + 26], 0xFFFF8000u) << "H reads back sign-extended";
  EXPECT_EQ(r.table[file + 15], r.table[file + 14]) << "SXYP reads as SXY2";
}

}  // namespace
}  // namespace psx::test

#endif  // TVL_HAVE_JIT
