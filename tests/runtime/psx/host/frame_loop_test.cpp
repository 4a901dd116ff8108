// The frame loop shell's contract with the title's frame driver (one presentation
// fence per step), its preconditions, and the pacing of a machine's fields.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/psx/host/frame_loop.h"
#include "runtime/psx/host/game.h"
#include "tests/runtime/psx/game/scripted_runtime.h"

namespace psx::frame {
namespace {

using R = psx::game::test::ScriptedRuntime;

psx::config::Config config(bool nopace) {
  psx::config::Config c;
  c.nopace = nopace;
  return c;
}

// A machine over the scripted title, its overrides registered and, unless told
// otherwise, prepared; then the shell steps it.
struct Machine {
  explicit Machine(bool prepare = true, bool bindVSync = true) {
    runtime.script.bindVSync = bindVSync;
    runtime.registerOverrides(game);
    if (prepare) shell.prepareProduct(game);
  }
  R runtime;
  FrameLoopShell shell;
  Game game{runtime, config(true)};
};

using FrameLoopDeathTest = ::testing::Test;

// A driver that commits other than once stops the process, naming the step and the advance.
TEST_F(FrameLoopDeathTest, AStepMustCommitExactlyOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int commits;
    const char* says;
  };
  const Case cases[] = {
      {0, "FrameDriver violated the native frame contract at frame 3: presentation fence advanced 0 time\\(s\\), "
          "expected exactly 1"},
      {2, "FrameDriver violated the native frame contract at frame 3: presentation fence advanced 2 time\\(s\\), "
          "expected exactly 1"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          Machine m;
          m.shell.step(m.game, 1);
          m.shell.step(m.game, 2);
          m.runtime.script.commitsPerStep = c.commits;
          m.shell.step(m.game, 3);
        },
        c.says)
        << c.commits;
  }
}

TEST_F(FrameLoopDeathTest, AStepNeedsAPreparedMachineWithItsVSyncBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::make_unique<Machine>(true, false), "no measured VSync address; refusing guest execution");
  EXPECT_DEATH(
      {
        auto held = std::make_unique<Machine>(false);  // a Game is too large for a death test's stack
        Machine& m = *held;
        m.shell.step(m.game, 1);
      },
      "product frame step ran before FrameLoopShell::prepareProduct");
  EXPECT_DEATH(
      {
        auto held = std::make_unique<Machine>();
        Machine& m = *held;
        m.game.core.setOwner(nullptr);
        m.shell.step(m.game, 1);
      },
      "frame step has no bound Game");
  EXPECT_DEATH(
      {
        auto held = std::make_unique<Machine>();
        Machine& m = *held;
        m.game.core.setOwner(nullptr);
        FieldTurn().beginField(m.game);
      },
      "the field turn has no bound Game; refusing to pump host services");
}

TEST(FrameLoop, AStepRunsTheDriverOnceWithItsStepNumber) {
  Machine m;
  EXPECT_TRUE(m.game.prepared);
  m.shell.step(m.game, 41);
  EXPECT_EQ(static_cast<R::Driver&>(*m.game.frameDriver).lastStep, 41u);
  EXPECT_EQ(m.game.presentationFence(), 1u);
  EXPECT_EQ(m.game.core.mem_r32(R::kStepWord), 1u);
}

// With pacing off the clock still advances by the cadence's fields, no deadline is
// given and nothing counts as paced; with pacing on the deadline is one interval on.
TEST(FramePacing, FieldsAdvanceTheClockWhetherOrNotTheyArePaced) {
  for (const bool nopace : {true, false}) {
    R runtime;
    Game game(runtime, config(nopace));
    const double before = FramePacer::steadyNowMs();
    const std::optional<double> due = game.subframeDeadline({2, 1});
    EXPECT_EQ(game.timing.displayField().field, 2u) << nopace;
    EXPECT_EQ(due.has_value(), !nopace);
    EXPECT_EQ(game.pacer.pacedFields(), nopace ? 0u : 2u);
    if (due) {
      // Two NTSC fields: 2,000,000 / 59,817 = 33.43531 ms after the first call's now.
      EXPECT_GE(*due, before + 33.4353);
      EXPECT_LE(*due, FramePacer::steadyNowMs() + 33.4354);
    }
    // A driver that advances the clock itself: the deadline alone.
    game.presentedFieldsDeadline({1, 1});
    EXPECT_EQ(game.timing.displayField().field, 2u) << nopace;
    EXPECT_EQ(game.pacer.pacedFields(), nopace ? 0u : 3u);
  }
}

}  // namespace
}  // namespace psx::frame
