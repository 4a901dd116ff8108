/*
 * Tests the Core's guest memory map on a CoreFixture: which guest spans resolve to host pointers
 * into RAM or scratchpad, how RAM mirrors and wraps at its end, and what every store books besides
 * the bytes (store watch hits, OT attribution, owner ledger writers, code-invalidation notices,
 * cleared vertex places). It also covers C-string and byte reads, the three modes of the
 * side-effect journal for device access, and the fatal check in keepStores. Results are read back
 * through the fixture's owner, seams, log and peek helpers after calls on core.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/cpu/side_effect_journal.h"
#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using MemoryTest = CoreFixture;

TEST_F(MemoryTest, HostPointerMapping) {
  struct Case {
    std::uint32_t address;
    std::uint32_t length;
    std::ptrdiff_t offset;  // from the start of RAM; -1 for unmapped
  };
  // The scratchpad answers at offset 0x200000, right after the 2 MiB of RAM in the same host
  // block; 0x00600010 and 0x80200010 fold onto 0x10 through the mirrors, while a span whose first
  // byte maps but whose end crosses RAM (0x001FFFFE+4) or the scratchpad (0x1F8003FF+2) gets no
  // pointer at all.
  const Case cases[] = {
      {0x00000010, 4, 0x10},           {0x80000010, 4, 0x10},           {0xA0000010, 4, 0x10},
      {0x00600010, 4, 0x10},           {0x80200010, 4, 0x10},           {0x801FFFFC, 4, 0x1FFFFC},
      {0x001FFFFE, 4, -1},             {0x001FFFFF, 1, 0x1FFFFF},       {0x00800000, 4, -1},
      {0x1F800000, 4, 0x200000},       {0x9F800000, 4, 0x200000},       {0x1F8003FF, 1, 0x2003FF},
      {0x1F8003FF, 2, -1},             {0x1F800400, 1, -1},             {0x1F801070, 4, -1},
      {0x1FC00000, 4, -1},             {0x1F000000, 4, -1},             {0x1F7FFFFF, 1, -1},
  };
  for (const Case& c : cases) {
    const std::uint8_t* p = core->host_ptr({c.address, c.length});
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr) << std::hex << c.address;
    } else {
      EXPECT_EQ(p, core->ram() + c.offset) << std::hex << c.address;
    }
  }
}

// A halfword at 0x1F8003FF would run past the 1 KiB scratchpad, so it does not map and goes down
// the I/O path instead: it is logged as an io write, leaves the scratchpad byte at 0x7E and
// reaches no device in owner.
TEST_F(MemoryTest, LastScratchpadByteMapsButAHalfwordThereDoesNot) {
  core->mem_w8(0x1F8003FF, 0x7E, ExecutableWriteSource::cpu);
  EXPECT_EQ(core->scratchpad()[0x3FF], 0x7E);
  core->mem_w16(0x1F8003FF, 0xFFFF, ExecutableWriteSource::cpu);
  EXPECT_EQ(core->scratchpad()[0x3FF], 0x7E);
  EXPECT_TRUE(owner->reached.empty());
  EXPECT_TRUE(logged("[io] write16 @ 0x1F8003FF = 0x0000FFFF"));
}

TEST_F(MemoryTest, MirrorsReadTheSameWord) {
  poke32(0x10, 0xCAFEF00D);
  for (std::uint32_t a : {0x80000010u, 0xA0000010u, 0x00000010u, 0x00600010u}) {
    EXPECT_EQ(core->mem_r32(a), 0xCAFEF00Du) << std::hex << a;
  }
  // Little-endian: the halfword at +2 is the upper half of the word, and the byte at +0 its lowest
  // byte.
  EXPECT_EQ(core->mem_r16(0x80000012), 0xCAFEu);
  EXPECT_EQ(core->mem_r8(0x80000010), 0x0Du);
  // Unaligned reads are fine inside RAM.
  EXPECT_EQ(core->mem_r32(0x80000011), 0x00CAFEF0u);
}

// Returns the physical RAM range for a span that lies wholly in RAM, folding mirrors (0x00600000
// gives 0); a zero length, a span crossing the end of RAM, the scratchpad and I/O all give
// nullopt.
TEST_F(MemoryTest, MappedMainRamRange) {
  struct Case {
    std::uint32_t address, length;
    std::optional<GuestAddressRange> expected;
  };
  const Case cases[] = {
      {0x80010000, 0x100, GuestAddressRange{0x10000, 0x10100}},
      {0x00600000, 4, GuestAddressRange{0, 4}},
      {0x80000000, 0, std::nullopt},
      {0x801FFFFF, 2, std::nullopt},
      {0x1F800000, 4, std::nullopt},
      {0x1F801070, 4, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(core->mappedMainRamRange(c.address, c.length), c.expected) << c.address;
}

// Watch and ledger work on physical addresses (0x1000) while the notice keeps the guest address as
// written (0x80001002..0x80001004); the pushed dispatch address is what both the OT record and the
// ledger's writer report as the storing function.
TEST_F(MemoryTest, StoreBooksEverySideEffect) {
  core->storeWatch.arm({0x1000, 0x1004});
  ASSERT_EQ(core->otAttr.watchRegister({0x80001000, 4}), 0);
  core->dispatchStack.push(0x80040000);
  core->mem_w16(0x80001002, 0xBEEF, ExecutableWriteSource::native);
  core->dispatchStack.pop();
  EXPECT_EQ(core->mem_r16(0x1002), 0xBEEFu);
  EXPECT_EQ(core->storeWatch.hits(), 1u);
  EXPECT_TRUE(logged("store w2 [80001002]=0000BEEF"));
  OtAttr::WordRec record;
  ASSERT_TRUE(core->otAttr.watchLookup(0x1000, &record, nullptr));
  EXPECT_EQ(record.fn, 0x80040000u);
  const std::uint32_t writer = core->ownerLedger.ownerOf(0x1000);
  ASSERT_NE(writer, 0u);
  EXPECT_EQ(core->ownerLedger.writer(writer)->dispatched, 0x80040000u);
  ASSERT_EQ(seams().notices.size(), 1u);
  EXPECT_EQ(seams().notices[0].range, (GuestAddressRange{0x80001002, 0x80001004}));
  EXPECT_EQ(seams().notices[0].source, ExecutableWriteSource::native);

  // The unnotified form books the store but leaves code invalidation to the caller.
  core->mem_w32_unnotified(0x2000, 1);
  EXPECT_EQ(seams().notices.size(), 1u);
  EXPECT_NE(core->ownerLedger.ownerOf(0x2000), 0u);
}

// Places are keyed by word index of the host block: 0x80001001 clears 0x1000/4 = 0x400, and
// scratchpad word 0xC clears 0x200000/4 + 3 = 0x80003.
TEST_F(MemoryTest, StoresClearVertexPlaces) {
  auto& places = core->vertexPlaces;
  places.track(true);
  const psx::cpu::NotedPlace place{{1.5f, 2.5f, 100.0f, 0.0f, 7}};
  for (std::uint32_t a : {0x80001000u, 0x1F80000Cu, 0x80002000u, 0x80003000u, 0x80003004u, 0x80003008u}) {
    places.note(a, 0, place);
  }
  core->mem_w8(0x80001001, 1, ExecutableWriteSource::cpu);
  core->mem_w32(0x1F80000C, 0, ExecutableWriteSource::cpu);  // the same value still clears it
  EXPECT_FALSE(places.hasPlace(0x400));
  EXPECT_FALSE(places.hasPlace(0x80003));
  EXPECT_TRUE(places.hasPlace(0x800));  // RAM word 0x2000 untouched
  // A span wider than one word forgets every word it touches.
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  // Bytes 0x3002..0x3007 touch words 0xC00 and 0xC01; word 0xC02 starts at 0x3008 and keeps its
  // place.
  core->mem_write(0x80003002, bytes, ExecutableWriteSource::debugger);
  EXPECT_FALSE(places.hasPlace(0xC00));
  EXPECT_FALSE(places.hasPlace(0xC01));
  EXPECT_TRUE(places.hasPlace(0xC02));
}

TEST_F(MemoryTest, BlockWriteStraddlingTheEndOfRamWrapsThroughTheMirror) {
  const std::uint8_t bytes[3] = {0xAA, 0xBB, 0xCC};
  // The third byte wraps to ram[0], yet the single notice names the unwrapped guest range
  // 0x801FFFFE..0x80200001.
  core->mem_write(0x801FFFFE, bytes, ExecutableWriteSource::module_load);
  EXPECT_EQ(core->ram()[0x1FFFFE], 0xAA);
  EXPECT_EQ(core->ram()[0x1FFFFF], 0xBB);
  EXPECT_EQ(core->ram()[0], 0xCC);
  ASSERT_EQ(seams().notices.size(), 1u);
  EXPECT_EQ(seams().notices[0].range, (GuestAddressRange{0x801FFFFE, 0x80200001}));
  EXPECT_EQ(seams().notices[0].source, ExecutableWriteSource::module_load);
  // Booked byte by byte: each byte's word has its writer, the wrapped one too.
  EXPECT_NE(core->ownerLedger.ownerOf(0x801FFFFC), 0u);
  EXPECT_NE(core->ownerLedger.ownerOf(0x80000000), 0u);
}

TEST_F(MemoryTest, ReadsOfStringsAndBytes) {
  const char text[] = "SLUS_999.99;1";
  std::memcpy(core->ram() + 0x4000, text, sizeof text);
  char buffer[8];
  // At most size minus one characters are copied and the buffer is always terminated: 8 bytes
  // gives 7 characters, 1 byte gives 0 and a lone terminator.
  EXPECT_EQ(core->readCString(0x80004000, buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "SLUS_99");
  char one[1];
  EXPECT_EQ(core->readCString(0x80004000, one, 1), 0u);
  EXPECT_EQ(one[0], '\0');

  std::uint8_t out[4];
  core->readBytes(0x80004000, out);
  EXPECT_EQ(std::memcmp(out, "SLUS", 4), 0);
  // A span that does not map as a whole is read byte by byte, through the mirror.
  core->ram()[0x1FFFFF] = 0x11;
  core->ram()[0] = 0x22;
  std::uint8_t edge[2];
  core->readBytes(0x801FFFFF, edge);
  EXPECT_EQ(edge[0], 0x11);
  EXPECT_EQ(edge[1], 0x22);
}

// Each Scope installs its journal on the core for its block and takes it off again on exit, which
// the final check on core->journal confirms.
TEST_F(MemoryTest, DeviceAccessGoesThroughTheJournal) {
  using psx::cpu::SideEffect;
  using psx::cpu::SideEffectJournal;
  using psx::cpu::SideEffectKind;
  using psx::cpu::SideEffectMode;
  {
    // Original mode: the read is performed and recorded.
    SideEffectJournal journal(SideEffectMode::original);
    SideEffectJournal::Scope scope(*core, journal);
    // The fixture's device answers 0x1C10 here; the read is both performed and entered as one
    // device_read effect.
    EXPECT_EQ(core->mem_r16(0x1F801C10), 0x1C10u);
    ASSERT_EQ(journal.effects().size(), 1u);
    EXPECT_EQ(journal.effects()[0], (SideEffect{SideEffectKind::device_read, 0x1F801C10, 2, 0x1C10}));
  }
  {
    // Native mode: a replayed value is returned without reaching the device, and writes are dropped.
    const std::vector<SideEffect> recorded{{SideEffectKind::device_read, 0x1F801C10, 2, 0x4242}};
    SideEffectJournal journal(SideEffectMode::native, recorded);
    SideEffectJournal::Scope scope(*core, journal);
    owner->reached.clear();
    EXPECT_EQ(core->mem_r16(0x1F801C10), 0x4242u);
    core->mem_w16(0x1F801C00, 0x1234, ExecutableWriteSource::cpu);
    core->deviceWrite(0x1F801C02, 0x5678, 2);
    EXPECT_TRUE(owner->reached.empty());
    // The replayed read stays as effect 0, so the two dropped writes, through mem_w16 and through
    // deviceWrite alike, are effects 1 and 2.
    ASSERT_EQ(journal.effects().size(), 3u);
    EXPECT_EQ(journal.effects()[1], (SideEffect{SideEffectKind::device_write, 0x1F801C00, 2, 0x1234}));
    EXPECT_EQ(journal.effects()[2], (SideEffect{SideEffectKind::device_write, 0x1F801C02, 2, 0x5678}));
  }
  {
    // A discarded journal reads the guest clock registers live, without logging them.
    core->io_write(0x1F801110, 0x2345, 2);
    core->io_write(0x1F801120, 0xBCDE, 2);
    SideEffectJournal journal(SideEffectMode::discarded);
    SideEffectJournal::Scope scope(*core, journal);
    EXPECT_EQ(core->mem_r16(0x1F801110), 0x2345u);
    // 0x9F801120 is the kseg0 form of the second register, so the read goes through the same
    // mirror fold as a physical address.
    EXPECT_EQ(core->mem_r16(0x9F801120), 0xBCDEu);
    EXPECT_TRUE(journal.effects().empty());
  }
  EXPECT_EQ(core->journal, nullptr);
}

TEST_F(MemoryTest, KeepStoresOutsideGuestStorageIsFatal) {
  // The threadsafe style re-runs the test binary for the child, and resetting the log sends the
  // child's error line to standard error where EXPECT_DEATH matches it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log.reset();  // the child's lines go to standard error
  EXPECT_DEATH(core->keepStores({0x1F801000, 4}), "\\[redraw:error\\] kept span 0x1F801000\\+0x4 is not guest storage");
}

}  // namespace
}  // namespace psx::test
