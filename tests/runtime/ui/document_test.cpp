// The menu document over small documents and over the project's menu.rml: rows
// bound from their attributes, generated sections, readouts and prompts, tabs and
// panes, and keyboard and pad navigation.
#include <filesystem>

#include "runtime/psx/input/pad_buttons.h"
#include "runtime/ui/menu_document.h"
#include "runtime/ui/rmlui_library.h"
#include "tests/runtime/ui/ui_support.h"

namespace psx::ui {
namespace {

using namespace testing;

// Panes are hidden unless they carry :shown, so pane visibility can be checked through their
// computed display. tab-index lets a select-button take focus.
const char* const kStyle = R"(<style>
  pane { display: none; }
  pane:shown { display: block; }
  select-button { display: block; tab-index: auto; height: 20px; }
  tab { display: block; }
</style>)";

// Wraps a body in a minimal rml document with kStyle in its head.
std::string documentText(const std::string& body) {
  return std::string("<rml><head>") + kStyle + "</head><body>" + body + "</body></rml>";
}

// Two tabs over two panes. The first pane holds two toggles and a close action; the second holds
// the title_settings placeholder and quit. The two paragraphs are the video readout and the status
// line.
const char* const kTwoPanes = R"(
  <tab-bar><tab>A</tab><tab>B</tab></tab-bar>
  <pane>
    <select-button toggle="aspect"><key>Aspect</key><value></value></select-button>
    <select-button toggle="ires"><key>Resolution</key><value></value></select-button>
    <select-button action="close"><key>Resume</key><value></value></select-button>
  </pane>
  <pane>
    <div id="title_settings">none</div>
    <select-button action="quit"><key>Quit</key><value></value></select-button>
  </pane>
  <p id="video_readout"></p><p id="debug_status"></p>
)";

// User settings are cleared before and after each test, so a value stepped in one test does not
// reach the next.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { clearUserSettings(); }
  void TearDown() override { clearUserSettings(); }

  // Each call loads a new document into the same context and replaces menu; documents built
  // earlier stay in the context as GetDocument(0), (1) and so on.
  MenuDocument& build(const std::string& body, MenuHost* with = nullptr) {
    Rml::ElementDocument* d = env.load(documentText(body));
    EXPECT_NE(d, nullptr);
    menu = std::make_unique<MenuDocument>(env.context, d, with);
    return *menu;
  }
  std::string focusedKey() const {
    const MenuRow* row = menu->focused_row();
    if (row == nullptr) return "<none>";
    Rml::ElementList keys;
    row->element()->GetElementsByTagName(keys, "key");
    return keys.empty() ? "" : keys[0]->GetInnerRML();
  }

  LogCapture log;
  RmlEnv env;
  FakeHost host;
  std::unique_ptr<MenuDocument> menu;
};

// Three tabs over two panes leave one tab unpaired. Selecting that tab hides both panes instead of
// showing the wrong one.
TEST_F(DocumentTest, TabsAndPanesThatDoNotPairAreReported) {
  MenuDocument& m = build(R"(<tab-bar><tab>A</tab><tab>B</tab><tab>C</tab></tab-bar>
    <pane><select-button action="close"><key>x</key></select-button></pane>
    <pane><select-button action="close"><key>y</key></select-button></pane>)");
  EXPECT_EQ(log.count("menu document mismatch: 3 <tab> vs 2 <pane>; 1 of them pair with nothing"), 1);
  EXPECT_TRUE(m.panes()[0]->shown()) << "tab 0 is selected at build";
  m.tab_bar()->select(2);
  EXPECT_FALSE(m.panes()[0]->shown());
  EXPECT_FALSE(m.panes()[1]->shown());
}

TEST_F(DocumentTest, TabSelectionWrapsBothWays) {
  MenuDocument& m = build(R"(<tab-bar><tab>A</tab><tab>B</tab><tab>C</tab></tab-bar><pane/><pane/><pane/>)");
  // Selection wraps by the tab count of 3: -1 gives 2, 3 gives 0, -4 + 6 gives 2, and 7 - 6 gives
  // 1.
  const std::pair<int, int> cases[] = {{-1, 2}, {3, 0}, {1, 1}, {-4, 2}, {7, 1}};
  for (const auto& [asked, got] : cases) {
    m.tab_bar()->select(asked);
    EXPECT_EQ(m.tab_bar()->current(), got) << asked;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.tab_bar()->tab(i)->selected(), i == got) << asked;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.panes()[static_cast<std::size_t>(i)]->shown(), i == got) << asked;
  }
  int calls = 0;
  Rml::ElementDocument* d = env.load(documentText("<tab-bar></tab-bar>"));
  // An empty tab bar ignores select and never calls its callback.
  MenuTabBar empty(d->GetChild(0), [&](int) { ++calls; });
  empty.select(0);
  EXPECT_EQ(calls, 0);
}

TEST_F(DocumentTest, RowsAreBoundFromTheirAttributes) {
  host.modsValue.interpolates = false;
  // Eight buttons. return_to_selector is hidden because the host offers no selector, and fps60 is
  // hidden because interpolates is false, which leaves 6 rows. The four build-time messages
  // checked are for title:nope, volume, the row with no attribute, and debug:warp.
  MenuDocument& m = build(R"(<pane>
    <select-button action="return_to_selector" id="ret"><key>Back</key></select-button>
    <select-button action="close" toggle="aspect" id="closer"><key>Close</key><value>v</value></select-button>
    <select-button toggle="fps60" id="fps"><key>60</key></select-button>
    <select-button adjust="title:nope" id="nope"><key>Nope</key></select-button>
    <select-button toggle="volume" id="vol"><key>Vol</key></select-button>
    <select-button id="bare"><key>Bare</key></select-button>
    <select-button action="debug:warp" id="dbg"><key>Warp</key></select-button>
    <select-button action="dance" id="dance"><key>Dance</key></select-button>
  </pane>)",
                          &host);
  Rml::ElementDocument* d = env.context->GetDocument(0);
  // Update is needed so the computed display of the hidden rows is current.
  env.context->Update();
  EXPECT_EQ(d->GetElementById("ret")->computed().display, Rml::style::Display::None);
  EXPECT_EQ(d->GetElementById("fps")->computed().display, Rml::style::Display::None);
  EXPECT_NE(d->GetElementById("nope")->computed().display, Rml::style::Display::None);
  EXPECT_EQ(m.row_count(), 6) << "return_to_selector and fps60 are not rows";
  EXPECT_EQ(m.unrecognised(), 4u);
  EXPECT_EQ(log.count("menu row adjust=\"title:nope\" is unrecognised and inert"), 1);
  EXPECT_EQ(log.count("menu row toggle=\"volume\" is unrecognised and inert (6 toggles exist)"), 1);
  EXPECT_EQ(log.count("menu row has no action/toggle/adjust attribute; it is focusable but inert"), 1);
  EXPECT_EQ(log.count("menu row \"debug:warp\" names no verb or parameter of the title's debug menu"), 1);
  EXPECT_EQ(log.count("with the unrecognised rows reported above"), 1);

  m.show();
  const MenuPane& pane = *m.panes()[0];
  ASSERT_EQ(pane.rows().size(), 6u);
  // An action wins over a toggle on the same row: activating it closes the menu.
  EXPECT_EQ(pane.rows()[0]->element()->GetId(), "closer");
  // The first remaining row is "closer", which has both an action and a toggle.
  pane.rows()[0]->step(+1);
  EXPECT_FALSE(m.shown());
  EXPECT_EQ(host.modsValue.aspect, 0u);
  EXPECT_EQ(pane.rows()[0]->value_element()->GetInnerRML(), "v") << "an action writes no value";
  // An inert row steps to nothing and keeps its content.
  pane.rows()[1]->step(+1);
  // describe gives the attribute, the key text and the value text, and flags a row without a
  // binding.
  EXPECT_EQ(pane.rows()[1]->describe(), "adjust=\"title:nope\" \"Nope\" = \"\"   <-- NO BINDING (inert)");
  EXPECT_EQ(pane.rows()[0]->describe(), "action=\"close\" \"Close\" = \"v\"");
  // An unknown action logs each time it is activated.
  pane.rows()[5]->step(+1);
  pane.rows()[5]->step(+1);
  EXPECT_EQ(log.count("menu row action=\"dance\" is unrecognised; the button does nothing"), 2);
}

// With a selector and interpolation both available, both gated rows are built. Activating return
// calls the host once and hides the menu.
TEST_F(DocumentTest, SelectorAndCapabilityRowsShowWhenAvailable) {
  host.selector = true;
  host.modsValue.interpolates = true;
  MenuDocument& m = build(R"(<pane>
    <select-button action="return_to_selector"><key>Back</key></select-button>
    <select-button toggle="fps60"><key>60</key><value></value></select-button>
  </pane>)",
                          &host);
  EXPECT_EQ(m.row_count(), 2);
  m.show();
  m.panes()[0]->rows()[0]->step(+1);
  EXPECT_EQ(host.returns, 1);
  EXPECT_FALSE(m.shown());
}

// Without a host, the toggle row is neither a row nor counted as unrecognised. The title_debug and
// about placeholders are emptied, title_settings keeps its content, and no title setting can be
// found.
TEST_F(DocumentTest, WithoutAMachineTogglesAreHiddenAndTheTitlePagesEmpty) {
  MenuDocument& m = build(R"(<pane>
    <select-button toggle="aspect"><key>Aspect</key></select-button>
    <select-button action="close"><key>Close</key></select-button>
    <div id="title_debug">placeholder</div><div id="about">placeholder</div>
    <div id="title_settings">kept</div>
  </pane>)");
  EXPECT_EQ(m.row_count(), 1);
  EXPECT_EQ(m.unrecognised(), 0u);
  Rml::ElementDocument* d = env.context->GetDocument(0);
  EXPECT_EQ(d->GetElementById("title_debug")->GetInnerRML(), "");
  EXPECT_EQ(d->GetElementById("about")->GetInnerRML(), "");
  EXPECT_EQ(d->GetElementById("title_settings")->GetInnerRML(), "kept");
  EXPECT_EQ(m.find_title_setting("level"), nullptr);
}

// Quit goes through the host once, logs at info level and hides the menu.
TEST_F(DocumentTest, QuitEndsTheSessionThroughTheMachine) {
  MenuDocument& m = build(kTwoPanes, &host);
  m.show();
  m.panes()[1]->rows()[0]->step(+1);
  EXPECT_EQ(host.quits, 1);
  EXPECT_TRUE(log.contains(ostrel::Level::info, "quit from menu"));
  EXPECT_FALSE(m.shown());
}

// Return, Space and button 16384 (cross) each step the aspect once: 1, 2, 3. In this test 128
// moves back a tab, 64 moves the focus down and 16 moves it up.
TEST_F(DocumentTest, KeysMoveTheFocusAndStepRows) {
  MenuDocument& m = build(kTwoPanes, &host);
  // A hidden menu takes no key and no button, so the input goes on to the game.
  EXPECT_FALSE(m.handle_key(SDLK_DOWN)) << "nothing is taken while hidden";
  EXPECT_FALSE(m.handle_button(8192));
  m.show();
  EXPECT_EQ(focusedKey(), "Aspect");
  EXPECT_TRUE(m.handle_key(SDLK_DOWN));
  EXPECT_EQ(focusedKey(), "Resolution");
  EXPECT_TRUE(m.handle_key(SDLK_UP));
  EXPECT_EQ(focusedKey(), "Aspect");
  EXPECT_TRUE(m.handle_key(SDLK_RETURN));
  EXPECT_EQ(host.modsValue.aspect, 1u);
  EXPECT_EQ(m.panes()[0]->rows()[0]->value_element()->GetInnerRML(), "16:9");
  EXPECT_TRUE(m.handle_key(SDLK_SPACE));
  EXPECT_EQ(host.modsValue.aspect, 2u);
  EXPECT_TRUE(m.handle_button(16384));
  EXPECT_EQ(host.modsValue.aspect, 3u);
  EXPECT_FALSE(m.handle_key(SDLK_TAB)) << "other keys go on to the document layer";
  // Left and Right on a row that does not step with arrows move between tabs.
  EXPECT_TRUE(m.handle_key(SDLK_RIGHT));
  EXPECT_EQ(m.tab_bar()->current(), 1);
  EXPECT_EQ(focusedKey(), "Quit");
  EXPECT_TRUE(m.handle_button(128));
  EXPECT_EQ(m.tab_bar()->current(), 0);
  EXPECT_TRUE(m.handle_button(64));
  EXPECT_EQ(focusedKey(), "Resolution");
  EXPECT_TRUE(m.handle_button(16));
  EXPECT_EQ(focusedKey(), "Aspect");
  EXPECT_FALSE(m.handle_button(4096)) << "triangle is not the menu's";
  EXPECT_FALSE(m.handle_button(0));
  // Circle hides the menu and drops the focus.
  EXPECT_TRUE(m.handle_button(8192));
  EXPECT_FALSE(m.shown());
  EXPECT_EQ(env.context->GetFocusElement(), nullptr);
  // Once the menu is hidden, circle is not taken again.
  EXPECT_FALSE(m.handle_button(8192));
}

// Return with no focused row is still taken, so it does not fall through, and the menu stays
// shown.
TEST_F(DocumentTest, ReturnWithoutAFocusedRowIsTakenAndChangesNothing) {
  MenuDocument& m = build(R"(<tab-bar><tab>A</tab></tab-bar><pane><p>empty</p></pane>)", &host);
  m.show();
  EXPECT_EQ(m.focused_row(), nullptr);
  EXPECT_TRUE(m.handle_key(SDLK_RETURN));
  EXPECT_TRUE(m.shown());
}

// A page without rows: the row focused on the page before is out of sight, so Enter and
// Cross change nothing and Left and Right move between the tabs.
TEST_F(DocumentTest, OnAPageWithoutRowsNoKeyActsOnTheRowOfThePageBefore) {
  MenuDocument& m = build(R"(
    <tab-bar><tab>A</tab><tab>B</tab><tab>C</tab></tab-bar>
    <pane><select-button toggle="aspect"><key>Aspect</key><value></value></select-button></pane>
    <pane><p>nothing to set</p></pane>
    <pane><select-button action="close"><key>Resume</key><value></value></select-button></pane>)",
                          &host);
  m.show();
  EXPECT_EQ(focusedKey(), "Aspect");
  // Tab B has no rows, so after the move no row has focus.
  EXPECT_TRUE(m.handle_key(SDLK_RIGHT));
  EXPECT_EQ(m.tab_bar()->current(), 1);
  EXPECT_EQ(m.focused_row(), nullptr);
  EXPECT_TRUE(m.handle_key(SDLK_RETURN));
  EXPECT_TRUE(m.handle_key(SDLK_SPACE));
  EXPECT_TRUE(m.handle_button(16384));
  // Enter, Space and cross were all taken, yet the aspect row on tab A did not step.
  EXPECT_EQ(host.modsValue.aspect, 0u);
  EXPECT_TRUE(m.handle_key(SDLK_RIGHT));
  EXPECT_EQ(m.tab_bar()->current(), 2);
  EXPECT_EQ(focusedKey(), "Resume");
  EXPECT_TRUE(m.handle_key(SDLK_LEFT));
  // From tab 2, two Lefts go 2, 1, 0, and the focus comes back to the first row of tab A.
  EXPECT_TRUE(m.handle_key(SDLK_LEFT));
  EXPECT_EQ(m.tab_bar()->current(), 0);
  EXPECT_EQ(focusedKey(), "Aspect");
}

// Hiding and showing keeps the selected tab but puts the focus on that pane's first row, not on
// the row focused before.
TEST_F(DocumentTest, ShowingAgainReturnsToTheLastTabWithTheFocusOnItsFirstRow) {
  MenuDocument& m = build(kTwoPanes, &host);
  m.show();
  m.handle_key(SDLK_DOWN);
  m.tab_bar()->select(1);
  m.hide();
  m.show();
  EXPECT_EQ(m.tab_bar()->current(), 1);
  EXPECT_EQ(focusedKey(), "Quit");
  m.tab_bar()->select(0);
  m.hide();
  m.show();
  EXPECT_EQ(focusedKey(), "Aspect") << "the first row, not the one focused before";
}

// Without a tab bar, no pane is ever shown, so update does not refresh the rows. A direct step
// still writes the row's own value.
TEST_F(DocumentTest, WithoutATabBarNoPaneIsShownButSteppedRowsShowTheirValue) {
  MenuDocument& m = build(R"(<pane><select-button toggle="ires"><key>Res</key><value></value></select-button></pane>)",
                          &host);
  m.show();
  EXPECT_FALSE(m.panes()[0]->shown());
  m.update();
  MenuRow& row = *m.panes()[0]->rows()[0];
  EXPECT_EQ(row.value_element()->GetInnerRML(), "") << "rows of a pane not shown are not refreshed";
  row.step(+1);
  EXPECT_EQ(row.value_element()->GetInnerRML(), "X2");
  // Right is taken even though there is no tab to move to and a toggle does not step with arrows.
  EXPECT_TRUE(m.handle_key(SDLK_RIGHT)) << "taken, though there is no tab to move to";
  EXPECT_EQ(row.value_element()->GetInnerRML(), "X2") << "a toggle does not step with the arrows";
}

TEST_F(DocumentTest, TitleSettingsBecomeAGeneratedSection) {
  // Two local settings give the generated rows something to read and write; level starts at 3 in
  // the settings layer.
  ostrel::cvar::Var<long> level("menu_test_level", 0);
  ostrel::cvar::Var<long> speed("menu_test_speed", 0);
  level.set(ostrel::cvar::Layer::settings, 3);
  const char* const levels[] = {"Easy", "Normal", "Hard"};
  psx::game::TitleIntSetting a;
  a.setting = &level;
  a.min = 0;
  a.max = 6;
  a.step = 3;
  a.key = "level";
  a.label = "Level <1>";
  a.names = levels;
  a.nameCount = 3;
  psx::game::TitleIntSetting b;
  b.setting = &speed;
  b.min = 0;
  b.max = 100;
  b.step = 10;
  b.key = "speed";
  b.label = "Speed & pace";
  b.unit = "%";
  host.settings = {a, b};
  // The generated markup has one heading, then one select-button per setting with
  // adjust="title:<key>" and the label escaped.
  EXPECT_EQ(MenuDocument::title_settings_markup(host.settings),
            "<div class=\"section-heading spaced\">Enhancements</div>"
            "<select-button adjust=\"title:level\"><key>Level &lt;1&gt;</key><value></value></select-button>"
            "<select-button adjust=\"title:speed\"><key>Speed &amp; pace</key><value></value></select-button>");

  MenuDocument& m = build(kTwoPanes, &host);
  EXPECT_EQ(m.unrecognised(), 0u);
  // Pane 1 has the two generated rows, which replace the title_settings placeholder, followed by
  // Quit.
  ASSERT_EQ(m.panes()[1]->rows().size(), 3u);
  m.show();
  m.tab_bar()->select(1);
  m.update();
  // With min 0 and step 3, value 3 selects name index 3 / 3 = 1, "Normal". Speed has no names, so
  // it shows its value with the unit: "0%".
  EXPECT_EQ(m.panes()[1]->rows()[0]->value_element()->GetInnerRML(), "Normal");
  EXPECT_EQ(m.panes()[1]->rows()[1]->value_element()->GetInnerRML(), "0%");
  // Title settings step with the arrows instead of changing tabs.
  EXPECT_EQ(focusedKey(), "Level &lt;1&gt;");
  EXPECT_TRUE(m.handle_key(SDLK_RIGHT));
  EXPECT_EQ(m.tab_bar()->current(), 1);
  // Right steps the value 3 + 3 = 6, the maximum, which is name index 2, "Hard".
  EXPECT_EQ(level.value(ostrel::cvar::Layer::settings), 6);
  EXPECT_EQ(m.panes()[1]->rows()[0]->value_element()->GetInnerRML(), "Hard");
  EXPECT_TRUE(m.handle_key(SDLK_LEFT));
  EXPECT_TRUE(m.handle_key(SDLK_LEFT));
  // Two Lefts go 6, 3, 0.
  EXPECT_EQ(level.value(ostrel::cvar::Layer::settings), 0);
  // describe shows the raw label, not the escaped markup.
  EXPECT_EQ(m.panes()[1]->rows()[0]->describe(), "adjust=\"title:level\" \"Level <1>\" = \"Easy\"");
}

// The video readout is built from the host's video fields. Without a host, update still writes it,
// using 320x240, a 0x0 window and 1x.
TEST_F(DocumentTest, ReadoutsShowTheVideoStatusAndTheStatusLine) {
  host.video.displayWidth = 320;
  host.video.scale = 2;
  host.video.internalWidth = 640;
  host.video.internalHeight = 480;
  host.video.presentWidth = 1280;
  host.video.presentHeight = 960;
  MenuDocument& m = build(kTwoPanes, &host);
  EXPECT_EQ(m.readout_count(), 2u);
  m.show();
  m.update();
  Rml::ElementDocument* d = env.context->GetDocument(0);
  EXPECT_EQ(d->GetElementById("video_readout")->GetInnerRML(), "render 640x480 · window 1280x960 · internal 2x");
  m.readouts()->set_status("warp: ok <done>");
  // Status text is escaped before it is written.
  EXPECT_EQ(d->GetElementById("debug_status")->GetInnerRML(), "warp: ok &lt;done&gt;");

  // This build replaces menu; its document is the second one in the context.
  MenuDocument& bare = build(kTwoPanes);
  bare.show();
  bare.update();
  EXPECT_EQ(env.context->GetDocument(1)->GetElementById("video_readout")->GetInnerRML(),
            "render 320x240 · window 0x0 · internal 1x");
}

// set_text writes and logs only when the text changes, so the second identical call leaves one log
// line. The stored markup is escaped.
TEST_F(DocumentTest, TheSameTextIsWrittenOnce) {
  ostrel::enable_channels("rmlui");
  Rml::ElementDocument* d = env.load(documentText("<p id=\"line\">old</p>"));
  Rml::Element* line = d->GetElementById("line");
  set_text(line, "new & shiny");
  set_text(line, "new & shiny");
  ostrel::enable_channels("");
  EXPECT_EQ(line->GetInnerRML(), "new &amp; shiny");
  EXPECT_EQ(log.count("text #line = \"new & shiny\""), 1);
}

TEST_F(DocumentTest, PromptsShowTheGlyphOfTheirButton) {
  // "x" and "cross" both name the cross button. "X" matches nothing, so that glyph keeps its
  // content and is logged once at build.
  MenuDocument& m = build(R"(<glyph button="x" id="a">?</glyph><glyph button="cross" id="b">?</glyph>
    <glyph button="X" id="c">keep</glyph><glyph button="circle" id="d">?</glyph>)",
                          &host);
  (void)m;
  EXPECT_EQ(log.count("menu prompt button=\"X\" names no PSX button; it shows nothing"), 1);
  m.show();
  m.update();
  Rml::ElementDocument* d = env.context->GetDocument(0);
  const std::string cross = utf8(host.glyphSet.glyph(16384));
  // The check below would be empty on both sides if the glyph set returned nothing for cross.
  ASSERT_FALSE(cross.empty());
  EXPECT_EQ(d->GetElementById("a")->GetInnerRML(), cross);
  EXPECT_EQ(d->GetElementById("b")->GetInnerRML(), cross);
  EXPECT_EQ(d->GetElementById("c")->GetInnerRML(), "keep");
  EXPECT_EQ(d->GetElementById("d")->GetInnerRML(), utf8(host.glyphSet.glyph(8192)));
  // A change of device family rewrites them.
  host.glyphSet.setFamily(psx::input::PadFamily::playstation, 0);
  m.update();
  EXPECT_EQ(d->GetElementById("a")->GetInnerRML(), utf8(host.glyphSet.glyph(16384)));
}

// The prompt line says what each key does on the focused row: a toggle changes on
// Enter (the pad's cross) while Left and Right move between tabs; an arrow-stepped
// row changes on Left and Right. After keyboard input it names keys, after pad
// input it shows the pad's glyphs.
TEST_F(DocumentTest, ThePromptLineNamesTheKeysOfTheFocusedRow) {
  // One adjustable setting, so the second pane holds an arrow-stepped row, Level, ahead of Quit.
  ostrel::cvar::Var<long> level("menu_test_prompt_level", 0);
  psx::game::TitleIntSetting setting;
  setting.setting = &level;
  setting.min = 0;
  setting.max = 6;
  setting.step = 3;
  setting.key = "level";
  setting.label = "Level";
  host.settings = {setting};
  MenuDocument& m = build(std::string(kTwoPanes) + R"(<div id="prompts"></div>)", &host);
  Rml::Element* line = env.context->GetDocument(0)->GetElementById("prompts");
  ASSERT_NE(line, nullptr);
  // The helpers build the exact markup the prompt line writes: a glyph, a key name, or a label
  // padded with spaces.
  auto g = [&](std::uint16_t mask) { return "<glyph>" + utf8(host.glyphSet.glyph(mask)) + "</glyph>"; };
  auto key = [](const std::string& name) { return "<span class=\"prompt-key\">" + name + "</span>"; };
  auto label = [](const std::string& text) { return " <span class=\"prompt-label\">" + text + "</span> "; };
  using namespace psx::input::button;
  const std::string move = g(up) + g(down) + label("Move");
  const std::string arrows = g(left) + g(right);

  m.show();
  m.update();
  ASSERT_EQ(focusedKey(), "Aspect");
  // On a toggle, Enter changes the value and the arrows move between tabs.
  EXPECT_EQ(line->GetInnerRML(),
            move + key("Enter") + label("Change") + arrows + label("Tab") + key("Esc") + label("Close"));
  m.handle_key(SDLK_DOWN);
  m.handle_key(SDLK_DOWN);
  m.update();
  ASSERT_EQ(focusedKey(), "Resume");
  // On an action row the same prompt says Select instead of Change.
  EXPECT_EQ(line->GetInnerRML(),
            move + key("Enter") + label("Select") + arrows + label("Tab") + key("Esc") + label("Close"));
  m.handle_key(SDLK_RIGHT);
  m.update();
  ASSERT_EQ(focusedKey(), "Level");
  // On an arrow-stepped row there is no Enter prompt and no Tab prompt; the arrows change the
  // value.
  EXPECT_EQ(line->GetInnerRML(), move + arrows + label("Change") + key("Esc") + label("Close"));

  // Switching to the pad family makes the prompts glyph-only: key names give way to glyphs, and
  // circle takes Esc's place.
  host.glyphSet.setFamily(psx::input::PadFamily::playstation, 0);
  m.update();
  const std::string padMove = g(up) + g(down) + label("Move");
  const std::string padArrows = g(left) + g(right);
  EXPECT_EQ(line->GetInnerRML(), padMove + padArrows + label("Change") + g(circle) + label("Close"));
  EXPECT_EQ(line->GetInnerRML().find("Enter"), std::string::npos);
  m.tab_bar()->select(0);
  m.update();
  ASSERT_EQ(focusedKey(), "Aspect");
  EXPECT_EQ(line->GetInnerRML(),
            padMove + g(cross) + label("Change") + padArrows + label("Tab") + g(circle) + label("Close"));
  // What the prompts promise is what the keys do.
  m.handle_button(cross);
  EXPECT_EQ(host.modsValue.aspect, 1u);
  m.handle_button(right);
  EXPECT_EQ(m.tab_bar()->current(), 1);
}

// The earlier menu put glyph prompts inside #prompts, which the prompt line rewrites,
// and a document may put one in a text that is rewritten (the status line). Those
// glyphs go with their parent's old markup; switching between keyboard and pad must
// write only the glyphs that still stand (the sanitizer tree sees any other write).
TEST_F(DocumentTest, GlyphsInRewrittenElementsAreLeftToTheirWriter) {
  // The glyphs inside #prompts, including button="nothing", belong to the line and are not checked
  // as document prompts. The square glyph inside debug_status stands only until the status is
  // rewritten.
  MenuDocument& m = build(R"(
    <tab-bar><tab>A</tab></tab-bar>
    <pane><select-button action="close"><key>Resume</key><value></value></select-button></pane>
    <div id="prompts"><glyph button="up" id="up"></glyph><glyph button="cross"></glyph> Select
      <glyph button="nothing"></glyph></div>
    <p id="debug_status"><glyph button="square" id="square"></glyph> ready</p>
    <p id="note"><glyph button="circle" id="back"></glyph> Back</p>)",
                          &host);
  // The glyphs in the prompt line are the line's to replace, not prompts of the document.
  EXPECT_EQ(log.count("names no PSX button"), 0) << log.all();
  Rml::ElementDocument* d = env.context->GetDocument(0);
  m.show();
  m.update();
  EXPECT_EQ(d->GetElementById("square")->GetInnerRML(), utf8(host.glyphSet.glyph(psx::input::button::square)));
  m.readouts()->set_status("saved");
  using psx::input::PadFamily;
  // Keyboard appears twice, so a switch back to a family already used is covered as well.
  for (PadFamily family : {PadFamily::playstation, PadFamily::keyboard, PadFamily::xbox, PadFamily::keyboard}) {
    SCOPED_TRACE(static_cast<int>(family));
    host.glyphSet.setFamily(family, 0);
    m.update();
    // The line shows the glyphs of the focused row's keys, written by the line.
    EXPECT_EQ(d->GetElementById("up"), nullptr);
    Rml::ElementList glyphs;
    d->GetElementById("prompts")->GetElementsByTagName(glyphs, "glyph");
    ASSERT_FALSE(glyphs.empty());
    EXPECT_EQ(glyphs.front()->GetInnerRML(), utf8(host.glyphSet.glyph(psx::input::button::up)));
    EXPECT_EQ(d->GetElementById("debug_status")->GetInnerRML(), "saved");
    // A glyph outside every rewritten element follows the device.
    EXPECT_EQ(d->GetElementById("back")->GetInnerRML(), utf8(host.glyphSet.glyph(psx::input::button::circle)));
  }
}

// 0 gives an empty string, and each further case adds one byte. For example, 0xE9 is 11101001 in
// binary: its top bits 00011 go under 110 to give 0xC3, and its low 6 bits go under 10 to give
// 0xA9.
TEST(Utf8, CodepointsOfEveryLength) {
  EXPECT_EQ(utf8(0), "");
  EXPECT_EQ(utf8(0x41), "A");
  EXPECT_EQ(utf8(0xE9), "\xC3\xA9");
  EXPECT_EQ(utf8(0x21E3), "\xE2\x87\xA3");
  EXPECT_EQ(utf8(0x1F3AE), "\xF0\x9F\x8E\xAE");
}

// Loads menu.rml from the project's asset root and requires every row to bind, with tabs and panes
// paired four to four and every prompt naming a button.
TEST_F(DocumentTest, TheProjectMenuBuildsWithEveryRowBound) {
  ScopedSetting assets("VARNELT_ASSET_DIR", MENU_ASSET_ROOT);
  AssetSet set;
  ASSERT_TRUE(set.open());
  std::string path;
  ASSERT_TRUE(set.require("menu.rml", path));
  Rml::ElementDocument* d = env.context->LoadDocument(path);
  ASSERT_NE(d, nullptr) << log.all();
  menu = std::make_unique<MenuDocument>(env.context, d, &host);
  EXPECT_EQ(menu->unrecognised(), 0u) << log.all();
  EXPECT_EQ(menu->tab_count(), 4);
  EXPECT_EQ(menu->pane_count(), 4);
  EXPECT_EQ(log.count("menu document mismatch"), 0);
  // Display pane: aspect, ires, fullscreen, resume, quit; the gated rows and the
  // way back to the selector are hidden for this machine.
  EXPECT_EQ(menu->panes()[0]->rows().size(), 5u);
  // As with kTwoPanes, the project menu has both readouts.
  EXPECT_EQ(menu->readout_count(), 2u);
  EXPECT_EQ(log.count("menu prompt button"), 0);
}

}  // namespace
}  // namespace psx::ui
