// Execution control, the code-image catalogue, the shadow call stack, the
// ledger and invalidation notices, each on its own.
#include <limits>
#include <stdexcept>

#include "runtime/cpu/executor_counters.h"
#include "runtime/cpu/guest_time.h"
#include "runtime/psx/core/guest_writer_latch.h"
#include "runtime/psx/frame/emulated_time.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::cpu::test {
namespace {

// ExecutionControl keeps only the first exit request until it is consumed. When the request's pc
// is 0, consume fills in its own pc. It adds its cycles to the request's, 5 + 100 = 105. A second
// consume finds nothing.
TEST(ExecutionControlTest, FirstRequestWinsAndConsumeFillsPcAndCycles) {
  ExecutionControl control;
  EXPECT_TRUE(control.request({ExecutionExitReason::frame_boundary, 0, 5, "first"}));
  EXPECT_FALSE(control.request({ExecutionExitReason::fault, 0x1234, 0, "second"}));
  auto taken = control.consume(0x80010000, 100);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->reason, ExecutionExitReason::frame_boundary);
  EXPECT_EQ(taken->pc, 0x80010000u);
  EXPECT_EQ(taken->cycles, 105u);
  EXPECT_EQ(taken->message, "first");
  EXPECT_FALSE(control.consume(0, 0));

  // A request that names its own pc keeps it: consume's 0x8888 is ignored in favour of 0x4444.
  control.request({ExecutionExitReason::fault, 0x4444, 0, ""});
  EXPECT_EQ(control.consume(0x8888, 0)->pc, 0x4444u);
}

// Unsuspendable scopes stack. The innermost scope's budget is the explicit budget, and leaving
// each scope restores the one outside it, finally none.
TEST(ExecutionControlTest, UnsuspendableScopesNest) {
  ExecutionControl control;
  {
    ExecutionControl::Unsuspendable outer(control, {10, 1});
    {
      ExecutionControl::Unsuspendable inner(control, {20, 2});
      EXPECT_EQ(control.explicitBudget()->ticks, 20u);
    }
    EXPECT_EQ(control.explicitBudget()->ticks, 10u);
  }
  EXPECT_FALSE(control.explicitBudget());
}

// The value 8, cast to the enum, is named "invalid".
TEST(ExecutionControlTest, ExitNames) {
  EXPECT_EQ(executionExitName(ExecutionExitReason::guest_return), "guest-return");
  EXPECT_EQ(executionExitName(ExecutionExitReason::interrupt_or_exception), "interrupt-or-exception");
  EXPECT_EQ(executionExitName(ExecutionExitReason::fault), "fault");
  EXPECT_EQ(executionExitName(static_cast<ExecutionExitReason>(8)), "invalid");
}

// Among overlapping active images, resolve returns the newest. Addresses are compared physically,
// so 0x80040000 and 0x00040000 resolve alike, and 0xA0010000 lands at 0x10000 in boot.
TEST(ImageCatalogTest, NewestActiveImageOwnsAPhysicalAddress) {
  std::uint64_t revision = 1;
  ImageCatalog catalog(revision);
  // Each activation advances the revision, 1 to 3 after two, and the first image's identity is {1,
  // 1}.
  const ImageIdentity boot = catalog.activate("boot", {0x10000, 0x80000}, 7);
  const ImageIdentity overlay = catalog.activate("overlay", {0x40000, 0x50000}, 8);
  EXPECT_EQ(boot, (ImageIdentity{1, 1}));
  EXPECT_EQ(revision, 3u);
  EXPECT_EQ(catalog.resolve(0x80040000u), overlay);
  EXPECT_EQ(catalog.resolve(0x00040000u), overlay);
  EXPECT_EQ(catalog.resolve(0xA0010000u), boot);
  // Range ends are exclusive: 0x80000 is boot's end and belongs to no image.
  EXPECT_FALSE(catalog.resolve(0x80000u));
  // A range straddling the newest overlapping image's edge resolves to none.
  EXPECT_FALSE(catalog.resolve(GuestAddressRange{0x4FFF0, 0x50010}));
  EXPECT_EQ(catalog.resolve(GuestAddressRange{0x40010, 0x40020}), overlay);
  EXPECT_EQ(catalog.resolve(GuestAddressRange{0x60000, 0x60010}), boot);
  // A reversed range resolves to no image.
  EXPECT_FALSE(catalog.resolve(GuestAddressRange{0x60010, 0x60000}));

  // Deactivation succeeds once; afterwards the older boot image owns the address again.
  EXPECT_TRUE(catalog.deactivate(overlay));
  EXPECT_FALSE(catalog.deactivate(overlay));
  EXPECT_EQ(catalog.resolve(0x80040000u), boot);
  ASSERT_TRUE(catalog.describe(overlay));  // inactive images are still described
  EXPECT_EQ(catalog.describe(overlay)->name, "overlay");
}

// subtractRange returns how many ranges the image has left. Cutting the middle leaves 2, cutting
// from 0 to 0x1800 leaves 1, and removing the last range leaves 0 and deactivates the image. An
// empty range, or one ending past 0x20000000, throws invalid_argument.
TEST(ImageCatalogTest, SubtractingRanges) {
  std::uint64_t revision = 1;
  ImageCatalog catalog(revision);
  const ImageIdentity id = catalog.activate("boot", {0x1000, 0x2000}, 1);
  EXPECT_EQ(catalog.subtractRange(id, {0x1400, 0x1800}), 2u);
  EXPECT_EQ(catalog.describe(id)->ranges,
            (std::vector<GuestAddressRange>{{0x1000, 0x1400}, {0x1800, 0x2000}}));
  EXPECT_FALSE(catalog.resolve(0x1500u));
  EXPECT_EQ(catalog.subtractRange(id, {0x0, 0x1800}), 1u);
  EXPECT_EQ(catalog.subtractRange(id, {0x1800, 0x2000}), 0u);
  EXPECT_EQ(catalog.activeCount(), 0u);
  EXPECT_EQ(catalog.subtractRange(id, {0x1800, 0x2000}), 0u);
  EXPECT_THROW(catalog.subtractRange(id, {0x10, 0x10}), std::invalid_argument);
  EXPECT_THROW(catalog.subtractRange(id, {0x10, 0x20000001}), std::invalid_argument);
}

// Adopting the same residencies keeps both identities and advances the revision by one. A changed
// content key on the first entry keeps no matching prefix, so both images get new identities and
// the new one carries key 9.
TEST(ImageCatalogTest, AdoptKeepsTheMatchingPrefix) {
  std::uint64_t revision = 1;
  ImageCatalog catalog(revision);
  const ImageIdentity a = catalog.activate("a", {0x1000, 0x2000}, 1);
  const ImageIdentity b = catalog.activate("b", {0x3000, 0x4000}, 2);
  const auto saved = catalog.activeResidencies();
  const std::uint64_t before = catalog.revision();
  catalog.adopt(saved);
  EXPECT_EQ(catalog.revision(), before + 1);
  EXPECT_EQ(catalog.resolve(0x1000u), a);
  EXPECT_EQ(catalog.resolve(0x3000u), b);

  std::vector<ImageDescription> changed = saved;
  changed[0].contentKey = 9;
  catalog.adopt(changed);
  EXPECT_EQ(catalog.activeCount(), 2u);
  EXPECT_NE(catalog.resolve(0x1000u), a);
  EXPECT_NE(catalog.resolve(0x3000u), b);
  EXPECT_EQ(catalog.describe(*catalog.resolve(0x1000u))->contentKey, 9u);
}

// MIPS encodings: jal puts opcode 3 above the target's word index, and jalr puts rs with rd = 31
// and function 9.
constexpr std::uint32_t jal(std::uint32_t target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr std::uint32_t jalr(std::uint32_t rs) { return (rs << 21) | (31u << 11) | 9; }

// enterBlock takes the block address, the current ra, the registers and the instruction that led
// there. A call instruction pushes a frame, a jump to a frame's return address pops down through
// that frame, and anything else leaves the stack alone.
TEST(GuestWriterLatchTest, CallsPushAndReturnsPop) {
  GuestWriterLatch latch;
  std::array<std::uint32_t, 32> regs{};
  // A JAL at 0x80010100 calls 0x80020000; ra = 0x80010108.
  latch.enterBlock(0x80020000, 0x80010108, regs, jal(0x80020000));
  EXPECT_EQ(latch.depth(), 1u);
  EXPECT_EQ(latch.currentFunction(), 0x80020000u);
  // A plain jump inside it is attributed to the same frame.
  latch.enterBlock(0x80020040, 0x80010108, regs, 0);
  EXPECT_EQ(latch.depth(), 1u);
  // A JALR through t9 one level deeper.
  regs[25] = 0x80030000;
  // The jalr's target is read from regs[25], set on the previous line.
  latch.enterBlock(0x80030000, 0x80020050, regs, jalr(25));
  EXPECT_EQ(latch.depth(), 2u);
  // A return that skips a frame pops both.
  latch.enterBlock(0x80010108, 0x80010108, regs, 0);
  EXPECT_EQ(latch.depth(), 0u);
  // A jump to ra that matches no frame leaves the stack alone.
  latch.push(0x80050000, 0x80060000);
  latch.enterBlock(0x80070000, 0x80070000, regs, 0);
  EXPECT_EQ(latch.depth(), 1u);
  // The frame a guest call pushed is not pushed again at its first block.
  latch.enterBlock(0x80050000, 0x80060000, regs, jal(0x80050000));
  EXPECT_EQ(latch.depth(), 1u);
}

// Seventy pushes still report depth 70 and the last pushed function. Returning to the last frame's
// return address pops exactly one frame.
TEST(GuestWriterLatchTest, DeepNestingWrapsTheRing) {
  GuestWriterLatch latch;
  for (std::uint32_t i = 0; i < 70; ++i) latch.push(0x80010000 + 16 * i, 0x80100000 + 16 * i);
  EXPECT_EQ(latch.depth(), 70u);
  EXPECT_EQ(latch.currentFunction(), 0x80010000u + 16 * 69);
  std::array<std::uint32_t, 32> regs{};
  latch.enterBlock(0x80100000 + 16 * 69, 0, regs, 0);
  EXPECT_EQ(latch.depth(), 69u);
}

// ledgerLines lists invalidations by source in enum order, so the 3 set at index 2 appear as
// dma=3.
TEST(LedgerTest, FreshLedgerAndSourceNames) {
  ExecutorCounters counters;
  counters.invalidationsBySource[2] = 3;
  counters.dynarecCalls = 5;
  counters.guardedCalls = 2;
  const auto lines = ledgerLines(counters);
  EXPECT_EQ(lines[1], "invalidations_by_source: cpu=0 mapped_store=0 dma=3 module_load=0 debugger=0 savestate=0 native=0");
  EXPECT_NE(lines[2].find("walks=3 "), std::string::npos);
  EXPECT_EQ(lines[4].rfind("fallback: max_blocks_per_execution=0 calls=0", 0), 0u);
}

// commitThrough returns only the ticks beyond the highest point committed so far. From 100, 130
// commits 30, and repeating 130 or going back to 90 commits nothing. The uncommitted results fit a
// count from the segment start: 100 + 50 = 150 is 20 past 130, while 100 + 10 is behind it.
TEST(SegmentClockLedgerTest, CommitsOnlyNewInstructions) {
  SegmentClockLedger ledger;
  ledger.beginSegment(100);
  EXPECT_EQ(ledger.commitThrough(130), 30u);
  EXPECT_EQ(ledger.commitThrough(130), 0u);
  EXPECT_EQ(ledger.commitThrough(90), 0u);
  EXPECT_EQ(ledger.uncommitted(50), 20u);
  EXPECT_EQ(ledger.uncommitted(10), 0u);
}

using NoticeTest = MachineFixture;

// notifyExecutableWrite rounds ranges to words, ignores empty ranges, and counts one invalidation
// per part. A range crossing 0xC0000000 counts as two. Each notice is counted under its source,
// and the per-source counts sum to the total.
TEST_F(NoticeTest, RangesRoundToWordsAndSplitAtTheTop) {
  auto& c = counters();
  const std::uint64_t before = c.invalidations;
  // A single byte at 0x80001003 still counts as one invalidation, for its word.
  notifyExecutableWrite(*core, {0x80001003, 0x80001004}, ExecutableWriteSource::debugger);
  notifyExecutableWrite(*core, {0x10, 0x10}, ExecutableWriteSource::debugger);  // empty: nothing
  EXPECT_EQ(c.invalidations, before + 1);
  // This range starts below 0xC0000000 and ends above it, so it counts as two invalidations.
  notifyExecutableWrite(*core, {0xBFFFFFF0, 0xC0000010}, ExecutableWriteSource::debugger);  // wraps
  EXPECT_EQ(c.invalidations, before + 3);
  notifyExecutableWrite(*core, {0x00000000, 0x20000000}, ExecutableWriteSource::savestate);
  EXPECT_EQ(c.invalidations, before + 4);
  EXPECT_EQ(c.invalidationsBySource[static_cast<int>(ExecutableWriteSource::debugger)], 3u);
  std::uint64_t sum = 0;
  for (std::uint64_t n : c.invalidationsBySource) sum += n;
  EXPECT_EQ(sum, c.invalidations);
}

}  // namespace
}  // namespace psx::cpu::test

namespace psx::cpu::test {
namespace {

using HostTurnTest = MachineFixture;

// A namespace-scope counter, because a captureless handler lambda cannot capture a local.
int turnsServed = 0;

// An unarmed clock is never due. Arming refuses a null handler and ignores a second arm. Once the
// clock is due, repeated requests set kWorkHostTurn and log once. Serving the turn runs the
// handler but keeps s1 and pc as they were, and moves the deadline one period past now.
TEST_F(HostTurnTest, DueTurnIsRequestedOnceAndServedWithRegistersKept) {
  turnsServed = 0;
  HostTurnClock& clock = core->hostTurnClock;
  EXPECT_EQ(clock.ticksUntilDue(*core), std::numeric_limits<std::uint64_t>::max());
  // A null handler is refused, so the arm with a real handler below is the first that takes.
  clock.arm(*core, nullptr, 59'940);
  EXPECT_TRUE(logged("refusing to arm: a null handler or a zero field rate (59940 mHz)"));
  clock.arm(*core, [](Core& c) {
    ++turnsServed;
    c.regs[kS1] = 0xDEAD;
    c.regs[kPc] = 0;
  }, 59'940);
  clock.arm(*core, [](Core&) {}, 50'000);
  EXPECT_TRUE(logged("already has a host clock; ignoring the second arm"));
  const std::uint64_t period = clock.period();
  EXPECT_EQ(clock.ticksUntilDue(*core), period);

  // Five ticks past the period: ticksUntilDue reports 0 rather than going negative.
  owner->timing.advanceGuestInstructionTicks(static_cast<std::uint32_t>(period + 5));
  EXPECT_EQ(clock.ticksUntilDue(*core), 0u);
  // The second request while the turn is already pending adds no second log line.
  clock.requestWhenDue(*core);
  clock.requestWhenDue(*core);
  EXPECT_EQ(core->pendingWork & Core::kWorkHostTurn, Core::kWorkHostTurn);
  const auto entries = log->entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.text.find("field due:") != std::string::npos; }),
            1);

  // Values the handler overwrites, to show servicing restores them.
  core->regs[kPc] = 0x80012340;
  core->regs[kS1] = 3;
  servicePendingWork(*core);
  EXPECT_EQ(turnsServed, 1);
  EXPECT_EQ(core->pendingWork, 0u);
  EXPECT_EQ(reg(kS1), 3u);
  EXPECT_EQ(reg(kPc), 0x80012340u);
  EXPECT_EQ(clock.ticksUntilDue(*core), period);  // the overdue deadline moved one period past now

  // After reset the clock is no longer armed.
  clock.reset();
  EXPECT_FALSE(clock.armed());
}

// By default a turn's budget is one NTSC display field of CPU ticks, and untilFieldEdge follows
// the timing's ticks to the next field. Inside an Unsuspendable scope, both use the scope's
// explicit budget.
TEST_F(HostTurnTest, TurnBudgets) {
  const std::uint64_t field = psx::frame::displayFieldCpuTicks(1, 1, psx::frame::kNtscFieldRate.millihertz());
  EXPECT_EQ(ExecutionBudget::currentTurn(*core).ticks, field);
  owner->timing.advanceGuestInstructionTicks(1000);
  EXPECT_EQ(ExecutionBudget::untilFieldEdge(*core).ticks, owner->timing.ticksToNextField());
  {
    ExecutionControl::Unsuspendable scope(core->executionControl(), {77, 3});
    EXPECT_EQ(ExecutionBudget::untilFieldEdge(*core).ticks, 77u);
    EXPECT_EQ(ExecutionBudget::currentTurn(*core).hostDispatches, 3u);
  }
  // requireGuestReturn returns false for any exit other than a guest return. It logs the caller's
  // name with the exit's reason, pc, cycles and message.
  EXPECT_FALSE(requireGuestReturn({ExecutionExitReason::fault, 0x80010000, 12, "boom"}, "the test"));
  EXPECT_TRUE(logged("the test required a completed guest call, but execution exited as fault at 0x80010000 after 12 "
                     "cycles: boom"));
}

}  // namespace
}  // namespace psx::cpu::test
