// The demo disc through a primary title session on an X server, its window shown:
// after each step the window holds the picture of the GPU's display area, as the X
// server's own screenshot tool sees it. Without a DISPLAY the test starts an Xvfb.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <array>
#include <memory>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "game/catalog.h"
#include "ostrel/platform.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/title_session.h"
#include "tests/game/demo_availability.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using psx::test::Screenshot;

TEST(DemoWindow, TheWindowShowsTheGuestsDisplayArea) {
  psx::test::XDisplay server{"640x480x24"};
  ASSERT_FALSE(server.name().empty()) << "no X server could be started";
  psx::test::TempDir home{"tvl-window"};
  psx::test::ScopedEnv display("DISPLAY", server.name().c_str());
  psx::test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  psx::test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().c_str());
  psx::test::ScopedEnv disc("VARNELT_DISC", TVL_DEMO_DISC);
  psx::test::ScopedSetting shown("VARNELT_SHOW_WINDOW", "1");
  psx::test::ScopedSetting sink("VARNELT_PRESENT_SINK", "320x240");
  psx::test::ScopedSetting noRecording("VARNELT_PAD_RECORD", "0");
  ostrel::platform::set_user_data_directory(home.path());
  psx::test::LogCapture log;

  const auto catalog = tvl::createCatalog();
  const psx::host::TitleIdentity& title = catalog->titles()[0];
  const psx::host::TitleAvailability availability = tvl::test::demoAvailability(title);
  ASSERT_EQ(availability.state, psx::host::TitleAvailability::available) << availability.refusal;
  psx::config::Config config;
  config.nopace = true;
  std::atomic<bool> quit{false};
  psx::render::RenderDevice device;
  device.title = "tvl demo window test";
  psx::input::HostInput host;
  psx::host::RunBudget budget{0, 0};
  psx::host::SessionServices services{config, device, host, quit, budget, {}, true};
  {
    psx::host::TitleSession session(*catalog, availability, psx::host::TitleSession::Role::primary, false, services);
    ASSERT_TRUE(session.boot()) << log.all();
    Game& game = *session.game();
    const std::string shotPath = (home.path() / "window.xwd").string();
    std::size_t bad = 1;
    std::string first = "no screenshot";
    // The presentation engine may put the picture up (and the X server map the
    // window) a little after the show: step on and look again, for up to ten seconds.
    for (int attempt = 0; attempt < 200 && bad != 0; ++attempt) {
      session.step();
      ASSERT_TRUE(device.gpu().waitIdle(60'000'000'000ull));
      SDL_PumpEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::optional<Screenshot> shot = psx::test::xwdShot(server.name(), device.title, shotPath);
      const psx::gpu::DisplayArea area = game.core.gpuDevice().displayArea();
      if (!shot || shot->width != 320 || shot->height != 240 || !area.enabled) {
        first = shot ? fmt::format("a {}x{} screenshot", shot->width, shot->height) : "an unreadable screenshot";
        continue;
      }
      // The program's display starts 8 lines into the 240-line NTSC field: the
      // window shows 8 black lines, then the first 232 lines of the display area.
      ASSERT_EQ(area.width, 320);
      ASSERT_EQ(area.height, 240);
      ASSERT_EQ(area.nominalHeight, 240);
      ASSERT_EQ(area.firstLine, 8);
      // Each 5-bit channel c reaches the 8-bit window as the nearest of c x 255 / 31.
      const std::span<const std::uint16_t> vram = game.core.gpuDevice().vram();
      auto expected = [&](int x, int y) -> std::array<std::uint8_t, 3> {
        if (y < 8) return {0, 0, 0};
        const std::uint16_t p =
            vram[std::size_t(area.originY + y - 8) * psx::gpu::kVramWidth + std::size_t(area.originX + x)];
        auto level = [](unsigned c) { return static_cast<std::uint8_t>((c * 255 + 15) / 31); };
        return {level(p & 31), level((p >> 5) & 31), level((p >> 10) & 31)};
      };
      bad = 0;
      for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
          const auto got = shot->rgb[std::size_t(y) * 320 + x];
          const auto w = expected(x, y);
          if (got != w && bad++ == 0) {
            first = fmt::format("step {} at {},{}: got {},{},{} want {},{},{}", session.steps(), x, y, got[0], got[1],
                                got[2], w[0], w[1], w[2]);
          }
        }
      }
    }
    EXPECT_EQ(bad, 0u) << first;
    EXPECT_GE(session.steps(), 1u);
    EXPECT_TRUE(session.firstPicture());
  }
  ostrel::platform::set_user_data_directory({});
}

}  // namespace
