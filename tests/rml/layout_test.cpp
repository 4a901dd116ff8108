// Layout: block, inline-block, flex and absolute boxes, units, media queries and text,
// each position worked out from the style rules by hand.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <fstream>
#include <sstream>

#include "rml/font.h"
#include "tests/rml/rml_fixture.h"

namespace {

using rml_test::Library;
using rml_test::Rect;
using rml_test::rectOf;

class Layout : public Library {
 protected:
  Rect at(const char* id) { return rectOf(doc->GetElementById(id)); }
  Rml::ElementDocument* doc = nullptr;
};

std::string page(const std::string& style, const std::string& body) {
  return "<rml><head><style>div, p { display: block; } body { height: 100%; }" + style + "</style></head><body>" + body +
         "</body></rml>";
}

TEST_F(Layout, BlocksStackWithTheirBoxEdges) {
  doc = show(page(R"(
    #a { height: 50px; margin: 10px 20px; padding: 5px; border: 2px #fff; }
    #b { width: 50%; height: 10%; margin-left: auto; margin-right: auto; }
    #c { width: 100px; padding: 10px; box-sizing: border-box; font-size: 20px; height: 2em; }
    #d { min-width: 300px; max-width: 200px; height: 5px; }
    #e { font-size: 10px; }
    #f { font-size: 2em; width: 10em; height: 1px; }
  )", "<div id='a'/><div id='b'/><div id='c'/><div id='d'/><div id='e'><div id='f'/></div>"));
  ASSERT_NE(doc, nullptr);
  const struct {
    const char* id;
    Rect box;
  } cases[] = {
      // 800 - 2x20 margin = 760 wide; 50 + 2x5 padding + 2x2 border = 64 high.
      {"a", {20, 10, 760, 64}},
      // Below a's bottom margin: 10 + 64 + 10; half the width, centred by auto margins;
      // 10% of the body's 600.
      {"b", {200, 84, 400, 60}},
      // Border-box sizes are the whole box; 2em at 20px is 40.
      {"c", {0, 144, 100, 40}},
      // A minimum above the maximum wins.
      {"d", {0, 184, 300, 5}},
      // 2em of the parent's 10px is 20px, and 10em of that is 200.
      {"f", {0, 189, 200, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.id), c.box) << c.id;
}

TEST_F(Layout, DpLengthsFollowTheRatio) {
  context = Rml::CreateContext("dp", {900, 600});
  context->SetDensityIndependentPixelRatio(1.5f);
  doc = show(page("#a { width: 100dp; height: 20dp; margin-left: 10dp; border-left: 2dp #000; }", "<div id='a'/>"), {900, 600});
  // 1.5 pixels per dp: 150 + 3 of border wide, 30 high, 15 in.
  EXPECT_EQ(at("a"), (Rect{15, 0, 153, 30}));
}

TEST_F(Layout, FlexRowJustifiesAndAligns) {
  doc = show(page(R"(
    #row { display: flex; width: 600px; height: 100px; justify-content: space-between; align-items: center; }
    #row div { width: 100px; height: 20px; }
    #row div.tall { height: 60px; }
    #end { display: flex; flex-direction: row; justify-content: flex-end; align-items: flex-start; width: 300px; height: 50px; }
    #end div { width: 50px; height: 10px; margin-left: 8px; }
  )", "<div id='row'><div id='r1'/><div id='r2' class='tall'/><div id='r3'/></div>"
      "<div id='end'><div id='e1'/><div id='e2'/></div>"));
  // Free space 300 split into two gaps of 150; centred on a 100 high line.
  EXPECT_EQ(at("r1"), (Rect{0, 40, 100, 20}));
  EXPECT_EQ(at("r2"), (Rect{250, 20, 100, 60}));
  EXPECT_EQ(at("r3"), (Rect{500, 40, 100, 20}));
  // Packed to the end: 300 - 2 x 58 = 184 of free space in front.
  EXPECT_EQ(at("e1"), (Rect{192, 100, 50, 10}));
  EXPECT_EQ(at("e2"), (Rect{250, 100, 50, 10}));
}

TEST_F(Layout, FlexRowWrapsPercentItems) {
  doc = show(page(R"(
    #pics { display: flex; flex-direction: row; flex-wrap: wrap; justify-content: space-between; width: 400px; }
    .pic { width: 49%; height: 30px; margin-bottom: 10px; }
  )", "<div id='pics'><div class='pic' id='p1'/><div class='pic' id='p2'/><div class='pic' id='p3'/></div>"));
  // 49% of 400 is 196; two fit (392), the third starts a new line 40 lower.
  EXPECT_EQ(at("p1"), (Rect{0, 0, 196, 30}));
  EXPECT_EQ(at("p2"), (Rect{204, 0, 196, 30}));
  EXPECT_EQ(at("p3"), (Rect{0, 40, 196, 30}));
  EXPECT_EQ(at("pics"), (Rect{0, 0, 400, 80}));
}

TEST_F(Layout, FlexGrowSharesTheFreeSpace) {
  doc = show(page(R"(
    #row { display: flex; width: 500px; height: 10px; }
    #g1 { flex: 1; }
    #fixed { width: 100px; }
    #g2 { flex: 2; }
  )", "<div id='row'><div id='g1'/><div id='fixed'/><div id='g2'/></div>"));
  // 400 free: one third and two thirds; items stretch to the line's 10.
  EXPECT_EQ(at("g1"), (Rect{0, 0, 133, 10}));
  EXPECT_EQ(at("fixed"), (Rect{133, 0, 100, 10}));
  EXPECT_EQ(at("g2"), (Rect{233, 0, 267, 10}));
}

TEST_F(Layout, FlexColumnCentresOnBothAxes) {
  doc = show("<rml><head><style>body { display: flex; flex-direction: column; justify-content: center; align-items: center;"
             " width: 100%; height: 100%; } div { display: block; } #box { width: 200px; height: 100px; }"
             " #wide { width: 100%; max-width: 300px; height: 20px; }</style></head>"
             "<body><div id='box'/><div id='wide'/></body></rml>");
  // 120 high in all, so 240 above; the wide one is capped at 300.
  EXPECT_EQ(at("box"), (Rect{300, 240, 200, 100}));
  EXPECT_EQ(at("wide"), (Rect{250, 340, 300, 20}));
}

TEST_F(Layout, AbsoluteBoxesUsePercentOfTheirContainer) {
  doc = show(page(R"(
    body { width: 100%; }
    #panel { position: absolute; left: 3%; right: 3%; top: 3%; bottom: 3%; padding: 16px 20px; border: 1px #444; }
    #corner { position: absolute; right: 10px; bottom: 10px; width: 50px; height: 40px; }
  )", "<div id='panel'><div id='corner'/></div>"));
  // 3% of 800 is 24 and of 600 is 18.
  EXPECT_EQ(at("panel"), (Rect{24, 18, 752, 564}));
  // Against the panel's padding box: 24 + 1 + (750 - 10 - 50); 18 + 1 + (562 - 10 - 40).
  EXPECT_EQ(at("corner"), (Rect{715, 531, 50, 40}));
}

TEST_F(Layout, InlineBlocksFillLinesAndWrap) {
  doc = show(page(".ib { display: inline-block; width: 300px; height: 50px; } #hide { display: none; }",
                  "<div id='box'><span class='ib' id='i1'></span><span class='ib' id='i2'></span><span id='hide'>x</span>"
                  "<span class='ib' id='i3'></span></div>"));
  EXPECT_EQ(at("i1"), (Rect{0, 0, 300, 50}));
  EXPECT_EQ(at("i2"), (Rect{300, 0, 300, 50}));
  EXPECT_EQ(at("i3"), (Rect{0, 50, 300, 50}));
  EXPECT_EQ(at("box"), (Rect{0, 0, 800, 100}));
}

// Advance of a string straight from FreeType, hinted like the layer's glyphs.
float advance(const char* path, int size, const std::u32string& text) {
  FT_Library lib;
  FT_Init_FreeType(&lib);
  FT_Face face;
  FT_New_Face(lib, path, 0, &face);
  FT_Set_Pixel_Sizes(face, 0, FT_UInt(size));
  float w = 0;
  for (char32_t c : text) {
    FT_Load_Char(face, FT_ULong(c), FT_LOAD_DEFAULT);
    w += float(face->glyph->advance.x) / 64.0f;
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return w;
}

TEST_F(Layout, TextAlignsAndWraps) {
  doc = show(page(R"(
    body { font-family: "DejaVu Sans"; font-size: 16px; }
    #centre { width: 200px; text-align: center; }
    #right { width: 200px; text-align: right; }
    #narrow { width: 60px; }
  )", "<div id='centre'>Hi there</div><div id='right'>Hi there</div><div id='narrow'>wide words wrap</div>"));
  const float w = advance(rml_test::kSans, 16, U"Hi there");
  auto* centre = doc->GetElementById("centre")->GetChild(0);
  ASSERT_EQ(centre->runs().size(), 1u);
  EXPECT_FLOAT_EQ(centre->runs()[0].origin.x, std::floor((200 - w) / 2));
  auto* right = doc->GetElementById("right")->GetChild(0);
  EXPECT_FLOAT_EQ(right->runs()[0].origin.x, 200 - w);
  // Each word is wider than half of 60 pixels: one word a line.
  auto* narrow = doc->GetElementById("narrow")->GetChild(0);
  ASSERT_EQ(narrow->runs().size(), 3u);
  EXPECT_EQ(narrow->runs()[2].text, "wrap");
  const float lh = Rml::font::metrics(doc->GetElementById("narrow")->box().font).line_height;
  EXPECT_FLOAT_EQ(narrow->runs()[1].origin.y - narrow->runs()[0].origin.y, lh);
  EXPECT_NEAR(at("narrow").h, 3 * lh, 1);
}

TEST_F(Layout, TextStraightInAFlexContainerIsOneItem) {
  doc = show(page(R"(
    body { font-family: "DejaVu Sans"; font-size: 16px; }
    #row { display: flex; width: 300px; justify-content: flex-end; }
    #col { display: flex; flex-direction: column; align-items: center; width: 300px; }
    #shrink { display: inline-block; height: 20px; } #tag { display: flex; }
  )", "<div id='row'>  Hello   there </div><div id='col'>Hi<div id='under' style='width: 10px; height: 10px'/></div>"
      "<div><span id='shrink'><span id='tag'>Hello there</span></span></div>"));
  const float hello = advance(rml_test::kSans, 16, U"Hello there");
  auto* text = doc->GetElementById("row")->GetChild(0);
  ASSERT_EQ(text->runs().size(), 1u);
  EXPECT_EQ(text->runs()[0].text, "Hello there");
  EXPECT_FLOAT_EQ(text->runs()[0].origin.x, 300 - hello);
  // Centred in the column, and the box below starts under its line.
  const float hi = advance(rml_test::kSans, 16, U"Hi");
  auto* hi_text = doc->GetElementById("col")->GetChild(0);
  ASSERT_EQ(hi_text->runs().size(), 1u);
  EXPECT_FLOAT_EQ(hi_text->runs()[0].origin.x, (300 - hi) / 2);
  const float lh = Rml::font::metrics(doc->GetElementById("col")->box().font).line_height;
  EXPECT_EQ(at("under"), (Rect{145, int(std::lround(at("col").y + lh)), 10, 10}));
  // An inline block holding such a container is as wide as the text.
  EXPECT_EQ(at("shrink").w, int(std::lround(hello)));
}

// Such text shrinks with its container like any item and wraps inside the width it
// gets, unless its white space keeps it on one line; a column gives it the column's width.
TEST_F(Layout, TextStraightInAFlexContainerWrapsToTheWidthItGets) {
  doc = show(page(R"(
    body { font-family: "DejaVu Sans"; font-size: 16px; }
    #row, #nowrap { display: flex; width: 120px; }
    #nowrap { white-space: nowrap; }
    #col { display: flex; flex-direction: column; width: 120px; }
  )", "<div id='row'>wrap these words here</div><div id='nowrap'>wrap these words here</div>"
      "<div id='col'>wrap these words here<div id='under' style='width: 10px; height: 10px'/></div>"));
  // Two words fit in 120 pixels, three do not.
  ASSERT_LT(advance(rml_test::kSans, 16, U"wrap these"), 120);
  ASSERT_LT(advance(rml_test::kSans, 16, U"words here"), 120);
  ASSERT_GT(advance(rml_test::kSans, 16, U"wrap these words"), 120);
  const float lh = Rml::font::metrics(doc->GetElementById("row")->box().font).line_height;
  for (const char* id : {"row", "col"}) {
    SCOPED_TRACE(id);
    auto* text = doc->GetElementById(id)->GetChild(0);
    ASSERT_EQ(text->runs().size(), 2u);
    EXPECT_EQ(text->runs()[0].text, "wrap these");
    EXPECT_EQ(text->runs()[1].text, "words here");
    EXPECT_FLOAT_EQ(text->runs()[0].origin.x, text->runs()[1].origin.x);
    EXPECT_FLOAT_EQ(text->runs()[1].origin.y - text->runs()[0].origin.y, lh);
  }
  EXPECT_NEAR(at("row").h, 2 * lh, 1);
  EXPECT_NEAR(at("under").y - at("col").y, 2 * lh, 1);
  auto* one = doc->GetElementById("nowrap")->GetChild(0);
  ASSERT_EQ(one->runs().size(), 1u);
  EXPECT_EQ(one->runs()[0].text, "wrap these words here");
  EXPECT_NEAR(at("nowrap").h, lh, 1);
}

TEST_F(Layout, FallbackFaceServesWhatTheFamilyLacks) {
  ASSERT_TRUE(Rml::LoadFontFace(rml_test::kGlyphFont, true)) << "fonts-font-awesome is installed by scripts/setup";
  doc = show(page("body { font-family: 'DejaVu Sans'; font-size: 20px; }", "<p id='g'>&#xF00C;</p>"));
  const int h = doc->GetElementById("g")->box().font;
  // The private-use check mark comes from the fallback face, at its own advance.
  EXPECT_FLOAT_EQ(Rml::font::glyph(h, 0xF00C).advance, advance(rml_test::kGlyphFont, 20, U"\uF00C"));
  // Latin letters stay with the family's face.
  EXPECT_FLOAT_EQ(Rml::font::glyph(h, 'A').advance, advance(rml_test::kSans, 20, U"A"));
  // Bold asks for the bold face of the family.
  const int bold = Rml::font::handle("DejaVu Sans", 700, Rml::Style::Normal, 20);
  EXPECT_FLOAT_EQ(Rml::font::glyph(bold, 'W').advance, advance(rml_test::kSansBold, 20, U"W"));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(Layout, SetupMediaQueriesSwitchWithTheWindow) {
  const std::string dir = std::string(TVL_SOURCE_DIR) + "/setup-ui/assets/";
  context = Rml::CreateContext("setup", {800, 600});
  doc = context->LoadDocument(dir + "setup.rml");
  ASSERT_NE(doc, nullptr);
  doc->Show();
  const struct {
    Rml::Vector2i size;
    float dp;
    float title, browse_padding, progress_height;
  } cases[] = {
      {{800, 600}, 1, 32, 16, 10},    // no condition holds
      {{960, 540}, 1, 24, 11, 10},    // height at most 560
      {{400, 700}, 1, 22, 12, 10},    // width at most 640
      {{600, 420}, 1, 21, 8, 0},      // all three; the last wins where they meet
      {{1600, 1200}, 2, 64, 32, 20},  // 800x600 dp: none, every length doubled
      {{1920, 1080}, 2, 48, 22, 20},  // 960x540 dp
  };
  for (const auto& c : cases) {
    context->SetDimensions(c.size);
    context->SetDensityIndependentPixelRatio(c.dp);
    context->Update();
    EXPECT_FLOAT_EQ(doc->GetElementById("title")->computed().font_size, c.title) << c.size.x << "x" << c.size.y;
    EXPECT_FLOAT_EQ(doc->GetElementById("browse")->box().padding[0], c.browse_padding) << c.size.x << "x" << c.size.y;
    EXPECT_FLOAT_EQ(doc->GetElementById("progress")->GetBoxSize().y, c.progress_height) << c.size.x << "x" << c.size.y;
  }
  EXPECT_FALSE(readFile(dir + "setup.rcss").empty());
}

}  // namespace
