// Differential check of the optimizer: random straight-line and branching
// guest code, run block by block through the interpreter once with the passes
// and once without, must leave the same registers, memory, pc and cycles.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "tests/dynarec/opcode_list.h"
#include "tests/dynarec/random_program.h"
#include "tests/dynarec/reference_cpu.h"

namespace dyntest {
namespace {

using namespace enc;
using namespace random_program;
// Prints each op's pc, word and flags, so the trace also changes when a pass rewrites only the
// flags.
std::string listing(dynarec_block* b) {
  std::string s;
  for (unsigned i = 0; i < b->opcode_list->nb_ops; ++i)
    s += fmt::format("  {:08x} {:08x} flags {:x}\n", b->opcode_list->ops()[i].pc, b->opcode_list->ops()[i].opcode,
                     b->opcode_list->ops()[i].flags);
  return s;
}

std::string listing(const std::vector<uint32_t>& code) {
  std::string s;
  for (size_t k = 0; k < code.size(); ++k) s += fmt::format("  {:08x} {:08x}\n", kCode + 4 * k, code[k]);
  return s;
}

// Runs the program block by block from its first word until it leaves.
Outcome run(Machine& m, const std::vector<uint32_t>& code, const Start& start, bool optimize) {
  dynarec_state* st = m.state();
  // Exit flags, cycles and stats are reset because each Machine is reused across seeds; this lets
  // two runs of one seed start equal.
  st->exit_flags = 0;
  dynarec_reset_cycle_count(st, 0);
  dynarec_reset_execution_stats(st);
  m.writeCode(kCode, code);
  for (unsigned r = 0; r < 32; ++r) m.gpr(r) = start.gpr[r];
  m.gpr(DYNAREC_REG_LO) = start.lo;
  m.gpr(DYNAREC_REG_HI) = start.hi;
  // RAM is indexed by the physical offset within its 2 MiB, hence the mask on kData.
  std::memcpy(m.ram() + (kData & 0x1FFFFF), start.data.data(), kDataBytes);
  // The scratchpad's host buffer is found through the region map, by physical address.
  uint8_t* scratch = dynarec_get_map(st, kScratch & 0x1FFFFFFF).host;
  std::memcpy(scratch, start.scratch.data(), kScratchBytes);

  Outcome out;
  const uint32_t end = kCode + 4 * static_cast<uint32_t>(code.size());
  uint32_t pc = kCode;
  // At most 200 blocks, which stops runaway loops. The run also stops once pc leaves the program
  // or an exit flag is set.
  for (int blocks = 0; blocks < 200 && pc >= kCode && pc < end && !dynarec_exit_flags(st); ++blocks) {
    const size_t first = (pc - kCode) / 4;
    // Each block is built from pc to the end of the code. The interpreter returns wherever the
    // block ends, which becomes the next pc.
    TestBlock b(pc, std::vector<uint32_t>(code.begin() + static_cast<ptrdiff_t>(first), code.end()));
    if (optimize) {
      dynarec_optimize(st, b.get());
      // Passes can change the op count, so the block's own count is resynced to the rewritten
      // list.
      b.get()->nb_ops = b.get()->opcode_list->nb_ops;
    }
    out.trace += fmt::format("block at {:08x}:\n{}", pc, listing(b.get()));
    pc = dynarec_emulate_block(st, b.get(), pc);
  }
  for (unsigned r = 0; r < 34; ++r) out.gpr[r] = m.gpr(r);
  out.data.assign(m.ram() + (kData & 0x1FFFFF), m.ram() + (kData & 0x1FFFFF) + kDataBytes);
  out.scratch.assign(scratch, scratch + kScratchBytes);
  out.pc = pc;
  out.cycle = dynarec_current_cycle_count(st);
  out.exit_flags = dynarec_exit_flags(st);
  // The executed-op count is part of the outcome, so a pass that drops or adds executed ops is
  // also caught.
  out.ops = dynarec_get_execution_stats(st)->counters[DYNAREC_STAT_EXECUTED_OPS];
  return out;
}

// branching picks programs with control flow, typed picks a machine with typed memory operations.
struct Mode {
  const char* name;
  bool branching;
  bool typed;
};

class Differential : public ::testing::TestWithParam<Mode> {};

TEST_P(Differential, PassesChangeNothingTheGuestCanSee) {
  const Mode mode = GetParam();
  unsigned rewritten = 0;
  Machine plain_machine(mode.typed), optimized_machine(mode.typed);
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    // The seed mixes in the mode, so the straight-line and branching runs get different programs.
    Generator gen(seed * 7919u + (mode.branching ? 1 : 0));
    const std::vector<uint32_t> code = gen.program(mode.branching);
    const Start start = randomStart(seed);
    const Outcome plain = run(plain_machine, code, start, false);
    const Outcome optimized = run(optimized_machine, code, start, true);
    ASSERT_EQ(plain.exit_flags, 0u) << "the generated code runs cleanly";
    // Straight-line programs must reach kExit; branching ones may stop anywhere, so that case
    // compares pc to itself.
    ASSERT_EQ(plain.pc, mode.branching ? plain.pc : kExit);
    ASSERT_TRUE(plain == optimized) << "seed " << seed << "\n"
                                    << differences(plain, optimized) << "without passes:\n"
                                    << plain.trace << "with passes:\n"
                                    << optimized.trace;
    // Counts programs whose listings differ, that is, programs the passes actually rewrote.
    rewritten += plain.trace != optimized.trace;
  }
  EXPECT_GT(rewritten, 1400u) << "the passes rewrite nearly every program";
}

// Programs that keep the load-delay hazards the recompiler models, judged by
// the R3000's own rules rather than by the list without passes (which runs a
// straight-line load at once).
TEST_P(Differential, LoadHazardsFollowTheR3000) {
  const Mode mode = GetParam();
  Machine machine(mode.typed);
  unsigned hazards = 0;
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    Generator gen(seed * 6271u + (mode.branching ? 1 : 0));
    const std::vector<uint32_t> code = gen.program(mode.branching, false, true);
    const Start start = randomStart(seed);
    const Outcome reference = ReferenceCpu::run(code, start);
    Outcome optimized = run(machine, code, start, true);
    ASSERT_EQ(optimized.exit_flags, 0u) << "seed " << seed;
    if (optimized.pc == kExit) {
      // This loop stops on leaving the program, before the SYSCALL at kExit.
      optimized.exit_flags = DYNAREC_EXIT_SYSCALL;
      // Also counts the SYSCALL that the reference executes.
      ++optimized.ops;
    }
    const std::string diff = differencesFromReference(optimized, reference);
    ASSERT_TRUE(diff.empty()) << "seed " << seed << "\n" << diff << "program:\n" << listing(code) << "with passes:\n"
                              << optimized.trace;
    for (size_t k = 0; k + 1 < code.size(); ++k)
      hazards += opcode_is_load(code[k]) && op_rt(code[k]) != 0 && opcode_reads_register(code[k + 1], op_rt(code[k]));
  }
  EXPECT_GT(hazards, 300u) << "the programs keep load hazards";
}

INSTANTIATE_TEST_SUITE_P(Optimizer, Differential,
                         ::testing::Values(Mode{"straight_line", false, false}, Mode{"branching", true, false},
                                           Mode{"typed_memory", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dyntest
