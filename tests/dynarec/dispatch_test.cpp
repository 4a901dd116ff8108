// The dispatch loop and run controls: cycle targets, the block-boundary
// callback, fallback admission, start-up checks, the store observer and the
// zeroing-loop shortcut.
#include <gtest/gtest.h>

#include <cstring>

#include "dynarec/internal.h"
#include "tests/dynarec/machine.h"

namespace dyntest {
namespace {

using namespace enc;

// t0 counts up forever: two blocks (a loop body and a jump back).
void writeEndlessLoop(Machine& m) {
  // Two three-instruction blocks at kCode and kCode + 12 that jump to each other; each bumps one
  // register per pass.
  m.writeCode(kCode, {addiu(t0, t0, 1), j(kCode + 12), nop(), addiu(t1, t1, 1), j(kCode), nop()});
}

TEST(Dispatch, TargetBelowTheCurrentCycleRunsToTheEndOfTheCounter) {
  Machine m;
  m.writeCode(kCode, {addiu(t0, zero, 4), jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  dynarec_reset_cycle_count(m.state(), 100);
  // A target below the current count is not reached until the counter wraps, so the run is not cut
  // short: the block runs and the jr target comes back.
  EXPECT_EQ(m.execute(kCode, 50), kSentinel);
  EXPECT_EQ(m.gpr(t0), 4u);
}

TEST(Dispatch, TargetEqualToTheCurrentCycleReturnsAtOnce) {
  Machine m;
  dynarec_reset_cycle_count(m.state(), 100);
  // Nothing runs: no boundary call, no flag, and the start pc is returned.
  EXPECT_EQ(m.execute(kCode, 100), kCode);
  EXPECT_EQ(m.boundary_calls, 0u);
  EXPECT_EQ(dynarec_exit_flags(m.state()), 0u);
}

TEST(Dispatch, WithoutBoundaryCallbackBlocksRunBackToBackUntilTheCyclesAreSpent) {
  // The second argument leaves out the boundary callback.
  Machine m(false, false);
  writeEndlessLoop(m);
  dynarec_reset_cycle_count(m.state(), 0);
  const uint32_t pc = m.execute(kCode, 120);
  EXPECT_EQ(dynarec_exit_flags(m.state()), 0u);
  EXPECT_GE(dynarec_current_cycle_count(m.state()), 120u);
  EXPECT_LT(dynarec_current_cycle_count(m.state()), 120u + 6);
  // At 2 cycles per instruction a block costs 6, so 120 cycles are spent after 20 blocks. Each
  // block adds one to t0 or t1, and the overshoot stays under one block.
  EXPECT_EQ(m.gpr(t0) + m.gpr(t1), 20u);  // 3 instructions, 6 cycles per block
  EXPECT_TRUE(pc == kCode || pc == kCode + 12);
}

TEST(Dispatch, BoundaryCallbackSeesEveryBlockEntry) {
  Machine m;
  writeEndlessLoop(m);
  std::vector<uint32_t> seen;
  m.on_boundary = [&](uint32_t pc, uint32_t*) {
    seen.push_back(pc);
    // Stops at the fifth entry, a third visit to kCode.
    return seen.size() == 5 ? DYNAREC_BOUNDARY_STOP : DYNAREC_BOUNDARY_CONTINUE;
  };
  dynarec_reset_cycle_count(m.state(), 0);
  const uint32_t pc = m.execute(kCode, 100000);
  EXPECT_EQ(seen, (std::vector<uint32_t>{kCode, kCode + 12, kCode, kCode + 12, kCode}));
  EXPECT_EQ(pc, kCode);
  EXPECT_EQ(dynarec_exit_flags(m.state()), DYNAREC_EXIT_BLOCK_BOUNDARY);
  // Only the first two visits to kCode ran, so t0 is 2.
  EXPECT_EQ(m.gpr(t0), 2u) << "the stopped block did not run";
}

TEST(Dispatch, RedirectAsksAgainForTheNewPc) {
  Machine m;
  m.writeCode(kCode, {addiu(t0, zero, 1), jr(ra), nop()});
  m.writeCode(kCode + 0x100, {addiu(t0, zero, 2), jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  std::vector<uint32_t> seen;
  m.on_boundary = [&](uint32_t pc, uint32_t* new_pc) {
    seen.push_back(pc);
    // Leaving new_pc as it is repeats the query for the same pc.
    if (seen.size() == 1) return DYNAREC_BOUNDARY_REDIRECT;  // same pc: asked again
    if (seen.size() == 2) {
      *new_pc = kCode + 0x100;
      return DYNAREC_BOUNDARY_REDIRECT;
    }
    return DYNAREC_BOUNDARY_CONTINUE;
  };
  ASSERT_TRUE(m.run(kCode).returned);
  // The fourth entry is the jump out to kSentinel after the redirected block ran.
  EXPECT_EQ(seen, (std::vector<uint32_t>{kCode, kCode, kCode + 0x100, kSentinel}));
  EXPECT_EQ(m.gpr(t0), 2u);
}

TEST(Dispatch, ExitFlagsEndTheRunAndSetTheTarget) {
  Machine m;
  writeEndlessLoop(m);
  uint32_t calls = 0;
  m.on_boundary = [&](uint32_t, uint32_t*) {
    // The flag is set during the third entry, so only the first two blocks run.
    if (++calls == 3) dynarec_set_exit_flags(m.state(), DYNAREC_EXIT_CHECK_INTERRUPT);
    return DYNAREC_BOUNDARY_CONTINUE;
  };
  dynarec_reset_cycle_count(m.state(), 0);
  m.execute(kCode, 100000);
  EXPECT_EQ(dynarec_exit_flags(m.state()), DYNAREC_EXIT_CHECK_INTERRUPT);
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(m.gpr(t0) + m.gpr(t1), 2u) << "the block whose entry set the flag did not run";
  dynarec_set_target_cycle_count(m.state(), 5000);
  // The target stays where the flag put it until the flag is cleared.
  EXPECT_NE(m.state()->target_cycle, 5000u) << "ignored while an exit flag is set";
}

TEST(Dispatch, FallbackReasonNames) {
  const char* names[] = {"none", "self_modifying_code", "unsupported_control_flow", "jit_compile_failure",
                         "load_delay_hazard", "unsafe_fetch", "invalid"};
  // Reasons 0 to 6 have names, and any value past them maps to "invalid".
  for (uint32_t r = 0; r < 7; ++r) EXPECT_STREQ(dynarec_fallback_reason_name(r), names[r]);
  EXPECT_STREQ(dynarec_fallback_reason_name(0xFFFFFFFFu), "invalid");
}

TEST(Dispatch, CyclesPerOpcodeChangeDropsBlocksOnlyWhenItChanges) {
  Machine m;
  m.writeCode(kCode, {jr(ra), nop()});
  ASSERT_NE(dynarec_get_block(m.state(), kCode), nullptr);
  // Setting 2 leaves the cached block, so 2 must already be the value in use. Changing to 3 drops
  // it.
  dynarec_set_cycles_per_opcode(m.state(), 2);
  EXPECT_NE(dynarec_find_block(m.state()->block_cache, kCode), nullptr);
  dynarec_set_cycles_per_opcode(m.state(), 3);
  EXPECT_EQ(dynarec_find_block(m.state()->block_cache, kCode), nullptr);
  EXPECT_EQ(dynarec_cycles_of_opcode(m.state(), 0x12345678), 3u);
}

struct FetchCase {
  const char* name;
  uint32_t pc;
};

TEST(Dispatch, AFetchFromNoRegionEndsTheRunThereAsABusError) {
  // The same outcome whether the fallback callback accepts or refuses, because no fallback is
  // requested at all.
  for (const bool refusing : {false, true}) {
    Machine m;
    if (refusing) m.on_fallback = [](const dynarec_fallback_event&) { return 1; };
    dynarec_reset_cycle_count(m.state(), 0);
    EXPECT_EQ(m.execute(0x80800000u, 1000), 0x80800000u);
    EXPECT_EQ(dynarec_exit_flags(m.state()), DYNAREC_EXIT_FETCH_BUS_ERROR);
    EXPECT_EQ(counter(m, DYNAREC_STAT_FALLBACK_CALLS) + counter(m, DYNAREC_STAT_REFUSED_CALLS), 0u)
        << "no interpreter fallback is asked for";
  }
}

TEST(Dispatch, UnsafeFetchFaultsOrIsRefused) {
  for (const FetchCase c : {FetchCase{"misaligned", kCode + 2}}) {
    Machine m;
    dynarec_reset_cycle_count(m.state(), 0);
    EXPECT_EQ(m.execute(c.pc, 1000), c.pc) << c.name;
    // With the default fallback, a misaligned pc counts one unsafe-fetch fallback and ends with
    // DYNAREC_EXIT_SEGFAULT.
    EXPECT_EQ(dynarec_exit_flags(m.state()), DYNAREC_EXIT_SEGFAULT) << c.name;
    EXPECT_EQ(counter(m, DYNAREC_STAT_FALLBACK_BY_REASON + DYNAREC_FALLBACK_UNSAFE_FETCH), 1u) << c.name;
    EXPECT_EQ(dynarec_get_last_fallback(m.state()).argument, -14) << c.name;

    Machine refusing;
    // A callback that returns 1 refuses the fallback. That changes the exit flag and moves the
    // count to the refused counters.
    refusing.on_fallback = [](const dynarec_fallback_event&) { return 1; };
    dynarec_reset_cycle_count(refusing.state(), 0);
    EXPECT_EQ(refusing.execute(c.pc, 1000), c.pc) << c.name;
    EXPECT_EQ(dynarec_exit_flags(refusing.state()), DYNAREC_EXIT_FALLBACK_REFUSED) << c.name;
    EXPECT_EQ(counter(refusing, DYNAREC_STAT_REFUSED_CALLS), 1u) << c.name;
    EXPECT_EQ(counter(refusing, DYNAREC_STAT_REFUSED_BY_REASON + DYNAREC_FALLBACK_UNSAFE_FETCH), 1u) << c.name;
    EXPECT_EQ(counter(refusing, DYNAREC_STAT_FALLBACK_CALLS), 0u) << c.name;
  }
}

TEST(Start, RefusesMissingCallbacksAndRegionsWithoutStorage) {
  std::vector<uint8_t> ram(0x200000);
  dynarec_mem_region regions[DYNAREC_REGION_COUNT];
  regions[0] = {0, 0x200000, ram.data(), nullptr, nullptr};
  dynarec_ops ops;
  ops.cop2_operation = [](dynarec_state*, uint32_t) {};
  // Init returns null when ops lack enable_ram or are absent entirely, when a region has no host
  // buffer, and when two mirrors point at each other.
  EXPECT_EQ(dynarec_init("t", regions, DYNAREC_REGION_COUNT, &ops), nullptr) << "no enable_ram";
  EXPECT_EQ(dynarec_init("t", regions, DYNAREC_REGION_COUNT, nullptr), nullptr);
  ops.enable_ram = [](dynarec_state*, bool) {};
  regions[DYNAREC_REGION_HW] = {0x1F801000, 0x2000, nullptr, nullptr, nullptr};
  EXPECT_EQ(dynarec_init("t", regions, DYNAREC_REGION_COUNT, &ops), nullptr) << "I/O window without a buffer";
  std::vector<uint8_t> io(0x2000);
  regions[DYNAREC_REGION_HW].host = io.data();
  regions[DYNAREC_REGION_MIRROR0] = {0x200000, 0x200000, nullptr, nullptr, &regions[DYNAREC_REGION_MIRROR0 + 1]};
  regions[DYNAREC_REGION_MIRROR0 + 1] = {0x400000, 0x200000, nullptr, nullptr, &regions[DYNAREC_REGION_MIRROR0]};
  EXPECT_EQ(dynarec_init("t", regions, DYNAREC_REGION_COUNT, &ops), nullptr) << "mirror cycle";
  // Both mirrors now point at region 0 itself, which ends the cycle and lets init succeed.
  regions[DYNAREC_REGION_MIRROR0].mirror_of = regions[DYNAREC_REGION_MIRROR0 + 1].mirror_of = &regions[0];
  dynarec_state* st = dynarec_init("t", regions, DYNAREC_REGION_COUNT, &ops);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->load_delay_marker, 255);
  EXPECT_EQ(dynarec_cycles_of_opcode(st, 0), 2u);
  dynarec_destroy(st);
}

// ---- Store observer ---------------------------------------------------------

struct Note {
  uint32_t pc;
  dynarec_store_observer_phase phase;
  uint32_t cycle;
  uint32_t stored;  // the word at the store's address at notification time
};

TEST(StoreObserver, RefusesBadConfigurations) {
  Machine m;
  auto cb = [](dynarec_state*, uint32_t, dynarec_store_observer_phase, uint32_t, void*) {};
  const uint32_t nine[9] = {0, 4, 8, 12, 16, 20, 24, 28, 32};
  const uint32_t same[2] = {kCode, kCode};
  const uint32_t odd[1] = {kCode + 2};
  const uint32_t odd1[1] = {kCode + 1};
  // Rejected with -22: nine pcs, a duplicate pc, a misaligned pc, pcs without a callback, a
  // callback without pcs, and a null state. Clearing with all nulls and zero is accepted.
  EXPECT_EQ(dynarec_set_store_observer(m.state(), nine, 9, cb, nullptr), -22);
  EXPECT_EQ(dynarec_set_store_observer(m.state(), same, 2, cb, nullptr), -22);
  EXPECT_EQ(dynarec_set_store_observer(m.state(), odd, 1, cb, nullptr), -22);
  EXPECT_EQ(dynarec_set_store_observer(m.state(), odd1, 1, cb, nullptr), -22);
  EXPECT_EQ(dynarec_set_store_observer(m.state(), nine, 1, nullptr, nullptr), -22);
  EXPECT_EQ(dynarec_set_store_observer(m.state(), nullptr, 0, cb, nullptr), -22);
  EXPECT_EQ(dynarec_set_store_observer(nullptr, nullptr, 0, nullptr, nullptr), -22);
  EXPECT_EQ(dynarec_set_store_observer(m.state(), nullptr, 0, nullptr, nullptr), 0);

  int busy = 0;
  m.writeCode(kCode, {jr(ra), nop()});
  m.gpr(ra) = kSentinel;
  m.on_boundary = [&](uint32_t, uint32_t*) {
    // Setting the observer from inside a run, here during the boundary callback, is rejected with
    // -16.
    busy = dynarec_set_store_observer(m.state(), nine, 1, cb, nullptr);
    return DYNAREC_BOUNDARY_CONTINUE;
  };
  m.run(kCode);
  EXPECT_EQ(busy, -16);
}

TEST(StoreObserver, ReportsBeforeAndAfterTheStore) {
  Machine m;
  constexpr uint32_t kStore = kCode + 8;
  m.writeCode(kCode, {lui(t0, 0x8004), addiu(t1, zero, 0x77), sw(t1, 0, t0), addiu(t2, zero, 1), jr(ra), nop()});
  std::vector<Note> notes;
  const uint32_t pcs[1] = {kStore};
  struct Ctx {
    Machine* m;
    std::vector<Note>* notes;
  } ctx{&m, &notes};
  ASSERT_EQ(dynarec_set_store_observer(
                m.state(), pcs, 1,
                [](dynarec_state*, uint32_t pc, dynarec_store_observer_phase phase, uint32_t cycle, void* opaque) {
                  auto* c = static_cast<Ctx*>(opaque);
                  // Reads the stored word at each notification, to show whether the store has
                  // landed yet.
                  c->notes->push_back({pc, phase, cycle, c->m->read32(0x80040000u)});
                },
                &ctx),
            0);
  m.write32(0x80040000u, 0x11);
  m.gpr(ra) = kSentinel;
  ASSERT_TRUE(m.run(kCode).returned);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].pc, kStore);
  EXPECT_EQ(notes[0].phase, DYNAREC_STORE_BEFORE);
  EXPECT_EQ(notes[0].stored, 0x11u);
  // lui and addiu cost 2 cycles each before the store, and the after-note counts the store's own
  // 2.
  EXPECT_EQ(notes[0].cycle, 4u) << "two instructions before the store";
  EXPECT_EQ(notes[1].phase, DYNAREC_STORE_AFTER);
  EXPECT_EQ(notes[1].stored, 0x77u);
  EXPECT_EQ(notes[1].cycle, 6u);
}

TEST(StoreObserver, RejectsBlocksWhoseObservedStoreCannotBeObserved) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    uint32_t observed;
  };
  const Case cases[] = {
      {"store in a delay slot", {lui(t0, 0x8004), jr(ra), sw(t1, 0, t0)}, kCode + 8},
      {"halfword store", {lui(t0, 0x8004), sh(t1, 0, t0), jr(ra), nop()}, kCode + 4},
      {"not a store", {lui(t0, 0x8004), addiu(t1, zero, 1), jr(ra), nop()}, kCode + 4},
  };
  for (const Case& c : cases) {
    Machine m;
    m.writeCode(kCode, c.code);
    const uint32_t pcs[1] = {c.observed};
    ASSERT_EQ(dynarec_set_store_observer(m.state(), pcs, 1,
                                         [](dynarec_state*, uint32_t, dynarec_store_observer_phase, uint32_t, void*) {},
                                         nullptr),
              0);
    m.gpr(ra) = kSentinel;
    const RunResult r = m.run(kCode);
    EXPECT_EQ(r.flags, DYNAREC_EXIT_OBSERVER_REJECTED) << c.name;
    EXPECT_EQ(r.pc, kCode) << c.name;
    // The run ends at the block entry, so lui never runs and t0 stays 0.
    EXPECT_EQ(m.gpr(t0), 0u) << c.name << ": the block did not run";
  }
}

// ---- Zeroing loop -------------------------------------------------------------

constexpr uint32_t kMemset[] = {0x10A00006, 0x24A2FFFF, 0x2403FFFF, 0xAC800000, 0x2442FFFF,
                                0x1443FFFD, 0x24840004, 0x03E00008, 0x00000000};
constexpr uint32_t kMemsetAt = 0x80030000u;

void writeMemsetCaller(Machine& m, uint32_t addr, uint32_t count) {
  m.writeCode(kMemsetAt, std::vector<uint32_t>(std::begin(kMemset), std::end(kMemset)));
  // a0 and a1 are each built from their two halves, then jal enters the loop. The lui of v1 after
  // the call shows that control came back, and jr s0 ends the run at kSentinel.
  m.writeCode(kCode, {lui(a0, addr >> 16), ori(a0, a0, addr & 0xFFFF), lui(a1, count >> 16), ori(a1, a1, count & 0xFFFF),
                      jal(kMemsetAt), nop(), lui(v1, 0x1234), jr(s0), nop()});
  m.gpr(s0) = kSentinel;
}

TEST(Memset, ZeroesThroughTheTypedStoresAndLeavesTheLoopsRegisters) {
  // Counts 0, 1 and 16 cover the empty loop, a single word and a longer run within the 20 prepared
  // words.
  for (uint32_t count : {0u, 1u, 16u}) {
    Machine m(true);
    for (uint32_t k = 0; k < 20; ++k) m.write32(0x80040000u + 4 * k, 0xFFFFFFFFu);
    writeMemsetCaller(m, 0x80040000u, count);
    m.gpr(v1) = 0x5A5A;
    const RunResult r = m.run(kCode);
    ASSERT_TRUE(r.returned) << count;
    for (uint32_t k = 0; k < 20; ++k)
      EXPECT_EQ(m.read32(0x80040000u + 4 * k), k < count ? 0u : 0xFFFFFFFFu) << count << " word " << k;
    // Each zeroed word goes through exactly one typed store.
    EXPECT_EQ(m.typed_stores, count);
    // The loop's registers end as the loop would leave them: a0 is past the last word and v0 is
    // 0xFFFFFFFF.
    EXPECT_EQ(m.gpr(a0), 0x80040000u + 4 * count);
    EXPECT_EQ(m.gpr(v0), 0xFFFFFFFFu);
    EXPECT_EQ(m.gpr(v1), 0x12340000u);  // written after the call
    dynarec_block* b = dynarec_find_block(m.state()->block_cache, kMemsetAt);
    ASSERT_NE(b, nullptr);
    // The loop block was recognised and flagged as a zeroing loop.
    EXPECT_TRUE(b->flags & DYNAREC_BLOCK_IS_MEMSET);
  }
}

TEST(Memset, ZeroingInvalidatesCodeInTheRange) {
  Machine m;
  m.writeCode(0x80040000u, {jr(ra), nop()});
  ASSERT_NE(dynarec_get_block(m.state(), 0x80040000u), nullptr);
  writeMemsetCaller(m, 0x80040000u, 2);
  ASSERT_TRUE(m.run(kCode).returned);
  // Zeroing the words of a cached block clears its code lookup entry.
  EXPECT_EQ(m.state()->code_lut[dynarec_lut_index(0x80040000u)], nullptr);
}

TEST(Memset, ACountPastTheRegionIsRefused) {
  Machine m(true);
  m.write32(0x801FFFF0u, 0xFFFFFFFFu);
  // 0x801FFFF0 leaves 16 bytes before 0x80200000, but 5 words need 20.
  writeMemsetCaller(m, 0x801FFFF0u, 5);  // 20 bytes where 16 remain
  const RunResult r = m.run(kCode);
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.flags, DYNAREC_EXIT_SEGFAULT);
  EXPECT_EQ(r.pc, kMemsetAt);
  EXPECT_EQ(m.read32(0x801FFFF0u), 0xFFFFFFFFu);
  EXPECT_EQ(m.typed_stores, 0u);
  // Refused before any write: the memory, the typed-store count and a0 are all unchanged.
  EXPECT_EQ(m.gpr(a0), 0x801FFFF0u);
}

}  // namespace
}  // namespace dyntest
