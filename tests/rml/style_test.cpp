// Style sheets: which rules reach an element (selectors, pseudo-classes, specificity,
// order, inline style, media) and how values read (colours, lengths, shorthands).
#include <gtest/gtest.h>

#include "tests/rml/rml_fixture.h"

namespace {

using rml_test::Library;
using Rml::Colourb;

// Tests run on the fixture's context through show(); each test keeps the document it loads in doc.
class StyleSheets : public Library {
 protected:
  // The id must exist in doc; the colour is read from the element's computed values.
  Colourb colourOf(const char* id) { return doc->GetElementById(id)->computed().color; }
  Rml::ElementDocument* doc = nullptr;
};

// Every rule gives its own grey, so the value read back tells which rule won.
TEST_F(StyleSheets, SelectorsPickTheirElements) {
  doc = show(R"(<rml><head><style>
    p { color: #010101; }
    .k { color: #020202; }
    #id1 { color: #030303; }
    div p { color: #040404; }
    section > p { color: #050505; }
    p.a.b { color: #060606; }
    p:selected { color: #070707; }
    tab:disabled, tab.x { color: #080808; }
    * { font-size: 11px; }
  </style></head><body>
    <p id="plain">x</p>
    <span class="k" id="cls">x</span>
    <p id="id1" class="k">x</p>
    <div><span><p id="deep">x</p></span></div>
    <section><p id="child">x</p><div><p id="grandchild">x</p></div></section>
    <p id="both" class="a b">x</p>
    <p id="onlya" class="a">x</p>
    <p id="sel">x</p>
    <tab id="t1">x</tab><tab id="t2" class="x">x</tab><tab id="t3">x</tab>
  </body></rml>)");
  ASSERT_NE(doc, nullptr);
  // Pseudo-classes are set from code, and the Update that follows is what makes the computed
  // values take them in.
  doc->GetElementById("sel")->SetPseudoClass("selected", true);
  doc->GetElementById("t1")->SetPseudoClass("disabled", true);
  context->Update();
  const struct {
    const char* id;
    Colourb colour;
  } cases[] = {
      {"plain", {1, 1, 1, 255}},
      {"cls", {2, 2, 2, 255}},
      {"id1", {3, 3, 3, 255}},        // an id outweighs a class written later
      {"deep", {4, 4, 4, 255}},       // descendant at any depth
      {"child", {5, 5, 5, 255}},      // direct child
      {"grandchild", {4, 4, 4, 255}}, // not a direct child of section; div p still holds
      {"both", {6, 6, 6, 255}},       // compound of two classes
      {"onlya", {1, 1, 1, 255}},
      {"sel", {7, 7, 7, 255}},
      {"t1", {8, 8, 8, 255}},  // grouped selector, first half
      {"t2", {8, 8, 8, 255}},  // second half
  };
  // The id is streamed into the failure message so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(colourOf(c.id), c.colour) << c.id;
  // Unstyled colour is inherited from the body (white by default).
  EXPECT_EQ(colourOf("t3"), (Colourb{255, 255, 255, 255}));
  // The universal rule reaches t3 even though no colour rule does.
  EXPECT_FLOAT_EQ(doc->GetElementById("t3")->computed().font_size, 11);
  // The pseudo-class going away takes its rule with it.
  doc->GetElementById("sel")->SetPseudoClass("selected", false);
  context->Update();
  // With :selected gone, sel falls back to the plain p rule, #010101.
  EXPECT_EQ(colourOf("sel"), (Colourb{1, 1, 1, 255}));
}

TEST_F(StyleSheets, LaterRulesInlineStyleAndCodeWinInThatOrder) {
  doc = show(R"(<rml><head><style>
    .a { color: #111111; }
    .a { color: #222222; }
    .b { color: #333333; width: 10px; }
  </style></head><body>
    <p id="later" class="a">x</p>
    <p id="inline" class="b" style="color: #444444">x</p>
  </body></rml>)");
  // Both .a rules have equal specificity, so the one written later gives #222222.
  EXPECT_EQ(colourOf("later"), (Colourb{0x22, 0x22, 0x22, 255}));
  // The inline style beats the class rule, whose width is still applied.
  EXPECT_EQ(colourOf("inline"), (Colourb{0x44, 0x44, 0x44, 255}));
  // A property set from code outweighs the inline style, and it only shows after the next Update.
  doc->GetElementById("inline")->SetProperty("color", "#555555");
  context->Update();
  EXPECT_EQ(colourOf("inline"), (Colourb{0x55, 0x55, 0x55, 255}));
}

TEST_F(StyleSheets, ValuesRead) {
  doc = show(R"(<rml><head><style>
    #c1 { color: #abc; background-color: #000000b8; }
    #c2 { color: rgba(10, 20, 30, 128); background-color: #1b1c21f4; }
    #c3 { color: #A1b2C3d4; background-color: transparent; }
    #box { margin: 1px 2px 3px 4px; padding: 5px 6px; border: 2px #4b4e5c; border-radius: 8px; border-top-color: #ff0000; }
    #flex { display: flex; flex-direction: column-reverse; flex-wrap: wrap; justify-content: space-evenly; align-items: flex-end;
            overflow-y: auto; tab-index: auto; focus: none; font-weight: bold; visibility: hidden; cursor: pointer; }
  </style></head><body><p id="c1"/><p id="c2"/><p id="c3"/><div id="box"/><div id="flex"/></body></rml>)");
  const auto& c1 = doc->GetElementById("c1")->computed();
  // Three-digit hex doubles each digit, so #abc reads as AA BB CC.
  EXPECT_EQ(c1.color, (Colourb{0xAA, 0xBB, 0xCC, 255}));
  // Eight-digit hex carries the alpha last: #000000b8 has alpha 0xB8.
  EXPECT_EQ(c1.background, (Colourb{0, 0, 0, 0xB8}));
  const auto& c2 = doc->GetElementById("c2")->computed();
  // Alpha in rgba() is read here as a byte value of 0 to 255, not as a fraction.
  EXPECT_EQ(c2.color, (Colourb{10, 20, 30, 128}));
  EXPECT_EQ(c2.background, (Colourb{0x1B, 0x1C, 0x21, 0xF4}));
  const auto& c3 = doc->GetElementById("c3")->computed();
  EXPECT_EQ(c3.color, (Colourb{0xA1, 0xB2, 0xC3, 0xD4}));
  // Only the alpha of transparent is pinned down.
  EXPECT_EQ(c3.background.alpha, 0);

  const auto& b = doc->GetElementById("box")->computed();
  // Four margin values run top, right, bottom, left; two padding values mean vertical then
  // horizontal, which gives 5, 6, 5, 6.
  const float margin[4] = {1, 2, 3, 4}, padding[4] = {5, 6, 5, 6};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(b.margin[i].value, margin[i]);
    EXPECT_FLOAT_EQ(b.padding[i].value, padding[i]);
    EXPECT_FLOAT_EQ(b.border[i], 2);
    EXPECT_FLOAT_EQ(b.radius[i], 8);
  }
  // border-top-color changes index 0 only; index 1 keeps the shorthand's #4b4e5c.
  EXPECT_EQ(b.border_colour[0], (Colourb{255, 0, 0, 255}));
  EXPECT_EQ(b.border_colour[1], (Colourb{0x4B, 0x4E, 0x5C, 255}));

  const auto& f = doc->GetElementById("flex")->computed();
  EXPECT_EQ(f.display, Rml::style::Display::Flex);
  EXPECT_TRUE(f.flex_column);
  EXPECT_TRUE(f.flex_reverse);
  EXPECT_TRUE(f.flex_wrap);
  EXPECT_EQ(f.justify, Rml::style::Align::SpaceEvenly);
  EXPECT_EQ(f.align_items, Rml::style::Align::FlexEnd);
  EXPECT_EQ(f.overflow_y, Rml::style::Overflow::Auto);
  // Setting overflow-y alone leaves overflow-x at visible.
  EXPECT_EQ(f.overflow_x, Rml::style::Overflow::Visible);
  EXPECT_TRUE(f.tab_index_auto);
  EXPECT_FALSE(f.focusable);
  // bold reads as weight 700.
  EXPECT_EQ(f.font_weight, 700);
  EXPECT_FALSE(f.visible);
  EXPECT_EQ(f.cursor, "pointer");
}

TEST_F(StyleSheets, BadRulesAreLoggedAndTheRestKept) {
  doc = show(R"(<rml><head><style>
    p { colour: red; color: #123456; width: 10 px; }
    p[x] { color: #ffffff; }
    @media (orientation: landscape) { p { color: #000000; } }
    q { color: #0a0a0a }
  </style></head><body><p id="p">x</p><q id="q">x</q></body></rml>)");
  // Each bad declaration is dropped on its own; the color in the same rule survives.
  EXPECT_EQ(colourOf("p"), (Colourb{0x12, 0x34, 0x56, 255}));
  EXPECT_EQ(colourOf("q"), (Colourb{10, 10, 10, 255}));
  // Each rejected piece is logged with its own text.
  EXPECT_TRUE(system.logged("unknown property 'colour'"));
  EXPECT_TRUE(system.logged("cannot read property 'width: 10 px'"));
  EXPECT_TRUE(system.logged("cannot read selector 'p[x]'"));
  EXPECT_TRUE(system.logged("cannot read '@media (orientation: landscape)'"));
}

TEST_F(StyleSheets, MediaConditionsInDpAndPixels) {
  const char* rml = R"(<rml><head><style>
    p { color: #000001; }
    @media (min-width: 500dp) { p { color: #000002; } }
    @media (max-height: 300px) and (min-width: 100dp) { p { color: #000003; } }
  </style></head><body><p id="p">x</p></body></rml>)";
  // The test makes its own 400x400 context, and every case then resizes that same document.
  context = Rml::CreateContext("media", {400, 400});
  doc = show(rml, {400, 400});
  const struct {
    Rml::Vector2i size;
    float dp;
    int blue;
  } cases[] = {
      {{400, 400}, 1, 1},
      {{500, 400}, 1, 2},   // the bound itself holds
      {{499, 400}, 1, 1},
      {{1000, 800}, 2, 2},  // 500 dp wide
      {{998, 800}, 2, 1},
      {{600, 300}, 1, 3},   // both features of the second; it comes later
      {{600, 300}, 2, 3},   // pixels stay pixels: 300 px high, 300 dp wide
      {{150, 300}, 2, 1},   // 75 dp wide: the second fails its width
  };
  // Dimensions and ratio change together, and Update re-evaluates the media conditions before the
  // colour is read.
  for (const auto& c : cases) {
    context->SetDimensions(c.size);
    context->SetDensityIndependentPixelRatio(c.dp);
    context->Update();
    // Only the blue channel differs between the three rules.
    EXPECT_EQ(colourOf("p").blue, c.blue) << c.size.x << "x" << c.size.y << " at " << c.dp;
  }
}

}  // namespace
