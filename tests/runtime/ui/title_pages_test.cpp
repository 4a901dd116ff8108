// The title's own pages inside the menu over a machine whose title declares a debug
// menu: the generated debug page against its checked-in markup, the about page,
// title readouts, and a debug row that runs its verb and reports on the status line.
#include <fstream>
#include <sstream>

#include "runtime/psx/catalog/title_identity.h"
#include "runtime/ui/menu_document.h"
#include "tests/runtime/psx/game/menu_machine.h"
#include "tests/runtime/ui/ui_support.h"

namespace psx::ui {
namespace {

using namespace testing;
using psx::game::DebugCall;
using psx::game::DebugParam;
using psx::game::TitleDebugMenu;

// A sound section with a readout and one verb, and a section holding only a readout.
class SoundMenu : public TitleDebugMenu {
 public:
  // The constructor registers everything in this order, and the order sets the indices that the
  // page uses. The readouts become `debug_readout_0` ("Track") and `debug_readout_1` ("Lives").
  // The second section's name holds markup characters, so comparing against the checked-in file
  // also covers how such a name is written into the page.
  SoundMenu() {
    section("Sound");
    // The readout captures `this` and reads `playing` each time it is asked. It shows "Track: -1"
    // at first, and "Track: 2" only after the verb has run and the document has been updated
    // again.
    readout("Track", [this](Core&) { return std::to_string(playing); });
    // The verb takes one integer parameter, "track", limited to 0 through 3. On the page its value
    // row starts at 0, so two right-arrow presses step it to 2.
    verb({"music", "Play a track", {DebugParam::integer("track", 0, 3)},
          [this](DebugCall& call) {
            // The first parameter value is dereferenced and narrowed to int. The reply string is
            // what the menu writes into the `#debug_status` line.
            playing = static_cast<int>(*call.values.values[0]);
            call.reply = "ok: track " + std::to_string(playing);
          },
          {}, true});
    section("Lives & <more>");
    readout("Lives", [](Core&) { return std::string("3"); });
    aboutLine("Made for testing");
  }
  // Starts at -1 so that a value of 2 later can only have come from running the verb.
  int playing = -1;
};

// This game runtime only hands the menu to the machine and registers no overrides. It keeps a
// reference, so the menu must outlive it. In the fixture `titleMenu` is declared before `runtime`,
// so the menu is built first and destroyed last.
class SoundRuntime final : public psx::game::GameRuntime {
 public:
  explicit SoundRuntime(const TitleDebugMenu& menu) : menu_(menu) {}
  void registerOverrides(Game&) override {}
  const TitleDebugMenu& debugMenu() const override { return menu_; }

 private:
  const TitleDebugMenu& menu_;
};

// Reads the whole file in binary mode so the comparison with the generated markup is byte for
// byte. A missing file gives an empty string, which the first test rejects before comparing.
std::string expectedMarkup(const char* name) {
  std::ifstream in(std::string(MENU_TEST_DIR) + "/expected/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two panes under a tab bar. Building the document replaces each "placeholder" with generated
// content. `#debug_status` receives verb replies. The style hides every pane that is not shown.
const char* const kPages = R"(<rml><head><style>
  pane { display: none; } pane:shown { display: block; }
  select-button { display: block; tab-index: auto; height: 20px; }
</style></head><body>
  <tab-bar><tab>Debug</tab><tab>About</tab></tab-bar>
  <pane><div id="title_debug">placeholder</div><p id="debug_status"></p></pane>
  <pane><div id="about">placeholder</div></pane>
</body></rml>)";

class TitlePagesTest : public ::testing::Test {
 protected:
  // The machine is built over the sound runtime. Pointing `host.coreValue` at its core is what
  // lets the document find the title's pages; the last test clears it to see the pages with no
  // machine.
  void SetUp() override {
    machine = std::make_unique<psx::game::test::MenuMachine>(runtime);
    host.coreValue = machine->core.get();
  }
  // The menu is destroyed before the machine whose core the host hands to it.
  void TearDown() override {
    menu.reset();
    machine.reset();
  }
  // The title pages are filled while the document is constructed, so tests can read them straight
  // after `build` returns.
  MenuDocument& build() {
    Rml::ElementDocument* d = env.context->LoadDocumentFromMemory(kPages);
    EXPECT_NE(d, nullptr);
    menu = std::make_unique<MenuDocument>(env.context, d, &host);
    return *menu;
  }
  // The document loaded by `build` is the context's only one, at index 0.
  Rml::Element* byId(const char* id) { return env.context->GetDocument(0)->GetElementById(id); }

  // Declaration order matters: `runtime` binds to `titleMenu`, and `machine` is made from
  // `runtime` in SetUp.
  SoundMenu titleMenu;
  SoundRuntime runtime{titleMenu};
  std::unique_ptr<psx::game::test::MenuMachine> machine;
  RmlEnv env;
  FakeHost host;
  std::unique_ptr<MenuDocument> menu;
};

TEST_F(TitlePagesTest, TheDebugPageIsTheCheckedInMarkup) {
  MenuDocument& m = build();
  const std::string expected = expectedMarkup("debug_pane.rml");
  ASSERT_FALSE(expected.empty());
  // `debugMarkup` is the markup as generated, with every value still empty. The live element
  // differs only where the rows have written their values.
  EXPECT_EQ(m.title_rows().debugMarkup(), expected);
  // Built and selected, the rows have written their values into that markup.
  std::string shown = expected;
  // 15 is the length of "<value></value>". Only the first empty value element is given the arrow.
  shown.replace(shown.find("<value></value>"), 15, "<value>\u2192</value>");
  // 17 is the length of `readout_0"></div>`: 9 characters for the id, a quote, the closing bracket
  // and the 6-character closing tag.
  shown.replace(shown.find("readout_0\"></div>"), 17, "readout_0\">Track: -1</div>");
  shown.replace(shown.find("readout_1\"></div>"), 17, "readout_1\">Lives: 3</div>");
  EXPECT_EQ(byId("title_debug")->GetInnerRML(), shown);
  EXPECT_EQ(m.unrecognised(), 0u);
  // Two selectable rows on the debug pane: the track value and the verb that plays it.
  EXPECT_EQ(m.panes()[0]->rows().size(), 2u);
}

TEST_F(TitlePagesTest, TheAboutPageNamesTheTitle) {
  // The about page builds its lines from the identity's name and code, the title's about line and
  // the build string in `facts`.
  const psx::host::TitleIdentity identity{"Tarvolo", "SLES_000.00", "tarvolo"};
  host.facts = {&identity, "Tarvolo", "b1"};
  build();
  EXPECT_EQ(byId("about")->GetInnerRML(),
            "<p>Tarvolo (SLES_000.00)</p><p class=\"hint\">Tarvolo, a native port on varnelt</p>"
            "<p class=\"hint\">Made for testing</p><p class=\"hint\">Build b1</p>");
}

TEST_F(TitlePagesTest, ReadoutsAndADebugRowThatRunsItsVerb) {
  MenuDocument& m = build();
  // The document's own status readout plus the two readouts declared by `SoundMenu`.
  EXPECT_EQ(m.readout_count(), 3u) << "the status line and the two title readouts";
  m.show();
  m.update();
  EXPECT_EQ(byId("debug_readout_0")->GetInnerRML(), "Track: -1");
  EXPECT_EQ(byId("debug_readout_1")->GetInnerRML(), "Lives: 3");
  // The track row steps with the arrows; activating the verb row runs "music 2".
  EXPECT_TRUE(m.handle_key(SDLK_RIGHT));
  EXPECT_TRUE(m.handle_key(SDLK_RIGHT));
  EXPECT_EQ(m.tab_bar()->current(), 0);
  EXPECT_EQ(m.panes()[0]->rows()[0]->value_element()->GetInnerRML(), "2");
  // Down moves from the track row to the verb row. Return runs the verb with the value the track
  // row holds.
  EXPECT_TRUE(m.handle_key(SDLK_DOWN));
  EXPECT_TRUE(m.handle_key(SDLK_RETURN));
  EXPECT_EQ(titleMenu.playing, 2);
  EXPECT_EQ(byId("debug_status")->GetInnerRML(), "ok: track 2");
  // The status line is written as soon as the verb runs, but readouts are refreshed only by
  // `update`.
  m.update();
  EXPECT_EQ(byId("debug_readout_0")->GetInnerRML(), "Track: 2");
}

TEST_F(TitlePagesTest, WithoutAMachineThePagesAreEmpty) {
  host.coreValue = nullptr;
  MenuDocument& m = build();
  EXPECT_EQ(byId("title_debug")->GetInnerRML(), "");
  EXPECT_EQ(byId("about")->GetInnerRML(), "");
  // With no machine only the document's own status readout remains.
  EXPECT_EQ(m.readout_count(), 1u);
}

}  // namespace
}  // namespace psx::ui
