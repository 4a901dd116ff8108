// CLUTs of in-between primitives: shared from the shown record, read from VRAM
// (columns wrapping), cross-faded between two phases of a cycled row, and the
// cycled rows sampled from the title's phase tables.
#include "runtime/psx/present/record_cluts.h"

#include <gtest/gtest.h>

#include "tests/runtime/psx/core/fixture.h"

namespace psx::present {
namespace {

constexpr std::uint32_t kPhaseTable = 0x80060000;

std::uint16_t clutWord(std::uint32_t x, std::uint32_t y) { return static_cast<std::uint16_t>(x / 16 | y << 6); }

DrawPrimitive textured(std::int32_t depth, std::uint16_t clut, std::uint32_t offset = kNoClut) {
  DrawPrimitive p;
  p.textured = true;
  p.state.mode = depth;
  p.clutWord = clut;
  p.clutOffset = offset;
  return p;
}

// Phase 0 is red, phase 1 green, with a transparent entry on each side and one
// entry with bit 15 set.
std::array<std::uint16_t, 16> phase(int which) {
  std::array<std::uint16_t, 16> colours{};
  colours.fill(which == 0 ? 0x001F : 0x03E0);
  colours[1] = which == 0 ? 0x0000 : 0x03E0;
  colours[2] = which == 0 ? 0x001F : 0x0000;
  colours[3] = which == 0 ? 0x801F : 0x83E0;
  return colours;
}

class OneCycledRow final : public PaletteCycles {
 public:
  void regions(Core&, std::vector<CycledRegion>& out) const override { out.push_back({32, 10, kPhaseTable, 2}); }
};

class RecordClutsTest : public psx::test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    vram.resize(1024 * 512);
    for (std::size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<std::uint16_t>(i * 7 + 1);
    for (int which = 0; which < 2; ++which) {
      const auto colours = phase(which);
      for (std::uint32_t i = 0; i < 16; ++i) core->mem_w16(kPhaseTable + 32 * which + 2 * i, colours[i],
                                                           psx::cpu::ExecutableWriteSource::native);
    }
    const auto p0 = phase(0), p1 = phase(1);
    previous.clutPool.assign(p0.begin(), p0.end());
    previous.append(textured(0, kCycled, 0));
    // The shown record holds its CLUT twice; the lower offset is the one taken.
    shown.clutPool.assign(p1.begin(), p1.end());
    shown.clutPool.insert(shown.clutPool.end(), p1.begin(), p1.end());
    shown.append(textured(0, kCycled, 16));
    shown.append(textured(0, kCycled, 0));
    out.clutPool = shown.clutPool;
  }

  static constexpr std::uint16_t kCycled = (32 / 16) | (10 << 6);
  std::vector<std::uint16_t> vram;
  FrameRecord previous, shown, out;
  RecordCluts cluts;
};

TEST_F(RecordClutsTest, SharesTheShownClutAndReadsMissingOnesFromVram) {
  cluts.index(shown, {&previous, 0.5f, nullptr});
  DrawPrimitive a = textured(0, kCycled), b = textured(0, kCycled);
  ASSERT_TRUE(cluts.resolve(out, a, vram));
  ASSERT_TRUE(cluts.resolve(out, b, vram));
  EXPECT_EQ(a.clutOffset, 0u);  // without cycled rows nothing is cross-faded
  EXPECT_EQ(b.clutOffset, 0u);

  // An 8-bit CLUT at column 1008 of line 5 that only VRAM has: 256 entries, the
  // columns wrapping from 1023 to 0.
  DrawPrimitive c = textured(1, clutWord(1008, 5)), d = textured(1, clutWord(1008, 5));
  ASSERT_TRUE(cluts.resolve(out, c, vram));
  ASSERT_TRUE(cluts.resolve(out, d, vram));
  EXPECT_EQ(c.clutOffset, 32u);
  EXPECT_EQ(d.clutOffset, 32u);
  ASSERT_EQ(out.clutPool.size(), 32u + 256u);
  EXPECT_EQ(out.clutPool[32], vram[5 * 1024 + 1008]);
  EXPECT_EQ(out.clutPool[32 + 15], vram[5 * 1024 + 1023]);
  EXPECT_EQ(out.clutPool[32 + 16], vram[5 * 1024 + 0]);
  EXPECT_EQ(out.clutPool[32 + 255], vram[5 * 1024 + 239]);

  // Untextured and 15-bit primitives need no CLUT.
  DrawPrimitive flat;
  DrawPrimitive direct = textured(2, kCycled);
  ASSERT_TRUE(cluts.resolve(out, flat, vram));
  ASSERT_TRUE(cluts.resolve(out, direct, vram));
  EXPECT_EQ(flat.clutOffset, kNoClut);
  EXPECT_EQ(direct.clutOffset, kNoClut);
  EXPECT_EQ(RecordCluts::find(cluts.current(), 1u << 16 | clutWord(1008, 5))->pool, 32u);
  EXPECT_EQ(RecordCluts::find(cluts.current(), 0x12345), nullptr);
}

TEST_F(RecordClutsTest, TwoPhasesOfACycledRowCrossFade) {
  CycledRows rows;
  const OneCycledRow cycles;
  rows.sample(*core, &cycles);
  ASSERT_EQ(rows.rows().size(), 1u);
  EXPECT_EQ(rows.words().size(), 32u);
  const auto p0 = phase(0), p1 = phase(1);
  EXPECT_TRUE(rows.steps(32, 10, p0, p1));
  EXPECT_FALSE(rows.steps(48, 10, p0, p1));  // another row
  EXPECT_FALSE(rows.steps(32, 10, p0, std::span(p1).first(15)));
  std::array<std::uint16_t, 16> other = p1;
  other[0] = 0x7C00;
  EXPECT_FALSE(rows.steps(32, 10, p0, other));
  EXPECT_TRUE(rows.holds(rows.rows()[0], p1));
  EXPECT_FALSE(rows.holds(rows.rows()[0], other));

  cluts.index(shown, {&previous, 0.5f, &rows});
  DrawPrimitive a = textured(0, kCycled), b = textured(0, kCycled);
  ASSERT_TRUE(cluts.resolve(out, a, vram));
  ASSERT_TRUE(cluts.resolve(out, b, vram));
  EXPECT_EQ(a.clutOffset, 32u);
  EXPECT_EQ(b.clutOffset, 32u);  // the cross-fade is made once and shared
  ASSERT_EQ(out.clutPool.size(), 48u);
  // Red 31 -> green 31 half way: 15.5 rounds to even 16 on both, 0x0210.
  EXPECT_EQ(out.clutPool[32 + 0], 0x0210u);
  EXPECT_EQ(out.clutPool[32 + 1], 0x03E0u);  // transparent before: the current entry
  EXPECT_EQ(out.clutPool[32 + 2], 0x0000u);  // transparent now: the current entry
  EXPECT_EQ(out.clutPool[32 + 3], 0x8210u);  // bit 15 is the current entry's
  EXPECT_TRUE(logged("in-between at t=0.50 cross-fades the cycled CLUT row (32, 10)"));

  // A phase table outside guest memory is left out, never read through a device.
  class PortTable final : public PaletteCycles {
   public:
    void regions(Core&, std::vector<CycledRegion>& out) const override {
      out.push_back({32, 10, 0x1F801810, 2});
      out.push_back({48, 11, kPhaseTable, 1});
    }
  };
  const PortTable ports;
  rows.sample(*core, &ports);
  ASSERT_EQ(rows.rows().size(), 1u);
  EXPECT_EQ(rows.rows()[0].x, 48);
  EXPECT_EQ(rows.words().size(), 16u);
  EXPECT_TRUE(owner->reached.empty());
  EXPECT_TRUE(logged("the cycled CLUT row (32, 10) has 2 phase(s) at 0x1F801810, which is not guest memory"));

  // Without palette cycles the rows are empty again.
  rows.sample(*core, nullptr);
  EXPECT_TRUE(rows.rows().empty());
}

TEST_F(RecordClutsTest, EightBitClutsAreNeverCrossFaded) {
  CycledRows rows;
  const OneCycledRow cycles;
  rows.sample(*core, &cycles);
  // 256-entry CLUTs at the cycled row's place whose first 16 entries are the two phases.
  std::vector<std::uint16_t> before(256, 0x1111), after(256, 0x2222);
  const auto p0 = phase(0), p1 = phase(1);
  std::copy(p0.begin(), p0.end(), before.begin());
  std::copy(p1.begin(), p1.end(), after.begin());
  previous.clutPool.insert(previous.clutPool.end(), before.begin(), before.end());
  previous.append(textured(1, kCycled, 16));
  shown.clutPool.insert(shown.clutPool.end(), after.begin(), after.end());
  shown.append(textured(1, kCycled, 32));
  out.clutPool = shown.clutPool;
  cluts.index(shown, {&previous, 0.5f, &rows});
  DrawPrimitive eight = textured(1, kCycled);
  ASSERT_TRUE(cluts.resolve(out, eight, vram));
  EXPECT_EQ(eight.clutOffset, 32u);
  EXPECT_EQ(out.clutPool.size(), 32u + 256u);
}

TEST_F(RecordClutsTest, AFullPoolRefuses) {
  cluts.index(shown);
  out.clutPool.resize(FrameRecord::kMaxPoolHalfwords - 8);
  DrawPrimitive missing = textured(0, clutWord(512, 100));
  EXPECT_FALSE(cluts.resolve(out, missing, vram));
}

}  // namespace
}  // namespace psx::present
