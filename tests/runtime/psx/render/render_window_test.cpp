// The render window on an X server: opens, shows a picture that the X server's own
// screenshot tool (xwd) sees exactly as drawn, logs its present mode and closes.
// Without a DISPLAY the test starts its own Xvfb.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/runtime/psx/render/render_support.h"
#include "tests/support/x_display.h"

namespace psx::render {
namespace {

using namespace testing;
using psx::test::Screenshot;

// A run on the X server: its display, validation on, a 320x240 output, the window
// shown or hidden, and user data in a temporary directory.
class XRun {
 public:
  explicit XRun(bool shown)
      : display_("DISPLAY", server.name().empty() ? nullptr : server.name().c_str()),
        wayland_("WAYLAND_DISPLAY", nullptr),
        validation_("VARNELT_GPU_DEBUG", "1"),
        shown_("VARNELT_SHOW_WINDOW", shown ? "1" : "0"),
        sink_("VARNELT_PRESENT_SINK", "320x240") {
    ostrel::platform::set_user_data_directory(userData.path());
  }
  ~XRun() { ostrel::platform::set_user_data_directory({}); }

  psx::test::XDisplay server{"640x480x24"};
  TempDir userData;

 private:
  ScopedEnv display_;
  ScopedEnv wayland_;
  ScopedSetting validation_;
  ScopedSetting shown_;
  ScopedSetting sink_;
};

TEST(RenderWindowOnX, AWindowShowsThePictureItWasGivenAndCloses) {
  XRun run(true);
  psx::test::XDisplay& server = run.server;
  ASSERT_FALSE(server.name().empty()) << "no X server could be started";
  LogCapture log;
  const std::string shotPath = (run.userData.path() / "window.xwd").string();
  {
    FakeOwner owner;
    // Four quadrants of the 320x240 display: red, green, blue, white (15-bit).
    std::vector<std::uint16_t> words(320 * 240);
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        const bool right = x >= 160, bottom = y >= 120;
        words[y * 320 + x] = bottom ? (right ? 0x7FFF : 0x7C00) : (right ? 0x03E0 : 0x001F);
      }
    }
    owner.gpu.loadImage({0, 0, 320, 240}, words, 0);
    owner.gpu.gp1(0x08000001u, 0);
    RenderDevice device;
    device.title = "tvl render window test";
    RenderState state(owner, device);
    state.buildDisplay({0, 0, 320, 240}, {});
    ASSERT_TRUE(device.window.sdlWindow);
    EXPECT_EQ(device.window.pixelSize(), (present::PixelSize{320, 240}));
    EXPECT_EQ(log.count("window 320x240 pixels shown (video driver x11)"), 1);
    EXPECT_EQ(log.count("swapchain present mode: "), 1);
    for (const auto& line : log.entries()) {
      if (line.text.find("swapchain present mode: ") != std::string::npos) std::printf("%s\n", line.text.c_str());
    }
    ASSERT_TRUE(state.readyToShow);

    auto expected = [](int x, int y) -> std::array<std::uint8_t, 3> {
      const bool right = x >= 160, bottom = y >= 120;
      if (!bottom) return right ? std::array<std::uint8_t, 3>{0, 255, 0} : std::array<std::uint8_t, 3>{255, 0, 0};
      return right ? std::array<std::uint8_t, 3>{255, 255, 255} : std::array<std::uint8_t, 3>{0, 0, 255};
    };
    std::size_t bad = 0;
    std::string first;
    // The presentation engine may put the picture up (and the X server map the
    // window) a little after the submission: try for up to ten seconds.
    bad = 1;
    first = "no screenshot";
    for (int attempt = 0; attempt < 200 && bad != 0; ++attempt) {
      if (attempt == 0) {
        state.show();
      } else {
        state.repaint();
      }
      ASSERT_TRUE(device.gpu().waitIdle(60'000'000'000ull));
      SDL_PumpEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::optional<Screenshot> shot = psx::test::xwdShot(server.name(), device.title, shotPath);
      if (!shot || shot->width != 320 || shot->height != 240) {
        first = shot ? fmt::format("a {}x{} screenshot", shot->width, shot->height) : "an unreadable screenshot";
        continue;
      }
      bad = 0;
      for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
          const auto got = shot->rgb[std::size_t(y) * 320 + x];
          if (got != expected(x, y) && bad++ == 0) {
            first = fmt::format("{},{}: got {},{},{}", x, y, got[0], got[1], got[2]);
          }
        }
      }
    }
    EXPECT_EQ(bad, 0u) << first;

    // The fullscreen setting changed in the menu is applied at the next shown picture, once.
    // Xvfb has no window manager: the window never really changes size, and once
    // fullscreen is off again its size is the windowed one, for the picture, the
    // overlay's readout and the X server alike.
    // SDL's size and the surface's then disagree while fullscreen is on: the swapchain
    // is built again when SDL's size changes, not at every present.
    const std::uint64_t builds = device.gpu().swapchainBuilds(device.window.sdlWindow);
    {
      ScopedSetting fullscreen("fullscreen", "1");
      for (int i = 0; i < 10; ++i) state.repaint();
      EXPECT_EQ(log.count("fullscreen on"), 1);
    }
    state.repaint();
    EXPECT_EQ(log.count("fullscreen off"), 1);
    EXPECT_LE(device.gpu().swapchainBuilds(device.window.sdlWindow) - builds, 2u);
    EXPECT_EQ(log.count("fullscreen off: window 320x240, 320x240 pixels"), 1) << log.all();
    EXPECT_EQ(device.window.pixelSize(), (present::PixelSize{320, 240}));
    EXPECT_EQ(state.videoStatus().presentWidth, 320);
    EXPECT_EQ(state.videoStatus().presentHeight, 240);
    state.repaint();
    ASSERT_TRUE(device.gpu().waitIdle(60'000'000'000ull));
    const std::optional<Screenshot> after = psx::test::xwdShot(server.name(), device.title, shotPath);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, 320);
    EXPECT_EQ(after->height, 240);
    EXPECT_GE(state.sinkIdle.presented, 1u);
    EXPECT_GE(owner.presents, 1);
    EXPECT_GE(owner.overlayRecords, 1);
    EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
  }
  EXPECT_EQ(log.count("device and window released"), 1);
}

TEST(RenderWindowOnX, AHiddenRunMakesAHiddenWindowThatShowsNothing) {
  XRun run(false);
  ASSERT_FALSE(run.server.name().empty()) << "no X server could be started";
  LogCapture log;
  {
    FakeOwner owner;
    RenderDevice device;
    RenderState state(owner, device);
    EXPECT_FALSE(device.shown());
    state.buildDisplay({0, 0, 320, 240}, {});
    ASSERT_TRUE(device.window.sdlWindow);
    EXPECT_FALSE(device.window.shownWindow);
    EXPECT_EQ(log.count("window 320x240 pixels hidden (video driver x11)"), 1);
    state.show();
    state.repaint();
    EXPECT_EQ(state.sinkIdle.presented, 0u);
    EXPECT_EQ(state.sinkIdle.skipped, 2u);
    EXPECT_EQ(log.count("sink idle, no swapchain image (skipped 1, presented 0)"), 1);
    EXPECT_EQ(owner.drains, 2);
    {
      ScopedSetting fullscreen("fullscreen", "1");
      state.repaint();
    }
    EXPECT_EQ(log.count("fullscreen on"), 0);  // a hidden window never changes
    device.failDevice("show", "lost");
    device.reportFaultToPlayer();  // logged on one line; a hidden run opens no box
    EXPECT_EQ(log.count("varnelt: The graphics device failed and the game cannot draw any more, so it will close. "
                        "GPU fault at show: lost"), 1);
    EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
  }
}

}  // namespace
}  // namespace psx::render
