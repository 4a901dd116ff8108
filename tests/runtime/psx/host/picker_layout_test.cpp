/*
 * Checks PickerLayout, the geometry of side-by-side slanted panels, and PickerPanes, which turns
 * that geometry into draw panes. A layout is built from a panel count and a Motion of share, slant
 * and response, then given a surface and a selection. targets() holds each panel's fraction of the
 * width, and widths() glides toward those fractions on each advance(). layoutAt and panel turn
 * fractions into a frame, four leaning edge positions and a cover rectangle, which logoRect,
 * imageSize and PickerPanes::build then read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/psx/host/picker_layout.h"
#include "runtime/psx/render/render_device.h"

namespace psx::host {
namespace {

// Expected horizontal geometry of one panel. Frame and cover start at y 0 and span the full height
// that expectEdges is given. The four edge values are the x positions of the left and right edges
// at the top and at the bottom.
struct Edges {
  std::int32_t frameX, frameWidth;
  std::int32_t topLeft, bottomLeft, topRight, bottomRight;
  std::int32_t coverX, coverWidth;
};

// Compares a PanelLayout with the expected edges and labels each failure with the case name, since
// the callers loop over tables.
void expectEdges(const PanelLayout& g, const Edges& want, int height, const std::string& what) {
  EXPECT_EQ(g.frame, (PanelRect{want.frameX, 0, want.frameWidth, height})) << what;
  EXPECT_EQ(g.topLeft, want.topLeft) << what;
  EXPECT_EQ(g.bottomLeft, want.bottomLeft) << what;
  EXPECT_EQ(g.topRight, want.topRight) << what;
  EXPECT_EQ(g.bottomRight, want.bottomRight) << what;
  EXPECT_EQ(g.cover, (PanelRect{want.coverX, 0, want.coverWidth, height})) << what;
}

TEST(PickerLayoutTest, PanelGeometryOnA1000By600Surface) {
  struct Case {
    const char* name;
    int count;
    float slant;
    int focus;
    int panel;
    Edges want;
  };
  // The cover runs from the leftmost to the rightmost point of the panel's leaning edges: panel 1
  // runs from 150 to 850, which is 700 wide. An outer edge on the surface border stands upright,
  // as panel 0's left edge at 0 and panel 2's right edge at 1000 show. The bottom is always the
  // top plus the slant: 162 + 75 = 237 in the odd case, and 249 - 100 = 149 in the negative one.
  const Case cases[] = {
      // Targets 0.2, 0.6, 0.2: s = 100, half 50, each inner edge leans from boundary-50 to boundary+50.
      {"three, focus 1, panel 1", 3, 0.1f, 1, 1, {200, 600, 150, 250, 750, 850, 150, 700}},
      {"three, focus 1, panel 0", 3, 0.1f, 1, 0, {0, 200, 0, 0, 150, 250, 0, 250}},
      {"three, focus 1, panel 2", 3, 0.1f, 1, 2, {800, 200, 750, 850, 1000, 1000, 750, 250}},
      // s = -100, half = -99/2 = -49 truncated towards zero.
      {"negative slant", 3, -0.1f, 1, 1, {200, 600, 249, 149, 849, 749, 149, 700}},
      // s = 75, half = 38.
      {"odd slant", 3, 0.075f, 1, 1, {200, 600, 162, 237, 762, 837, 162, 675}},
      {"one panel stands upright", 1, 0.1f, 0, 0, {0, 1000, 0, 0, 1000, 1000, 0, 1000}},
  };
  for (const Case& c : cases) {
    PickerLayout layout(c.count, {0.6f, c.slant, 0.25f});
    layout.setSurface(1000, 600);
    layout.setSelection(c.focus);
    // setSelection moves only the targets, while the widths catch up over later advance calls, so
    // passing targets() gives the settled geometry for the new focus.
    const PanelLayout g = layout.layoutAt(c.panel, layout.targets());
    expectEdges(g, c.want, 600, c.name);
    // The slant in pixels is the fraction times the 1000-pixel width: -0.1 gives -100, 0.075 (the
    // only case under 0.08) gives 75, and 0.1 gives 100. The single upright panel also reports
    // 100.
    EXPECT_EQ(g.slantPixels, c.slant < 0 ? -100 : (c.slant < 0.08f ? 75 : 100)) << c.name;
    // A panel's picture is sized to its cover, for example 700 by 600 for the middle of three.
    const psx::present::PixelSize image = layout.imageSize(c.panel);
    EXPECT_EQ(image.width, c.want.coverWidth) << c.name;
    EXPECT_EQ(image.height, 600) << c.name;
  }
}

TEST(PickerLayoutTest, ConstructionClampsItsInputs) {
  struct Case {
    const char* name;
    int count;
    PickerLayout::Motion motion;
    int wantCount;
    float wantShare, wantResponse;
    std::vector<float> wantTargets;
  };
  // Share is clamped to 0..1, response to 0.01..1, and count to 0..8. The selected panel (panel 0
  // here) takes the share and the others split the rest evenly: nine panels become eight, with 0.7
  // / 7 = 0.1 each. A single panel takes 1.0 while selectedShare still reports the requested 0.3.
  const Case cases[] = {
      {"share above 1", 3, {1.5f, 0.1f, 0.25f}, 3, 1.0f, 0.25f, {1.0f, 0.0f, 0.0f}},
      {"negative share", 2, {-0.5f, 0.1f, 0.25f}, 2, 0.0f, 0.25f, {0.0f, 1.0f}},
      {"response 0", 2, {0.6f, 0.1f, 0.0f}, 2, 0.6f, 0.01f, {0.6f, 0.4f}},
      {"response above 1", 2, {0.6f, 0.1f, 2.0f}, 2, 0.6f, 1.0f, {0.6f, 0.4f}},
      {"one panel takes everything", 1, {0.3f, 0.1f, 0.25f}, 1, 0.3f, 0.25f, {1.0f}},
      {"nine panels become eight", 9, {0.3f, 0.1f, 0.25f}, 8, 0.3f, 0.25f,
       {0.3f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}},
      {"negative count", -2, {0.6f, 0.1f, 0.25f}, 0, 0.6f, 0.25f, {}},
  };
  for (const Case& c : cases) {
    const PickerLayout layout(c.count, c.motion);
    EXPECT_EQ(layout.count(), c.wantCount) << c.name;
    EXPECT_FLOAT_EQ(layout.selectedShare(), c.wantShare) << c.name;
    EXPECT_FLOAT_EQ(layout.response(), c.wantResponse) << c.name;
    ASSERT_EQ(layout.targets().size(), c.wantTargets.size()) << c.name;
    for (std::size_t i = 0; i < c.wantTargets.size(); ++i) {
      EXPECT_NEAR(layout.targets()[i], c.wantTargets[i], 1e-6) << c.name << " target " << i;
      // At construction the widths equal the targets exactly, so nothing glides until the
      // selection changes.
      EXPECT_EQ(layout.widths()[i], layout.targets()[i]) << c.name << ": the first frame does not glide";
    }
  }
}

TEST(PickerLayoutTest, WidthsGlideAndSnapToTheTargets) {
  // A response of 0.5 moves each width half its remaining gap per advance. Selecting panel 1 sends
  // panel 0 from 0.6 toward 0.4, giving 0.5, 0.45 and then 0.425.
  PickerLayout layout(2, {0.6f, 0.1f, 0.5f});
  // Widths already equal targets, so advance reports no movement.
  EXPECT_FALSE(layout.advance()) << "nothing to move at the start";
  layout.setSelection(1);
  // The gap 0.2 halves per frame: 0.2 / 2^k stays above 0.0005 for k = 0..8.
  const float expectLeft[] = {0.5f, 0.45f, 0.425f};
  for (int k = 0; k < 9; ++k) {
    EXPECT_TRUE(layout.advance()) << "frame " << k;
    if (k < 3) {
      EXPECT_NEAR(layout.widths()[0], expectLeft[k], 1e-6) << "frame " << k;
    }
  }
  // The advance that snaps returns false and sets each width exactly to its target.
  EXPECT_FALSE(layout.advance()) << "a gap of 0.00039 snaps";
  EXPECT_EQ(layout.widths()[0], layout.targets()[0]);
  EXPECT_EQ(layout.widths()[1], layout.targets()[1]);
  EXPECT_NEAR(layout.widths()[1], 0.6f, 1e-6);
  // Once settled, further advances keep returning false.
  EXPECT_FALSE(layout.advance());
}

TEST(PickerLayoutTest, EmptySurfaceOrBadIndexGivesEmptyGeometry) {
  PickerLayout layout(3, {});
  // Negative sizes clamp to zero. With no surface, every panel has empty geometry, valid indices 0
  // and 2 included.
  layout.setSurface(-5, -7);
  EXPECT_EQ(layout.surfaceWidth(), 0);
  EXPECT_EQ(layout.surfaceHeight(), 0);
  const PanelLayout none{};
  for (int i : {-1, 0, 2, 3}) {
    const PanelLayout g = layout.panel(i);
    EXPECT_EQ(g.cover, none.cover) << i;
    EXPECT_EQ(g.frame, none.frame) << i;
    EXPECT_EQ(g.topRight, 0) << i;
  }
  layout.setSurface(1000, 600);
  // With a real surface, indices outside 0..count-1 still give empty geometry and a zero image
  // size.
  EXPECT_EQ(layout.panel(3).cover.width, 0);
  EXPECT_EQ(layout.panel(-1).cover.width, 0);
  EXPECT_EQ(layout.imageSize(5).width, 0);
}

TEST(PickerLayoutTest, LogoPlacement) {
  // Upright panel: one panel over 1000 x 600 (edges at 0 and 1000).
  PickerLayout upright(1, {0.6f, 0.0f, 0.25f});
  upright.setSurface(1000, 600);
  // Slanted panel: the middle of three over 1000 x 600 (edges 150 -> 250 and 750 -> 850).
  PickerLayout three(3, {0.6f, 0.1f, 0.25f});
  three.setSurface(1000, 600);
  three.setSelection(1);
  // Narrow panel: one over 100 x 600.
  PickerLayout narrow(1, {0.6f, 0.0f, 0.25f});
  narrow.setSurface(100, 600);
  struct Case {
    const char* name;
    PanelLayout panel;
    LogoSize logo, reference;
    PanelRect want;
  };
  // logoRect picks the largest scale at which the reference fits between the panel's edges and
  // applies it to the logo. In every case here the result is centred horizontally and centred
  // vertically on y = 120. For example, the 120-high smaller logo starts at 120 - 60 = 60. A zero
  // logo side, a negative reference side or an empty panel gives an all-zero rectangle.
  const Case cases[] = {
      // Scale 6: height 240 centred on 120 reaches the top; scale 7 would not.
      {"largest whole scale", upright.panel(0), {100, 40}, {100, 40}, {200, 0, 600, 240}},
      // The reference sets scale 6 for a smaller logo too.
      {"smaller logo, reference's scale", upright.panel(0), {50, 20}, {100, 40}, {350, 60, 300, 120}},
      // Scale 3: top 15, bottom 225; inner edges 187.5 and 752.5; x = ceil(187.5 + 146) = 334.
      {"slanted edges", three.layoutAt(1, three.targets()), {91, 70}, {91, 70}, {334, 15, 273, 210}},
      // No whole scale: 0.5 is the largest that fits 100 pixels; y = round(117.5) = 118.
      {"fractional scale", narrow.panel(0), {200, 10}, {200, 10}, {0, 118, 100, 5}},
      {"empty logo", upright.panel(0), {0, 40}, {100, 40}, {0, 0, 0, 0}},
      {"empty reference", upright.panel(0), {100, 40}, {100, -1}, {0, 0, 0, 0}},
      {"empty panel", PanelLayout{}, {100, 40}, {100, 40}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.panel.logoRect(c.logo, c.reference), c.want) << c.name;
  }
}

TEST(PickerLayoutTest, LogoThatFitsAtNoScaleHasNoSize) {
  // With the whole share on panel 0, panel 1 has no width: its edges cross.
  PickerLayout layout(3, {1.0f, 0.1f, 0.25f});
  layout.setSurface(1000, 600);
  // With zero width no scale fits the tall logo, so both sides come back 0.
  const PanelRect at = layout.panel(1).logoRect({10, 2000}, {10, 2000});
  EXPECT_EQ(at.width, 0);
  EXPECT_EQ(at.height, 0);
}

TEST(PickerLayoutTest, BarThickness) {
  struct Case {
    int height, want;
  };
  // The cases fit whole-number height / 200 with a floor of 1: 399 gives 1, 400 gives 2 and 1080
  // gives 5.
  for (const Case c : {Case{0, 1}, Case{200, 1}, Case{399, 1}, Case{400, 2}, Case{599, 2}, Case{600, 3},
                       Case{1080, 5}}) {
    EXPECT_EQ(pickerBarThickness(c.height), c.want) << c.height;
  }
}

// The pointers are only compared, never dereferenced; multiplying by 16 keeps them distinct and
// non-null for n of 1 or more.
gfx::Texture* fakeTexture(std::uintptr_t n) { return reinterpret_cast<gfx::Texture*>(n * 16); }

// box holds origin x, origin y, width and height. seam holds edge x positions in the order
// top-left, bottom-left, top-right, bottom-right, as the bar cases show.
void expectPane(const psx::render::Pane& pane, gfx::Texture* texture, bool white, std::array<float, 4> box,
                std::array<float, 4> seam, std::array<float, 4> tint, const char* what) {
  EXPECT_EQ(pane.texture, texture) << what;
  EXPECT_EQ(pane.white, white) << what;
  EXPECT_FLOAT_EQ(pane.originX, box[0]) << what;
  EXPECT_FLOAT_EQ(pane.originY, box[1]) << what;
  EXPECT_FLOAT_EQ(pane.width, box[2]) << what;
  EXPECT_FLOAT_EQ(pane.height, box[3]) << what;
  for (int k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(pane.seam[k], seam[static_cast<std::size_t>(k)]) << what << " seam " << k;
    EXPECT_FLOAT_EQ(pane.tint[k], tint[static_cast<std::size_t>(k)]) << what << " tint " << k;
  }
}

TEST(PickerPanesTest, PicturesThenGoldBars) {
  // Focus 0: targets 0.6, 0.2, 0.2; edges 550 -> 650 and 750 -> 850; covers x 0 w 650, 550 w 300, 750 w 250.
  PickerLayout layout(3, {0.6f, 0.1f, 0.25f});
  layout.setSurface(1000, 600);
  const std::vector<PanelSource> sources{
      {fakeTexture(1), {701, 480}, nullptr},  // wider than its cover: (650 - 701) / 2 = -25
      {fakeTexture(2), {0, 480}, nullptr},    // no picture yet
      {fakeTexture(3), {250, 600}, nullptr},
  };
  psx::render::RenderDevice device;
  PickerPanes panes;
  // build lists the pictures of panels that have one, in panel order, then one gold bar per
  // boundary. Panel 1's zero-width source gives no pane, so three panels yield two pictures and
  // two bars.
  const std::span<const psx::render::Pane> list = panes.build(layout, sources, 0, device);
  ASSERT_EQ(list.size(), 4u);
  const std::array<float, 4> lit{1, 1, 1, 0}, dim{0.78f, 0.78f, 0.78f, 1}, gold{0.76f, 0.64f, 0.18f, 0};
  // The picture keeps its own size, centred on its cover: y = (600 - 480) / 2 = 60. Its seam is
  // the panel's edges, with the left edge upright at 0.
  expectPane(list[0], fakeTexture(1), false, {-25, 60, 701, 480}, {0, 0, 550, 650}, lit, "focused picture");
  expectPane(list[1], fakeTexture(3), false, {750, 0, 250, 600}, {750, 850, 1000, 1000}, dim, "dimmed picture");
  // Thickness 3 at 600 pixels: half 1.5 either side of each edge.
  expectPane(list[2], nullptr, true, {548.5f, 0, 103, 600}, {548.5f, 648.5f, 551.5f, 651.5f}, gold, "bar 0|1");
  // Each bar's box spans the edge's lean plus the thickness: 100 + 3 = 103 wide, starting at 750 -
  // 1.5.
  expectPane(list[3], nullptr, true, {748.5f, 0, 103, 600}, {748.5f, 848.5f, 751.5f, 851.5f}, gold, "bar 1|2");

  // No sources means no panes at all.
  EXPECT_TRUE(panes.build(layout, {}, 0, device).empty());
  PickerLayout one(1, {});
  one.setSurface(1000, 600);
  const std::vector<PanelSource> single{{fakeTexture(1), {1000, 600}, nullptr}};
  EXPECT_EQ(panes.build(one, single, 0, device).size(), 1u) << "one panel has no bars";
}

}  // namespace
}  // namespace psx::host
