// The guest redraw sandbox around real guest runs: what it puts back, what it
// refuses and how, and the write rollback's kept ranges.
#include "runtime/psx/present/guest_redraw.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/cpu/machine_snapshot.h"
#include "runtime/psx/gpu/gp0_decode.h"
#include "runtime/psx/present/owner_journal.h"
#include "tests/runtime/cpu/machine.h"

namespace psx::present {
namespace {

using psx::cpu::kPc;
using psx::cpu::kRa;
using psx::cpu::kSp;
using psx::cpu::MachineSnapshot;
using psx::cpu::test::GuestProgram;
using psx::cpu::test::MachineFixture;
using psx::cpu::test::TestOwner;

// Guest RAM word that the routines and direct writes target; tests poke a known value there first,
// so a rollback can be told apart from a store that never happened.
constexpr std::uint32_t kBuffer = 0x80100000;

// The test machine with a native BIOS critical-section flag that syscalls 1 and 2
// change, and an owners journal that collects refused replays.
class RedrawOwner final : public TestOwner {
 public:
  using TestOwner::TestOwner;
  // The flag is set first, and every code is still handed to the base service, so codes other than
  // 1 and 2 behave as in the plain test machine.
  int serveSyscall(std::uint32_t code, std::uint32_t pc) override {
    if (code == 1) flag = 0;
    if (code == 2) flag = 1;
    return TestOwner::serveSyscall(code, pc);
  }
  std::optional<std::uint32_t> criticalSection() const override { return flag; }
  void setCriticalSection(std::uint32_t on) override { flag = on; }
  OwnerJournal* ownerFindings() override { return &journal; }

  // Starts at 1, so a run that clears it through syscall 1 shows whether the redraw puts the
  // earlier value back.
  std::uint32_t flag = 1;
  // Stays empty after a run that returns; in the device and budget tests each refused run adds one
  // row.
  OwnerJournal journal;
};

class GuestRedrawTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The fixture's owner is replaced by a RedrawOwner over the same core; owner keeps it alive,
    // and machine gives typed access to its flag and journal.
    owner.reset();
    auto redrawOwner = std::make_unique<RedrawOwner>(*core);
    machine = redrawOwner.get();
    owner = std::move(redrawOwner);
    program = load("redraw_calls");
    // Nonzero pc, s0 and status values give the before and after snapshots something that a guest
    // run would visibly change if the redraw left the guest's values in place.
    core->regs[kPc] = 0x80012340;
    core->regs[psx::cpu::kS0] = 0x5150;
    core->cop0[psx::cpu::kCop0Sr] = 0x40000001;
    // A fresh GTE file holds registers the guest reads normalised (LZCR of LZCS 0
    // reads 32); normalise it once so that byte comparisons see guest-visible changes.
    core->gte.restoreRaw(core->gte.saveRaw());
  }
  std::uint32_t word(std::uint32_t address) {
    std::uint32_t v;
    std::memcpy(&v, core->host_ptr({address, 4}), 4);
    return v;
  }
  void poke(std::uint32_t address, std::uint32_t value) { std::memcpy(core->host_ptr({address, 4}), &value, 4); }
  // The GTE is compared byte for byte, which is why SetUp normalises it; differingRanges must find
  // no range where the two snapshots differ.
  static void expectSameMachine(const MachineSnapshot& before, const MachineSnapshot& after) {
    EXPECT_EQ(before.registers, after.registers);
    EXPECT_EQ(before.cop0, after.cop0);
    EXPECT_EQ(0, std::memcmp(&before.gte, &after.gte, sizeof before.gte));
    EXPECT_TRUE(psx::cpu::differingRanges(before, after).empty());
  }

  RedrawOwner* machine = nullptr;
  GuestProgram program;
};

TEST_F(GuestRedrawTest, StoresOfAReturningRunAreRolledBack) {
  poke(kBuffer, 0xCAFEF00D);
  const MachineSnapshot before = MachineSnapshot::capture(*core);
  {
    // The rollback happens when redraw is destroyed, so checks of the guest's effects sit inside
    // the block and checks of restoration follow it.
    GuestRedraw redraw(*core);
    const std::uint32_t args[] = {kBuffer, 7};
    ASSERT_TRUE(redraw.dispatch(program.at("store_twice"), args));
    EXPECT_EQ(word(kBuffer), 8u);  // both stores happened inside
    EXPECT_EQ(core->regs[psx::cpu::kV0], 8u);
  }
  EXPECT_EQ(word(kBuffer), 0xCAFEF00Du);
  expectSameMachine(before, MachineSnapshot::capture(*core));
  EXPECT_TRUE(machine->journal.rows().empty());
}

TEST_F(GuestRedrawTest, RegistersGteCriticalSectionAndCallStackComeBack) {
  core->writerLatch.push(0x80011000, 0x80011100);
  const std::uint64_t depth = core->writerLatch.depth();
  const MachineSnapshot before = MachineSnapshot::capture(*core);
  {
    GuestRedraw redraw(*core);
    const std::uint32_t args[] = {0, kBuffer};
    ASSERT_TRUE(redraw.dispatch(program.at("scribble_state"), args));
    EXPECT_EQ(machine->flag, 0u);  // the guest entered a critical section
    EXPECT_EQ(core->regs[psx::cpu::kS0], 0x12345678u);
    EXPECT_EQ(word(kBuffer), 0x12345678u);
    EXPECT_EQ(core->gte.readControl(5), 0x12345678u);
  }
  // Back to 1, though the guest cleared it through syscall 1 inside the run.
  EXPECT_EQ(machine->flag, 1u);
  EXPECT_EQ(core->writerLatch.depth(), depth);
  EXPECT_EQ(core->writerLatch.currentFunction(), 0x80011000u);
  expectSameMachine(before, MachineSnapshot::capture(*core));
}

TEST_F(GuestRedrawTest, ADeviceTouchedInsideStopsTheRunUnperformed) {
  struct Case {
    const char* routine;
    std::uint32_t port;
    const char* effect;
  };
  const Case cases[] = {
      {"store_then_gp0", 0x1F801810, "device-write 32-bit @0x1F801810"},
      {"write_spu", 0x1F801D80, "device-write 16-bit @0x1F801D80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    // A fresh log and journal for each case, so the one-row count and the log checks see only this
    // routine's run.
    log.reset();
    log = std::make_unique<psx::test::LogCapture>();
    machine->journal = OwnerJournal();
    poke(kBuffer, 0x11111111);
    const MachineSnapshot before = MachineSnapshot::capture(*core);
    const std::uint32_t entry = program.at(c.routine);
    {
      GuestRedraw redraw(*core);
      const std::uint32_t args[] = {kBuffer, 0x22};
      // dispatch reports false, and the journal's discardStop names the port the routine reached:
      // 0x1F801810 for the GP0 store and 0x1F801D80 for the SPU write.
      EXPECT_FALSE(redraw.dispatch(entry, args));
      ASSERT_TRUE(redraw.journal().discardStop());
      EXPECT_EQ(redraw.journal().discardStop()->address, c.port);
    }
    // The SPU port write never reaches the owner, because the run stops at the access instead of
    // carrying it out.
    EXPECT_TRUE(machine->spuWrites.empty());
    EXPECT_TRUE(log->contains(ostrel::Level::warn, fmt::format("the redraw of 0x{:08X} reached {}", entry, c.effect)));
    EXPECT_TRUE(log->contains(ostrel::Level::warn, "; returns 0xDEAD0000)"));
    // The refusal also reaches the owner's journal as one replayRefused finding, with the entry as
    // its function, the port as its sample packet and no table.
    ASSERT_EQ(machine->journal.rows().size(), 1u);
    const OwnerFinding& finding = machine->journal.rows()[0].finding;
    EXPECT_EQ(finding.reason, OwnerReason::replayRefused);
    EXPECT_EQ(finding.function, entry);
    EXPECT_EQ(finding.samplePacket, c.port);
    EXPECT_EQ(finding.table, kNoTable);
    expectSameMachine(before, MachineSnapshot::capture(*core));
  }
}

TEST_F(GuestRedrawTest, ARunPastTheBudgetIsStoppedAndRefused) {
  const MachineSnapshot before = MachineSnapshot::capture(*core);
  const std::uint32_t entry = program.at("spin_forever");
  {
    GuestRedraw redraw(*core);
    EXPECT_FALSE(redraw.dispatch(entry));
  }
  EXPECT_TRUE(log->contains(ostrel::Level::warn,
                            fmt::format("the redraw of 0x{:08X} stopped: budget-exhausted at 0x", entry)));
  ASSERT_EQ(machine->journal.rows().size(), 1u);
  EXPECT_EQ(machine->journal.rows()[0].finding.reason, OwnerReason::replayRefused);
  expectSameMachine(before, MachineSnapshot::capture(*core));
  // No explicit budget remains on the core once the redraw is gone.
  EXPECT_FALSE(core->executionControl().explicitBudget());
}

TEST_F(GuestRedrawTest, DispatchToStepsOverASkip) {
  core->regs[kSp] = 0x801FFE00;
  core->regs[kRa] = 0x80054320;
  int callbacks = 0;
  {
    GuestRedraw redraw(*core);
    const std::uint32_t args[] = {kBuffer, 0x77};
    // Each Skip is stop address, resume address, callback: when the run reaches skip_at, the
    // callback fires and execution goes on at skip_resume.
    const GuestRedraw::Skip skips[] = {{program.at("skip_at"), program.at("skip_resume"), [&] { ++callbacks; }}};
    ASSERT_TRUE(redraw.dispatchTo(program.at("skip_entry"), program.at("skip_done"), args, skips));
    EXPECT_EQ(word(kBuffer), 0x77u);
    EXPECT_EQ(word(kBuffer + 4), 0u);  // between the skip's stop and its resume: never run
    EXPECT_EQ(word(kBuffer + 8), 0x77u);
    EXPECT_EQ(core->regs[kSp], 0x801FFE00u);  // the skipped-to code moved it; dispatchTo puts it back
    EXPECT_EQ(core->regs[kRa], 0x80054320u);
  }
  // The callback fired once, and the store at the buffer's start was rolled back to zero along
  // with the rest of the run.
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(word(kBuffer), 0u);
}

TEST_F(GuestRedrawTest, ASkipWithoutAResumeAddressGoesOnAtTheReturnAddress) {
  core->regs[kRa] = 0x80054320;
  {
    GuestRedraw redraw(*core);
    const std::uint32_t args[] = {kBuffer, 0x99};
    // A zero resume address sends execution to ra, so a skip placed on call_skipped's entry drops
    // the whole call and the caller carries on.
    const GuestRedraw::Skip skips[] = {{program.at("call_skipped"), 0, {}}};
    ASSERT_TRUE(redraw.dispatchTo(program.at("call_entry"), program.at("call_done"), args, skips));
    EXPECT_EQ(word(kBuffer), 0x99u);
    EXPECT_EQ(word(kBuffer + 4), 0u);  // the called function never ran
    EXPECT_EQ(word(kBuffer + 8), 0x99u);
    EXPECT_EQ(core->regs[kRa], 0x80054320u);
  }
}

TEST_F(GuestRedrawTest, HostPacketsAddedInsideAreDropped) {
  const std::uint32_t words[] = {0x02000000};
  // A packet inserted before the redraw opens belongs to the surrounding state and must outlive
  // it.
  core->hostPackets.insertBefore(*core, 0x80030000, 0x80030010, words);
  {
    GuestRedraw redraw(*core);
    core->hostPackets.insertBefore(*core, 0x80030000, 0x80030020, words);
    EXPECT_EQ(core->hostPackets.packets().size(), 2u);
  }
  ASSERT_EQ(core->hostPackets.packets().size(), 1u);
  // Only the outer packet is left, with its node 0x80030010 held as 0x30010.
  EXPECT_EQ(core->hostPackets.packets()[0].node, 0x30010u);
}

TEST_F(GuestRedrawTest, KeptRangesNestAndAStraddlingStoreIsRolledBackWhole) {
  const std::uint32_t a = kBuffer, b = kBuffer + 0x100;
  poke(a, 0xAAAAAAAA);
  poke(a + 4, 0xBBBBBBBB);
  poke(b, 0xCCCCCCCC);
  {
    // The outer redraw keeps nothing, so whatever the inner one keeps lasts only until the outer
    // one closes.
    GuestRedraw outer(*core);
    {
      GuestRedraw inner(*core);
      inner.keep(a, 4);
      inner.writeWord(a, 1);           // inside the kept range: survives the inner close
      inner.writeWord(a + 2, 0x22223333);  // straddles its end: undone whole
      inner.writeWord(b, 3);           // not kept
    }
    // The straddling store covered a+2 to a+5; undoing it whole restores a+4 to 0xBBBBBBBB and a+2
    // and a+3 to the zero bytes the first store left, so a still reads 1.
    EXPECT_EQ(word(a), 1u);
    EXPECT_EQ(word(a + 4), 0xBBBBBBBBu);
    EXPECT_EQ(word(b), 0xCCCCCCCCu);
  }
  EXPECT_EQ(word(a), 0xAAAAAAAAu);  // the outer run did not keep it

  {
    GuestRedraw redraw(*core);
    redraw.keep(a, 8);
    redraw.writeWord(a, 5);
    // The 8-byte kept range holds both stores; the half store replaces only the low two bytes of
    // the little-endian word, which gives 0xBBBB0006.
    redraw.writeHalf(a + 4, 6);
    redraw.writeByte(b, 7);
  }
  EXPECT_EQ(word(a), 5u);
  EXPECT_EQ(word(a + 4), 0xBBBB0006u);
  EXPECT_EQ(word(b), 0xCCCCCCCCu);

  {
    GuestRedraw redraw(*core);
    redraw.keep(a, 8);
    // keepNothing drops the ranges kept so far, so the store below is rolled back and a keeps the
    // 5 from the previous block.
    redraw.keepNothing();
    redraw.writeWord(a, 9);
  }
  EXPECT_EQ(word(a), 5u);
}

TEST_F(GuestRedrawTest, VertexAndCopyPlacesGoWithTheirStoresUnlessKept) {
  core->vertexPlaces.track(true);
  const std::uint32_t vertex = kBuffer, copy = kBuffer + 0x40;
  VramCopy c;
  c.srcX = 16;
  c.srcY = 32;
  c.dstX = 100;
  c.dstY = 200;
  c.width = 64;
  c.height = 48;
  c.srcFrac = {0.25f, 0.5f};
  c.dstFrac = {0.75f, 0.125f};
  c.sizeFrac = {0.5f, 0.0f};
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept);
    {
      GuestRedraw redraw(*core);
      if (kept) {
        redraw.keep(vertex, 4);
        redraw.keep(copy, 16);
      }
      redraw.writeVertex(vertex, {0x00200010, GtePlace{16.5f, 32.25f, 7.0f, 1.0f, 3}});
      // Source, destination and size go to copy+4, +8 and +12 as y<<16|x: (16,32) is 0x00200010,
      // (100,200) is 0x00C80064 and width 64 by height 48 is 0x00300040.
      redraw.writeCopy(copy, c);
    }
    // Without keep, both the words and their places go with the rollback; when kept, both survive
    // the redraw.
    EXPECT_EQ(word(vertex), kept ? 0x00200010u : 0u);
    EXPECT_EQ(word(copy + 4), kept ? 0x00200010u : 0u);
    EXPECT_EQ(word(copy + 8), kept ? 0x00C80064u : 0u);
    EXPECT_EQ(word(copy + 12), kept ? 0x00300040u : 0u);
    const auto place = core->vertexPlaces.at(vertex, 0x00200010);
    const auto destination = core->vertexPlaces.at(copy + 8, 0x00C80064);
    ASSERT_EQ(place.has_value(), kept);
    ASSERT_EQ(destination.has_value(), kept);
    if (kept) {
      EXPECT_EQ(place->place.x, 16.5f);
      EXPECT_EQ(destination->place.x, 100.75f);  // the word's half plus the copy's fraction
      EXPECT_EQ(destination->place.y, 200.125f);
    }
  }
}

TEST_F(GuestRedrawTest, AppliedCalleeMustBeAHostService) {
  const std::uint32_t callees[] = {program.at("store_twice")};
  // applied takes host service addresses; handing it a guest routine's entry ends the process with
  // this message.
  EXPECT_DEATH(
      {
        log.reset();
        GuestRedraw redraw(*core);
        redraw.applied(callees);
      },
      "applied callee 0x[0-9A-F]{8} is guest code, not a host service");
}

}  // namespace
}  // namespace psx::present
