// The title's debug menu and level warp on a guest stand-in for the title's level
// flow: the request routine at the title's address, the frame routine at its frame
// point, and a frame driver double that applies the warp before each frame.
#include "game/debug/level_warp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "game/debug/debug_menu.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/ui/title_debug_rows.h"
#include "tests/runtime/cpu/machine.h"

namespace tvl {
namespace {

using psx::cpu::test::GuestProgram;
using psx::cpu::test::MachineFixture;

constexpr std::string_view kRefused = "refused: a warp is legal only during a race with no load pending";

class LevelWarpTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    program = load("level_warp");
    // The guest's frame and request routines must sit at the addresses the warp code calls through
    // (kFramePoint, kLevelLoadRequest); otherwise step() and apply() would run other guest code.
    ASSERT_EQ(program.at("frame"), kFramePoint);
    ASSERT_EQ(program.at("request_level"), kLevelLoadRequest);
    // Running the guest entry once, to a normal return, sets up its state; the first step() after
    // it counts a race on level 2, so the fixture starts in a legal race.
    ASSERT_EQ(call(program.entry).reason, psx::cpu::ExecutionExitReason::guest_return);
    globals = program.at("globals");
    record = program.at("level_record");
    // The offsets used below are relative to the globals block, and LevelWarp::legal finds that
    // block through gp; the later test that points gp elsewhere relies on this.
    core->regs[psx::cpu::kGp] = globals;
  }

  // Reads guest RAM through the core's host pointer rather than a guest load, so inspecting state
  // runs no guest code.
  std::uint32_t word(std::uint32_t address) {
    std::uint32_t value;
    std::memcpy(&value, core->host_ptr({address, 4}), 4);
    return value;
  }
  void setWord(std::uint32_t address, std::uint32_t value) { std::memcpy(core->host_ptr({address, 4}), &value, 4); }
  // One word per level in the guest's "raced" array, e.g. level 5 is at raced + 20.
  std::uint32_t raced(std::uint32_t level) { return word(program.at("raced") + 4 * level); }

  // One step of the frame driver double: the warp, then the frame dispatch.
  void step() {
    // Warp first, then the frame, in the order the frame driver double uses; a frame routine that
    // does not return to the host fails the step fatally.
    warp.apply(*core);
    ASSERT_EQ(call(kFramePoint).reason, psx::cpu::ExecutionExitReason::guest_return);
  }
  std::string run(const std::string& line) {
    std::string reply;
    // menu.run returns true for refused warps too; only the reply text tells refusal from success.
    EXPECT_TRUE(menu.run(*core, psx::debug::CommandArgs(line), reply)) << line;
    return reply;
  }

  GuestProgram program;
  std::uint32_t globals = 0;
  std::uint32_t record = 0;
  LevelWarp warp;
  // Read by the menu's lambda: false makes it hand out no warp, which stands for a frame driver
  // other than the title's.
  bool titleDriver = true;
  // The lambda ignores its Core argument and always yields this fixture's warp, which is declared
  // before the menu and so is built before it.
  DebugMenu menu{[this](Core&) { return titleDriver ? &warp : nullptr; }, {}};
};

// Legal needs state 3, a level below 18, bit 30 of the record's first word clear, and a pending
// word equal to kNoLoadPending; a pending 0 is a real load. With no record pointer the level and
// flag checks are skipped, so level 99 with bit 30 set still passes.
TEST_F(LevelWarpTest, LegalOnlyDuringARaceOnAKnownLevelWithNoLoadPending) {
  struct Case {
    const char* what;
    std::uint32_t state, level, firstWord, pending;
    bool recordPresent;
    bool legal;
  };
  const Case cases[] = {
      {"race", 3, 2, 0, kNoLoadPending, true, true},
      {"last level", 3, 17, 0, kNoLoadPending, true, true},
      {"other flag bits", 3, 2, 0xBFFFFFFF, kNoLoadPending, true, true},
      {"no level record", 3, 99, 0x40000000, kNoLoadPending, false, true},
      {"level 18", 3, 18, 0, kNoLoadPending, true, false},
      {"flag bit 30", 3, 2, 0x40000000, kNoLoadPending, true, false},
      {"loading", 2, 2, 0, kNoLoadPending, true, false},
      {"state 4", 4, 2, 0, kNoLoadPending, true, false},
      {"load pending", 3, 2, 0, 5, true, false},
      {"load of level 0 pending", 3, 2, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    // Every case writes all five words, so no case inherits another's values.
    setWord(globals + kSceneStateOffset, c.state);
    setWord(globals + kPendingLoadOffset, c.pending);
    setWord(globals + kLevelRecordOffset, c.recordPresent ? record : 0);
    setWord(record, c.firstWord);
    setWord(record + kRecordLevelOffset, c.level);
    EXPECT_EQ(LevelWarp::legal(*core), c.legal) << c.what;
  }
  // Game data that is not in RAM is never legal, and reading it touches no device.
  core->regs[psx::cpu::kGp] = 0x1F801000;
  EXPECT_FALSE(LevelWarp::legal(*core));
}

// The menu offers only warping: one catalogue row, "track", whose 18 places are named by two-digit
// hex index, e.g. 10 gives "track 0x0A" and 17 gives "track 0x11".
TEST_F(LevelWarpTest, TheMenuIsOneTrackRowOfEighteenTracks) {
  EXPECT_TRUE(menu.sections().empty());
  EXPECT_TRUE(menu.readouts().empty());
  EXPECT_TRUE(menu.aboutLines().empty());
  EXPECT_EQ(menu.catalogue().levels, std::vector<std::string_view>{"track"});
  ASSERT_EQ(menu.warpPlaces(*core).size(), 18u);
  EXPECT_EQ(menu.warpPlaces(*core)[0].name, "track 0x00");
  EXPECT_EQ(menu.warpPlaces(*core)[10].name, "track 0x0A");
  EXPECT_EQ(menu.warpPlaces(*core)[17].name, "track 0x11");
  EXPECT_EQ(menu.screenKey(*core), 0u);
}

TEST_F(LevelWarpTest, WarpLinesArmOnlyWhenLegal) {
  // A refusal lists the places as "index name" joined by " | "; the bare "warp" listing below is
  // the same text with each separator turned into a newline and two spaces.
  const std::string tracks =
      "0 track 0x00 | 1 track 0x01 | 2 track 0x02 | 3 track 0x03 | 4 track 0x04 | 5 track 0x05 | "
      "6 track 0x06 | 7 track 0x07 | 8 track 0x08 | 9 track 0x09 | 10 track 0x0A | 11 track 0x0B | "
      "12 track 0x0C | 13 track 0x0D | 14 track 0x0E | 15 track 0x0F | 16 track 0x10 | 17 track 0x11";
  // "warp 5" picks the place by index; the reply gives the level unpadded (0x5), while the log
  // line leads with the padded place name.
  EXPECT_EQ(run("warp 5"), "ok: warp armed for level 0x5");
  EXPECT_TRUE(log->contains(ostrel::Level::info, "[warp] track 0x05: ok: warp armed for level 0x5")) << log->all();
  EXPECT_TRUE(warp.armed());
  EXPECT_EQ(warp.level(), 5u);
  // A later arrival replaces the earlier one.
  EXPECT_EQ(run("warp track 0x11"), "ok: warp armed for level 0x11");
  EXPECT_EQ(warp.level(), 17u);
  // An index past the last place is refused, and the warp armed before (level 17) is kept.
  EXPECT_EQ(run("warp 18"), "refused: no track '18'; one of: " + tracks);
  EXPECT_EQ(warp.level(), 17u);
  EXPECT_EQ(run("warp"), "places:\n  " + [&] {
    std::string listing = tracks;
    for (std::size_t at; (at = listing.find(" | ")) != std::string::npos;) listing.replace(at, 3, "\n  ");
    return listing;
  }());
}

TEST_F(LevelWarpTest, RefusedWarpsArmNothing) {
  struct Case {
    const char* what;
    std::uint32_t address, value;
    bool titleDriver;
  };
  // Each case breaks one condition from the legal baseline; the last writes the race state, so
  // only the missing title driver causes the refusal.
  const Case cases[] = {
      {"loading", globals + kSceneStateOffset, 2, true},
      {"level word 18", record + kRecordLevelOffset, 18, true},
      {"flag bit 30", record, 0x40000000, true},
      {"load pending", globals + kPendingLoadOffset, 7, true},
      {"not the title's frame driver", globals + kSceneStateOffset, 3, false},
  };
  for (const Case& c : cases) {
    // The word is saved and restored with titleDriver, so each case differs from the baseline in
    // exactly one way.
    const std::uint32_t before = word(c.address);
    setWord(c.address, c.value);
    titleDriver = c.titleDriver;
    // warpRefusal gives the reason without the "refused: " prefix that the command reply adds.
    EXPECT_EQ(menu.warpRefusal(*core), kRefused.substr(std::string_view("refused: ").size())) << c.what;
    EXPECT_EQ(run("warp 5"), kRefused) << c.what;
    EXPECT_FALSE(warp.armed()) << c.what;
    setWord(c.address, before);
    titleDriver = true;
  }
  // An empty reason after the restores shows that the baseline is legal, so each refusal above
  // came from its own change.
  EXPECT_EQ(menu.warpRefusal(*core), "");
}

TEST_F(LevelWarpTest, TheNextFramesRunTheNewLevelWithTheGuestsRegistersKept) {
  step();
  EXPECT_EQ(raced(2), 1u);
  ASSERT_EQ(run("warp 5"), "ok: warp armed for level 0x5");

  // The registers the frame dispatch would see.
  for (unsigned r = 1; r < psx::cpu::kRegisterFileWords; ++r) core->regs[r] = 0x11110000u + r;
  core->regs[psx::cpu::kGp] = globals;
  core->regs[psx::cpu::kSp] = psx::cpu::test::kStackTop;
  const auto before = core->regs;
  const std::uint32_t completed = core->guestCallCensus.completed;
  // apply returns the requested level and runs the guest's request routine exactly once, as the
  // census shows.
  EXPECT_EQ(warp.apply(*core), 5u);
  EXPECT_EQ(core->regs, before);
  EXPECT_EQ(core->guestCallCensus.completed, completed + 1);
  EXPECT_FALSE(warp.armed());
  EXPECT_TRUE(log->contains(ostrel::Level::info, "[tvl-warp] level 0x5 requested")) << log->all();
  // The game's routine recorded the request; its own flow loads the level.
  EXPECT_EQ(word(globals + kPendingLoadOffset), 5u);
  // The request only records level 5 as pending; the level word changes only when the guest's
  // frame starts the load.
  EXPECT_EQ(word(record + kRecordLevelOffset), 2u);

  ASSERT_NO_FATAL_FAILURE(step());  // the load begins: the level word is written
  EXPECT_EQ(word(record + kRecordLevelOffset), 5u);
  EXPECT_EQ(word(globals + kPendingLoadOffset), kNoLoadPending);
  EXPECT_EQ(word(globals + kSceneStateOffset), 2u);
  ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_NO_FATAL_FAILURE(step());  // racing again, now on level 5
  ASSERT_NO_FATAL_FAILURE(step());
  // Two loading frames (the steps at 475 and 479), then two race frames counted for level 5; the
  // one log line shows the later apply calls, now disarmed, requested nothing.
  EXPECT_EQ(word(program.at("loading_frames")), 2u);
  EXPECT_EQ(raced(5), 2u);
  EXPECT_EQ(raced(2), 1u);
  EXPECT_EQ(log->count("[tvl-warp]"), 1);
}

TEST_F(LevelWarpTest, AWarpThatTurnedIllegalWaitsForTheNextRace) {
  const std::uint32_t completed = core->guestCallCensus.completed;
  // Nothing armed: apply returns nullopt without calling the guest.
  EXPECT_EQ(warp.apply(*core), std::nullopt);  // nothing armed
  ASSERT_EQ(run("warp 9"), "ok: warp armed for level 0x9");
  // The game starts a load of its own before the next frame.
  setWord(globals + kPendingLoadOffset, 4);
  // The pending load makes the warp illegal, so apply keeps it armed and makes no guest call.
  EXPECT_EQ(warp.apply(*core), std::nullopt);
  EXPECT_TRUE(warp.armed());
  EXPECT_EQ(core->guestCallCensus.completed, completed);
  // Its load runs to the race (three frames); the warp goes at the first legal frame.
  ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_TRUE(warp.armed());
  // The frame at 499 reached the race, but apply ran before it while loading was still under way,
  // so the warp still waits.
  EXPECT_EQ(word(record + kRecordLevelOffset), 4u);
  EXPECT_EQ(word(globals + kSceneStateOffset), kRaceState);
  ASSERT_NO_FATAL_FAILURE(step());  // the warp, then the frame that starts loading it
  EXPECT_FALSE(warp.armed());
  EXPECT_EQ(word(record + kRecordLevelOffset), 9u);
  EXPECT_EQ(word(globals + kPendingLoadOffset), kNoLoadPending);
  EXPECT_EQ(core->guestCallCensus.completed, completed + 1);
  EXPECT_TRUE(log->contains("[tvl-warp] level 0x9 requested"));
}

// The title's runtime hands out the menu under test.
class WarpRuntime final : public psx::game::GameRuntime {
 public:
  // Holds a reference only, so the menu must outlive the runtime.
  explicit WarpRuntime(const DebugMenu& menu) : menu_(menu) {}
  void registerOverrides(Game& /*game*/) override {}
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu_; }

 private:
  const DebugMenu& menu_;
};

TEST_F(LevelWarpTest, TheOverlayPageIsTheTrackRowAndGo) {
  WarpRuntime runtime(menu);
  Core rowsCore(runtime);
  // The rows' core gets copies of the fixture's registers and RAM, so its legality check sees the
  // same legal race.
  rowsCore.regs = core->regs;
  std::memcpy(rowsCore.ram(), core->ram(), Core::kRamSize);
  std::vector<std::string> replies;
  psx::ui::TitleDebugRows rows(&rowsCore, {}, [&](const std::string& reply) { replies.push_back(reply); });
  EXPECT_EQ(rows.debugMarkup(),
            "<div class=\"section-heading\">Warp</div>"
            "<select-button adjust=\"debug:warp:0\"><key>track</key><value>track 0x00</value></select-button>"
            "<select-button action=\"debug:warp\"><key>Go</key><value></value></select-button>");
  const auto track = rows.bind("debug:warp:0");
  const auto go = rows.bind("debug:warp");
  std::string text;
  // Stepping back from the first place wraps to the last, 0x11.
  track->step(-1);
  ASSERT_TRUE(track->text(text));
  EXPECT_EQ(text, "track 0x11");
  ASSERT_TRUE(go->text(text));
  // Go shows an arrow while a warp is allowed and "unavailable" once the menu would refuse, as
  // below.
  EXPECT_EQ(text, "→");
  go->step(+1);
  EXPECT_EQ(replies, std::vector<std::string>{"ok: warp armed for level 0x11"});
  EXPECT_EQ(warp.level(), 17u);

  titleDriver = false;
  ASSERT_TRUE(go->text(text));
  EXPECT_EQ(text, "unavailable");
  go->step(+1);
  EXPECT_EQ(replies.back(), kRefused);
}

}  // namespace
}  // namespace tvl
