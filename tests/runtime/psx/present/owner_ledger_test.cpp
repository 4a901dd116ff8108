/*
 * Tests how the owner ledger stamps stored RAM words with interned writer ids, and how it builds,
 * caps and forgets those writers. A writer is made from the writer latch's innermost function and
 * block, the top of the native dispatch stack, the write kind and the image that holds the block.
 * The fixture's enter() sets the latch, and dispatchStack.push sets the dispatch entry. Stores
 * through mem_w32 or noteStore then stamp words. ownerOf reads a stamp back through any RAM
 * mirror, and writer(id) returns the record behind it.
 */
#include "runtime/psx/core/owner_ledger.h"

#include <gtest/gtest.h>

#include <array>

#include "runtime/cpu/image_catalog.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::present::GuestWriter;
using psx::present::OwnerLedger;
using psx::present::WriterKind;

class OwnerLedgerTest : public CoreFixture {
 protected:
  // Gives the tests the core's own ledger, so stores made through the core and direct ledger calls
  // act on the same state.
  OwnerLedger& ledger() { return core->ownerLedger; }
  // Makes pc the running block and function entry, as a block entry after a JAL does.
  void enter(std::uint32_t function, std::uint32_t block) {
    // The return address pushed here equals regs[31] below, so the block is entered with the link
    // that the pushed call expects.
    core->writerLatch.push(function, 0x80099998);
    std::array<std::uint32_t, 32> regs{};
    regs[31] = 0x80099998;
    core->writerLatch.enterBlock(block, regs[31], regs, 0);
  }
};

// One 32-bit store stamps exactly one word. Its KUSEG and KSEG1 aliases read the same id, and the
// words 4 bytes above and below stay at 0.
TEST_F(OwnerLedgerTest, KusegAndKseg0StoresStampOneWord) {
  enter(0x80040000, 0x80040010);
  core->mem_w32(0x80010000, 1, ExecutableWriteSource::cpu);
  const std::uint32_t first = ledger().ownerOf(0x80010000);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(ledger().ownerOf(0x00010000), first);
  EXPECT_EQ(ledger().ownerOf(0xA0010000), first);
  EXPECT_EQ(ledger().ownerOf(0x80010004), 0u);
  EXPECT_EQ(ledger().ownerOf(0x8000FFFC), 0u);

  // Another writer through KUSEG takes over the same word.
  core->dispatchStack.push(0x80050000);
  // The store lands on the same physical word through KUSEG. Because the dispatch entry now
  // differs, a new id replaces the old stamp.
  core->mem_w32(0x00010000, 2, ExecutableWriteSource::cpu);
  const std::uint32_t second = ledger().ownerOf(0x80010000);
  EXPECT_NE(second, first);
  EXPECT_EQ(ledger().writer(second)->dispatched, 0x80050000u);
}

// Each case clears the ledger, notes one span and counts every stamped RAM word. A span that
// leaves RAM or runs past its end stamps nothing at all, not even its first words.
TEST_F(OwnerLedgerTest, SpansStampTheWordsTheyTouchInRamOnly) {
  struct Case {
    GuestSpan span;
    std::vector<std::uint32_t> stamped;  // addresses whose words get the writer
    const char* why;
  };
  // For example, {0x80001001, 6} covers bytes 0x1001 to 0x1006, which touch the words at 0x1000
  // and 0x1004, so two words are stamped.
  const Case cases[] = {
      {{0x80001001, 6}, {0x80001000, 0x80001004}, "unaligned span over two words"},
      {{0x00600010, 4}, {0x80000010}, "KUSEG mirror at 6 MiB"},
      {{0xA0000020, 2}, {0x80000020}, "KSEG1"},
      {{0x1F800000, 4}, {}, "scratchpad"},
      {{0x801FFFFE, 4}, {}, "wraps around the 2 MiB mirror"},
      {{0x807FFFFC, 8}, {}, "leaves the RAM segment"},
      {{0x1F801810, 4}, {}, "I/O"},
      {{0x80002000, 0}, {}, "empty"},
  };
  core->dispatchStack.push(0x80060000);
  for (const Case& c : cases) {
    // Without this clear, stamps from earlier cases would add to each later count.
    ledger().clear();
    ledger().noteStore(c.span);
    std::uint32_t stamped = 0;
    // Scans every RAM word through KSEG0, so a stray stamp anywhere makes the count differ.
    for (std::uint32_t w = 0; w < OwnerLedger::kRamWords; ++w) stamped += ledger().ownerOf(0x80000000 + 4 * w) != 0;
    EXPECT_EQ(stamped, c.stamped.size()) << c.why;
    for (std::uint32_t a : c.stamped) EXPECT_NE(ledger().ownerOf(a), 0u) << c.why;
  }
  // Reads outside RAM, in the scratchpad and at 0xBFC00000, report no owner.
  EXPECT_EQ(ledger().ownerOf(0x1F800000), 0u);
  EXPECT_EQ(ledger().ownerOf(0xBFC00000), 0u);
}

// Two dispatch pushes and two nested enters: the writer takes the innermost function and block and
// the latest dispatch entry, not the outer ones.
TEST_F(OwnerLedgerTest, RecordsTheTopsOfTheShadowCallStackAndNativeDispatch) {
  core->dispatchStack.push(0x80030000);
  core->dispatchStack.push(0x80031000);
  enter(0x80020000, 0x80020000);
  enter(0x80021000, 0x80021040);
  const std::uint32_t id = ledger().port(WriterKind::guest);
  const GuestWriter* w = ledger().writer(id);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->kind, WriterKind::guest);
  EXPECT_EQ(w->block, 0x80021040u);
  EXPECT_EQ(w->function, 0x80021000u);
  EXPECT_EQ(w->dispatched, 0x80031000u);
  EXPECT_EQ(w->image, psx::cpu::ImageIdentity{});  // no image holds the block

  // A native dispatch stack deeper than 256 names no dispatch.
  while (core->dispatchStack.depth <= Core::kDispatchStackSize) core->dispatchStack.push(0x80032000);
  EXPECT_EQ(ledger().writer(ledger().port(WriterKind::guest))->dispatched, 0u);
  // Port writes of another kind by the same code are another writer.
  const std::uint32_t gp0 = ledger().port(WriterKind::cpuGp0);
  EXPECT_EQ(ledger().writer(gp0)->kind, WriterKind::cpuGp0);
  EXPECT_NE(gp0, ledger().port(WriterKind::guest));
}

// Interning the same code twice gives one id and one writer, as long as the image that holds its
// block stays the same.
TEST_F(OwnerLedgerTest, SameCodeKeepsItsIdUnlessItsImageChanges) {
  enter(0x80020000, 0x80020010);
  const std::uint32_t id = ledger().port(WriterKind::guest);
  EXPECT_EQ(ledger().port(WriterKind::guest), id);
  EXPECT_EQ(ledger().writerCount(), 1u);

  // A catalogue change elsewhere: the same code, the same image (none), the same id.
  const std::uint64_t before = core->imageCatalog().revision();
  // The new image's range lies away from the block, so the block's image stays empty and the id is
  // kept. The stored revision still follows the catalogue.
  core->imageCatalog().activate("elsewhere", {0x100000, 0x110000}, 7);
  ASSERT_NE(core->imageCatalog().revision(), before);
  EXPECT_EQ(ledger().port(WriterKind::guest), id);
  EXPECT_EQ(ledger().writer(id)->revision, core->imageCatalog().revision());

  // An image now holding the block makes the same code another writer.
  const psx::cpu::ImageIdentity image = core->imageCatalog().activate("overlay", {0x20000, 0x30000}, 9);
  const std::uint32_t inImage = ledger().port(WriterKind::guest);
  EXPECT_NE(inImage, id);
  EXPECT_EQ(ledger().writer(inImage)->image, image);
  EXPECT_EQ(ledger().writer(inImage)->block, 0x80020010u);
}

// Ids start at 1 and rise by one per new writer, so writer i gets id i + 1 until kMaxWriters are
// held.
TEST_F(OwnerLedgerTest, The65537thWriterIsReportedAsTheFirst) {
  for (std::uint32_t i = 0; i < OwnerLedger::kMaxWriters; ++i) {
    ASSERT_EQ(ledger().intern(GuestWriter{WriterKind::guest, 0x80000000 + 4 * i, 0, 0, {}, 0}), i + 1);
  }
  EXPECT_EQ(countLogged("writers interned"), 0u);
  // When the table is full, any new writer, whatever its kind, gets id 1. Two overflows still log
  // only one line.
  EXPECT_EQ(ledger().intern(GuestWriter{WriterKind::guest, 0x90000000, 0, 0, {}, 0}), 1u);
  EXPECT_EQ(ledger().intern(GuestWriter{WriterKind::blockDma, 0x90000004, 0, 0, {}, 0}), 1u);
  EXPECT_EQ(countLogged("65536 writers interned; later writers are reported as the first"), 1u);
  // Known writers still find their own ids.
  EXPECT_EQ(ledger().intern(GuestWriter{WriterKind::guest, 0x80000000 + 4 * 700, 0, 0, {}, 0}), 701u);
  EXPECT_EQ(ledger().writerCount(), OwnerLedger::kMaxWriters);
  // Valid ids run from 1 to kMaxWriters. Id 0 and ids above that range return nullptr.
  EXPECT_NE(ledger().writer(65536), nullptr);
  EXPECT_EQ(ledger().writer(65537), nullptr);
  EXPECT_EQ(ledger().writer(0), nullptr);
}

// clear drops every stamp, including the last RAM word at 0x801FFFFC, and resets the latch. The
// interned writers survive, so id 1 still names the first writer.
TEST_F(OwnerLedgerTest, ClearForgetsOwnersAndTheCallStackButKeepsWriters) {
  enter(0x80020000, 0x80020010);
  core->mem_w32(0x80000000, 1, ExecutableWriteSource::cpu);
  core->mem_w32(0x801FFFFC, 1, ExecutableWriteSource::cpu);
  const std::uint32_t id = ledger().ownerOf(0x80000000);
  ledger().clear();
  for (std::uint32_t w = 0; w < OwnerLedger::kRamWords; ++w) ASSERT_EQ(ledger().ownerOf(0x80000000 + 4 * w), 0u);
  ASSERT_NE(ledger().writer(1), nullptr);
  EXPECT_EQ(ledger().writer(1)->function, 0x80020000u);
  EXPECT_EQ(core->writerLatch.depth(), 0u);
  EXPECT_EQ(core->writerLatch.lastBlockPc(), 0u);
  // The next store is by no function and no block: a new writer.
  core->mem_w32(0x80000000, 2, ExecutableWriteSource::cpu);
  EXPECT_NE(ledger().ownerOf(0x80000000), id);
  EXPECT_EQ(ledger().writer(ledger().ownerOf(0x80000000))->function, 0u);
}

TEST(WriterKindName, NamesEachKind) {
  EXPECT_EQ(psx::present::writerKindName(WriterKind::guest), "guest");
  EXPECT_EQ(psx::present::writerKindName(WriterKind::blockDma), "block-dma");
  EXPECT_EQ(psx::present::writerKindName(WriterKind::cpuGp0), "mmio-gp0");
  EXPECT_EQ(psx::present::writerKindName(WriterKind::loadImage), "load-image");
  // A value outside the four named kinds maps to "?".
  EXPECT_EQ(psx::present::writerKindName(static_cast<WriterKind>(4)), "?");
}

}  // namespace
}  // namespace psx::test
