// The side-effect journal in its three modes, alone and around guest runs, and
// machine snapshots.
#include "runtime/cpu/guest_call.h"
#include "runtime/cpu/guest_time.h"
#include "runtime/cpu/machine_snapshot.h"
#include "runtime/cpu/side_effect_journal.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::cpu::test {
namespace {

using Kind = SideEffectKind;
using Mode = SideEffectMode;

// Builds a four-byte device-read effect. The recorded logs below are made of these, so the value
// field is what replayDeviceRead hands back for a matching read.
SideEffect read(std::uint32_t address, std::uint32_t value) { return {Kind::device_read, address, 4, value}; }

// A native journal answers device reads from a recorded log. It first tries the record at its
// current position. When that record is for another address, it uses the last matching read
// anywhere in the log. firstDivergence reports the position where reads stopped matching.
TEST(JournalTest, NativeReadsReplayTheRecordedLog) {
  {
    // With no recorded log, any read is answered with 0 and divergence is reported at position 0.
    SideEffectJournal empty(Mode::native);
    EXPECT_EQ(empty.replayDeviceRead(0x1F801070, 4), 0u);
    EXPECT_EQ(empty.firstDivergence(), 0u);
  }
  // Two of the three reads share an address but carry different values, 1 and 3, so a positional
  // answer can be told apart from a searched one.
  const std::vector<SideEffect> recorded{read(0x1F801070, 1), read(0x1F801074, 2), read(0x1F801070, 3)};
  SideEffectJournal journal(Mode::native, recorded);
  EXPECT_EQ(journal.replayDeviceRead(0x1F801070, 4), 1u);  // positional
  // The positional record is another address: the last matching read anywhere, also a later one.
  EXPECT_EQ(journal.replayDeviceRead(0x1F801070, 4), 3u);
  // The second read did not match the record at position 1, so divergence is reported there.
  EXPECT_EQ(journal.firstDivergence(), 1u);
  // An address that appears nowhere in the log, read at width 2, is answered with 0.
  EXPECT_EQ(journal.replayDeviceRead(0x1F801C00, 2), 0u);

  // A fresh journal that makes one matching read: nothing diverged, so firstDivergence falls back
  // to the number of reads made.
  SideEffectJournal prefix(Mode::native, recorded);
  prefix.replayDeviceRead(0x1F801070, 4);
  EXPECT_EQ(prefix.firstDivergence(), 1u);  // no divergence, the shorter length
  // matchesRecordedAt indexes the recorded log directly. Index 2 holds read(0x1F801070, 3), while
  // index 3 is past the end of the three-entry log and matches nothing.
  EXPECT_TRUE(prefix.matchesRecordedAt(2, read(0x1F801070, 3)));
  EXPECT_FALSE(prefix.matchesRecordedAt(3, read(0x1F801070, 3)));
}

// Host services are admitted according to the mode. Original runs and records them, and becomes
// unreplayable at a BIOS call. Native admits only what sits at the same place in its log and
// withholds pending work and guest time. Discarded skips withheld addresses, runs services that
// keep no host state, and throws on a device touch.
TEST(JournalTest, HostServicesByMode) {
  using HS = SideEffectJournal::HostState;
  SideEffectJournal original(Mode::original);
  // A nested override is admitted and recorded without making the journal unreplayable. The BIOS
  // call that follows does make it unreplayable, and the message names its address and function
  // number.
  EXPECT_TRUE(original.admitHostService(Kind::nested_override, 0x80010000, 0, HS::Kept));
  EXPECT_FALSE(original.unreplayable());
  EXPECT_TRUE(original.admitHostService(Kind::bios_call, 0xA0, 0x44, HS::Kept));
  EXPECT_EQ(original.unreplayable(), "original path performed bios-call @0x000000A0 function 0x44");
  EXPECT_TRUE(original.admitPendingWork());
  // All three admissions are journaled, the pending work included, and they become the log the
  // native journal replays.
  EXPECT_EQ(original.effects().size(), 3u);

  const std::vector<SideEffect> log(original.effects().begin(), original.effects().end());
  SideEffectJournal native(Mode::native, log);
  EXPECT_TRUE(native.admitHostService(Kind::nested_override, 0x80010000, 0, HS::Kept));  // same place in the log
  // The same kind of service at an address not found at this log position is refused.
  EXPECT_FALSE(native.admitHostService(Kind::nested_override, 0x80020000, 0, HS::Kept));
  // A platform service absent from the log is refused too, whatever its host state.
  EXPECT_FALSE(native.admitHostService(Kind::platform_service, 0x80030000, 0, HS::None));
  // Native mode refuses pending work and counts each refusal as withheld, here once.
  EXPECT_FALSE(native.admitPendingWork());
  EXPECT_EQ(native.withheldPendingWork(), 1u);
  EXPECT_TRUE(native.withholdsGuestTime());
  EXPECT_FALSE(original.withholdsGuestTime());

  // A discarded journal given a list of addresses whose services it skips without stopping the
  // run.
  SideEffectJournal discarded(Mode::discarded);
  const std::uint32_t withheld[] = {0x80040000};
  discarded.withhold(withheld);
  EXPECT_FALSE(discarded.admitHostService(Kind::bios_call, 0x80040000, 0, HS::Kept));  // skipped, no stop
  EXPECT_TRUE(discarded.admitHostService(Kind::bios_call, 0xA0, 0x19, HS::None));       // guest storage only
  EXPECT_TRUE(discarded.admitSyscall(1, 0x80010000));                                   // critical sections run
  // Only the two admitted effects are journaled; the skipped service at the withheld address
  // leaves no entry.
  EXPECT_EQ(discarded.effects().size(), 2u);
  // Nothing has stopped the run yet, so there is no stop effect.
  EXPECT_FALSE(discarded.discardStop());
  // Unlike syscall 1, syscall 3 stops a discarded run. admitSyscall throws, and the stop is kept
  // as a syscall effect carrying its address and function number.
  EXPECT_THROW(discarded.admitSyscall(3, 0x80010010), DiscardedRunTouchedDevice);
  EXPECT_EQ(discarded.discardStop()->kind, Kind::syscall);
  EXPECT_EQ(describeSideEffect(*discarded.discardStop()), "syscall @0x80010010 function 0x3");
}

// Beyond kMaxSideEffectsPerCall, an original journal refuses effects and counts them without
// throwing. A native journal throws JournalBoundExceeded at the first refused effect and marks the
// violation as stopped.
TEST(JournalTest, TheBoundRefusesWithoutThrowingExceptInNativeCode) {
  SideEffectJournal original(Mode::original);
  // Two writes more than the bound are made: exactly kMaxSideEffectsPerCall are kept and the extra
  // 2 are counted as refused.
  for (std::uint64_t i = 0; i < kMaxSideEffectsPerCall + 2; ++i) original.admitDeviceWrite(0x1F801C00, 2, 0);
  EXPECT_EQ(original.effects().size(), kMaxSideEffectsPerCall);
  ASSERT_TRUE(original.boundViolation());
  EXPECT_EQ(original.boundViolation()->journaled, kMaxSideEffectsPerCall);
  EXPECT_EQ(original.boundViolation()->refused, 2u);
  EXPECT_FALSE(original.boundViolation()->stopped);
  // The description names the mode, the bound, the first refused effect with its width and value,
  // the journaled count and the refused count.
  EXPECT_NE(original.boundViolation()->describe().find(
                "original path reached the 1048576-effect per-call side-effect journal bound at device-write 16-bit "
                "@0x1F801C00 = 0x00000000 after 1048576 journaled effect(s); 2 further effect(s) were refused"),
            std::string::npos);

  SideEffectJournal native(Mode::native);
  // Filling exactly to the bound does not throw; the next write is the first refusal.
  for (std::uint64_t i = 0; i < kMaxSideEffectsPerCall; ++i) native.admitDeviceWrite(0x1F801C00, 2, 0);
  EXPECT_THROW(native.admitDeviceWrite(0x1F801C00, 2, 0), JournalBoundExceeded);
  EXPECT_TRUE(native.boundViolation()->stopped);
}

using JournalRunTest = MachineFixture;

TEST_F(JournalRunTest, OriginalRunIsReplayedByANativeRun) {
  const GuestProgram p = load("executor_calls");
  // The original run's read is expected to see this value, 5, and record it.
  owner->istat = 0x5;
  SideEffectJournal original(Mode::original);
  {
    // While the Scope lives the journal is attached to the core; once it closes, core->journal is
    // null again.
    SideEffectJournal::Scope scope(*core, original);
    ASSERT_TRUE(call(p.at("read_istat")).returned());
  }
  EXPECT_EQ(core->journal, nullptr);
  // The first of the two effects from read_istat is the device read that returned 5.
  ASSERT_EQ(original.effects().size(), 2u);
  EXPECT_EQ(original.effects()[0], read(0x1F801070, 5));
  // Guest ticks after the original run, kept so the native run can be shown to add none.
  const std::uint64_t ticks = owner->timing.emulatedCpuTicks();
  EXPECT_GT(ticks, 0u);

  // Changing the device value to 9 before the replay makes a log answer (5) distinguishable from a
  // device answer (9).
  owner->istat = 0x9;
  const std::vector<SideEffect> log(original.effects().begin(), original.effects().end());
  SideEffectJournal native(Mode::native, log);
  {
    SideEffectJournal::Scope scope(*core, native);
    ASSERT_TRUE(call(p.at("read_istat")).returned());
  }
  EXPECT_EQ(reg(kV0), 5u);  // answered from the log, not the device
  // An empty firstDivergence means every native read matched the log.
  EXPECT_FALSE(native.firstDivergence());
  EXPECT_EQ(owner->timing.emulatedCpuTicks(), ticks);  // guest time withheld
}

// A discarded run that writes a device unwinds with DiscardedRunTouchedDevice out of dispatch. The
// write never reaches the device, and the stop and its caller frames are captured. The core and
// executor are left usable.
TEST_F(JournalRunTest, DiscardedRunStopsAfterTranslatedCodeReturned) {
  const GuestProgram p = load("executor_calls");
  SideEffectJournal sandbox(Mode::discarded);
  bool stopped = false;
  {
    SideEffectJournal::Scope scope(*core, sandbox);
    core->regs[kRa] = kSentinel;
    // The first argument, 7, is the value the stopped device write is expected to carry.
    const std::uint32_t args[] = {7, 1};
    try {
      dispatchGuestWithArguments(*core, p.at("write_then_spin"), args, {1'000'000, 10});
    } catch (const DiscardedRunTouchedDevice&) {
      stopped = true;
    }
  }
  ASSERT_TRUE(stopped);
  // No write reached the device: it was stopped at admission.
  EXPECT_TRUE(owner->spuWrites.empty());
  ASSERT_TRUE(sandbox.discardStop());
  EXPECT_EQ(*sandbox.discardStop(), (SideEffect{Kind::device_write, 0x1F801D80, 2, 7}));
  // The guest call's shadow frame was captured: its return address first.
  ASSERT_EQ(sandbox.discardStopCallers().size(), 1u);
  EXPECT_EQ(sandbox.discardStopCallers()[0], kSentinel);
  // Unwound through the executor only after the registers were back in the machine.
  EXPECT_NE(core->regs[kPc], p.at("write_then_spin"));
  EXPECT_EQ(core->journal, nullptr);
  // The shadow frame pushed for the guest call was unwound along with the exception.
  EXPECT_EQ(core->writerLatch.depth(), 0u);
  // Guest time was withheld for the whole discarded run.
  EXPECT_EQ(owner->timing.emulatedCpuTicks(), 0u);
  // The executor is whole afterwards.
  ASSERT_TRUE(call(p.at("add3"), {1, 2, 3}).returned());
  EXPECT_EQ(guestReturnValue(*core), 6u);
}

// A stock routine at scale stands in for a service that keeps host state. In a discarded run,
// calling use_scale must stop at that platform service without running it.
TEST_F(JournalRunTest, DiscardedRunNeverRunsAServiceThatKeepsHostState) {
  const GuestProgram p = load("executor_calls");
  // Static so the captureless lambda stored as a NativeRoutine can count calls.
  static int served;
  served = 0;
  owner->stock[p.at("scale")] = [](Core&) { ++served; };  // say, a frame boundary
  core->codeRevision++;
  SideEffectJournal sandbox(Mode::discarded);
  // The scope covers the rest of the test, so the journal stays attached when the call throws.
  SideEffectJournal::Scope scope(*core, sandbox);
  EXPECT_THROW(call(p.at("use_scale"), {1}), DiscardedRunTouchedDevice);
  EXPECT_EQ(served, 0);
  EXPECT_EQ(sandbox.discardStop()->kind, Kind::platform_service);
  // After the throw there is no native entry and an empty dispatch stack, so the unwinding left no
  // executor state behind.
  EXPECT_EQ(core->nativeEntry, 0u);
  EXPECT_EQ(core->dispatchStack.depth, 0u);
}

// read_istat_n is asked for 5 more reads than the bound. Inside translated code the native bound
// refuses those 5 without throwing, so the guest call still returns.
TEST_F(JournalRunTest, NativeBoundInsideTranslatedCodeDoesNotThrow) {
  const GuestProgram p = load("executor_calls");
  SideEffectJournal native(Mode::native);
  {
    SideEffectJournal::Scope scope(*core, native);
    const ExecutionResult r = call(p.at("read_istat_n"), {static_cast<std::uint32_t>(kMaxSideEffectsPerCall + 5)},
                                   {100'000'000, 10});
    EXPECT_TRUE(r.returned()) << r.message;
    EXPECT_EQ(native.boundViolation()->refused, 5u);
    EXPECT_FALSE(native.boundViolation()->stopped);
    // Outside translated code the next refusal throws.
    EXPECT_THROW(core->mem_r32(0x1F801070), JournalBoundExceeded);
  }
}

// Pending interrupt work serviced under a discarded journal is withheld: no poll happens and one
// withholding is counted. Because the work stays pending, servicing again after the scope closes
// polls once.
TEST_F(JournalRunTest, PendingWorkIsWithheldOutsideTheOriginal) {
  load("executor_calls");
  core->pendingWork = Core::kWorkInterrupt;
  SideEffectJournal discarded(Mode::discarded);
  {
    SideEffectJournal::Scope scope(*core, discarded);
    servicePendingWork(*core);
  }
  EXPECT_EQ(owner->polls, 0);
  EXPECT_EQ(discarded.withheldPendingWork(), 1u);
  servicePendingWork(*core);
  EXPECT_EQ(owner->polls, 1);
}

using SnapshotTest = MachineFixture;

// A snapshot restored onto an unchanged core rewrites nothing. After scribble, differingRanges
// lists the changed ranges. Restoring rewrites each range, counts one savestate invalidation per
// range, and puts the registers back.
TEST_F(SnapshotTest, CaptureCompareRestore) {
  const GuestProgram p = load("executor_calls");
  const MachineSnapshot before = MachineSnapshot::capture(*core);
  EXPECT_EQ(before.restoreInto(*core).runs, 0u);

  ASSERT_TRUE(call(p.at("scribble"), {4, 0x11223344}).returned());
  const MachineSnapshot after = MachineSnapshot::capture(*core);
  // Masking with 0x1FFFFF turns the symbol into a RAM offset, the form in which differingRanges
  // reports RAM (see EdgesOfTheRunScan).
  const std::uint32_t area = p.at("scratch_area") & 0x1FFFFF;
  // Expected changes: two words of the scratch area, at offsets 16 and 24, and the first
  // scratchpad word, reported at 0x1F800000.
  const std::vector<GuestAddressRange> expected{
      {area + 16, area + 20}, {area + 24, area + 28}, {0x1F800000, 0x1F800004}};
  const auto diff = differingRanges(before, after);
  // The stack below the sentinel frame may differ too; the scribbles are there.
  for (const GuestAddressRange& r : expected) EXPECT_NE(std::find(diff.begin(), diff.end(), r), diff.end());

  // The savestate invalidation count before the restore, so the restore's share can be measured.
  const std::uint64_t savestates =
      counters().invalidationsBySource[static_cast<int>(ExecutableWriteSource::savestate)];
  // A register changed after `before` was captured, to show the restore brings it back.
  core->regs[kT0] = 0x1234;
  const MachineSnapshot::Restored restored = before.restoreInto(*core);
  EXPECT_EQ(restored.runs, diff.size());
  EXPECT_EQ(counters().invalidationsBySource[static_cast<int>(ExecutableWriteSource::savestate)],
            savestates + diff.size());
  // After the restore, a fresh capture matches `before` byte for byte.
  EXPECT_TRUE(differingRanges(before, MachineSnapshot::capture(*core)).empty());
  EXPECT_EQ(reg(kT0), before.registers[kT0]);
}

// differingRanges reports each maximal run of differing bytes as a half-open range: RAM by offset,
// the scratchpad offset by 0x1F800000. Bytes 100 and 102 are separated by an equal byte 101, so
// they form two runs. The last RAM byte yields {0x1FFFFF, 0x200000}.
TEST(SnapshotRuns, EdgesOfTheRunScan) {
  // Zero-filled buffers sized like the core's RAM and scratchpad, so only the bytes set below
  // differ.
  MachineSnapshot a;
  a.ram.assign(Core::kRamSize, 0);
  a.scratchpad.assign(Core::kScratchpadSize, 0);
  MachineSnapshot b = a;
  b.ram[63] = 1;
  b.ram[100] = 1;
  b.ram[102] = 1;
  b.ram[Core::kRamSize - 1] = 1;
  b.scratchpad[0] = 1;
  EXPECT_EQ(differingRanges(a, b), (std::vector<GuestAddressRange>{
                                       {63, 64}, {100, 101}, {102, 103}, {0x1FFFFF, 0x200000}, {0x1F800000, 0x1F800001}}));
}

// restoreInto writes 0 to register zero whatever the snapshot holds, while other registers such as
// pc are restored as stored.
TEST_F(SnapshotTest, RestoreForcesRegisterZero) {
  MachineSnapshot s = MachineSnapshot::capture(*core);
  s.registers[kZero] = 5;
  s.registers[kPc] = 0x80012345;
  s.restoreInto(*core);
  EXPECT_EQ(reg(kZero), 0u);
  EXPECT_EQ(reg(kPc), 0x80012345u);
}

}  // namespace
}  // namespace psx::cpu::test
