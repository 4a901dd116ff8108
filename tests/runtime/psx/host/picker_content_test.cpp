/*
 * Checks how the selector's content is built from a probed catalogue, and how the picker runtime
 * answers requests both directly and through its debug-menu verbs. PickerContent takes the
 * catalogue and an optional list of wanted words and derives panels, which are the startable
 * titles in catalogue order; its lookups and listing are then checked against them. PickerRuntime
 * reads a PickerContent through a pointer: while that pointer is unset it refuses everything, and
 * once set it records pickRequest, pendingSteps and selectionRequest. The menu tests feed command
 * lines through CommandArgs to the verbs, on a MenuMachine built over the runtime.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/psx/game/command_args.h"
#include "runtime/psx/host/picker_content.h"
#include "tests/runtime/psx/game/menu_machine.h"
#include "tests/runtime/psx/host/titles.h"

namespace psx::host {
namespace {

// Its listing line prints "third" in the second column, where the titles from titles.h print a
// code such as TEST_001.01.
constexpr TitleIdentity kThird = test::namedTitle("Third Test", "third");

// An empty refusal means the title can start; any text marks it notProvisioned and becomes its
// reason. The state is chosen before the refusal is moved, because the move may empty the
// argument.
TitleAvailability availability(const TitleIdentity& title, std::size_t index, std::string refusal = {}) {
  TitleAvailability a;
  a.title = &title;
  a.index = index;
  a.state = refusal.empty() ? TitleAvailability::available : TitleAvailability::notProvisioned;
  a.refusal = std::move(refusal);
  return a;
}

// first and third can start; second has no boot executable.
std::vector<TitleAvailability> catalogue() {
  // Each index equals the title's position in the vector, which the panel and lookup checks rely
  // on.
  std::vector<TitleAvailability> titles;
  titles.push_back(availability(test::kFirst, 0));
  titles.push_back(availability(test::kSecond, 1, "no boot executable"));
  titles.push_back(availability(kThird, 2));
  return titles;
}

// Panels are catalogue indices kept in catalogue order, whatever order the words come in. A
// repeated word adds no second panel, unknown words are dropped, and matching is case-sensitive.
// No words means every startable title, and naming only a refused title leaves no panels.
TEST(PickerContentTest, PanelsFollowTheCatalogueAndSkipRefusedTitles) {
  const std::vector<TitleAvailability> titles = catalogue();
  struct Case {
    const char* name;
    std::vector<std::string_view> wanted;
    std::vector<int> panels;
  };
  const Case cases[] = {
      {"no wanted words", {}, {0, 2}},
      {"reverse order", {"third", "first"}, {0, 2}},
      {"only a refused title", {"second"}, {}},
      {"twice, and an unknown word", {"first", "first", "nope"}, {0}},
      {"case matters", {"First", "third"}, {2}},
  };
  for (const Case& c : cases) {
    const PickerContent content(titles, c.wanted);
    EXPECT_EQ(content.panels(), c.panels) << c.name;
  }
}

TEST(PickerContentTest, LookUpsAndTheirRefusals) {
  const std::vector<TitleAvailability> titles = catalogue();
  const PickerContent content(titles, {});
  // Panel 1 is the third title because the refused second title is skipped, while title() indexes
  // the catalogue directly.
  EXPECT_EQ(&content.panelTitle(1), &titles[2]);
  EXPECT_EQ(&content.title(1), &titles[1]);
  struct Throw {
    std::function<void()> call;
    const char* text;
  };
  // There are two panels and three catalogue entries, so 2 and 3 are the first indices past each
  // end; -1 is checked on both sides.
  const Throw throws[] = {
      {[&] { content.panelTitle(2); }, "picker panel index outside the panels that exist"},
      {[&] { content.panelTitle(-1); }, "picker panel index outside the panels that exist"},
      {[&] { content.title(3); }, "picker entry index outside the probed catalog"},
      {[&] { content.title(-1); }, "picker entry index outside the probed catalog"},
  };
  for (const Throw& t : throws) {
    // Only std::out_of_range is caught, so any other exception escapes and fails the test.
    try {
      t.call();
      ADD_FAILURE() << "no throw: " << t.text;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), t.text);
    }
  }

  // panelOf gives the panel index, not the catalogue index, and returns -1 both for a case
  // mismatch and for a refused title.
  EXPECT_EQ(content.panelOf("third"), 1);
  EXPECT_EQ(content.panelOf("first"), 0);
  EXPECT_EQ(content.panelOf("Third"), -1);
  EXPECT_EQ(content.panelOf("second"), -1) << "refused titles are no panels";

  struct Find {
    std::string_view word;
    const TitleAvailability* want;
    std::string why;
  };
  // On failure the result is null and `why` holds the reason; a refused title's reason carries the
  // catalogue's own refusal text.
  const Find finds[] = {
      {"third", &titles[2], ""},
      {"second", nullptr, "second cannot be started: no boot executable"},
      {"zzz", nullptr, "unknown title 'zzz'"},
  };
  for (const Find& f : finds) {
    std::string why;
    EXPECT_EQ(content.findAvailable(f.word, why), f.want) << f.word;
    EXPECT_EQ(why, f.why) << f.word;
  }
  // A title left out by the wanted words is still found in the catalogue.
  const PickerContent onlyFirst(titles, std::vector<std::string_view>{"first"});
  std::string why;
  // The lookup searches the whole catalogue, not only the panels.
  EXPECT_EQ(onlyFirst.findAvailable("third", why), &titles[2]);
}

TEST(PickerContentTest, ListingNamesEveryTitle) {
  const std::vector<TitleAvailability> titles = catalogue();
  const PickerContent content(titles, std::vector<std::string_view>{"first"});
  // Every title gets one line whatever the wanted words, and a refused title reads "disabled
  // (reason)". An empty catalogue gives an empty string.
  EXPECT_EQ(content.listing(),
            "first TEST_001.01 available\n"
            "second TEST_002.02 disabled (no boot executable)\n"
            "third third available\n");
  EXPECT_EQ(PickerContent({}, {}).listing(), "");
}

// With no content set, listing and pick give one refusal and select gives another; panelSlug
// answers "" instead of failing.
TEST(PickerRuntimeTest, RequestsWithoutContent) {
  PickerRuntime runtime;
  EXPECT_EQ(runtime.listing(), "refused: the selector is not up");
  EXPECT_EQ(runtime.pick("first"), "refused: the selector is not up");
  EXPECT_EQ(runtime.select("left"), "refused: there are no panels to select");
  EXPECT_EQ(runtime.panelCount(), 0);
  EXPECT_EQ(runtime.panelSlug(0), "");
  EXPECT_FALSE(runtime.pickRequest);
  EXPECT_EQ(runtime.pendingSteps, 0);

  std::vector<TitleAvailability> titles = catalogue();
  // Marking both startable titles as mismatches leaves no panels, so select refuses every word,
  // even a title's slug, and changes no request field.
  titles[0].state = titles[2].state = TitleAvailability::mismatch;
  const PickerContent none(titles, {});
  runtime.content = &none;
  for (const char* word : {"left", "right", "first"}) {
    EXPECT_EQ(runtime.select(word), "refused: there are no panels to select") << word;
  }
  EXPECT_EQ(runtime.pendingSteps, 0);
  EXPECT_FALSE(runtime.selectionRequest);
}

TEST(PickerRuntimeTest, PickAndSelectRecordRequests) {
  const std::vector<TitleAvailability> titles = catalogue();
  const PickerContent content(titles, {});
  PickerRuntime runtime;
  runtime.content = &content;
  EXPECT_EQ(runtime.panelCount(), 2);
  EXPECT_EQ(runtime.panelSlug(1), "third");
  // An index past the last panel gives "".
  EXPECT_EQ(runtime.panelSlug(2), "");
  EXPECT_EQ(runtime.listing(), content.listing());

  // Only accepted picks write pickRequest, and each one overwrites the last.
  EXPECT_EQ(runtime.pick("third"), "ok: starting third");
  EXPECT_EQ(runtime.pick("first"), "ok: starting first");
  EXPECT_EQ(runtime.pickRequest, "first") << "the later pick replaces the earlier";
  EXPECT_EQ(runtime.pick("second"), "refused: second cannot be started: no boot executable");
  EXPECT_EQ(runtime.pick("zzz"), "refused: unknown title 'zzz'");
  EXPECT_EQ(runtime.pickRequest, "first") << "refusals change nothing";

  struct Step {
    const char* word;
    const char* reply;
    int pending;
  };
  // "right" adds one pending step and "left" takes one away, so the count runs 1, 2, 3, then back
  // to 2.
  for (const Step s : {Step{"right", "ok: step right", 1}, Step{"right", "ok: step right", 2},
                       Step{"right", "ok: step right", 3}, Step{"left", "ok: step left", 2}}) {
    EXPECT_EQ(runtime.select(s.word), s.reply);
    EXPECT_EQ(runtime.pendingSteps, s.pending);
  }
  // A slug sets selectionRequest to its panel index. Any other word sets -1 and is echoed back,
  // and neither case touches pendingSteps.
  EXPECT_EQ(runtime.select("third"), "ok: panel 1 (third)");
  EXPECT_EQ(runtime.selectionRequest, 1);
  EXPECT_EQ(runtime.select("Right"), "ok: panel -1 (Right)") << "only the exact words step";
  EXPECT_EQ(runtime.selectionRequest, -1);
  EXPECT_EQ(runtime.pendingSteps, 2);
}

}  // namespace
}  // namespace psx::host

namespace psx::host {
namespace {

// The runtime's menu verbs run as a command line does, on a machine of the runtime.
class PickerMenuTest : public ::testing::Test {
 protected:
  // "<not a verb>" reports a line no verb claimed, and "<untouched>" shows a verb that accepted
  // the line but wrote no reply.
  std::string run(const std::string& line) {
    std::string reply = "<untouched>";
    const psx::debug::CommandArgs args(line);
    return runtime.debugMenu().run(*machine.core, args, reply) ? reply : "<not a verb>";
  }

  // The runtime is declared before the machine, so it is constructed first and is already alive
  // when the machine takes a reference to it.
  PickerRuntime runtime;
  psx::game::test::MenuMachine machine{runtime};
};

TEST_F(PickerMenuTest, TheTitleSelectionSection) {
  const psx::game::TitleDebugMenu& menu = runtime.debugMenu();
  // There is one section and three verbs in this order, and only "pick" is shown in the menu.
  ASSERT_EQ(menu.sections().size(), 1u);
  EXPECT_EQ(menu.sections()[0].name, "Title Selection");
  ASSERT_EQ(menu.verbs().size(), 3u);
  const char* names[] = {"picker", "pick", "select"};
  const bool inMenu[] = {false, true, false};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(menu.verbs()[i].name, names[i]);
    EXPECT_EQ(menu.verbs()[i].inMenu, inMenu[i]) << names[i];
  }
  EXPECT_EQ(menu.verbs()[0].help, "List the titles");
  EXPECT_EQ(menu.verbs()[1].help, "Start a title");
  EXPECT_EQ(menu.verbs()[2].help, "Move the selection");
}

TEST_F(PickerMenuTest, VerbsOverTheContent) {
  const std::vector<TitleAvailability> titles = catalogue();
  const PickerContent content(titles, {});
  EXPECT_EQ(run("picker"), "refused: the selector is not up");
  runtime.content = &content;
  struct Case {
    const char* line;
    const char* reply;
  };
  // The verbs differ from the direct calls. "picker" drops the listing's final newline, "pick"
  // checks the word against panel slugs rather than giving the catalogue reason, and "select"
  // offers left, right and then the slugs. After these lines the runtime holds pick "third", two
  // steps and panel 0.
  const Case cases[] = {
      {"picker",
       "first TEST_001.01 available\nsecond TEST_002.02 disabled (no boot executable)\nthird third available"},
      {"pick third", "ok: starting third"},
      {"pick second", "refused: title 'second' is not one of first|third"},
      {"pick", "usage: pick <title>"},
      {"select right", "ok: step right"},
      {"select right", "ok: step right"},
      {"select first", "ok: panel 0 (first)"},
      {"select zzz", "refused: panel 'zzz' is not one of left|right|first|third"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
  EXPECT_EQ(runtime.pickRequest, "third");
  EXPECT_EQ(runtime.pendingSteps, 2);
  EXPECT_EQ(runtime.selectionRequest, 0);
}

TEST_F(PickerMenuTest, NoPanelsRefuseEveryChoice) {
  std::vector<TitleAvailability> titles = catalogue();
  titles[0].state = titles[2].state = TitleAvailability::mismatch;
  const PickerContent content(titles, {});
  runtime.content = &content;
  // With no panels the list of choices is empty, so the reply ends at "one of ".
  EXPECT_EQ(run("pick first"), "refused: title 'first' is not one of ");
  EXPECT_EQ(run("select left"), "refused: there are no panels to select");
  EXPECT_FALSE(runtime.pickRequest);
  EXPECT_EQ(runtime.pendingSteps, 0);
}

}  // namespace
}  // namespace psx::host
