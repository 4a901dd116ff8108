// The title debug-menu framework: declarations, the command-line runner with its
// usage and refusal replies, the stock sound test, and warp place paths.
#include "runtime/psx/game/debug_menu.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/game/command_args.h"
#include "tests/runtime/psx/game/menu_machine.h"

namespace psx::game::test {
namespace {

// A music control that records what it was told.
class RecordedAudio final : public AudioControl {
 public:
  // playing is -1 until a track is played, and currentTrack is then empty.
  std::string_view currentTrack() const override { return playing < 0 ? "" : kTracks[playing]; }
  int trackCount() const override { return 3; }
  // Any index outside 0..2 gets an empty name.
  std::string_view trackName(int index) const override { return index < 0 || index >= 3 ? "" : kTracks[index]; }
  // Each index is recorded in call order; the sound test later expects a stop to arrive here as
  // play(-1).
  void play(int index) override {
    played.push_back(index);
    playing = index;
  }

  static constexpr std::string_view kTracks[3] = {"Title", "Plains", "Cave"};
  int playing = -1;
  std::vector<int> played;
};

// Hands the menu whichever control the test set; while control stays null the title has no audio
// control.
class AudioRuntime final : public NullRuntime {
 public:
  AudioControl* audio(Core& /*core*/) const override { return control; }
  RecordedAudio* control = nullptr;
};

class DebugMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh machine bound to runtime; core and log borrow from it and are valid
    // only until TearDown.
    machine = std::make_unique<MenuMachine>(runtime);
    core = machine->core.get();
    log = machine->log.get();
  }
  void TearDown() override { machine.reset(); }

  // The reply of a line, or "<not a verb>" when run declines it.
  std::string run(const TitleDebugMenu& menu, const std::string& line) {
    // The sentinel shows whether run wrote to reply even when it declines the line.
    std::string reply = "<untouched>";
    const psx::debug::CommandArgs args(line);
    // run returns false when the first word names no verb; the reply is then prefixed so the case
    // can also check it was left untouched.
    return menu.run(*core, args, reply) ? reply : "<not a verb>:" + reply;
  }

  AudioRuntime runtime;
  std::unique_ptr<MenuMachine> machine;
  Core* core = nullptr;
  psx::test::LogCapture* log = nullptr;
};

// Every value and text a handler received, position by position.
void echo(DebugCall& call) {
  // Writes one "value:text" pair for each of the kMaxDebugParams slots, with "_" for an absent
  // value, so "set 3" gives "3:3,_:,_:,_:" with four slots.
  for (std::size_t i = 0; i < kMaxDebugParams; ++i) {
    if (i > 0) call.reply += ",";
    call.reply += call.values.values[i] ? std::to_string(*call.values.values[i]) : std::string("_");
    call.reply += fmt::format(":{}", call.values.texts[i]);
  }
}

// "Delta" is capitalised to show that name matching is case-sensitive.
constexpr const char* kItems[] = {"alpha", "beta", "gamma", "Delta"};
constexpr std::string_view kModes[] = {"fast", "slow"};

class ParamMenu : public TitleDebugMenu {
 public:
  ParamMenu() {
    // Fields in order: verb word, help, parameters, handler, guard and the in-menu flag; here an
    // integer in -5..5 and an optional hex in 0..0xFF.
    verb({"set", "Set", {DebugParam::integer("n", -5, 5), DebugParam::hex("addr", 0, 0xFF).orAbsent()}, echo, {}, true});
    // A named parameter takes either an index or an exact name and always yields the index, so
    // "pick Delta" gives value 3 with text "Delta".
    verb({"pick", "Pick", {DebugParam::named("item", DebugNames::of(kItems))}, echo, {}, true});
    // A word parameter takes only names, so "mode 1" is refused, yet "mode slow" still yields the
    // index 1.
    verb({"mode", "Mode", {DebugParam::word("m", DebugNames::of(kModes))}, echo, {}, false});
    // An empty table makes the range 0..-1, so every index is out of range and no name can match.
    verb({"empty", "Empty", {DebugParam::named("item", DebugNames::of(std::span<const char* const>{}))}, echo});
    verb({"emptyword", "Empty word", {DebugParam::word("m", DebugNames::of(std::span<const std::string_view>{}))}, echo});
    // A text parameter takes the rest of the line with its trailing separators cut; its value slot
    // holds 0.
    verb({"say", "Say", {DebugParam::integer("n", 0, 9), DebugParam::text("words")}, echo});
    // The guard's text refuses the call, but it runs after the count and range checks: "g 1 1"
    // still gets usage and "g 2" gets the range refusal, while "g" and "g 1" are refused as busy.
    verb({"g", "Guarded", {DebugParam::integer("n", 0, 1).orAbsent()}, echo, [](Core&) { return std::string("busy"); }});
    // The range reaches the signed 64-bit maximum: "8000000000000000" parses but is out of range,
    // while a 17-digit word does not parse at all.
    verb({"big", "Big", {DebugParam::hex("v", 0, 0x7FFFFFFFFFFFFFFF)}, echo});
    // Trailing newlines of a reply are cut, so "a\nb\n\n" comes back as "a\nb".
    verb({"nl", "Newlines", {}, [](DebugCall& call) { call.reply = "a\nb\n\n"; }});
    // Two verbs share the word "dup"; the case list shows that the first one declared is the one
    // run.
    verb({"dup", "First", {}, [](DebugCall& call) { call.reply = "first"; }});
    verb({"dup", "Second", {}, [](DebugCall& call) { call.reply = "second"; }});
  }
};

TEST_F(DebugMenuTest, RunRepliesUsageRefusalsAndHandlerResults) {
  const ParamMenu menu;
  struct Case {
    std::string line;
    std::string reply;
  };
  // Notable cases: one argument too many gets the usage line, "+1" is refused because only a minus
  // sign is read, a hex word may omit its prefix, and an overlong decimal is treated as unparsable
  // rather than out of range.
  const Case cases[] = {
      {"set", "usage: set <n> [addr]"},
      {"set 1 2 3", "usage: set <n> [addr]"},
      {"set 3", "3:3,_:,_:,_:"},
      {"set -5 0x1F", "-5:-5,31:0x1F,_:,_:"},
      {"set\t5\t0X1f\r\n", "5:5,31:0X1f,_:,_:"},
      {"set 0 1f", "0:0,31:1f,_:,_:"},
      {"set 6", "refused: n 6 is out of range (-5..5)"},
      {"set -6", "refused: n -6 is out of range (-5..5)"},
      {"set x", "refused: n 'x' is not one of -5..5"},
      {"set +1", "refused: n '+1' is not one of -5..5"},
      {"set -", "refused: n '-' is not one of -5..5"},
      {"set 99999999999999999999", "refused: n '99999999999999999999' is not one of -5..5"},
      {"set 1 0x", "refused: addr '0x' is not one of 0x0..0xFF"},
      {"set 1 100", "refused: addr 100 is out of range (0x0..0xFF)"},
      {"pick 3", "3:3,_:,_:,_:"},
      {"pick Delta", "3:Delta,_:,_:,_:"},
      {"pick delta", "refused: item 'delta' is not one of 0..3"},
      {"pick 4", "refused: item 4 is out of range (0..3)"},
      {"pick -1", "refused: item -1 is out of range (0..3)"},
      {"mode slow", "1:slow,_:,_:,_:"},
      {"mode 1", "refused: m '1' is not one of fast|slow"},
      {"empty foo", "refused: item 'foo' is not one of 0..-1"},
      {"empty 5", "refused: item 5 is out of range (0..-1)"},
      {"emptyword foo", "refused: m 'foo' is not one of "},
      {"say 4  hello   big world \t", "4:4,0:hello   big world,_:,_:"},
      {"say 4", "usage: say <n> <words>"},
      {"say x hello", "refused: n 'x' is not one of 0..9"},
      {"g", "refused: busy"},
      {"g 1", "refused: busy"},
      {"g 2", "refused: n 2 is out of range (0..1)"},
      {"g 1 1", "usage: g [n]"},
      {"big 7FFFFFFFFFFFFFFF", "9223372036854775807:7FFFFFFFFFFFFFFF,_:,_:,_:"},
      {"big 8000000000000000", "refused: v 8000000000000000 is out of range (0x0..0x7FFFFFFFFFFFFFFF)"},
      {"big 10000000000000000", "refused: v '10000000000000000' is not one of 0x0..0x7FFFFFFFFFFFFFFF"},
      {"nl", "a\nb"},
      {"dup", "first"},
      {"Set 1", "<not a verb>:<untouched>"},
      {"", "<not a verb>:<untouched>"},
      {"unknown 1 2", "<not a verb>:<untouched>"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(menu, c.line), c.reply) << c.line;
}

// The names are asked for again on each run, so the same menu gives different answers once the
// captured list changes.
TEST_F(DebugMenuTest, NamedParametersAskTheirNamesAfresh) {
  std::vector<std::string> names;
  TitleDebugMenu menu;
  DebugNames live;
  // Both functions capture names by reference, which is what lets the later assignment take
  // effect.
  live.count = [&](Core&) { return static_cast<int>(names.size()); };
  live.name = [&](Core&, int i) { return i >= 0 && i < static_cast<int>(names.size()) ? names[i] : ""; };
  menu.verb({"go", "Go", {DebugParam::word("to", live)}, echo});
  // With no names the list after "one of" is empty.
  EXPECT_EQ(run(menu, "go b"), "refused: to 'b' is not one of ");
  names = {"a", "b"};
  EXPECT_EQ(run(menu, "go b"), "1:b,_:,_:,_:");
}

// count is the table's length, the null entry included; both the null entry and any index outside
// the table give "".
TEST_F(DebugMenuTest, NameTablesAnswerEmptyOutsideAndForNullEntries) {
  constexpr const char* table[] = {"a", nullptr, "c"};
  const DebugNames names = DebugNames::of(table);
  EXPECT_EQ(names.count(*core), 3);
  const std::pair<int, std::string> cases[] = {{0, "a"}, {1, ""}, {2, "c"}, {3, ""}, {-1, ""}};
  for (const auto& [index, name] : cases) EXPECT_EQ(names.name(*core, index), name) << index;
}

// Verbs and readouts declared before any section() go into an implicit "Debug" section, while
// add() registers a verb in no section and returns its index; indexes are global, so a=0, hidden=1
// and b=2.
TEST_F(DebugMenuTest, DeclarationsBeforeAnySectionLandInDebug) {
  TitleDebugMenu menu;
  menu.readout("Lives", [](Core&) { return std::string("3"); });
  menu.verb({"a", "A", {}, echo, {}, true});
  const std::size_t hidden = menu.add({"hidden", "Hidden", {}, echo});
  menu.section("Second");
  menu.verb({"b", "B", {}, echo});
  menu.readout("Score", [](Core&) { return std::string("10"); });
  menu.aboutLine("made by hand");

  ASSERT_EQ(menu.sections().size(), 2u);
  EXPECT_EQ(menu.sections()[0].name, "Debug");
  EXPECT_EQ(menu.sections()[0].verbs, std::vector<std::size_t>{0});
  EXPECT_EQ(menu.sections()[0].readouts, std::vector<std::size_t>{0});
  EXPECT_EQ(menu.sections()[1].name, "Second");
  EXPECT_EQ(menu.sections()[1].verbs, std::vector<std::size_t>{2});
  EXPECT_EQ(menu.sections()[1].readouts, std::vector<std::size_t>{1});
  EXPECT_EQ(hidden, 1u);
  EXPECT_EQ(menu.verbs()[hidden].name, "hidden");
  EXPECT_EQ(menu.readouts()[1].value(*core), "10");
  EXPECT_EQ(menu.aboutLines(), std::vector<std::string_view>{"made by hand"});
  // A verb in no section can still be run from the command line.
  EXPECT_EQ(run(menu, "hidden"), "_:,_:,_:,_:");
  // Until screen() is called the key is 0 and neither screen function is declared.
  EXPECT_EQ(menu.screenKey(*core), 0u);
  EXPECT_FALSE(menu.hasScreenKey());
  EXPECT_FALSE(menu.hasScreenName());
  menu.screen([](Core&) { return std::size_t{7}; }, [](Core&, std::size_t id) { return fmt::format("screen {}", id); });
  EXPECT_EQ(menu.screenKey(*core), 7u);
  EXPECT_EQ(menu.screenName(*core, 7), "screen 7");
  EXPECT_TRUE(menu.hasScreenKey());
  EXPECT_TRUE(menu.hasScreenName());
  EXPECT_EQ(menu.decompImage(*core, "main", true), std::nullopt);
  // Plain function pointers serve too; a null one declares nothing.
  using NameFn = std::string_view (*)(Core&, std::uint64_t);
  // The unary plus turns the captureless lambda into a plain function pointer; the key function
  // replaces the old one, while the null name function clears the name.
  menu.screen(+[](Core&) { return std::uint64_t{9}; }, NameFn{nullptr});
  EXPECT_EQ(menu.screenKey(*core), 9u);
  EXPECT_FALSE(menu.hasScreenName());
  EXPECT_EQ(menu.screenName(*core, 9), "");
}

TEST_F(DebugMenuTest, UsageLinesBracketRequiredAndOptionalParameters) {
  const DebugVerb verb{"v", "", {DebugParam::integer("a", 0, 1), DebugParam::text("rest").orAbsent()}, echo};
  // Required parameters appear in angle brackets and optional ones in square brackets; a verb with
  // no parameters gives its bare word.
  EXPECT_EQ(TitleDebugMenu::usage(verb), "v <a> [rest]");
  EXPECT_EQ(TitleDebugMenu::usage(DebugVerb{"bare", "", {}, echo}), "bare");
}

TEST_F(DebugMenuTest, MoreThanFourParametersIsAProgrammingError) {
  // The fatal line goes to stderr, where the death test looks for it.
  machine->log.reset();
  const auto declare = [] {
    TitleDebugMenu menu;
    const DebugParam p = DebugParam::integer("p", 0, 1);
    menu.verb({"big", "Big", {p, p, p, p, p}, echo});
  };
  // Both verb() and add() enforce the limit of four, which matches the four slots echo prints.
  EXPECT_DEATH(declare(), "verb big declares 5 parameters; at most 4");
  const auto add = [] {
    TitleDebugMenu menu;
    const DebugParam p = DebugParam::integer("p", 0, 1);
    menu.add({"wide", "Wide", {p, p, p, p, p}, echo});
  };
  EXPECT_DEATH(add(), "verb wide declares 5 parameters; at most 4");
}

class SoundTestMenu : public TitleDebugMenu {
 public:
  // soundTest() declares a "Sound Test" section holding the music and music-stop verbs and a
  // "Playing" readout.
  SoundTestMenu() { soundTest(); }
};

TEST_F(DebugMenuTest, SoundTestDrivesTheTitlesAudioControl) {
  RecordedAudio audio;
  // The control is fetched through the runtime when a verb runs, so it can be set on the runtime
  // rather than on the menu.
  runtime.control = &audio;
  const SoundTestMenu menu;
  ASSERT_EQ(menu.sections().size(), 1u);
  EXPECT_EQ(menu.sections()[0].name, "Sound Test");
  ASSERT_EQ(menu.sections()[0].verbs.size(), 2u);
  const DebugVerb& music = menu.verbs()[menu.sections()[0].verbs[0]];
  const DebugVerb& stop = menu.verbs()[menu.sections()[0].verbs[1]];
  EXPECT_EQ(TitleDebugMenu::usage(music), "music <track>");
  EXPECT_EQ(music.help, "Play");
  EXPECT_EQ(stop.help, "Stop");
  EXPECT_TRUE(music.inMenu);
  EXPECT_TRUE(stop.inMenu);
  const DebugReadout& playing = menu.readouts()[menu.sections()[0].readouts.at(0)];
  EXPECT_EQ(playing.label, "Playing");

  // While currentTrack is empty the readout shows "stopped".
  EXPECT_EQ(playing.value(*core), "stopped");
  struct Case {
    std::string line;
    std::string reply;
    std::string nowPlaying;
  };
  // Track names are case-sensitive, and a refused call leaves the current track as it was.
  const Case cases[] = {
      {"music", "usage: music <track>", "stopped"},
      {"music 1 2", "usage: music <track>", "stopped"},
      {"music 2", "ok: playing track 2 (Cave)", "Cave"},
      {"music Plains", "ok: playing track 1 (Plains)", "Plains"},
      {"music plains", "refused: track 'plains' is not one of 0..2", "Plains"},
      {"music 3", "refused: track 3 is out of range (0..2)", "Plains"},
      {"music-stop", "ok: stopped", "stopped"},
      {"music-stop now", "usage: music-stop", "stopped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(menu, c.line), c.reply) << c.line;
    EXPECT_EQ(playing.value(*core), c.nowPlaying) << c.line;
  }
  // Only accepted calls reach the control: track 2, then track 1, then the stop as -1.
  EXPECT_EQ(audio.played, (std::vector<int>{2, 1, -1}));
}

TEST_F(DebugMenuTest, SoundTestWithoutAnAudioControlRefuses) {
  // runtime.control is null here, so the track list has no entries and the range becomes 0..-1.
  const SoundTestMenu menu;
  const std::pair<std::string, std::string> cases[] = {
      {"music", "usage: music <track>"},
      {"music 0", "refused: track 0 is out of range (0..-1)"},
      {"music Title", "refused: track 'Title' is not one of 0..-1"},
      {"music-stop", "refused: this title has no sound test"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(run(menu, line), reply) << line;
  // Without a control the readout still shows "stopped".
  EXPECT_EQ(menu.readouts()[0].value(*core), "stopped");
}

// A catalogue of worlds and stages; arrivals record where they went.
class WarpMenu : public TitleDebugMenu {
 public:
  WarpMenu() {
    // Fields in order: the word for each depth ("world", then "stage"), the generator of places
    // and the refusal text for arrivals.
    warp(WarpCatalogue{
        {"world", "stage"},
        [this](Core&) {
          // Counts generator calls; the test expects a single call, because the first non-empty
          // list is kept.
          ++generated;
          // A leaf has no children and an arrival that records its name and replies with it.
          const auto leaf = [this](std::string name) {
            return WarpPlace{name, {}, [this, name](Core&) {
                               arrivals.push_back(name);
                               return "ok: at " + name;
                             }};
          };
          WarpPlace caves{"Caves", {leaf("Entry")}, {}};
          // The roots are Plains with two stages, Caves with one, a leaf whose name is all digits
          // and a leaf whose name contains a space.
          return std::vector<WarpPlace>{WarpPlace{"Plains", {leaf("Start"), leaf("Boss")}, {}}, caves, leaf("123"),
                                        leaf("track 0x05")};
        },
        [this](Core&) { return refusal; }});
  }
  int generated = 0;
  std::string refusal;
  std::vector<std::string> arrivals;
};

// A listing indents two spaces per depth and shows each place's index before its name.
constexpr std::string_view kFullListing =
    "places:\n  0 Plains\n    0 Start\n    1 Boss\n  1 Caves\n    0 Entry\n  2 123\n  3 track 0x05";
constexpr std::string_view kRoots = "0 Plains | 1 Caves | 2 123 | 3 track 0x05";

TEST_F(DebugMenuTest, WarpPathsWalkNamesAndIndicesAndListPlaces) {
  WarpMenu menu;
  struct Case {
    std::string path;
    std::string reply;
    std::string arrival;  // empty: none ran
  };
  // Numeric segments are read as indexes, so "123" means index 123 and "03" means index 3; names
  // match case-insensitively; spaces around a segment are trimmed but inner spaces are not
  // collapsed; a trailing empty segment is ignored but an empty middle one is refused; "?" lists
  // the place reached and ignores what follows; surrounding quotes are stripped.
  const Case cases[] = {
      {"", std::string(kFullListing), ""},
      {"?", std::string(kFullListing), ""},
      {"'?'", std::string(kFullListing), ""},
      {"\"?\"", std::string(kFullListing), ""},
      {" Plains / ? ", "Plains:\n  0 Start\n  1 Boss", ""},
      {"0/?/junk", "Plains:\n  0 Start\n  1 Boss", ""},
      {"1/0/?", "Caves/Entry:", ""},
      {"0/1", "ok: at Boss", "Boss"},
      {"plains/BOSS", "ok: at Boss", "Boss"},
      {"TRACK 0X05", "ok: at track 0x05", "track 0x05"},
      {"3/", "ok: at track 0x05", "track 0x05"},
      {"03", "ok: at track 0x05", "track 0x05"},
      {"2", "ok: at 123", "123"},
      {"Caves/Entry", "ok: at Entry", "Entry"},
      {"123", fmt::format("refused: no world '123'; one of: {}", kRoots), ""},
      {"-1", fmt::format("refused: no world '-1'; one of: {}", kRoots), ""},
      {"4", fmt::format("refused: no world '4'; one of: {}", kRoots), ""},
      {"/", fmt::format("refused: no world ''; one of: {}", kRoots), ""},
      {"track  0x05", fmt::format("refused: no world 'track  0x05'; one of: {}", kRoots), ""},
      {"0//1", "refused: no stage '' in Plains; one of: 0 Start | 1 Boss", ""},
      {"0/2", "refused: no stage '2' in Plains; one of: 0 Start | 1 Boss", ""},
      {"1/0/x", "refused: no place 'x' in Caves/Entry; one of: ", ""},
      {"0", "refused: Plains is not an arrival; pick its stage, one of: 0 Start | 1 Boss", ""},
      {"caves", "refused: Caves is not an arrival; pick its stage, one of: 0 Entry", ""},
  };
  for (const Case& c : cases) {
    // The arrivals are cleared for each case, so each check sees only what that path ran.
    menu.arrivals.clear();
    EXPECT_EQ(menu.warpTo(*core, c.path), c.reply) << c.path;
    EXPECT_EQ(menu.arrivals, c.arrival.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.arrival})
        << c.path;
  }
  EXPECT_EQ(menu.generated, 1);
  // An arrival is logged under its resolved names ("Plains/Boss") however the path was typed.
  EXPECT_TRUE(log->contains(ostrel::Level::info, "[warp] Plains/Boss: ok: at Boss")) << log->all();
  EXPECT_TRUE(log->contains(ostrel::Level::info, "[warp] track 0x05: ok: at track 0x05"));
  // Refusals and listings log nothing.
  EXPECT_EQ(log->count("[warp]"), 7) << log->all();
}

// The refusal text blocks only arrivals; listings and the "not an arrival" reply still work, and
// clearing the text lets arrivals run again.
TEST_F(DebugMenuTest, ARefusalTextRefusesEveryArrivalButNotListings) {
  WarpMenu menu;
  menu.refusal = "not during a cut scene";
  EXPECT_EQ(menu.warpRefusal(*core), "not during a cut scene");
  EXPECT_EQ(menu.warpTo(*core, "0/1"), "refused: not during a cut scene");
  EXPECT_EQ(menu.warpTo(*core, "?"), kFullListing);
  EXPECT_EQ(menu.warpTo(*core, "0"), "refused: Plains is not an arrival; pick its stage, one of: 0 Start | 1 Boss");
  EXPECT_TRUE(menu.arrivals.empty());
  menu.refusal.clear();
  EXPECT_EQ(menu.warpTo(*core, "0/1"), "ok: at Boss");
}

// warp() registers a "warp" verb outside every section and keeps it out of the menu; the verb
// takes the rest of the line as its path, so "track 0x05" keeps its space and the quotes and the
// trailing \r\n are cut.
TEST_F(DebugMenuTest, WarpIsACommandLineVerbOutsideEverySection) {
  WarpMenu menu;
  ASSERT_EQ(menu.verbs().size(), 1u);
  EXPECT_TRUE(menu.sections().empty());
  EXPECT_EQ(TitleDebugMenu::usage(menu.verbs()[0]), "warp [path]");
  EXPECT_EQ(menu.verbs()[0].help, "Go to a place: names or numbers joined by '/', '?' lists");
  EXPECT_FALSE(menu.verbs()[0].inMenu);
  EXPECT_EQ(run(menu, "warp"), kFullListing);
  EXPECT_EQ(run(menu, "warp ?"), kFullListing);
  EXPECT_EQ(run(menu, "warp '?'"), kFullListing);
  EXPECT_EQ(run(menu, "warp  \"Plains / Boss\" \r\n"), "ok: at Boss");
  EXPECT_EQ(run(menu, "warp track 0x05"), "ok: at track 0x05");
}

TEST_F(DebugMenuTest, PlacesAreGeneratedUntilTheFirstNonEmptyList) {
  // A menu that never called warp() has no places, so every path is refused.
  TitleDebugMenu none;
  EXPECT_EQ(none.warpTo(*core, "0"), "refused: the warp places are not loaded yet");
  EXPECT_TRUE(none.warpPlaces(*core).empty());

  int asked = 0;
  TitleDebugMenu later;
  // With no depth words every depth is called a "place", and with no refusal function warpRefusal
  // gives "".
  later.warp(WarpCatalogue{{}, [&](Core&) {
                             ++asked;
                             // The first two calls return empty lists, so the generator is asked
                             // again on each use until the third call returns one place, after
                             // which asked stays at 3.
                             return asked < 3 ? std::vector<WarpPlace>{} : std::vector<WarpPlace>{{"only", {}, {}}};
                           },
                           {}});
  EXPECT_EQ(later.warpTo(*core, "0"), "refused: the warp places are not loaded yet");
  EXPECT_EQ(later.warpTo(*core, "?"), "refused: the warp places are not loaded yet");
  EXPECT_EQ(asked, 2);
  // Beyond the catalogue's words every depth is a "place".
  EXPECT_EQ(later.warpTo(*core, "x"), "refused: no place 'x'; one of: 0 only");
  // "only" has neither children nor an arrival, so it is refused and its list of places is empty.
  EXPECT_EQ(later.warpTo(*core, "only"), "refused: only is not an arrival; pick its place, one of: ");
  EXPECT_EQ(later.warpPlaces(*core).size(), 1u);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(later.warpRefusal(*core), "");
}

}  // namespace
}  // namespace psx::game::test
