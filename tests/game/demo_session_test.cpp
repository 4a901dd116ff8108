// The demo disc run by the program's own pieces in this process: the title's
// catalogue and runtime, a primary title session and its Game. What the
// demo program keeps in its status words shows the machine as the title sees it.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "demo/demo_abi.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/state/machine_state.h"
#include "tests/game/skeleton_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using psx::host::EndCode;

class DemoSession : public tvl::test::SkeletonSession {};

// The program waits one field per frame: each step is one field and one commit. Its
// boot takes ten steps (the GPU and display setup one, the resource load three, the
// pump four, the audio two), so steps 11 to 40 are its frames 1 to 30. By then it has loaded its sprite with libcd,
// streams its tune and shows a 320 x 240 display.
TEST_F(DemoSession, EachStepIsOneFieldOfTheProgram) {
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  for (int i = 0; i < 40; ++i) s->step();
  EXPECT_EQ(s->steps(), 40u);
  EXPECT_EQ(status(game, DEMO_STATUS_FIELDS), 30u);
  EXPECT_EQ(game.timing.displayField().field, 40u);
  EXPECT_EQ(game.presentationFence(), 40u);
  EXPECT_EQ(status(game, DEMO_STATUS_DISC), DEMO_DISC_STREAMING);
  EXPECT_GT(game.xaStream.decodedSectors(), 0u);
  const psx::gpu::DisplayArea area = game.core.gpuDevice().displayArea();
  EXPECT_TRUE(area.enabled);
  EXPECT_EQ(area.width, 320);
  EXPECT_EQ(area.height, 240);
  EXPECT_TRUE(s->firstPicture()) << "a hidden run builds its pictures too";
  EXPECT_EQ(game.displayPresenter.builds(), 41) << "the boot picture and one a step";
  EXPECT_EQ(game.spuAudio.fieldCount(), 40u) << "one field of sound per field";
}

// Left held on pad 1 from the first pad frame: the boot's ten steps have serviced the
// pad by the time the program's first frame (step 11) reads the port, so its frames
// in steps 11 to 20 move the player 2 pixels left each, from x 152 to 132 (y stays 192).
TEST_F(DemoSession, PadOneReachesTheProgramThroughTheSerialPort) {
  psx::test::ScopedSetting hold("VARNELT_FORCE_HOLD", "FF7F");
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  Game& game = *s->game();
  for (int i = 0; i < 20; ++i) s->step();
  EXPECT_EQ(status(game, DEMO_STATUS_BUTTONS), 0xFF7Fu);
  EXPECT_EQ(status(game, DEMO_STATUS_PLAYER), (192u << 16) | 132u);
}

// Closing the window: the host input's quit event, seen when the pad polls in the
// first step, ends the run at that step's end with the quit code.
TEST_F(DemoSession, AQuitEventEndsTheRun) {
  host.setQuitFlag(&quit);
  auto s = session();
  ASSERT_TRUE(s->boot()) << log.all();
  SDL_Event event{};
  event.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
  s->step();
  s->step();
  EXPECT_EQ(s->endCode(), EndCode::quit);
  EXPECT_EQ(s->steps(), 1u);
  EXPECT_FALSE(quit) << "consumed";
  EXPECT_TRUE(log.contains("[session] TVL: Tarvolo was asked to quit after 1 step(s)")) << log.all();
}

// A state saved after 12 steps and named by VARNELT_LOAD_STATE is applied by the next
// primary boot, once: the program goes on from its 12th field.
TEST_F(DemoSession, AConfiguredSaveStateIsAppliedAtTheFirstPrimaryBoot) {
  const std::string path = (home.path() / "twelve.state").string();
  std::uint32_t saved = 0;  // the program's own field count when the state was taken
  {
    auto s = session();
    ASSERT_TRUE(s->boot()) << log.all();
    for (int i = 0; i < 12; ++i) s->step();
    saved = status(*s->game(), DEMO_STATUS_FIELDS);
    psx::state::StateMachine machine = s->game()->stateMachine();
    std::string error;
    ASSERT_TRUE(psx::state::saveToFile(machine, path, error)) << error;
  }
  psx::test::ScopedSetting load("VARNELT_LOAD_STATE", path);
  services.applyConfiguredState = true;
  {
    auto s = session();
    ASSERT_TRUE(s->boot()) << log.all();
    EXPECT_FALSE(services.applyConfiguredState);
    Game& game = *s->game();
    EXPECT_EQ(status(game, DEMO_STATUS_FIELDS), saved);
    EXPECT_EQ(game.timing.displayField().field, 12u);
    for (int i = 0; i < 3; ++i) s->step();
    EXPECT_EQ(status(game, DEMO_STATUS_FIELDS), saved + 3) << "past the boot, one field a step";
  }
  auto again = session();
  ASSERT_TRUE(again->boot());
  EXPECT_EQ(status(*again->game(), DEMO_STATUS_FIELDS), 0u) << "only the first primary boot applies it";
}

}  // namespace
