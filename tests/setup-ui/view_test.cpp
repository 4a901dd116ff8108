// The setup view under SDL's dummy video driver, drawing offscreen: pushed keys, clicks
// and drops become requests, the session shows on the next frame, and the captured
// screen matches checked-in pictures.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rml/rml.h"
#include "setup-ui/view.h"
#include "tests/chd/chd_fixtures.h"
#include "tests/rml/soft_render.h"

namespace setup_ui {
namespace {

namespace fs = std::filesystem;
// Reference pictures sit in the source tree, found through `TVL_SOURCE_DIR`.
const std::string kPictures = std::string(TVL_SOURCE_DIR) + "/tests/setup-ui/pictures/";

// A single any-name disc, used in place. These strings are what the screen shows; `browse_label`
// is the text of the browse button.
Config discConfig() {
  Config c;
  c.title = "Tarvolo setup";
  c.message = "Tarvolo needs your SLUS_000.00 disc image.";
  c.hint = "A .chd image of the original disc. It is checked before anything is saved.";
  c.footer = "The original game is not included.";
  c.files = {{"disc", "", "Game disc"}};
  c.use_in_place = true;
  c.browse_label = "Choose disc image";
  c.accepted_message = "Disc accepted.";
  return c;
}

class ViewTest : public ::testing::Test {
 protected:
  // Set once for the suite, before any test starts SDL video, so every view runs on the dummy
  // driver.
  static void SetUpTestSuite() { setenv("SDL_VIDEODRIVER", "dummy", 1); }
  // Video is started and stopped around each test, so nothing is left over between tests.
  void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  void TearDown() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

  // `path_entry` adds a field where a path can be typed, for hosts without a file dialog.
  ViewOptions offscreen(int w = 960, int h = 540, bool path_entry = false) {
    ViewOptions o;
    o.window_title = "Tarvolo setup";
    o.width = w;
    o.height = h;
    o.offscreen = true;
    o.path_entry = path_entry;
    return o;
  }
  // Finds the element in the "setup" context that the view creates. It returns null once that
  // context or its document is gone.
  static Rml::Element* element(const char* id) {
    Rml::Context* c = Rml::GetContext("setup");
    return c && c->GetDocument(0) ? c->GetDocument(0)->GetElementById(id) : nullptr;
  }
  // Pushes onto SDL's queue; the next `frame()` takes the event. A non-zero `repeat` marks a key
  // being held.
  static void key(SDL_Keycode code, Uint8 repeat = 0) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = code;
    e.key.repeat = repeat;
    SDL_PushEvent(&e);
  }
  // Aims at the centre of the element's box. Both press and release are queued, so one frame sees
  // a whole click.
  static void clickAt(Rml::Element* target) {
    ASSERT_NE(target, nullptr);
    const Rml::Vector2f at = target->GetAbsoluteOffset();
    const Rml::Vector2f size = target->GetBoxSize();
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = int(at.x + size.x / 2);
    e.button.y = int(at.y + size.y / 2);
    SDL_PushEvent(&e);
    e.type = SDL_MOUSEBUTTONUP;
    SDL_PushEvent(&e);
  }
  // Writes a one-byte file under the temp folder and returns its path.
  fs::path file(const std::string& name) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << "x";
    return p;
  }

  chdtest::TempDir dir;
  std::string error;
};

TEST_F(ViewTest, OpensOffscreenAtLeast320By240AndCapturesArgb) {
  Session session(discConfig(), {}, nullptr);
  // A 100x100 request is raised to the minimum of 320x240, as the capture shows.
  View view(session, offscreen(100, 100));
  ASSERT_TRUE(view.open()) << view.last_error();
  EXPECT_TRUE(view.running());
  // Offscreen, the view has no window.
  EXPECT_EQ(view.window(), nullptr);
  std::vector<std::uint32_t> pixels;
  int w = 0, h = 0;
  ASSERT_TRUE(view.capture(pixels, w, h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  ASSERT_EQ(pixels.size(), 320u * 240u);
  EXPECT_EQ(pixels[0], 0xFF0B0E14u) << "the body's background #0b0e14 in the corner";
  // `finish` only stops the view from running. Closing twice is harmless, and after close capture
  // fails and the context is gone.
  view.finish();
  EXPECT_FALSE(view.running());
  view.close();
  view.close();
  EXPECT_FALSE(view.capture(pixels, w, h));
  EXPECT_EQ(Rml::GetContext("setup"), nullptr);
}

TEST_F(ViewTest, KeysAskToBrowseUntilTheSetIsCompleteThenToStart) {
  Session session(discConfig(), {}, nullptr);
  View view(session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  struct Case {
    SDL_Keycode key;
    Uint8 repeat;
    std::vector<Request> want;
  };
  const std::vector<Request> none;
  // While the set is incomplete, Return, Space and keypad Enter ask to browse; a held key does not
  // ask again; Escape asks to close; other keys do nothing.
  const Case choosing[] = {
      {SDLK_RETURN, 0, {Request::browse}}, {SDLK_SPACE, 0, {Request::browse}},
      {SDLK_KP_ENTER, 0, {Request::browse}}, {SDLK_RETURN, 1, none},  // a held key asks once
      {SDLK_ESCAPE, 0, {Request::close}},   {SDLK_a, 0, none},
  };
  for (const Case& c : choosing) {
    key(c.key, c.repeat);
    view.frame();
    EXPECT_EQ(view.poll(), c.want) << SDL_GetKeyName(c.key) << " repeat " << int(c.repeat);
  }
  // Once the set is complete, both keys ask to start, and both requests from one frame are queued
  // in order.
  ASSERT_EQ(session.add_selected({file("disc.chd")}, error), 1u);
  key(SDLK_RETURN);
  key(SDLK_SPACE);
  view.frame();
  EXPECT_EQ(view.poll(), (std::vector<Request>{Request::start, Request::start}));
  // A quit event from SDL becomes a close request.
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::close});
  EXPECT_TRUE(view.poll().empty()) << "poll empties the queue";
}

TEST_F(ViewTest, ClicksOnTheButtonsAndDroppedFilesBecomeRequests) {
  Session session(discConfig(), {}, nullptr);
  View view(session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  // The first frame lays out the document so element positions are valid for the click.
  view.frame();
  clickAt(element("browse"));
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::browse});

  SDL_Event drop{};
  drop.type = SDL_DROPFILE;
  const std::string dropped = file("dropped.chd").string();
  // The handler of a drop event frees its file string with SDL's allocator, so the string is
  // copied with `SDL_strdup`.
  drop.drop.file = SDL_strdup(dropped.c_str());
  SDL_PushEvent(&drop);
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::chosen});
  // `take_chosen` hands over the chosen paths and empties the list.
  EXPECT_EQ(view.take_chosen(), std::vector<std::string>{dropped});
  EXPECT_TRUE(view.take_chosen().empty());

  ASSERT_EQ(session.add_selected({dropped}, error), 1u);
  view.frame();  // validates: no validator accepts
  EXPECT_EQ(session.status(), SessionStatus::accepted);
  // This frame shows the accepted state. The two clicks then queue start and, from the "again"
  // button, browse.
  view.frame();
  clickAt(element("start"));
  clickAt(element("again"));
  view.frame();
  EXPECT_EQ(view.poll(), (std::vector<Request>{Request::start, Request::browse}));
}

TEST_F(ViewTest, ATapOnTheChooserAsksToBrowse) {
  Session session(discConfig(), {}, nullptr);
  View view(session, offscreen(800, 600));
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  const Rml::Element* browse = element("browse");
  ASSERT_NE(browse, nullptr);
  SDL_Event e{};
  // Finger positions are fractions of the 800x600 view, so pixel positions are divided by its
  // size.
  e.tfinger.x = (browse->GetAbsoluteOffset().x + browse->GetBoxSize().x / 2) / 800.0f;
  e.tfinger.y = (browse->GetAbsoluteOffset().y + browse->GetBoxSize().y / 2) / 600.0f;
  for (Uint32 type : {SDL_FINGERDOWN, SDL_FINGERUP}) {
    e.type = type;
    SDL_PushEvent(&e);
  }
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::browse});
  e.tfinger.x = 0.01f;  // the margin beside the panel
  for (Uint32 type : {SDL_FINGERDOWN, SDL_FINGERUP}) {
    e.type = type;
    SDL_PushEvent(&e);
  }
  view.frame();
  EXPECT_TRUE(view.poll().empty());
}

TEST_F(ViewTest, TheScreenFollowsTheSession) {
  Config config = discConfig();
  // The title holds markup characters. It must come out as escaped text in one text node, with no
  // `<b>` element.
  config.title = "A <b> & \"C\"";
  config.hint = "";
  // The validator always refuses, with markup characters in its reason.
  Session session(std::move(config), {}, [](const std::vector<StagedFile>&) { return std::string("a.chd is <bad>"); });
  View view(session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  EXPECT_EQ(element("title")->GetInnerRML(), "A &lt;b&gt; &amp; &quot;C&quot;");
  EXPECT_EQ(element("title")->GetNumChildren(), 1) << "one text, no b element";
  EXPECT_EQ(element("hint")->GetNumChildren(), 0) << "an empty hint replaces the placeholder";
  EXPECT_EQ(element("browse")->GetInnerRML(), "Choose disc image");
  EXPECT_TRUE(element("start")->IsClassSet("disabled"));
  EXPECT_EQ(element("rows")->GetNumChildren(), 1);
  EXPECT_FALSE(element("rows")->GetChild(0)->IsClassSet("provided"));

  ASSERT_EQ(session.add_selected({file("a.chd")}, error), 1u);
  view.frame();  // the frame shows "ready", then validates
  EXPECT_EQ(session.status(), SessionStatus::rejected);
  // The second frame shows the rejected state.
  view.frame();
  EXPECT_TRUE(element("status")->IsClassSet("rejected"));
  EXPECT_EQ(element("status")->GetInnerRML(), "a.chd is &lt;bad&gt;");
  // A refused file never shows the provided check.
  EXPECT_TRUE(element("rows")->GetChild(0)->IsClassSet("refused"));
  EXPECT_FALSE(element("rows")->GetChild(0)->IsClassSet("provided"));
  EXPECT_TRUE(element("start")->IsClassSet("disabled"));

  // A progress value set on the session shows on the next frame.
  session.set_progress(0.505);
  view.frame();
  EXPECT_TRUE(element("progress")->IsClassSet("running"));
}

// The host's warning over an accepted disc is drawn in the warning colour, never the
// success colour, until the message changes.
TEST_F(ViewTest, TheHostsWarningIsDrawnAsAWarning) {
  Session session(discConfig(), {}, nullptr);
  View view(session, offscreen());
  ASSERT_TRUE(view.open()) << view.last_error();
  ASSERT_EQ(session.add_selected({file("a.chd")}, error), 1u);
  view.frame();  // validates: no validator accepts
  ASSERT_EQ(session.status(), SessionStatus::accepted);
  view.frame();
  EXPECT_TRUE(element("status")->IsClassSet("accepted"));

  // The warning tone is what the view turns into the "warning" class.
  session.set_message("Disc accepted, but it cannot be remembered: the folder cannot be written.",
                      MessageTone::warning);
  EXPECT_TRUE(session.message_is_warning());
  view.frame();
  EXPECT_TRUE(element("status")->IsClassSet("warning"));
  EXPECT_FALSE(element("status")->IsClassSet("accepted"));
  std::vector<std::uint32_t> pixels;
  int pw = 0, ph = 0;
  ASSERT_TRUE(view.capture(pixels, pw, ph));
  const Rml::Vector2f at = element("status")->GetAbsoluteOffset(), size = element("status")->GetBoxSize();
  // Counts pixels inside the status line's box that exactly match each colour, stopping at the
  // capture's edges.
  long warning = 0, success = 0;
  for (int y = int(at.y); y < int(at.y + size.y) && y < ph; ++y) {
    for (int x = int(at.x); x < int(at.x + size.x) && x < pw; ++x) {
      // The capture is row-major, with `pw` pixels per row.
      const std::uint32_t c = pixels[std::size_t(y) * std::size_t(pw) + std::size_t(x)];
      warning += c == 0xFFFFB347u;
      success += c == 0xFF4FC98Au;
    }
  }
  EXPECT_GT(warning, 50) << "#ffb347 in the status line";
  EXPECT_EQ(success, 0) << "no #4fc98a in the status line";

  // A message set without a tone is not a warning, so the status returns to the accepted style.
  session.set_message("Disc accepted.");
  EXPECT_FALSE(session.message_is_warning());
  view.frame();
  EXPECT_FALSE(element("status")->IsClassSet("warning"));
  EXPECT_TRUE(element("status")->IsClassSet("accepted"));
}

TEST_F(ViewTest, WithoutADialogATypedPathIsChosenWithReturn) {
  Session session(discConfig(), {}, nullptr);
  View view(session, offscreen(960, 540, true));
  ASSERT_TRUE(view.open()) << view.last_error();
  view.frame();
  key(SDLK_RETURN);
  view.frame();
  // An empty field keeps the focus and asks the host, which says why there is no dialog.
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::browse});

  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  // The typed path contains a space, and Return then chooses the whole path.
  SDL_strlcpy(text.text.text, "/discs/my disc.chd", sizeof text.text.text);
  SDL_PushEvent(&text);
  key(SDLK_RETURN);
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::chosen});
  EXPECT_EQ(view.take_chosen(), std::vector<std::string>{"/discs/my disc.chd"}) << "Space typed, not a request";
}

TEST_F(ViewTest, AWindowIsKeptWithinTheDisplayAndItsContextFollowsItsSize) {
  Session session(discConfig(), {}, nullptr);
  SDL_Rect usable{};
  // The usable area of the first display, which the window is kept within.
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0) << SDL_GetError();
  // Asks for 500 pixels more than fit each way, and a scale of 0.5 that the view raises to 1.
  ViewOptions options = offscreen(usable.w + 500, usable.h + 500);
  options.offscreen = false;
  options.display_scale = 0.5f;
  View view(session, options);
  ASSERT_TRUE(view.open()) << view.last_error();
  ASSERT_NE(view.window(), nullptr);
  int w = 0, h = 0;
  SDL_GetWindowSize(view.window(), &w, &h);
  EXPECT_EQ(w, usable.w);
  EXPECT_EQ(h, usable.h);
  EXPECT_STREQ(SDL_GetWindowTitle(view.window()), "Tarvolo setup");
  Rml::Context* context = Rml::GetContext("setup");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->GetDimensions(), (Rml::Vector2i{usable.w, usable.h}));
  EXPECT_EQ(context->GetDensityIndependentPixelRatio(), 1.0f) << "a ratio below 1 is raised to 1";

  // A resize reaches the context on the next frame.
  SDL_SetWindowSize(view.window(), 400, 300);
  view.frame();
  EXPECT_EQ(context->GetDimensions(), (Rml::Vector2i{400, 300}));
  // A close event for this window becomes a close request.
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  close.window.windowID = SDL_GetWindowID(view.window());
  SDL_PushEvent(&close);
  view.frame();
  EXPECT_EQ(view.poll(), std::vector<Request>{Request::close});
}

TEST_F(ViewTest, AFixedDisplayScaleSetsTheDpRatio) {
  Session session(discConfig(), {}, nullptr);
  ViewOptions options = offscreen();
  // A fixed scale of 2 is used as the density-independent pixel ratio.
  options.display_scale = 2;
  View view(session, options);
  ASSERT_TRUE(view.open()) << view.last_error();
  EXPECT_EQ(Rml::GetContext("setup")->GetDensityIndependentPixelRatio(), 2.0f);
}

TEST_F(ViewTest, OpenFailsWithAReasonAndLeavesNothingOpen) {
  Session session(discConfig(), {}, nullptr);
  ViewOptions options = offscreen();
  // A font that cannot be read makes `open` fail, with a reason naming the path.
  options.font_path = dir.file("no-such-font.ttf").string();
  View view(session, options);
  EXPECT_FALSE(view.open());
  EXPECT_EQ(view.last_error(), "the UI font could not be read: " + options.font_path);
  EXPECT_FALSE(view.running());
  EXPECT_EQ(Rml::GetContext("setup"), nullptr);
  view.frame();  // nothing to draw, nothing to crash
  EXPECT_TRUE(view.poll().empty());
}

// A rejected choice: the row marked refused, the status in red, the start button still off.
class ViewPicture : public ViewTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ViewPicture, MatchesTheCheckedInPicture) {
  // Each parameter is the width and height of the view and of its picture.
  const auto [w, h] = GetParam();
  Session session(discConfig(), {}, [](const std::vector<StagedFile>&) {
    return std::string("other.chd is not Tarvolo (SLUS_000.00): cannot read 'SLUS_000.00' from the disc");
  });
  View view(session, offscreen(w, h));
  ASSERT_TRUE(view.open()) << view.last_error();
  ASSERT_EQ(session.add_selected({file("other.chd")}, error), 1u);
  // The first frame validates, and the refusal is drawn by the second.
  view.frame();
  view.frame();
  std::vector<std::uint32_t> pixels;
  int pw = 0, ph = 0;
  ASSERT_TRUE(view.capture(pixels, pw, ph));
  // Flat fills read back exactly: a swapped channel would show here first.
  auto centre = [&](const char* id) {
    const Rml::Vector2f at = element(id)->GetAbsoluteOffset(), size = element(id)->GetBoxSize();
    return pixels[std::size_t(int(at.y + size.y / 2)) * std::size_t(pw) + std::size_t(int(at.x + 3))];
  };
  EXPECT_EQ(pixels[0], 0xFF0B0E14u) << "body #0b0e14";
  const Rml::Vector2f panel = element("panel")->GetAbsoluteOffset();
  // Four pixels inside the panel's top-left corner.
  EXPECT_EQ(pixels[std::size_t(panel.y + 4) * std::size_t(pw) + std::size_t(panel.x + 4)], 0xFF141926u) << "panel #141926";
  EXPECT_EQ(centre("start"), 0xFF2A3348u) << "disabled start #2a3348";
  EXPECT_EQ(centre("browse"), 0xFF1D2740u) << "browse #1d2740";
  ASSERT_EQ(element("rows")->GetNumChildren(), 1);
  // The first child of the row is its mark.
  const Rml::Element* mark = element("rows")->GetChild(0)->GetChild(0);
  const Rml::Vector2f m = mark->GetAbsoluteOffset() + Rml::Vector2f{mark->GetBoxSize().x / 2, mark->GetBoxSize().y / 2};
  EXPECT_EQ(pixels[std::size_t(m.y) * std::size_t(pw) + std::size_t(m.x)], 0xFFFF6B6Bu) << "refused mark #ff6b6b";
  // The surface wraps the captured pixels without taking ownership, with a row pitch of 4 bytes
  // per pixel. It is freed while `pixels` still exists.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), pw, ph, 32, pw * 4, SDL_PIXELFORMAT_ARGB8888);
  EXPECT_TRUE(rml_test::matchesPicture(s, kPictures + "setup-" + std::to_string(w) + "x" + std::to_string(h) + ".png"));
  SDL_FreeSurface(s);
}

// Runs the picture test at two sizes, naming each case after its size, as in "960x540".
INSTANTIATE_TEST_SUITE_P(Sizes, ViewPicture, ::testing::Values(std::pair{960, 540}, std::pair{640, 480}),
                         [](const auto& info) { return std::to_string(info.param.first) + "x" + std::to_string(info.param.second); });

}  // namespace
}  // namespace setup_ui
