// Guest programs run by the executor: returns, budgets, exceptions, guest time,
// code rewritten by the guest and by DMA, and the recompiler's limits.
#include <csignal>
#include <optional>

#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/psx/platform/watchdog.h"
#include "tests/runtime/cpu/machine.h"
#include "tests/support/scoped_settings.h"

namespace psx::cpu::test {
namespace {

using ExecutorTest = MachineFixture;

TEST_F(ExecutorTest, RunsToTheReturnAddress) {
  const GuestProgram p = load("executor_calls");
  const ExecutionResult r = call(p.at("add3"), {1, 20, 300});
  EXPECT_EQ(r.reason, ExecutionExitReason::guest_return) << r.message;
  EXPECT_EQ(r.pc, kSentinel);
  EXPECT_EQ(r.message, "");
  EXPECT_GT(r.cycles, 0u);
  EXPECT_EQ(guestReturnValue(*core), 321u);
  EXPECT_EQ(core->regs[kPc], kSentinel);
  EXPECT_EQ(counters().calls, 1u);
  EXPECT_EQ(counters().executedInstructions, r.cycles);
  // One instruction, one tick of the clock.
  EXPECT_EQ(owner->timing.emulatedCpuTicks(), r.cycles);
  EXPECT_GE(owner->showChecks, 1);
  // The whole call ran in the guest call's shadow frame, which is gone again.
  EXPECT_EQ(core->writerLatch.depth(), 0u);
  EXPECT_EQ(core->dispatchStack.depth, 0u);
}

TEST_F(ExecutorTest, BudgetExhaustionAndResumption) {
  const GuestProgram p = load("executor_calls");
  constexpr std::uint32_t n = 2000;
  ExecutionResult r = call(p.at("count_loop"), {n}, {500, 10});
  EXPECT_EQ(r.reason, ExecutionExitReason::budget_exhausted);
  EXPECT_EQ(r.message, "cycle budget exhausted");
  EXPECT_GE(r.cycles, 500u);
  EXPECT_LT(r.cycles, 600u);  // at most the tail of the last block past the budget
  EXPECT_EQ(r.pc, core->regs[kPc]);
  EXPECT_EQ(counters().exits, 1u);
  EXPECT_EQ(counters().pcInCodeImage, 1u);

  std::uint64_t total = r.cycles;
  int slices = 1;
  while (r.reason == ExecutionExitReason::budget_exhausted && slices < 1000) {
    r = core->dynarecExecutor().executeFunction(r.pc, kSentinel, {5000, 10});
    total += r.cycles;
    ++slices;
  }
  EXPECT_EQ(r.reason, ExecutionExitReason::guest_return) << r.message;
  EXPECT_GT(slices, 2);
  EXPECT_EQ(guestReturnValue(*core), n * (n - 1) / 2);
  EXPECT_EQ(owner->timing.emulatedCpuTicks(), total);
}

TEST_F(ExecutorTest, ZeroBudgetEndsAtOnce) {
  const GuestProgram p = load("executor_calls");
  const ExecutionResult r = call(p.at("add3"), {1, 2, 3}, {0, 10});
  EXPECT_EQ(r.reason, ExecutionExitReason::budget_exhausted);
  EXPECT_EQ(r.cycles, 0u);
  EXPECT_EQ(r.message, "cycle budget exhausted");
  EXPECT_EQ(counters().executedInstructions, 0u);
}

TEST_F(ExecutorTest, SyscallBreakAndDelaySlotExceptions) {
  const GuestProgram p = load("executor_calls");
  ExecutionResult r = call(p.at("do_syscall"), {1});
  EXPECT_EQ(r.reason, ExecutionExitReason::guest_return) << r.message;
  EXPECT_EQ(reg(kV1), 0x55u);
  EXPECT_EQ(owner->syscalls, (std::vector<std::uint32_t>{1}));

  r = call(p.at("do_syscall"), {9});
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message, "unsupported syscall selector");

  r = call(p.at("do_break"));
  EXPECT_EQ(r.reason, ExecutionExitReason::host_service);
  EXPECT_EQ(r.message, "break");
  EXPECT_EQ(r.pc, p.at("do_break") + 4);
  EXPECT_TRUE(logged("[break] code 291"));

  r = call(p.at("delay_syscall"));
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message, "delay-slot exception continuation is unsupported");
  EXPECT_EQ(counters().faults, 2u);
}

TEST_F(ExecutorTest, DeviceAccessCommitsGuestTimeFirst) {
  const GuestProgram p = load("executor_calls");
  std::vector<std::uint64_t> seenAt;
  owner->onSpuWrite = [&](std::uint32_t, std::uint16_t) { seenAt.push_back(owner->timing.emulatedCpuTicks()); };
  const ExecutionResult r = call(p.at("spin_then_write"), {7, 50});
  ASSERT_EQ(r.reason, ExecutionExitReason::guest_return) << r.message;
  EXPECT_EQ(reg(kV0), 8u);
  ASSERT_EQ(seenAt.size(), 1u);
  // The device sees every instruction up to the store itself: the jump and its
  // slot, 50 rounds of three, the LUI and the store; the rest comes after the run.
  EXPECT_EQ(seenAt[0], 2u + 3 * 50 + 2);
  EXPECT_LT(seenAt[0], r.cycles);
  EXPECT_EQ(counters().deviceClockCommits, 1u);
  EXPECT_EQ(counters().deviceClockCommitInstructions, seenAt[0]);
  EXPECT_EQ(owner->timing.emulatedCpuTicks(), r.cycles);

  // Two loads in a row, the 5th and 6th instruction: the first commits five, the
  // second the one since, so nothing reaches the clock twice.
  std::uint64_t commits = counters().deviceClockCommits;
  const std::uint64_t committed = counters().deviceClockCommitInstructions;
  const std::uint64_t ticks = owner->timing.emulatedCpuTicks();
  const ExecutionResult loads = call(p.at("read_istat"));
  ASSERT_TRUE(loads.returned()) << loads.message;
  EXPECT_EQ(counters().deviceClockCommits - commits, 2u);
  EXPECT_EQ(counters().deviceClockCommitInstructions - committed, 6u);
  EXPECT_EQ(owner->timing.emulatedCpuTicks() - ticks, loads.cycles);
  // RAM accesses never commit.
  commits = counters().deviceClockCommits;
  ASSERT_TRUE(call(p.at("count_loop"), {100}).returned());
  EXPECT_EQ(counters().deviceClockCommits, commits);
  EXPECT_GT(counters().memoryCallbacks, 100u);
}

TEST_F(ExecutorTest, ExitRequestFromInsideARunEndsTheExecution) {
  const GuestProgram p = load("executor_calls");
  owner->onSpuWrite = [&](std::uint32_t, std::uint16_t) {
    requestExecutionExit(*core, ExecutionExitReason::frame_boundary);
  };
  const ExecutionResult r = call(p.at("write_spu"), {7});
  EXPECT_EQ(r.reason, ExecutionExitReason::frame_boundary);
  EXPECT_EQ(r.pc, core->regs[kPc]);
  EXPECT_GT(r.cycles, 0u);
  EXPECT_FALSE(core->executionControl().pending());
  EXPECT_EQ(counters().faults, 0u);
}

TEST_F(ExecutorTest, PendingInterruptIsServedAtTheNextBlock) {
  const GuestProgram p = load("executor_calls");
  owner->onSpuWrite = [&](std::uint32_t, std::uint16_t) { core->pendingWork |= Core::kWorkInterrupt; };
  const ExecutionResult r = call(p.at("write_then_spin"), {7, 5});
  EXPECT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(owner->polls, 1);
  EXPECT_EQ(core->pendingWork, 0u);
}

TEST_F(ExecutorTest, HostTurnRunsOncePerFieldWithRegistersKept) {
  const GuestProgram p = load("executor_calls");
  static int turns;
  turns = 0;
  core->hostTurnClock.arm(*core, [](Core& c) {
    ++turns;
    c.regs[kS0] = 0xBAD;
    c.hostTurnClock.onDisplayField(c);
  }, 59'940);
  const std::uint64_t period = core->hostTurnClock.period();
  const ExecutionResult r = call(p.at("count_loop"), {200'000});
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(static_cast<std::uint64_t>(turns), r.cycles / period);
  EXPECT_NE(reg(kS0), 0xBADu);
  EXPECT_TRUE(logged("host turn armed at 59.940 Hz"));
}

TEST_F(ExecutorTest, GuestStoreOverCodeRevokesItAndCountsTheCpu) {
  const GuestProgram p = load("executor_calls");
  const ExecutionResult r = call(p.at("rewrite_twice"));
  ASSERT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(guestReturnValue(*core), 507u);
  EXPECT_GT(counters().invalidationsBySource[static_cast<int>(ExecutableWriteSource::cpu)], 0u);
  EXPECT_GT(counters().revokedBlocks, 0u);
}

TEST_F(ExecutorTest, DmaOverCodeRevokesIt) {
  const GuestProgram p = load("executor_calls");
  const std::uint32_t buf = p.at("code_buf");
  core->mem_w32(buf, 0x03E00008, ExecutableWriteSource::debugger);      // jr ra
  core->mem_w32(buf + 4, 0x24020011, ExecutableWriteSource::debugger);  // addiu v0, zero, 0x11
  ASSERT_TRUE(call(buf).returned());
  EXPECT_EQ(guestReturnValue(*core), 0x11u);

  // The CD DMA lands new code over the compiled block.
  owner->cdFifo = {0x03E00008, 0x24020022};
  core->io_write(0x1F8010F0, 0x0FFFFFFF, 4);  // DPCR: every channel enabled
  core->io_write(0x1F8010B0, buf, 4);
  core->io_write(0x1F8010B4, 0x00010002, 4);
  core->io_write(0x1F8010B8, 0x11000000, 4);
  EXPECT_EQ(core->mem_r32(buf + 4), 0x24020022u);
  EXPECT_GE(counters().invalidationsBySource[static_cast<int>(ExecutableWriteSource::dma)], 1u);
  ASSERT_TRUE(call(buf).returned());
  EXPECT_EQ(guestReturnValue(*core), 0x22u);
}

// A module load may name the code through any segment or RAM mirror; each revokes the
// block built at its KSEG0 address.
TEST_F(ExecutorTest, CodeReplacedThroughAnySegmentIsRevoked) {
  const GuestProgram p = load("executor_calls");
  const std::uint32_t buf = p.at("code_buf");
  const std::uint32_t phys = buf & 0x1FFFFFFFu;
  std::uint32_t value = 0x30;
  for (const std::uint32_t alias : {buf, phys, phys | 0xA0000000u, phys + 0x600000u}) {
    const std::uint32_t code[2] = {0x03E00008, 0x24020000 | value};  // jr ra; addiu v0, zero, value
    core->mem_write(alias, std::span(reinterpret_cast<const std::uint8_t*>(code), sizeof code),
                    ExecutableWriteSource::module_load);
    ASSERT_TRUE(call(buf).returned());
    EXPECT_EQ(guestReturnValue(*core), value) << fmt::format("written through 0x{:08X}", alias);
    ++value;
  }
}

TEST_F(ExecutorTest, InterpreterFallbackLimit) {
  const GuestProgram p = load("executor_calls");
  std::optional<psx::test::ScopedSetting> limit;
  limit.emplace("VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", "0");
  ASSERT_TRUE(limit->ok());
  ExecutionResult r = call(p.at("jump_unaligned"));
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message,
            "Dynarec fallback refused before interpreter execution: reason=unsafe_fetch, admitted_blocks=0, limit=0");
  EXPECT_EQ(r.pc, p.at("jump_unaligned") + 2);
  EXPECT_TRUE(logged("threshold-exceeded: fallback: max_blocks_per_execution=0 calls=0 instructions=0 refused_calls=1"));

  // One block admitted: the fetch is tried, and faults.
  limit.reset();
  limit.emplace("VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", "1");
  ASSERT_TRUE(limit->ok());
  r = call(p.at("jump_unaligned"));
  EXPECT_EQ(r.message, "Dynarec execution fault");

  // A negative limit is refused by the setting: the default of one block stays in effect.
  limit.reset();
  limit.emplace("VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", "-3");
  EXPECT_FALSE(limit->ok());
  r = call(p.at("add3"), {1, 2, 3});
  EXPECT_TRUE(r.returned()) << r.message;
  EXPECT_EQ(guestReturnValue(*core), 6u);
  EXPECT_EQ(counters().maxBlocksPerExecution, 1);
}

TEST_F(ExecutorTest, UnownedBlockStopsWithAFailedHostDispatch) {
  const GuestProgram p = load("executor_calls");
  const ExecutionResult r = call(p.at("jump_to"), {0x80180000});
  EXPECT_EQ(r.reason, ExecutionExitReason::fault);
  EXPECT_EQ(r.message, "ambiguous code-image identity");
  EXPECT_EQ(r.pc, 0x80180000u);
  EXPECT_TRUE(logged("host dispatch to 0x80180000 FAILED (ambiguous code-image identity)"));
  EXPECT_EQ(counters().faults, 0u);  // passed on from the host service
}

TEST(ExecutorLimits, EightLiveRecompilerMachines) {
  NullRuntime runtime;
  psx::test::LogCapture log;
  const std::int32_t before = liveRecompilerMachines();
  ASSERT_EQ(before, 0);
  std::vector<std::unique_ptr<Core>> cores;
  const auto start = [&](Core& c) {
    c.regs[kRa] = kSentinel;
    return c.dynarecExecutor().executeFunction(kSentinel, kSentinel, {10, 1});
  };
  for (int i = 0; i < 9; ++i) {
    cores.push_back(std::make_unique<Core>(runtime));
    const ExecutionResult r = start(*cores.back());
    if (i < 8) {
      EXPECT_TRUE(r.returned()) << i << ": " << r.message;
    } else {
      EXPECT_EQ(r.reason, ExecutionExitReason::fault);
      EXPECT_EQ(r.message, "Dynarec initialization failed");
      EXPECT_FALSE(cores.back()->dynarecExecutor().available());
    }
  }
  EXPECT_EQ(liveRecompilerMachines(), 8);
  const auto entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.text.find("refusing to initialize a 9. Dynarec machine in one process (8 already live)") !=
           std::string::npos;
  }));
  // No second attempt for the refused one; a new machine starts once one is gone.
  EXPECT_EQ(start(*cores.back()).message, "Dynarec initialization failed");
  cores.erase(cores.begin());
  auto fresh = std::make_unique<Core>(runtime);
  EXPECT_TRUE(start(*fresh).returned());
  fresh.reset();
  cores.clear();
  EXPECT_EQ(liveRecompilerMachines(), 0);
}

}  // namespace
}  // namespace psx::cpu::test

namespace psx::cpu::test {
namespace {

using ObserverTest = MachineFixture;

TEST_F(ObserverTest, WatchedStoreReportsItsWrites) {
  const GuestProgram p = load("executor_calls");
  const std::uint32_t store = p.at("store_word");
  static int callbacks;
  callbacks = 0;
  const std::uint32_t pcs[] = {store, p.at("add3")};
  ASSERT_EQ(core->dynarecExecutor().configureStoreObserver(
                pcs, [](const StoreObservation&, void*) noexcept { ++callbacks; }, nullptr),
            StoreObserverStatus::ok);
  const std::uint32_t area = p.at("scratch_area");
  ASSERT_TRUE(call(store, {area, 0x11}).returned());
  ASSERT_TRUE(call(store, {area + 8, 0x22}).returned());
  const StoreObserverReport report = core->dynarecExecutor().storeObserverReport();
  EXPECT_TRUE(report.armed);
  EXPECT_EQ(report.targetCount, 2u);
  EXPECT_EQ(report.targets[0].before, 2u);
  EXPECT_EQ(report.targets[0].after, 2u);
  EXPECT_EQ(report.targets[0].first.address, area);
  EXPECT_EQ(report.targets[0].last.address, area + 8);
  EXPECT_EQ(report.targets[0].last.value, 0x22u);
  EXPECT_EQ(report.targets[0].addressChanges, 1u);
  EXPECT_EQ(callbacks, 4);
  EXPECT_GT(report.translatedInstructions, 0u);
  reportStoreObserver(report);
  EXPECT_TRUE(logged(fmt::format("  [0] store PC 0x{:08X} executed 2 time(s)", store)));
  EXPECT_TRUE(logged(fmt::format("      last write: address=0x{:08X} value=0x00000022 (base $r4, disp +0, from $r5); 1 "
                                 "further address change(s)",
                                 area + 8)));
  EXPECT_TRUE(logged(fmt::format("  [1] store PC 0x{:08X} never executed in", p.at("add3"))));

  EXPECT_EQ(core->dynarecExecutor().configureStoreObserver({}, nullptr, &callbacks), StoreObserverStatus::invalid);
  const std::uint32_t unaligned[] = {store + 2};
  EXPECT_EQ(core->dynarecExecutor().configureStoreObserver(
                unaligned, [](const StoreObservation&, void*) noexcept {}, nullptr),
            StoreObserverStatus::invalid);
}

// A watched store in a delay slot passes the setting's check (the word is a store) but
// cannot be watched by the recompiler: watching stops with a warning, the call returns
// and its store is done.
TEST_F(ObserverTest, AWatchedStoreInADelaySlotStopsTheWatchNotTheRun) {
  const GuestProgram p = load("executor_calls");
  const std::uint32_t slot = p.at("store_word_in_slot_store");
  const std::string setting = fmt::format("{:08X}", slot);
  const psx::test::ScopedSetting observe("VARNELT_STORE_OBSERVE", setting.c_str());
  ASSERT_TRUE(observe.ok());
  configureStoreObserver(*core);
  ASSERT_TRUE(core->dynarecExecutor().storeObserverReport().armed);
  const std::uint32_t area = p.at("scratch_area");
  ASSERT_TRUE(call(p.at("store_word_in_slot"), {area, 0x5A5A1234}).returned());
  EXPECT_EQ(core->mem_r32(area), 0x5A5A1234u);
  EXPECT_FALSE(core->dynarecExecutor().storeObserverReport().armed);
  EXPECT_TRUE(logged("stopped watching VARNELT_STORE_OBSERVE: the code at 0x"));
  ASSERT_TRUE(call(p.at("store_word_in_slot"), {area + 4, 7}).returned());
  EXPECT_EQ(core->mem_r32(area + 4), 7u);
}

TEST_F(ObserverTest, SettingWithNinePcsIsRefused) {
  const psx::test::ScopedSetting observe("VARNELT_STORE_OBSERVE",
                                         "80010000,80010004,80010008,8001000C,80010010,"
                                         "80010014,80010018,8001001C,80010020");
  ASSERT_TRUE(observe.ok());
  configureStoreObserver(*core);
  EXPECT_TRUE(logged("refusing VARNELT_STORE_OBSERVE: more than 8 store PCs"));
  EXPECT_FALSE(core->dynarecExecutor().storeObserverReport().armed);
}

using SpinTest = MachineFixture;

TEST_F(SpinTest, GuestThatNeverYieldsToADueHostTurnEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log.reset();  // the child's lines go to standard error
  const GuestProgram p = load("executor_calls");
  const psx::test::ScopedSetting spinTicks("VARNELT_SPIN_TICKS", "2000");
  const psx::test::ScopedSetting spinRuns("VARNELT_SPIN_RUNS", "3");
  ASSERT_TRUE(spinTicks.ok() && spinRuns.ok());
  owner->interruptsAllowed = false;  // the host turn stays due
  core->pendingWork |= Core::kWorkHostTurn;
  EXPECT_EXIT(call(p.at("count_loop"), {1'000'000}), ::testing::ExitedWithCode(137),
              "guest burned instruction time without yielding to the host");
}

}  // namespace
}  // namespace psx::cpu::test

namespace psx::cpu::test {
namespace {

using PlacesTest = MachineFixture;

TEST_F(PlacesTest, TrzMoveClearsTheDepthOverrideEvenWithTrackingOff) {
  const GuestProgram p = load("executor_calls");
  NotedPlace carried{};
  carried.overrideActive = 1;
  carried.overrideScale = 2.0f;
  core->gte.adoptDepthOverride(carried);
  ASSERT_EQ(core->gte.depthOverride().active, 1u);
  ASSERT_FALSE(core->vertexPlaces.tracking());
  ASSERT_TRUE(call(p.at("set_trz"), {5}).returned());
  EXPECT_EQ(core->gte.depthOverride().active, 0u);
}

TEST_F(PlacesTest, ByteLoadDropsAPlaceAndWordLoadCarriesIt) {
  const GuestProgram p = load("executor_calls");
  VertexPlaces& places = core->vertexPlaces;
  places.track(true);
  const std::uint32_t address = p.at("scratch_area");
  const std::uint32_t value = 0x00400030;
  core->mem_w32(address, value, ExecutableWriteSource::debugger);
  NotedPlace place{};
  place.place.x = 48.25f;
  place.place.y = 64.5f;
  place.site = 0x80012340;
  places.note(address, value, place);
  places.carry(kV0, 0x1234, place);
  ASSERT_TRUE(call(p.at("load_byte_and_word"), {address}).returned());
  EXPECT_FALSE(places.carries(kV0));
  ASSERT_TRUE(places.carries(kV1));
  EXPECT_EQ(places.carried(kV1).value, value);
  EXPECT_EQ(places.carried(kV1).place.place.x, 48.25f);
  places.track(false);
}

}  // namespace
}  // namespace psx::cpu::test


namespace psx::cpu::test {
namespace {

using WatchdogWiringTest = MachineFixture;

TEST_F(WatchdogWiringTest, ReportsShowTheGuestBlockAndRegisters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log.reset();
  const GuestProgram p = load("executor_calls");
  EXPECT_EXIT(
      {
        psx::platform::Watchdog watchdog(0, 0);  // unarmed; the reports still work
        call(p.at("add3"), {1, 2, 3});
        std::raise(SIGINT);
      },
      ::testing::ExitedWithCode(130), "\\[watchdog\\] guest pc=DEAD0000 ra=DEAD0000 sp=801FFF00");
}

// Block entries that skip the boundary callback keep the shadow call stack:
// each device write is attributed to the callee, one frame below the call.
TEST_F(ExecutorTest, ShadowCallStackFollowsCallsAndReturnsBetweenDeviceWrites) {
  const GuestProgram p = load("executor_calls");
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  owner->onSpuWrite = [&](std::uint32_t, std::uint16_t) {
    seen.emplace_back(core->writerLatch.currentFunction(), core->writerLatch.depth());
  };
  for (int round = 0; round < 2; ++round) {  // the second round runs recompiled blocks
    seen.clear();
    const ExecutionResult r = call(p.at("spu_twice"), {5});
    ASSERT_TRUE(r.returned()) << r.message;
    EXPECT_EQ(guestReturnValue(*core), (5u + 1 + 3 + 1) * 2);  // count_loop(3) = 0 + 1 + 2
    const std::uint32_t callee = p.at("write_spu");
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{callee, 2}, {callee, 2}}));
    EXPECT_EQ(core->writerLatch.depth(), 0u);
  }
}

// The owner ledger names the guest code that stored each word, whether the
// store ran through the machine's stores or inline in a recompiled block.
TEST_F(ExecutorTest, InlineStoresStampTheirWriter) {
  const GuestProgram p = load("executor_calls");
  const std::uint32_t at = p.at("code_buf") + 0x1000;
  const std::uint32_t fn = p.at("store_word");
  for (std::uint32_t round = 0; round < 3; ++round) {
    core->ownerLedger.clear();
    ASSERT_TRUE(call(fn, {at + 4 * round, round}).returned());
    const psx::present::GuestWriter* w = core->ownerLedger.writer(core->ownerLedger.ownerOf(at + 4 * round));
    ASSERT_NE(w, nullptr) << "round " << round;
    EXPECT_EQ(w->kind, psx::present::WriterKind::guest);
    EXPECT_EQ(w->block, fn) << "round " << round;
    EXPECT_EQ(w->function, fn) << "round " << round;
    EXPECT_EQ(core->ownerLedger.ownerOf(at + 4 * round + 4), 0u);
  }
}

// Compiled stores reach RAM inline; a live per-access hook or a noted vertex
// place sends them through the machine's stores again.
TEST_F(ExecutorTest, CompiledStoresHonourTheRollbackAndVertexPlaces) {
  const GuestProgram p = load("executor_calls");
  const std::uint32_t at = p.at("code_buf") + 0x1000;  // plain data past the program
  for (std::uint32_t value : {1u, 2u}) ASSERT_TRUE(call(p.at("store_word"), {at, value}).returned());
  EXPECT_EQ(core->mem_r32(at), 2u);

  // An armed rollback sees the store and undoes it.
  core->rollback.arm();
  ASSERT_TRUE(call(p.at("store_word"), {at, 3}).returned());
  EXPECT_EQ(core->mem_r32(at), 3u);
  core->rollback.rollBack();
  EXPECT_EQ(core->mem_r32(at), 2u);

  // A store over a word that holds a place drops the place; its neighbour keeps its own.
  core->vertexPlaces.track(true);
  core->vertexPlaces.note(at, 2, NotedPlace{});
  core->vertexPlaces.note(at + 4, 0, NotedPlace{});
  ASSERT_TRUE(core->vertexPlaces.marked(at));
  ASSERT_TRUE(call(p.at("store_word"), {at, 4}).returned());
  EXPECT_EQ(core->mem_r32(at), 4u);
  EXPECT_FALSE(core->vertexPlaces.marked(at));
  EXPECT_TRUE(core->vertexPlaces.marked(at + 4));
  core->vertexPlaces.track(false);
}

}  // namespace
}  // namespace psx::cpu::test
