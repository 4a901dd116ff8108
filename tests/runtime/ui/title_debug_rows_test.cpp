// The title debug rows without the overlay: page markup, row attribute bindings,
// parameter and warp choices, and the command lines the rows send.
#include "runtime/ui/title_debug_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/catalog/title_identity.h"
#include "tests/runtime/psx/game/menu_machine.h"

namespace psx::ui {
namespace {

using psx::game::test::MenuMachine;

using psx::game::DebugCall;
using psx::game::DebugNames;
using psx::game::DebugParam;
using psx::game::DebugVerb;
using psx::game::TitleDebugMenu;
using psx::game::WarpCatalogue;
using psx::game::WarpPlace;

// It registers no overrides and returns a reference to a menu it does not own, so that menu must
// outlive it.
class MenuRuntime final : public psx::game::GameRuntime {
 public:
  explicit MenuRuntime(const TitleDebugMenu& menu) : menu_(menu) {}
  void registerOverrides(Game& /*game*/) override {}
  const TitleDebugMenu& debugMenu() const override { return menu_; }

 private:
  const TitleDebugMenu& menu_;
};

// The reply is "ran" followed by the text of each of the first four values marked present. For
// example, "pick 3 slow" replies "ran 3 slow".
void echoLine(DebugCall& call) {
  call.reply = "ran";
  for (std::size_t i = 0; i < 4; ++i) {
    if (call.values.values[i]) call.reply += " " + std::string(call.values.texts[i]);
  }
}

// The names for a named parameter. Its row shows "index - name", while the composed line carries
// only the index.
constexpr const char* kItems[] = {"alpha", "beta", "gamma", "Delta"};
constexpr std::string_view kModes[] = {"fast", "slow"};

// Worlds of stages, a section of tool verbs with a readout, and a section whose
// only verb stays off the menu.
class ToolMenu : public TitleDebugMenu {
 public:
  // Verbs are numbered in the order declared, with the warp block as verb 0: set is 1, pick 2,
  // hidden 3, busy 4 and quiet 5. Only verbs declared with the final true get rows on the page,
  // though bind still reaches the others by number.
  ToolMenu() {
    // The warp has two depths, named world and stage. The first function builds the tree of
    // places; the second returns a refusal, and an empty refusal leaves Go available.
    warp(WarpCatalogue{{"world", "stage"},
                       [](Core&) {
                         const auto leaf = [](std::string name) {
                           // A leaf's action returns "ok: at <name>", which becomes the reply when
                           // Go is activated there.
                           return WarpPlace{name, {}, [name](Core&) { return "ok: at " + name; }};
                         };
                         return std::vector<WarpPlace>{{"Plains", {leaf("Start"), leaf("Boss"), leaf("Exit")}, {}},
                                                       {"Caves", {leaf("Entry")}, {}},
                                                       {"Sky", {}, {}}};
                       },
                       [this](Core&) { return refusal; }});
    // The heading holds &, < and >, so the page markup must escape them.
    section("Tools & <Things>");
    readout("Lives", [](Core&) { return std::string("3"); });
    // set takes an integer n over -2..2 and an optional hex addr over 0x10..0x12.
    verb({"set", "Set it", {DebugParam::integer("n", -2, 2), DebugParam::hex("addr", 0x10, 0x12).orAbsent()},
          echoLine, {}, true});
    verb({"pick", "Pick", {DebugParam::named("item", DebugNames::of(kItems)), DebugParam::word("m", DebugNames::of(kModes))},
          echoLine, {}, true});
    verb({"hidden", "Hidden", {}, echoLine});
    // busy's guard returns the guard string. It is empty here, so busy starts available.
    verb({"busy", "Busy", {}, echoLine, [this](Core&) { return guard; }, true});
    section("Command line only");
    verb({"quiet", "Quiet", {}, echoLine});
  }
  // refusal and guard are read through the lambdas' capture of this on every check, so tests
  // change them after the rows exist.
  std::string refusal;
  std::string guard;
};

class TitleDebugRowsTest : public ::testing::Test {
 protected:
  // core and log are borrowed from the machine and stay valid only until TearDown resets it.
  void SetUp() override {
    machine = std::make_unique<MenuMachine>(runtime);
    core = machine->core.get();
    log = machine->log.get();
  }
  void TearDown() override { machine.reset(); }
  std::unique_ptr<TitleDebugRows> rowsFor(TitleFacts facts = {}) {
    // Replies are appended in the order the rows send them.
    return std::make_unique<TitleDebugRows>(core, facts, [this](const std::string& r) { replies.push_back(r); });
  }
  static std::string textOf(const RowBinding& binding) {
    std::string text;
    EXPECT_TRUE(binding.text(text));
    return text;
  }

  ToolMenu menu;
  // Members are built in declaration order, so menu exists before runtime takes a reference to it.
  MenuRuntime runtime{menu};
  std::unique_ptr<MenuMachine> machine;
  Core* core = nullptr;
  psx::test::LogCapture* log = nullptr;
  std::vector<std::string> replies;
};

TEST_F(TitleDebugRowsTest, WithoutAMachineNothingShowsOrBinds) {
  // With no Core, every page is empty and nothing binds.
  TitleDebugRows rows(nullptr, {}, {});
  EXPECT_EQ(rows.menu(), nullptr);
  EXPECT_EQ(rows.debugMarkup(), "");
  EXPECT_EQ(rows.aboutMarkup(), "");
  EXPECT_EQ(rows.bind("debug:warp"), nullptr);
  EXPECT_EQ(rows.bind("debug:0"), nullptr);
}

TEST_F(TitleDebugRowsTest, DebugPageHasTheWarpBlockThenSectionsWithBodies) {
  const auto rows = rowsFor();
  // The warp block comes first, and its selects show the first place at each depth. Only the first
  // heading lacks "spaced". The actions use their verb numbers 1, 2 and 4: hidden (3) has no row,
  // and the "Command line only" section has no visible verb, so it gets no heading at all.
  const std::string expected =
      "<div class=\"section-heading\">Warp</div>"
      "<select-button adjust=\"debug:warp:0\"><key>world</key><value>Plains</value></select-button>"
      "<select-button adjust=\"debug:warp:1\"><key>stage</key><value>Start</value></select-button>"
      "<select-button action=\"debug:warp\"><key>Go</key><value></value></select-button>"
      "<div class=\"section-heading spaced\">Tools &amp; &lt;Things&gt;</div>"
      "<div class=\"readout\" id=\"debug_readout_0\"></div>"
      "<select-button adjust=\"debug:1:0\"><key>n</key><value>-2</value></select-button>"
      "<select-button adjust=\"debug:1:1\"><key>addr</key><value>0x10</value></select-button>"
      "<select-button action=\"debug:1\"><key>Set it</key><value></value></select-button>"
      "<select-button adjust=\"debug:2:0\"><key>item</key><value>0 - alpha</value></select-button>"
      "<select-button adjust=\"debug:2:1\"><key>m</key><value>fast</value></select-button>"
      "<select-button action=\"debug:2\"><key>Pick</key><value></value></select-button>"
      "<select-button action=\"debug:4\"><key>Busy</key><value></value></select-button>";
  EXPECT_EQ(rows->debugMarkup(), expected);
}

class SectionsOnly : public TitleDebugMenu {
 public:
  // Neither section has a visible verb, so only the optional readout can put anything on the page.
  SectionsOnly(bool withReadout) {
    section("Hidden verbs");
    verb({"quiet", "Quiet", {}, echoLine});
    if (withReadout) {
      section("State");
      readout("Mode", [](Core&) { return std::string("x"); });
    }
  }
};

TEST_F(TitleDebugRowsTest, APageWithNothingToShowSaysSo) {
  const SectionsOnly bare(false);
  MenuRuntime bareRuntime(bare);
  Core bareCore(bareRuntime);
  // With no warp, no visible verb and no readout, the page is a single hint.
  EXPECT_EQ(TitleDebugRows(&bareCore, {}, {}).debugMarkup(),
            "<p class=\"hint\">This title declares no debug routes.</p>");
  // The first block of a page without a warp block has no spacing.
  const SectionsOnly readout(true);
  MenuRuntime readoutRuntime(readout);
  Core readoutCore(readoutRuntime);
  EXPECT_EQ(TitleDebugRows(&readoutCore, {}, {}).debugMarkup(),
            "<div class=\"section-heading\">State</div><div class=\"readout\" id=\"debug_readout_0\"></div>");
}

TEST_F(TitleDebugRowsTest, AboutPageNamesTheTitleProductAndBuild) {
  psx::host::TitleIdentity title;
  title.title = "Tarvolo";
  title.serial = "SLUS_123.45";
  // An about line is added as a hint paragraph and escaped like any other text.
  menu.aboutLine("Warps & tools");
  // The facts are the title identity, a name and a build string, in that order.
  const auto full = rowsFor({&title, "Tarvolo", "abc123 2026-12-14"});
  EXPECT_EQ(full->aboutMarkup(),
            "<p>Tarvolo (SLUS_123.45)</p>"
            "<p class=\"hint\">Tarvolo, a native port on varnelt</p>"
            "<p class=\"hint\">Warps &amp; tools</p>"
            "<p class=\"hint\">Build abc123 2026-12-14</p>");
  // Without an identity, the name line becomes the first plain paragraph.
  const auto untitled = rowsFor({nullptr, "Tarvolo", "b"});
  EXPECT_EQ(untitled->aboutMarkup(),
            "<p>Tarvolo, a native port on varnelt</p><p class=\"hint\">Warps &amp; tools</p><p class=\"hint\">Build b</p>");
  // With an empty name, only the about line and the build remain.
  const auto bare = rowsFor({nullptr, "", "b"});
  EXPECT_EQ(bare->aboutMarkup(), "<p class=\"hint\">Warps &amp; tools</p><p class=\"hint\">Build b</p>");
}

TEST_F(TitleDebugRowsTest, RowAttributesBindByTheirGrammar) {
  const auto rows = rowsFor();
  struct Case {
    const char* attribute;
    bool bound;
    const char* text;  // of the bound row
    bool arrows;
  };
  const Case cases[] = {
      {"debug:warp", true, "→", false},
      {"debug:warp:0", true, "Plains", true},
      {"debug:warp:1", true, "Start", true},
      {"debug:warp:01", true, "Start", true},
      {"debug:warp:2", false, "", false},  // the number of depths
      {"debug:warp:", false, "", false},
      {"debug:warp:-1", false, "", false},
      {"debug:warps", false, "", false},
      {"debug:1", true, "→", false},
      {"debug:5", true, "→", false},
      {"debug:6", false, "", false},  // the verb count (warp is verb 0)
      {"debug:1:1", true, "0x10", true},
      {"debug:1:2", false, "", false},
      {"debug:1:", false, "", false},
      {"debug:1:0:0", false, "", false},
      {"debug:+1", false, "", false},
      {"debug:x", false, "", false},
      {"debug:", false, "", false},
      {"debug:18446744073709551616", false, "", false},
      {"title:1", false, "", false},
      {"Debug:1", false, "", false},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<RowBinding> binding = rows->bind(c.attribute);
    ASSERT_EQ(binding != nullptr, c.bound) << c.attribute;
    if (!binding) continue;
    // Each bound row is available here because the refusal and the guard are both empty.
    EXPECT_TRUE(binding->available()) << c.attribute;
    EXPECT_EQ(textOf(*binding), c.text) << c.attribute;
    EXPECT_EQ(binding->steps_with_arrows(), c.arrows) << c.attribute;
  }
}

TEST_F(TitleDebugRowsTest, ParameterRowsStepWrapAndComposeTheLine) {
  const auto rows = rowsFor();
  auto n = rows->bind("debug:1:0");
  auto addr = rows->bind("debug:1:1");
  auto item = rows->bind("debug:2:0");
  auto mode = rows->bind("debug:2:1");
  // Each parameter starts at its first value: n at -2, addr at 0x10, item at index 0 and m at
  // "fast".
  EXPECT_EQ(rows->line(1), "set -2 0x10");
  EXPECT_EQ(rows->line(2), "pick 0 fast");

  // The optional address: positions absent, 0x10, 0x11, 0x12.
  addr->step(-1);
  EXPECT_FALSE(rows->selection(1, 1).set);
  EXPECT_EQ(textOf(*addr), "-");
  EXPECT_EQ(rows->line(1), "set -2");
  addr->step(-1);
  EXPECT_EQ(textOf(*addr), "0x12");
  // Up from 0x12 wraps to absent, and up again reaches 0x10.
  addr->step(+1);
  addr->step(+1);
  EXPECT_EQ(textOf(*addr), "0x10");
  // The required number wraps both ways over -2..2.
  n->step(-1);
  EXPECT_EQ(textOf(*n), "2");
  n->step(+1);
  n->step(+1);
  EXPECT_EQ(textOf(*n), "-1");
  EXPECT_EQ(rows->line(1), "set -1 0x10");
  // Named values show index and name; word values their name.
  for (int i = 0; i < 3; ++i) item->step(+1);
  EXPECT_EQ(textOf(*item), "3 - Delta");
  item->step(+1);
  EXPECT_EQ(textOf(*item), "0 - alpha");
  item->step(-1);
  mode->step(+1);
  EXPECT_EQ(textOf(*mode), "slow");
  EXPECT_EQ(rows->line(2), "pick 3 slow");

  // Activating the action row runs the composed line and hands its reply on.
  rows->bind("debug:2")->step(+1);
  rows->bind("debug:1")->step(-1);
  EXPECT_EQ(replies, (std::vector<std::string>{"ran 3 slow", "ran -1 0x10"}));
  // The info log line carries both the composed line and its reply.
  EXPECT_TRUE(log->contains(ostrel::Level::info, "[rmlui] debug menu 'pick 3 slow': ran 3 slow")) << log->all();
  // The choices survive a rebuild of the page.
  EXPECT_NE(rows->debugMarkup().find("<value>3 - Delta</value>"), std::string::npos);
}

class EdgeMenu : public TitleDebugMenu {
 public:
  EdgeMenu() {
    // Without a warp block, the first verb here is number 0.
    verb({"none", "None", {DebugParam::named("item", DebugNames::of(std::span<const char* const>{}))}, echoLine, {}, true});
    // Entry 1 has a null name.
    verb({"nameless", "Nameless", {DebugParam::named("slot", DebugNames::of(kNameless))}, echoLine, {}, true});
    verb({"say", "Say", {DebugParam::integer("n", 0, 1), DebugParam::text("words")}, echoLine, {}, true});
    verb({"wide", "Wide", {DebugParam::integer("v", INT64_MIN, INT64_MAX)}, echoLine, {}, true});
  }
  static constexpr const char* kNameless[] = {"zero", nullptr};
};

TEST_F(TitleDebugRowsTest, EmptyRangesTextRowsAndHugeRanges) {
  const EdgeMenu edge;
  MenuRuntime edgeRuntime(edge);
  Core edgeCore(edgeRuntime);
  std::vector<std::string> got;
  TitleDebugRows rows(&edgeCore, {}, [&](const std::string& r) { got.push_back(r); });
  // No names: no value, no step, and the line stops before the parameter.
  EXPECT_EQ(rows.valueText(0, 0), "-");
  rows.step(0, 0, +1);
  EXPECT_EQ(rows.line(0), "none");
  // A named entry without a name shows its index.
  rows.step(1, 0, +1);
  EXPECT_EQ(rows.valueText(1, 0), "1");
  EXPECT_EQ(rows.line(1), "nameless 1");
  // A text parameter is never composed.
  EXPECT_EQ(rows.valueText(2, 1), "-");
  EXPECT_EQ(rows.line(2), "say 0");
  rows.run(2);
  EXPECT_EQ(got, std::vector<std::string>{"usage: say <n> <words>"});
  // A range of 2^64 values does not fit a count: the choice stays.
  EXPECT_EQ(rows.valueText(3, 0), "-9223372036854775808");
  rows.step(3, 0, +1);
  EXPECT_EQ(rows.valueText(3, 0), "-9223372036854775808");
}

TEST_F(TitleDebugRowsTest, WarpRowsWalkTheTreeAndGoSendsTheChosenPath) {
  const auto rows = rowsFor();
  auto world = rows->bind("debug:warp:0");
  auto stage = rows->bind("debug:warp:1");
  auto go = rows->bind("debug:warp");
  // Stages step Start → Boss → Exit, and stepping past either end wraps around.
  stage->step(+1);
  stage->step(+1);
  EXPECT_EQ(textOf(*stage), "Exit");
  stage->step(+1);  // the last place wraps to the first
  EXPECT_EQ(textOf(*stage), "Start");
  stage->step(-1);
  EXPECT_EQ(textOf(*stage), "Exit");
  world->step(+1);  // a new world resets the deeper choice
  EXPECT_EQ(textOf(*world), "Caves");
  // warpChoice holds one index per depth: world 1, stage 0.
  EXPECT_EQ(rows->warpChoice(), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(textOf(*stage), "Entry");
  // Go sends the chosen path as "warp 1/0", and the leaf's reply is handed on and logged.
  go->step(+1);
  EXPECT_EQ(replies.back(), "ok: at Entry");
  EXPECT_TRUE(log->contains("[rmlui] debug menu 'warp 1/0': ok: at Entry"));

  // A world with no stages: nothing to choose, and Go is unavailable.
  world->step(+1);
  EXPECT_EQ(textOf(*world), "Sky");
  EXPECT_EQ(textOf(*stage), "-");
  stage->step(+1);
  // The stage index stays 0 and depth 1 offers no choices.
  EXPECT_EQ(rows->warpChoice(), (std::vector<std::size_t>{2, 0}));
  EXPECT_TRUE(rows->warpChoices(1).empty());
  EXPECT_EQ(textOf(*go), "unavailable");
  // Worlds step by the amount given, modulo their count: from index 2 over 3 worlds, 2 - 3 wraps
  // back to 2.
  world->step(-3);
  EXPECT_EQ(textOf(*world), "Sky");

  // A refusal makes Go unavailable, and activating it shows the refusal.
  world->step(+1);
  EXPECT_EQ(textOf(*go), "→");
  menu.refusal = "not during a cut scene";
  // The refusal is read afresh for the text, so setting it after binding takes effect.
  EXPECT_EQ(textOf(*go), "unavailable");
  go->step(+1);
  // Activating a refused Go replies "refused: " followed by the refusal.
  EXPECT_EQ(replies.back(), "refused: not during a cut scene");
}

TEST_F(TitleDebugRowsTest, GuardedVerbsAndRepliesOfSeveralLines) {
  const auto rows = rowsFor();
  auto busy = rows->bind("debug:4");
  EXPECT_EQ(textOf(*busy), "→");
  menu.guard = "the machine is busy";
  // available(4) reads the guard, which is now set, so busy is refused.
  EXPECT_FALSE(rows->available(4));
  EXPECT_EQ(textOf(*busy), "unavailable");
  busy->step(+1);
  EXPECT_EQ(replies.back(), "refused: the machine is busy");
  // send takes a raw command line. "warp 0/?" lists world 0's stages by index, one per line,
  // indented two spaces.
  rows->send("warp 0/?");
  EXPECT_EQ(replies.back(), "Plains:\n  0 Start\n  1 Boss\n  2 Exit");
  rows->send("jump 3");
  EXPECT_EQ(replies.back(), "not a debug verb: jump 3");
  // Three replies in all: the refusal, the listing and the error. The unavailable row sent nothing
  // else.
  EXPECT_EQ(replies.size(), 3u);
}

}  // namespace
}  // namespace psx::ui
