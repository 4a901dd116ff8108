/*
 * Tests how OwnershipVerdict compares two frame records. It groups each record's primitives by the
 * writer's code and OT table and hashes each group's drawn fields. It reports a finding for each
 * group that changes, appears or vanishes. judge returns true, meaning still, only when no finding
 * is made, and it logs a summary. The fixture interns three writers: a guest writer with a
 * function, a guest writer without one, and a block-DMA writer. It then builds 16x16 sprites that
 * use them.
 */
#include "runtime/psx/present/ownership_verdict.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::test {
namespace {

using namespace psx::present;

class OwnershipVerdictTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // Interned in the ledger before any record is built, so these ids resolve to writers when
    // judge and collect look them up.
    sprites = core->ownerLedger.intern({WriterKind::guest, 0x80020010, 0x80020000, 0, {}, 0});
    hud = core->ownerLedger.intern({WriterKind::guest, 0x80030040, 0, 0, {}, 0});
    dma = core->ownerLedger.intern({WriterKind::blockDma, 0x80040000, 0x80040000, 0, {}, 0});
  }

  // Builds a 16x16 sprite whose packet address comes from x, so sprites at different x lie at
  // different words. For example, x = 11 gives 0x80100000 + 44.
  static DrawPrimitive sprite(std::uint32_t writer, std::int32_t x, std::int32_t y, std::optional<OtSlot> slot = {}) {
    DrawPrimitive p;
    p.kind = PrimitiveKind::sprite;
    p.command = 0x64;
    p.vertexCount = 1;
    p.spriteWidth = 16;
    p.spriteHeight = 16;
    p.vertices[0] = {.x = x, .y = y, .r = 128, .g = 128, .b = 128, .u = 8, .v = 8};
    p.state.areaRight = 319;
    p.state.areaBottom = 239;
    p.writer = writer;
    p.wordAddress = 0x80100000 + static_cast<std::uint32_t>(x) * 4;
    p.slot = slot;
    return p;
  }

  static FrameRecord record(std::uint64_t number, std::vector<DrawPrimitive> prims) {
    FrameRecord r;
    r.reset(number, true);
    for (const DrawPrimitive& p : prims) r.append(p);
    return r;
  }

  std::uint32_t sprites = 0, hud = 0, dma = 0;
  OwnershipVerdict verdict;
};

TEST_F(OwnershipVerdictTest, HashStepFollowsItsRule) {
  // With seed 0 the shifted seed terms add nothing, so the result is the constant plus 5, and the
  // low byte goes from 0x15 to 0x1A.
  EXPECT_EQ(hashStep(0, 5), 0x9E3779B97F4A7C1Aull);
  // s = 1: 1 ^ (2 + K + 64 + 0)
  EXPECT_EQ(hashStep(1, 2), 1ull ^ (2ull + 0x9E3779B97F4A7C15ull + 64ull));
}

// Every field that changes what is drawn must change the hash. The packet address and the writer
// must not, and neither must a shift of the drawing offset that moves the area and the vertex with
// it.
TEST_F(OwnershipVerdictTest, EveryDrawnFieldChangesTheHashButTheOffsetDoesNot) {
  FrameRecord r = record(1, {});
  const DrawPrimitive base = sprite(sprites, 10, 20);
  const std::uint64_t h = primitiveHash(r, base);
  struct Case {
    std::function<void(DrawPrimitive&)> change;
    bool same;
    const char* why;
  };
  const Case cases[] = {
      {[](DrawPrimitive& p) { p.vertices[0].x += 1; }, false, "moved one pixel"},
      {[](DrawPrimitive& p) { p.vertices[0].g = 0; }, false, "colour"},
      {[](DrawPrimitive& p) { p.vertices[0].v = 9; }, false, "texel"},
      {[](DrawPrimitive& p) { p.vertices[0].fracX = 0.5f; }, false, "sub-pixel place"},
      {[](DrawPrimitive& p) { p.spriteHeight = 8; }, false, "sprite size"},
      {[](DrawPrimitive& p) { p.flipY = true; }, false, "flip"},
      {[](DrawPrimitive& p) { p.command = 0x65; }, false, "command"},
      {[](DrawPrimitive& p) { p.state.blend = 2; }, false, "blend"},
      {[](DrawPrimitive& p) { p.state.pageX = 64; }, false, "texture page"},
      {[](DrawPrimitive& p) { p.state.areaBottom = 200; }, false, "drawing area"},
      {[](DrawPrimitive& p) { p.clutWord = 0x7FC0; }, false, "CLUT word"},
      {[](DrawPrimitive& p) {
         // The offset, the area and the vertex all move by 240 together. The position relative to
         // the offset is unchanged, so the hash stays equal.
         p.state.offsetY += 240;
         p.state.areaTop += 240;
         p.state.areaBottom += 240;
         p.vertices[0].y += 240;
       },
       true, "the other buffer of a double-buffered picture"},
      {[](DrawPrimitive& p) { p.wordAddress += 64; }, true, "where the packet lies"},
      {[](DrawPrimitive& p) { p.writer = 99; }, true, "who wrote it groups, not hashes"},
  };
  for (const Case& c : cases) {
    DrawPrimitive p = base;
    c.change(p);
    // Checks only whether the hash matches the base, against each case's expected answer.
    EXPECT_EQ(primitiveHash(r, p) == h, c.same) << c.why;
  }
}

// Two records with equal groups give no findings. The log counts two groups, one per writer.
TEST_F(OwnershipVerdictTest, IdenticalRecordsAreStill) {
  const FrameRecord a = record(1, {sprite(sprites, 10, 10), sprite(hud, 0, 0)});
  const FrameRecord b = record(2, {sprite(sprites, 10, 10), sprite(hud, 0, 0)});
  EXPECT_TRUE(verdict.judge(a, b, core->ownerLedger));
  EXPECT_TRUE(verdict.findings().empty());
  EXPECT_TRUE(logged("record=1->2: 2 group(s), 0 finding(s), still=true"));
}

// Moving one of the two sprites by one pixel changes only the sprites group. The finding spans
// slots 3 to 7 of table 2 and counts that group's primitives in the later record. Its sample
// packet is the moved sprite's packet in b, at x = 11.
TEST_F(OwnershipVerdictTest, AMovedSpriteNamesItsGroup) {
  const OtSlot s3{2, 3}, s7{2, 7};
  const FrameRecord a = record(1, {sprite(sprites, 10, 10, s3), sprite(sprites, 40, 10, s7), sprite(hud, 0, 0)});
  const FrameRecord b = record(2, {sprite(sprites, 11, 10, s3), sprite(sprites, 40, 10, s7), sprite(hud, 0, 0)});
  EXPECT_FALSE(verdict.judge(a, b, core->ownerLedger));
  ASSERT_EQ(verdict.findings().size(), 1u);
  const OwnerFinding& f = verdict.findings()[0];
  EXPECT_EQ(f.reason, OwnerReason::moving);
  EXPECT_EQ(f.cause, HeldCause::none);
  EXPECT_EQ(f.writer, sprites);
  EXPECT_EQ(f.function, 0u);
  EXPECT_EQ(f.table, 2);
  EXPECT_EQ(f.bucketLow, 3u);
  EXPECT_EQ(f.bucketHigh, 7u);
  EXPECT_EQ(f.primitives, 2u);
  EXPECT_EQ(f.samplePacket, 0x80100000u + 11 * 4);
  EXPECT_EQ(f.command, 0x64);
}

// The dma group appears, so its finding comes first with the port reason. The hud group vanishes
// and is reported as moving with 0 primitives.
TEST_F(OwnershipVerdictTest, AppearingAndVanishingGroups) {
  const FrameRecord a = record(1, {sprite(sprites, 10, 10), sprite(sprites, 20, 10), sprite(hud, 0, 0)});
  const FrameRecord b = record(2, {sprite(sprites, 10, 10), sprite(sprites, 20, 10), sprite(dma, 5, 5)});
  EXPECT_FALSE(verdict.judge(a, b, core->ownerLedger));
  ASSERT_EQ(verdict.findings().size(), 2u);
  // New groups of the later record come first, then the vanished ones.
  EXPECT_EQ(verdict.findings()[0].reason, OwnerReason::port);
  EXPECT_EQ(verdict.findings()[0].writer, dma);
  EXPECT_EQ(verdict.findings()[0].primitives, 1u);
  EXPECT_EQ(verdict.findings()[1].reason, OwnerReason::moving);
  EXPECT_EQ(verdict.findings()[1].writer, hud);
  EXPECT_EQ(verdict.findings()[1].primitives, 0u);
  // Without slots: no table, buckets 0 and 0.
  EXPECT_EQ(verdict.findings()[1].table, kNoTable);
  EXPECT_EQ(verdict.findings()[1].bucketLow, 0u);
  EXPECT_EQ(verdict.findings()[1].bucketHigh, 0u);
}

// collect splits the sprites writer by table. It puts writer 0 and the unknown id 77 into one
// group with code 0 and count 2. In b, table 2 gains a duplicate sprite, so that group alone
// changes and now counts 2 primitives.
TEST_F(OwnershipVerdictTest, GroupsSplitByTableAndUnknownWritersShareOne) {
  // One writer drawing into two tables makes two groups; a changed count is a change.
  const FrameRecord a = record(1, {sprite(sprites, 1, 1, OtSlot{1, 0}), sprite(sprites, 2, 2, OtSlot{2, 0}),
                                   sprite(0, 3, 3), sprite(77, 4, 4)});
  const FrameRecord b = record(2, {sprite(sprites, 1, 1, OtSlot{1, 0}), sprite(sprites, 2, 2, OtSlot{2, 0}),
                                   sprite(sprites, 2, 2, OtSlot{2, 0}), sprite(0, 3, 3), sprite(77, 4, 4)});
  std::vector<OwnershipVerdict::Group> groups;
  OwnershipVerdict::collect(a, core->ownerLedger, groups);
  ASSERT_EQ(groups.size(), 3u) << "table 1, table 2 and the unknown writers";
  EXPECT_EQ(groups[2].count, 2u);
  EXPECT_EQ(groups[2].code, 0u);
  EXPECT_EQ(groups[0].code, 0x80020000u);

  EXPECT_FALSE(verdict.judge(a, b, core->ownerLedger));
  ASSERT_EQ(verdict.findings().size(), 1u);
  EXPECT_EQ(verdict.findings()[0].table, 2);
  EXPECT_EQ(verdict.findings()[0].primitives, 2u);
}

// The CLUT's contents take part in the hash. Equal palettes are still. Changing only entry 15
// makes one finding, and c judged against another record with the same changed palette is still.
TEST_F(OwnershipVerdictTest, ClutContentsEnterTheHash) {
  const std::vector<std::uint16_t> palette(16, 0x1234);
  std::vector<std::uint16_t> changed = palette;
  changed[15] = 0x4321;
  auto withClut = [&](std::uint64_t number, const std::vector<std::uint16_t>& clut) {
    FrameRecord r = record(number, {});
    DrawPrimitive p = sprite(sprites, 10, 10);
    p.clutWord = 0x7FC0;
    // appendClut returns the palette's offset in the record's pool. The primitive holds that
    // offset, so hashing can read the palette contents and not just the CLUT word.
    p.clutOffset = r.appendClut(clut);
    r.append(p);
    return r;
  };
  const FrameRecord a = withClut(1, palette);
  const FrameRecord b = withClut(2, palette);
  const FrameRecord c = withClut(3, changed);
  EXPECT_TRUE(verdict.judge(a, b, core->ownerLedger));
  EXPECT_FALSE(verdict.judge(b, c, core->ownerLedger)) << "b's groups are reused as the earlier side";
  EXPECT_EQ(verdict.findings().size(), 1u);
  EXPECT_TRUE(verdict.judge(c, withClut(4, changed), core->ownerLedger));
}

}  // namespace
}  // namespace psx::test
