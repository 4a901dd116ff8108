// The setup window on a real X display (Xvfb, started here when there is no DISPLAY):
// without any display the setup says the title has no disc; with one, the window shows,
// a screenshot of it is kept in the test's build folder, and the demo disc dropped on
// it is remembered.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "game/title.h"
#include "runtime/psx/host/first_run_setup.h"
#include "setup-ui/rml_sdl_renderer.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/host/x_display.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"

namespace psx::host::test {
namespace {

namespace fs = std::filesystem;
using psx::test::ScopedEnv;

// The setup's background fills most of a 960x540 window on the screen.
constexpr long kBackgroundAtLeast = 960L * 540L / 2;

long backgroundPixels(const fs::path& shot) {
  SDL_Surface* screen = readXwdSurface(shot);
  if (screen == nullptr) return 0;
  const long n = countPixels(screen, [](Uint32 c) { return c == 0xFF0B0E14u; });
  SDL_FreeSurface(screen);
  return n;
}

class SetupWindowTest : public ::testing::Test {
 protected:
  bool logged(std::string_view text) const {
    for (const auto& e : log.entries()) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  chdtest::TempDir dir;
  ScopedEnv driver{"SDL_VIDEODRIVER", "x11"};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  ScopedEnv path{"PATH", "/usr/bin:/bin"};  // no file dialog: drops and typed paths
  ScopedEnv noDisc{"VARNELT_DISC", nullptr};
  ScopedEnv noTitleDisc{"VARNELT_TVL_DISC", nullptr};
  psx::test::LogCapture log;
};

TEST_F(SetupWindowTest, WithoutADisplayTheTitleHasNoDisc) {
  ScopedEnv noDisplay{"DISPLAY", nullptr};
  ScopedEnv noWayland{"WAYLAND_DISPLAY", nullptr};
  EXPECT_EQ(FirstRunSetup(tvl::kTitle).run(true), FirstRunSetup::Outcome::failed);
  EXPECT_TRUE(logged("TVL: Tarvolo has no disc: set VARNELT_TVL_DISC or VARNELT_DISC (there is no display for the setup screen: "));
  EXPECT_FALSE(logged("could not open"));
}

TEST_F(SetupWindowTest, TheDemoDiscDroppedOnTheWindowIsRemembered) {
  if (!canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  const XDisplay display;
  ASSERT_FALSE(display.name().empty());
  ScopedEnv useDisplay{"DISPLAY", display.name().c_str()};
  ASSERT_EQ(FirstRunSetup(tvl::kTitle).judge(TVL_DEMO_DISC), "");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER), 0) << SDL_GetError();

  // Once the window has drawn (screenshots every half second until the setup's
  // background shows, for at most 20 s: a loaded machine draws late), the drop.
  static const fs::path shot = fs::path(TEST_OUTPUT_DIR) / "setup-window.xwd";
  fs::remove(shot);
  static int tries = 0;
  tries = 0;
  const SDL_TimerID timer = SDL_AddTimer(500, [](Uint32, void*) -> Uint32 {
    const pid_t xwd = spawn({"xwd", "-root", "-silent", "-out", shot.string()});
    if (xwd > 0) waitFor(xwd);
    if (++tries < 40 && backgroundPixels(shot) <= kBackgroundAtLeast) return 500;
    SDL_Event e{};
    e.type = SDL_DROPFILE;
    e.drop.file = SDL_strdup(TVL_DEMO_DISC);
    SDL_PushEvent(&e);
    return 0;
  }, nullptr);
  const FirstRunSetup::Outcome outcome = FirstRunSetup(tvl::kTitle).run(true);
  SDL_RemoveTimer(timer);
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER);

  EXPECT_EQ(outcome, FirstRunSetup::Outcome::chosen);
  std::ifstream saved(dir.path() / "config" / "tvl" / "disc-path");
  std::string line;
  EXPECT_TRUE(std::getline(saved, line));
  EXPECT_EQ(line, TVL_DEMO_DISC);
  EXPECT_TRUE(logged("TVL: Tarvolo will read its disc from " + std::string(TVL_DEMO_DISC)));

  if (!fs::exists(shot)) GTEST_SKIP() << "no xwd to take the screenshot with";
  SDL_Surface* screen = readXwdSurface(shot);
  ASSERT_NE(screen, nullptr);
  const fs::path png = fs::path(TEST_OUTPUT_DIR) / "setup-window.png";
  IMG_SavePNG(screen, png.c_str());
  SDL_FreeSurface(screen);
  EXPECT_GT(backgroundPixels(shot), kBackgroundAtLeast) << "see " << png;
}

// Red as the setup screen draws a refusal: the status line and a refused file's mark.
long refusalPixels(const fs::path& shot) {
  SDL_Surface* screen = readXwdSurface(shot);
  if (screen == nullptr) return 0;
  const long n = countPixels(screen, [](Uint32 c) {
    const Uint32 r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    return r > 200 && g < 140 && b < 140;
  });
  SDL_FreeSurface(screen);
  return n;
}

// Each refusal is drawn in the window with its reason: a typed path that does not
// exist, a file that is no disc image (its row turns red, not green), and with no
// file dialog installed, the browse button says so and leaves the focus in the path
// field, where the demo disc's path is then typed and accepted.
TEST_F(SetupWindowTest, EveryRefusalIsDrawnWithItsReason) {
  if (!canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  if (!fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "no xwd to look at the screen with";
  const XDisplay display;
  ASSERT_FALSE(display.name().empty());
  ScopedEnv useDisplay{"DISPLAY", display.name().c_str()};
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER), 0) << SDL_GetError();
  std::ofstream(dir.path() / "notes.txt") << "not a disc\n";

  struct Script {
    fs::path shot;
    fs::path missing;
    fs::path notes;
    int step = 0;
    int tries = 0;
    std::array<long, 4> red{};
  };
  static Script script;
  script = Script{fs::path(TEST_OUTPUT_DIR) / "setup-refusals.xwd", dir.path() / "missing.chd",
                  dir.path() / "notes.txt"};
  auto key = [](SDL_Keycode sym, SDL_Scancode code) {
    for (const Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) {
      SDL_Event e{};
      e.type = type;
      e.key.keysym.sym = sym;
      e.key.keysym.scancode = code;
      e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
      SDL_PushEvent(&e);
    }
  };
  static void (*press)(SDL_Keycode, SDL_Scancode) = key;
  // Each step waits (screenshots every quarter second, 10 s at most: a loaded machine
  // draws late) until the screen shows what the last one asked for.
  const SDL_TimerID timer = SDL_AddTimer(250, [](Uint32, void*) -> Uint32 {
    Script& s = script;
    const pid_t xwd = spawn({"xwd", "-root", "-silent", "-out", s.shot.string()});
    if (xwd > 0) waitFor(xwd);
    const long red = refusalPixels(s.shot);
    auto drop = [](const fs::path& path) {
      SDL_Event e{};
      e.type = SDL_DROPFILE;
      e.drop.file = SDL_strdup(path.c_str());
      SDL_PushEvent(&e);
    };
    const bool waiting = ++s.tries < 40;
    switch (s.step) {
      case 0:
        if (waiting && backgroundPixels(s.shot) <= kBackgroundAtLeast) return 250;
        s.red[0] = red;
        drop(s.missing);
        break;
      case 1:
        if (waiting && red <= 50) return 250;
        s.red[1] = red;
        drop(s.notes);
        break;
      case 2:
        if (waiting && red <= 800) return 250;
        s.red[2] = red;
        press(SDLK_RETURN, SDL_SCANCODE_RETURN);
        break;
      default: {
        // Typed into the field that has the focus, 31 bytes an event at most.
        const std::string typed = TVL_DEMO_DISC;
        for (std::size_t at = 0; at < typed.size(); at += 31) {
          SDL_Event e{};
          e.type = SDL_TEXTINPUT;
          SDL_strlcpy(e.text.text, typed.substr(at, 31).c_str(), sizeof e.text.text);
          SDL_PushEvent(&e);
        }
        press(SDLK_RETURN, SDL_SCANCODE_RETURN);
        return 0;
      }
    }
    ++s.step;
    s.tries = 0;
    return 250;
  }, nullptr);
  const FirstRunSetup::Outcome outcome = FirstRunSetup(tvl::kTitle).run(true);
  SDL_RemoveTimer(timer);
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER);

  EXPECT_TRUE(logged("the setup screen says: " + script.missing.string() + " does not exist")) << log.all();
  EXPECT_TRUE(logged("the setup screen says: notes.txt is not a disc image (not a CHD file)")) << log.all();
  EXPECT_TRUE(logged("the setup screen says: The file dialog is unavailable (zenity is not installed)")) << log.all();
  EXPECT_EQ(script.red[0], 0) << "nothing refused yet";
  EXPECT_GT(script.red[1], 50) << "the missing file's reason in red";
  // The refused file's row: a red mark of 30dp square besides the red reason.
  EXPECT_GT(script.red[2], 800) << "the refused row is marked red";
  EXPECT_EQ(outcome, FirstRunSetup::Outcome::chosen) << "the typed path went into the focused field";
  EXPECT_FALSE(logged("<no ")) << log.all();
}

// Text typed into the focused field and Return, as the keyboard would.
void typeAndReturn(const std::string& typed) {
  for (std::size_t at = 0; at < typed.size(); at += 31) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    SDL_strlcpy(e.text.text, typed.substr(at, 31).c_str(), sizeof e.text.text);
    SDL_PushEvent(&e);
  }
  for (const Uint32 type : {Uint32{SDL_KEYDOWN}, Uint32{SDL_KEYUP}}) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = SDLK_RETURN;
    e.key.keysym.scancode = SDL_SCANCODE_RETURN;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    SDL_PushEvent(&e);
  }
}

// A packaged run works in its user-data directory, but a bare name typed on the setup
// screen means the folder the player started it from: looked up there, refused with
// that folder's path and the name as typed (its case kept), or accepted and
// remembered with the whole path.
TEST_F(SetupWindowTest, ATypedNameIsTakenFromTheFolderTheProgramWasStartedFrom) {
  if (!canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  if (!fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "no xwd to look at the screen with";
  const XDisplay display;
  ASSERT_FALSE(display.name().empty());
  ScopedEnv useDisplay{"DISPLAY", display.name().c_str()};
  const fs::path started = dir.path() / "Started Here";
  fs::create_directories(started);
  fs::copy_file(TVL_DEMO_DISC, started / "Demo.chd");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER), 0) << SDL_GetError();
  struct Script {
    fs::path shot;
    int step = 0;
    int tries = 0;
  };
  static Script script;
  script = Script{fs::path(TEST_OUTPUT_DIR) / "setup-typed.xwd"};
  const SDL_TimerID timer = SDL_AddTimer(250, [](Uint32, void*) -> Uint32 {
    Script& s = script;
    const pid_t xwd = spawn({"xwd", "-root", "-silent", "-out", s.shot.string()});
    if (xwd > 0) waitFor(xwd);
    const bool waiting = ++s.tries < 40;
    switch (s.step) {
      case 0:
        if (waiting && backgroundPixels(s.shot) <= kBackgroundAtLeast) return 250;
        typeAndReturn("");  // the browse button: no dialog, so the path field takes the focus
        break;
      case 1:
        typeAndReturn("Mydisc.chd");
        break;
      case 2:
        if (waiting && refusalPixels(s.shot) <= 50) return 250;
        typeAndReturn("Demo.chd");
        return 0;
    }
    ++s.step;
    s.tries = 0;
    return 250;
  }, nullptr);
  FirstRunSetup setup(tvl::kTitle, started);
  const FirstRunSetup::Outcome outcome = setup.run(true);
  SDL_RemoveTimer(timer);
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER);

  EXPECT_TRUE(logged("the setup screen says: " + (started / "Mydisc.chd").string() + " does not exist")) << log.all();
  EXPECT_EQ(outcome, FirstRunSetup::Outcome::chosen) << log.all();
  std::ifstream saved(dir.path() / "config" / "tvl" / "disc-path");
  std::string line;
  EXPECT_TRUE(std::getline(saved, line));
  EXPECT_EQ(line, (started / "Demo.chd").string());
}

// With the user-data folder unwritable (here a file stands where the folder would be),
// the accepted disc cannot be remembered: the screen says so with the reason instead
// of "Disc accepted." and an end without a word, and Start plays it this time.
TEST_F(SetupWindowTest, ADiscThatCannotBeRememberedIsSaidSoAndCanBePlayedThisTime) {
  if (!canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  if (!fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "no xwd to look at the screen with";
  const XDisplay display;
  ASSERT_FALSE(display.name().empty());
  ScopedEnv useDisplay{"DISPLAY", display.name().c_str()};
  fs::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "tvl") << "a file where the folder would be\n";
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER), 0) << SDL_GetError();
  struct Script {
    fs::path shot;
    int step = 0;
    int tries = 0;
    long before = 0;
  };
  static Script script;
  script = Script{fs::path(TEST_OUTPUT_DIR) / "setup-unremembered.xwd"};
  const SDL_TimerID timer = SDL_AddTimer(250, [](Uint32, void*) -> Uint32 {
    Script& s = script;
    const pid_t xwd = spawn({"xwd", "-root", "-silent", "-out", s.shot.string()});
    if (xwd > 0) waitFor(xwd);
    const bool waiting = ++s.tries < 40;
    switch (s.step) {
      case 0: {
        if (waiting && backgroundPixels(s.shot) <= kBackgroundAtLeast) return 250;
        SDL_Event e{};
        e.type = SDL_DROPFILE;
        e.drop.file = SDL_strdup(TVL_DEMO_DISC);
        SDL_PushEvent(&e);
        break;
      }
      case 1:
        // Kept on the screen until the player answers: give it a few pictures.
        if (waiting && s.tries < 8) return 250;
        typeAndReturn("");  // Return is Start once a disc is accepted
        return 0;
    }
    ++s.step;
    s.tries = 0;
    return 250;
  }, nullptr);
  FirstRunSetup setup(tvl::kTitle);
  const FirstRunSetup::Outcome outcome = setup.run(true);
  SDL_RemoveTimer(timer);
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER);

  EXPECT_TRUE(logged("the setup screen says: Disc accepted, but TVL: Tarvolo cannot remember it: the folder " +
                     (dir.path() / "config" / "tvl").string() + " cannot be made: a file is in its place."))
      << log.all();
  EXPECT_TRUE(logged("Press Start to play it this time; the next start will ask for it again.")) << log.all();
  EXPECT_EQ(outcome, FirstRunSetup::Outcome::chosenForThisRun) << log.all();
  EXPECT_EQ(setup.chosen(), TVL_DEMO_DISC);
  SDL_Surface* screen = readXwdSurface(script.shot);
  ASSERT_NE(screen, nullptr);
  IMG_SavePNG(screen, (fs::path(TEST_OUTPUT_DIR) / "setup-unremembered.png").c_str());
  // Told in the warning colour (#ffb347), not as a success: a glyph's inner pixels are it.
  EXPECT_GT(countPixels(screen, [](Uint32 c) { return c == 0xFFFFB347u; }), 100) << "see setup-unremembered.png";
  SDL_FreeSurface(screen);
}

// A window's own renderer (OpenGL through Mesa here) takes the premultiplied blend mode:
// the same texels as on the software renderer give the same pixels, worked out as
// out = premultiplied colour + background * (1 - alpha).
TEST_F(SetupWindowTest, APremultipliedRendererBlendsTexelsAndVertexColoursOnce) {
  if (!canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  const XDisplay display;
  ScopedEnv useDisplay{"DISPLAY", display.name().c_str()};
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("renderer", 0, 0, 8, 8, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, 0);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();
  {
    setup_ui::SdlRmlRenderer r(renderer);
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer, &info);
    if (!r.premultiplied()) GTEST_SKIP() << info.name << " takes no custom blend mode";
    auto quad = [&](Rml::ColourbPremultiplied c) {
      const Rml::Vertex v[4] = {{{0, 0}, c, {0, 0}}, {{8, 0}, c, {1, 0}}, {{8, 8}, c, {1, 1}}, {{0, 8}, c, {0, 1}}};
      const int i[6] = {0, 1, 2, 0, 2, 3};
      return r.CompileGeometry(v, i);
    };
    struct Case {
      Rml::ColourbPremultiplied vertex;
      std::array<Rml::byte, 4> texel;  // all zero: no texture
      Uint8 background;
      std::array<int, 3> want;
    };
    const Case cases[] = {
        {{128, 64, 0, 128}, {}, 0, {128, 64, 0}},
        {{128, 64, 0, 128}, {}, 255, {255, 191, 127}},
        {{255, 255, 255, 255}, {200, 100, 0, 200}, 0, {200, 100, 0}},
        {{255, 255, 255, 255}, {128, 128, 128, 128}, 0, {128, 128, 128}},
        {{255, 255, 255, 255}, {128, 0, 0, 128}, 255, {255, 127, 127}},
    };
    for (const Case& c : cases) {
      const bool textured = c.texel != std::array<Rml::byte, 4>{};
      const Rml::TextureHandle texture = textured ? r.GenerateTexture(c.texel, {1, 1}) : 0;
      SDL_SetRenderDrawColor(renderer, c.background, c.background, c.background, 255);
      SDL_RenderClear(renderer);
      r.RenderGeometry(quad(c.vertex), {0, 0}, texture);
      Uint32 pixel = 0;
      const SDL_Rect one{4, 4, 1, 1};
      ASSERT_EQ(SDL_RenderReadPixels(renderer, &one, SDL_PIXELFORMAT_ARGB8888, &pixel, 4), 0) << SDL_GetError();
      const int got[3] = {int(pixel >> 16 & 0xFF), int(pixel >> 8 & 0xFF), int(pixel & 0xFF)};
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[std::size_t(k)], 2) << info.name << " channel " << k;
    }
  }
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
}  // namespace psx::host::test
