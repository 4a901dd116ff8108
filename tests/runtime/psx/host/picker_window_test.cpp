// The title selector end to end on an X server (an Xvfb the test starts when there
// is no DISPLAY): a catalogue of three guest programs, each filling its display with
// its own colour, shows their previews side by side; a pick starts one title in the
// window; when it asks to return, the selector comes back. The screenshots are kept
// in the test's output directory.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "runtime/psx/host/game.h"
#include "runtime/psx/host/picker_session.h"
#include "runtime/psx/platform/image_write.h"
#include "tests/runtime/psx/host/guest_title_runtime.h"
#include "tests/runtime/psx/host/titles.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace psx::host {
namespace {

namespace fs = std::filesystem;
using psx::test::Screenshot;
using psx::test::Rgb;
using test::GuestTitleRuntime;


const std::array<TitleIdentity, 3> kTitles{
    test::namedTitle("Red Title", "red", "VARNELT_PICKER_RED_DISC"),
    test::namedTitle("Green Title", "green", "VARNELT_PICKER_GREEN_DISC"),
    test::namedTitle("Blue Title", "blue", "VARNELT_PICKER_BLUE_DISC"),
};

class GuestCatalog final : public TitleCatalog {
 public:
  std::string_view productName() const override { return "Selector Test"; }
  std::filesystem::path provisioningRoot() const override { return GUEST_DIR; }
  std::span<const TitleIdentity> titles() const override { return kTitles; }
  psx::game::GameRuntime& runtime(std::uint64_t index) const override { return *runtimes_.at(index); }

 private:
  std::array<std::unique_ptr<GuestTitleRuntime>, 3> runtimes_{std::make_unique<GuestTitleRuntime>(),
                                                              std::make_unique<GuestTitleRuntime>(),
                                                              std::make_unique<GuestTitleRuntime>()};
};

std::vector<TitleAvailability> guestTitles() {
  std::vector<TitleAvailability> titles;
  for (std::size_t i = 0; i < kTitles.size(); ++i) {
    TitleAvailability a;
    a.title = &kTitles[i];
    a.index = i;
    a.path = fs::path(GUEST_DIR) / fmt::format("picker_{}.exe", kTitles[i].shortId);
    std::ifstream in(a.path, std::ios::binary);
    a.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    a.state = a.bytes.empty() ? TitleAvailability::notProvisioned : TitleAvailability::available;
    titles.push_back(std::move(a));
  }
  return titles;
}

bool near(const Rgb& got, const Rgb& want, int tolerance) {
  for (int k = 0; k < 3; ++k) {
    if (std::abs(int(got[k]) - int(want[k])) > tolerance) return false;
  }
  return true;
}

std::string text(const Rgb& c) { return fmt::format("{},{},{}", c[0], c[1], c[2]); }

class PickerWindowTest : public ::testing::Test {
 protected:
  PickerWindowTest() {
    config.nopace = true;
    device.title = "tvl selector test";
  }

  // Runs `more` until the window's screenshot has the colours at the points (or gives up
  // after ten seconds); keeps the last screenshot as name.xwd and name.png.
  std::string waitForPicture(const std::string& name, const std::function<void()>& more,
                             const std::vector<std::pair<std::array<int, 2>, Rgb>>& points, int tolerance) {
    const fs::path xwd = fs::path(TEST_OUTPUT_DIR) / (name + ".xwd");
    std::string why = "no screenshot";
    for (int attempt = 0; attempt < 100; ++attempt) {
      more();
      if (device.broughtUp()) device.gpu().waitIdle(60'000'000'000ull);
      SDL_PumpEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::optional<Screenshot> shot = psx::test::xwdShot(server.name(), device.title, xwd);
      if (!shot || shot->width != 640 || shot->height != 480) {
        why = shot ? fmt::format("a {}x{} screenshot", shot->width, shot->height) : "an unreadable screenshot";
        continue;
      }
      std::vector<std::uint8_t> rgb;
      for (const Rgb& p : shot->rgb) rgb.insert(rgb.end(), p.begin(), p.end());
      psx::debug::writeImageRgb24((fs::path(TEST_OUTPUT_DIR) / (name + ".png")).c_str(), rgb.data(), 640, 480);
      why.clear();
      for (const auto& [at, want] : points) {
        const Rgb got = shot->rgb[std::size_t(at[1]) * 640 + std::size_t(at[0])];
        if (!near(got, want, tolerance)) {
          why = fmt::format("{} at {},{}: got {} want {}", name, at[0], at[1], text(got), text(want));
          break;
        }
      }
      if (why.empty()) return why;
    }
    return why;
  }

  psx::test::XDisplay server{"640x480x24"};
  psx::test::TempDir home{"tvl-picker-window"};
  psx::test::ScopedEnv display{"DISPLAY", server.name().c_str()};
  psx::test::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
  psx::test::ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().c_str()};
  psx::test::ScopedSetting shown{"VARNELT_SHOW_WINDOW", "1"};
  psx::test::ScopedSetting sink{"VARNELT_PRESENT_SINK", "640x480"};
  psx::test::ScopedSetting noRecording{"VARNELT_PAD_RECORD", "0"};
  psx::test::LogCapture log;
  GuestCatalog catalog;
  std::vector<TitleAvailability> titles = guestTitles();
  psx::config::Config config;
  std::atomic<bool> quit{false};
  psx::render::RenderDevice device;
  psx::input::HostInput host;
  RunBudget budget{0, 0};
  SessionServices services{config, device, host, quit, budget, {}, true};
};

TEST_F(PickerWindowTest, PreviewsThenAPickedTitleThenBackToTheSelector) {
  ASSERT_FALSE(server.name().empty()) << "no X server could be started";
  for (const TitleAvailability& t : titles) ASSERT_EQ(t.state, TitleAvailability::available) << t.path;
  // The blue title has a stored logo: 32 x 16 opaque yellow.
  LogoImage logo{{32, 16}, {}};
  for (int i = 0; i < 32 * 16; ++i) logo.rgba.insert(logo.rgba.end(), {255, 255, 0, 255});
  ASSERT_TRUE(SavedLogo(kTitles[2]).save(logo));
  const PickerContent content(titles, {});
  PickerRuntime runtime;
  auto picker = std::make_unique<PickerSession>(runtime, content, budget, TitleSessionMachine::factory(catalog, services),
                                                GamePickerScreen::factory(runtime, catalog, services));
  // Runs the selector for a number of frames; it must end without a choice.
  auto frames = [&](int n) {
    budget.limit = budget.count + static_cast<std::uint64_t>(n);
    ASSERT_EQ(picker->run().outcome, PickerSession::noChoice) << log.all();
  };
  // Every preview runs while focused and keeps its last picture afterwards.
  for (int panel = 0; panel < 3; ++panel) {
    frames(20);
    EXPECT_EQ(runtime.select("right"), "ok: step right");
  }
  // 640 x 480, focus on panel 0 (0.6 of the width), edges leaning 64 pixels: at
  // y = 240 the edges cross x = 384 and 512. The focused panel shows its colour;
  // the others are dimmed to grey: 0.78 x (0.587 x 255) for green, 0.78 x (0.114 x 255) for blue.
  // The blue panel's logo goes at scale 4 (scale 5 is wider than the slanted edge
  // allows at its height): 128 x 64 at 505,64, grey 0.78 x (0.886 x 255).
  std::string why = waitForPicture("selector", [&] { frames(2); },
                                   {{{150, 240}, {255, 0, 0}},
                                    {{448, 240}, {117, 117, 117}},
                                    {{600, 240}, {23, 23, 23}},
                                    {{506, 65}, {176, 176, 176}},
                                    {{632, 127}, {176, 176, 176}},
                                    {{504, 96}, {23, 23, 23}},
                                    {{505, 96}, {176, 176, 176}},
                                    {{569, 128}, {23, 23, 23}}},
                                   8);
  EXPECT_EQ(why, "") << log.all();
  EXPECT_TRUE(log.contains("focused panel 1: Green Title"));
  EXPECT_TRUE(log.contains("booted panel 2: Blue Title"));

  // A logo's texture is made once per device; none without a brought-up device or pixels.
  {
    PanelLogo made(logo);
    gfx::Texture* first = made.texture(device);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(made.texture(device), first);
    psx::render::RenderDevice idle;
    EXPECT_EQ(made.texture(idle), nullptr);
    PanelLogo empty(LogoImage{});
    EXPECT_EQ(empty.texture(device), nullptr);
  }

  // A pick of the green title confirms it in the next frame; it boots fresh into the window.
  EXPECT_EQ(runtime.pick("green"), "ok: starting green");
  budget.limit = budget.count + 1;
  PickerSession::Result picked = picker->run();
  ASSERT_EQ(picked.outcome, PickerSession::confirmed);
  std::unique_ptr<TitleSession> title = static_cast<TitleSessionMachine&>(*picked.session).release();
  picked.session.reset();
  EXPECT_FALSE(title->booted());
  ASSERT_TRUE(title->boot()) << log.all();
  budget.limit = 0;
  why = waitForPicture("title", [&] { title->step(); },
                       {{{320, 240}, {0, 255, 0}}, {{40, 240}, {0, 255, 0}}, {{600, 240}, {0, 255, 0}}}, 8);
  EXPECT_EQ(why, "") << log.all();

  // The title asks to return: its session ends with that code, and the selector comes
  // back with fresh previews (panel 0, red, focused again).
  title->game()->returnRequested = true;
  title->step();
  EXPECT_EQ(title->endCode(), EndCode::returnToSelector);
  title.reset();
  picker = std::make_unique<PickerSession>(runtime, content, budget, TitleSessionMachine::factory(catalog, services),
                                           GamePickerScreen::factory(runtime, catalog, services));
  why = waitForPicture("returned", [&] { frames(2); }, {{{150, 240}, {255, 0, 0}}, {{448, 240}, {0, 0, 0}}}, 8);
  EXPECT_EQ(why, "") << log.all();
}

}  // namespace
}  // namespace psx::host
