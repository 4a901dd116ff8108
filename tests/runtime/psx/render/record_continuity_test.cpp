// The record rasteriser's pictures over a run of records: reseeding and applying
// in sequence, in-betweens over the current or previous picture, undrawn rows
// filled from their neighbours, canvases kept least recently used first, a scale
// change, and the records held across a state restore.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/psx/render/record_rasterizer.h"
#include "tests/runtime/psx/render/render_support.h"

namespace psx::render {
namespace {

using psx::present::FrameRecord;
using psx::present::VramFill;
using testing::RenderEnv;

// Row y of VRAM holds y + 1 everywhere, so any two rows differ.
std::vector<std::uint16_t> rowsVram() {
  std::vector<std::uint16_t> v(psx::gpu::kVramHalfwords);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(i / 1024 + 1);
  return v;
}

FrameRecord recordOf(std::uint64_t number, std::vector<VramFill> fills = {}, bool intact = true) {
  FrameRecord r;
  r.reset(number, intact);
  for (const VramFill& f : fills) r.append(f);
  return r;
}

class RecordContinuity : public ::testing::Test {
 protected:
  void SetUp() override {
    device.bringUp();
    rasterizer = std::make_unique<RecordRasterizer>(device);
  }
  bool show(const FrameRecord& r, const FrameRecord* inBetween = nullptr, bool ahead = false, int scale = 1,
            RecordView v = {}) {
    if (v.display.empty()) v = view;
    gfx::CommandBuffer* commands = device.acquire();
    const bool drawn = rasterizer->show(commands, r, inBetween, false, ahead, vram, scale, v, nullptr);
    EXPECT_TRUE(device.submit(commands, "continuity test"));
    return drawn;
  }
  std::vector<std::uint16_t> download(const RecordPicture& p) {
    MappedTransfer m = rasterizer->download(p);
    std::vector<std::uint16_t> out;
    if (!m) return out;
    const std::size_t n = std::size_t(p.source.right - p.source.left) * p.scale * std::size_t(p.source.bottom - p.source.top) * p.scale;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>(m.data()[2 * i] | (m.data()[2 * i + 1] << 8)));
    return out;
  }

  RenderEnv env;
  RenderDevice device;
  std::unique_ptr<RecordRasterizer> rasterizer;
  std::vector<std::uint16_t> vram = rowsVram();
  RecordView view{{0, 0, 320, 240}, 0, 0, 0};
};

TEST_F(RecordContinuity, RecordsInSequenceApplyAndGapsReseed) {
  struct Step {
    std::uint64_t number;
    bool ahead;
    std::uint64_t reseeds, advances, lastDrawn;
  };
  const Step steps[] = {
      {10, false, 1, 0, 10},  // the first reseeds
      {11, false, 1, 1, 11},  // in sequence: applied
      {12, false, 1, 2, 12},
      {12, false, 1, 2, 12},  // a repeat changes nothing
      {14, false, 2, 2, 14},  // a jump reseeds
      {20, true, 3, 2, 20},   // seeded while the GPU holds unsealed work ...
      {21, false, 4, 2, 21},  // ... so the next one reseeds too
      {22, false, 4, 3, 22},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.number);
    show(recordOf(s.number, {{600, 0, 16, 1, 0x1234, -1}}), nullptr, s.ahead);
    EXPECT_EQ(rasterizer->reseeds(), s.reseeds);
    EXPECT_EQ(rasterizer->advances(), s.advances);
    EXPECT_EQ(rasterizer->lastDrawn(), s.lastDrawn);
  }
  // A record that is not intact reseeds.
  show(recordOf(23, {}, false));
  EXPECT_EQ(rasterizer->reseeds(), 5u);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

TEST_F(RecordContinuity, InBetweensComposeOverTheCurrentOrThePreviousPicture) {
  show(recordOf(1));
  const FrameRecord second = recordOf(2, {{0, 0, 16, 1, 0x0101, -1}});
  show(second);  // applied: row 0 starts with 0x0101
  // Led on from the current picture: both fills show.
  const FrameRecord leading = recordOf(3, {{16, 0, 16, 1, 0x0202, -1}});
  EXPECT_TRUE(show(second, &leading));
  std::vector<std::uint16_t> got = download(rasterizer->presentChoice());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], 0x0101);
  EXPECT_EQ(got[16], 0x0202);
  // Numbered like the last applied record: composed over the picture before it.
  const FrameRecord replacing = recordOf(2, {{16, 0, 16, 1, 0x0303, -1}});
  EXPECT_TRUE(show(second, &replacing));
  got = download(rasterizer->presentChoice());
  EXPECT_EQ(got[0], 1);  // row 0 of the reseeded picture
  EXPECT_EQ(got[16], 0x0303);
  // Any other number is refused and the current record is shown.
  const FrameRecord stray = recordOf(7, {{16, 0, 16, 1, 0x0404, -1}});
  EXPECT_FALSE(show(second, &stray));
  got = download(rasterizer->presentChoice());
  EXPECT_EQ(got[0], 0x0101);
  EXPECT_EQ(got[16], 1);
  // The current picture was never touched by the in-betweens.
  EXPECT_EQ(rasterizer->lastDrawn(), 2u);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

TEST_F(RecordContinuity, UndrawnRowsTakeTheirDrawnNeighbour) {
  for (int parity : {0, 1}) {
    SCOPED_TRACE(parity);
    // A fill far from the display carries the record's skip parity.
    show(recordOf(100 + 10 * parity, {{600, 300, 16, 2, 0x7FFF, parity}}), nullptr, false, 2);
    const RecordPicture& pick = rasterizer->presentChoice();
    EXPECT_NE(pick.texture, rasterizer->image().picture);
    const std::vector<std::uint16_t> got = download(pick);
    ASSERT_EQ(got.size(), std::size_t{640} * 480);
    auto row = [&](int vramRow) { return got[std::size_t(vramRow) * 2 * 640]; };
    for (int y = 0; y < 240; ++y) {
      const bool undrawn = (y & 1) == parity;
      int want = y + 1;
      if (undrawn && parity == 1) want = y;      // from the row above
      if (undrawn && parity == 0) want = y + 2;  // from the row below
      if (undrawn && parity == 0 && y == 239) want = y + 1;  // no row below: left alone
      ASSERT_EQ(row(y), want) << "row " << y;
      ASSERT_EQ(got[(std::size_t(y) * 2 + 1) * 640 + 5], want) << "second scaled row of " << y;
    }
  }
}

TEST_F(RecordContinuity, AScaleChangeRemakesAndReseeds) {
  show(recordOf(1), nullptr, false, 3, {{0, 0, 320, 240}, 16, 0, 0});
  ASSERT_EQ(rasterizer->canvases().size(), 1u);
  EXPECT_EQ(rasterizer->image().scale, 3);
  show(recordOf(2), nullptr, false, 4, {{0, 0, 320, 240}, 16, 0, 0});
  EXPECT_EQ(rasterizer->image().scale, 4);
  EXPECT_EQ(rasterizer->reseeds(), 2u);
  ASSERT_EQ(rasterizer->canvases().size(), 1u);
  EXPECT_EQ(rasterizer->canvases()[0].plane.scale, 4);
  EXPECT_EQ(gfx::textureWidth(rasterizer->canvases()[0].plane.picture), (320u + 32u) * 4u);
}

TEST_F(RecordContinuity, AThirdCanvasEvictsTheLeastRecentlyUsed) {
  const RecordView a{{0, 0, 320, 240}, 16, 0, 0}, b{{320, 0, 640, 240}, 16, 0, 0}, c{{0, 256, 320, 496}, 16, 0, 0};
  show(recordOf(1), nullptr, false, 1, a);
  show(recordOf(2), nullptr, false, 1, b);
  show(recordOf(3), nullptr, false, 1, a);  // a is used again
  show(recordOf(4), nullptr, false, 1, c);
  ASSERT_EQ(rasterizer->canvases().size(), 2u);
  EXPECT_EQ(rasterizer->canvases()[0].shape.left, 0);
  EXPECT_EQ(rasterizer->canvases()[0].shape.top, 0);
  EXPECT_EQ(rasterizer->canvases()[1].shape.top, 256);
  // The margin canvas presents its display columns at the record image's scale.
  const RecordPicture& pick = rasterizer->presentChoice();
  EXPECT_EQ(pick.source, (psx::gpu::RecordRect{16, 0, 336, 240}));
  EXPECT_EQ(pick.columns, (psx::gpu::RecordRect{16, 0, 336, 240}));
  const std::vector<std::uint16_t> got = download(pick);
  ASSERT_EQ(got.size(), std::size_t{320} * 240);
  EXPECT_EQ(got[0], 257);  // VRAM row 256
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

TEST_F(RecordContinuity, HeldRecordsAreAppliedAfterARestore) {
  show(recordOf(1));
  std::vector<FrameRecord> held;
  held.push_back(recordOf(5, {{0, 0, 16, 1, 0x0A0A, -1}}));
  held.push_back(recordOf(6, {{16, 0, 16, 1, 0x0B0B, -1}}));
  held.push_back(recordOf(7, {{32, 0, 16, 1, 0x0C0C, -1}}));
  rasterizer->restore({}, held);
  const std::uint64_t reseeds = rasterizer->reseeds();
  show(recordOf(7));  // the last held record is the current one: nothing more to draw
  EXPECT_EQ(rasterizer->reseeds(), reseeds + 1);
  EXPECT_EQ(rasterizer->lastDrawn(), 7u);
  EXPECT_TRUE(rasterizer->continuing());
  const std::vector<std::uint16_t> got = download(rasterizer->presentChoice());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], 0x0A0A);
  EXPECT_EQ(got[16], 0x0B0B);
  EXPECT_EQ(got[32], 0x0C0C);
  EXPECT_EQ(got[48], 1);
}

}  // namespace
}  // namespace psx::render

namespace psx::render {
namespace {

// A fill across the whole display width also fills the margins in use; the margin
// canvas shows them beside the display columns.
TEST_F(RecordContinuity, AFullWidthFillReachesIntoTheMargins) {
  const RecordView wide{{0, 0, 320, 240}, 16, 0, 0};
  FrameRecord seed = recordOf(1);
  seed.windows = {{16, 16}, {16, 16}};
  show(seed, nullptr, false, 2, wide);
  FrameRecord next = recordOf(2, {{0, 100, 320, 10, 0x7FFF, -1}});
  next.windows = {{16, 16}, {16, 16}};
  show(next, nullptr, false, 2, wide);
  const RecordPicture& pick = rasterizer->presentChoice();
  EXPECT_EQ(pick.source, (psx::gpu::RecordRect{0, 0, 352, 240}));
  EXPECT_EQ(pick.scale, 2);
  const std::vector<std::uint16_t> got = download(pick);
  ASSERT_EQ(got.size(), std::size_t{704} * 480);
  auto at = [&](int x, int y) { return got[std::size_t(y) * 2 * 704 + std::size_t(x) * 2]; };
  EXPECT_EQ(at(0, 105), 0x7FFF);    // left margin
  EXPECT_EQ(at(351, 105), 0x7FFF);  // right margin
  EXPECT_EQ(at(100, 105), 0x7FFF);  // the display itself
  EXPECT_EQ(at(0, 50), 0);          // margins start cleared
  EXPECT_EQ(at(100, 50), 51);       // VRAM row 50 in the display columns
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

}  // namespace
}  // namespace psx::render

namespace psx::render {
namespace {

// The sprite of the next record: 64 x 32 at (40, 40), 8-bit texels of the page at
// (512, 256) with u = x and v = y (a pure translation), CLUT i = 0x7C00 | i.
FrameRecord spriteOverTheCopy(std::uint64_t number) {
  FrameRecord r = recordOf(number);
  for (std::uint16_t i = 0; i < 256; ++i) r.clutPool.push_back(static_cast<std::uint16_t>(0x7C00 | i));
  psx::present::DrawPrimitive p;
  p.kind = psx::present::PrimitiveKind::sprite;
  p.vertexCount = 1;
  p.textured = true;
  p.vertices[0].x = p.vertices[0].y = 40;
  p.vertices[0].u = p.vertices[0].v = 40;
  p.spriteWidth = 64;
  p.spriteHeight = 32;
  p.clutOffset = 0;
  p.state.pageX = 512;
  p.state.pageY = 256;
  p.state.mode = 1;
  p.state.areaRight = 319;
  p.state.areaBottom = 239;
  r.append(p);
  return r;
}

// A record that copied the displayed picture into VRAM as an 8-bit texture (its
// read-back entry) lets the next record's sprite over that texture sample the
// captured picture of the margin canvas instead: there the fill drawn before the
// copy has red 5, which the weights (red x 1, shift 0) turn into CLUT index 5.
// Without a margin canvas the read-back is ignored and the sprite samples VRAM.
TEST_F(RecordContinuity, ASpriteOverACopiedPictureSamplesTheCapture) {
  const RecordView wide{{0, 0, 320, 240}, 16, 0, 0};
  const psx::present::RecordWindows windows{{16, 16}, {16, 16}};
  psx::present::ReadBackTexture copied{0, 0, 320, 240, 512, 256, 160, 240, 1, {1, 0, 0, 0}};
  for (const bool margin : {true, false}) {
    SCOPED_TRACE(margin);
    rasterizer = std::make_unique<RecordRasterizer>(device);
    const RecordView v = margin ? wide : view;
    FrameRecord seed = recordOf(1);
    seed.windows = windows;
    show(seed, nullptr, false, 2, v);
    FrameRecord drawn = recordOf(2, {{40, 40, 64, 32, 0x0005, -1}});
    drawn.append(copied);
    drawn.windows = windows;
    show(drawn, nullptr, false, 2, v);
    FrameRecord next = spriteOverTheCopy(3);
    next.windows = windows;
    show(next, nullptr, false, 2, v);

    const RecordPicture& pick = rasterizer->presentChoice();
    const int width = pick.source.right - pick.source.left, left = margin ? 16 : 0;
    const std::vector<std::uint16_t> got = download(pick);
    ASSERT_EQ(got.size(), std::size_t(width) * 2 * 240 * 2);
    auto at = [&](int x, int y) { return got[std::size_t(y) * 2 * width * 2 + std::size_t(left + x) * 2]; };
    if (margin) {
      int wrong = 0;
      for (int y = 40; y < 72; ++y) {
        for (int x = 40; x < 104; ++x) wrong += at(x, y) != 0x7C05 ? 1 : 0;
      }
      EXPECT_EQ(wrong, 0) << at(40, 40);
    } else {
      // Texel (1064, 296): the low byte of VRAM row 296's value 297 = 0x129.
      EXPECT_EQ(at(40, 40), 0x7C29);
    }
  }
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

}  // namespace
}  // namespace psx::render

namespace psx::render {
namespace {

// A 15-bit sprite at (16, 0) whose one texel is VRAM (600, 0), outside the display.
FrameRecord spriteOverColumn600(std::uint64_t number) {
  FrameRecord r = recordOf(number);
  psx::present::DrawPrimitive p;
  p.kind = psx::present::PrimitiveKind::sprite;
  p.vertexCount = 1;
  p.textured = true;
  p.vertices[0].x = 16;
  p.vertices[0].y = 0;
  p.vertices[0].u = 24;
  p.vertices[0].v = 0;
  p.spriteWidth = 1;
  p.spriteHeight = 1;
  p.state.pageX = 576;
  p.state.pageY = 0;
  p.state.mode = 2;
  p.state.areaRight = 319;
  p.state.areaBottom = 239;
  r.append(p);
  return r;
}

// An in-between samples textures from the picture it composes over, also where that
// lies outside the display and outside what it draws: over the current picture the
// texel the last record filled, over the previous picture the texel from before that
// fill; and the record applied next samples the current picture again.
TEST_F(RecordContinuity, AnInBetweenSamplesTexturesFromThePictureItComposesOver) {
  const int scale = 2;
  show(recordOf(1), nullptr, false, scale);
  const FrameRecord current = recordOf(2, {{600, 0, 16, 1, 0x0505, -1}});
  show(current, nullptr, false, scale);
  auto shownAt16 = [&] {
    const std::vector<std::uint16_t> got = download(rasterizer->presentChoice());
    return got.size() > 32 ? got[16 * scale] : 0xFFFF;
  };
  const FrameRecord leading = spriteOverColumn600(3);
  EXPECT_TRUE(show(current, &leading, false, scale));
  EXPECT_EQ(shownAt16(), 0x0505);
  const FrameRecord replacing = spriteOverColumn600(2);
  EXPECT_TRUE(show(current, &replacing, false, scale));
  EXPECT_EQ(shownAt16(), 1);  // row 0 of the seeded picture
  show(spriteOverColumn600(3), nullptr, false, scale);
  EXPECT_EQ(rasterizer->advances(), 2u);
  EXPECT_EQ(shownAt16(), 0x0505);
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

}  // namespace
}  // namespace psx::render

namespace psx::render {
namespace {

// An applied fill with a skip parity leaves the rows of that parity alone, at every
// scaled row of them; without one it fills every row.
TEST_F(RecordContinuity, AnAppliedFillSkipsTheRowsOfItsParity) {
  for (int parity : {-1, 0, 1}) {
    SCOPED_TRACE(parity);
    rasterizer = std::make_unique<RecordRasterizer>(device);
    show(recordOf(1), nullptr, false, 2);
    show(recordOf(2, {{600, 300, 16, 2, 0x7FFF, parity}}), nullptr, false, 2);
    ASSERT_EQ(rasterizer->advances(), 1u);
    const std::vector<std::uint16_t> got = download({rasterizer->image().picture, {600, 300, 616, 302}, {600, 300, 616, 302}, 2});
    ASSERT_EQ(got.size(), std::size_t{32} * 4);
    for (int row = 0; row < 4; ++row) {
      const int y = 300 + row / 2;
      const std::uint16_t want = (y & 1) == parity ? static_cast<std::uint16_t>(y + 1) : 0x7FFF;
      EXPECT_EQ(got[std::size_t(row) * 32], want) << "scaled row " << row;
      EXPECT_EQ(got[std::size_t(row) * 32 + 31], want) << "scaled row " << row;
    }
  }
  EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
}

}  // namespace
}  // namespace psx::render
