// The overlay over a machine stand-in on the render device headless: Escape and the
// pad's Guide button show the menu, keys and pad buttons move and activate, a
// setting row writes the settings file, F1 toggles the inspector, the readouts, a
// missing or broken menu document, and what the overlay draws.
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bug-report/draft.h"
#include "bug-report/form.h"
#include "rml/font.h"
#include "runtime/psx/config/settings_notice.h"
#include "tests/runtime/ui/gpu_support.h"

namespace psx::ui {
namespace {

using namespace testing;

SDL_Event key(SDL_Scancode scancode, SDL_Keycode sym, bool repeat = false) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.scancode = scancode;
  e.key.keysym.sym = sym;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}

SDL_Event pad(int button) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.button = static_cast<Uint8>(button);
  return e;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string focusedKey(const RmlOverlay& overlay) {
  const MenuRow* row = overlay.menu()->focused_row();
  if (row == nullptr) return "<none>";
  Rml::ElementList keys;
  row->element()->GetElementsByTagName(keys, "key");
  return keys.empty() ? "" : keys[0]->GetInnerRML();
}

// A picture of the overlay's 960x720 in the sink's format, to draw it into.
gfx::Texture* sinkTarget(GpuEnv& env) {
  return env.device.makeTexture({960, 720}, env.device.sinkFormat(),
                                gfx::texture_usage::color_target | gfx::texture_usage::sampler);
}

// The overlay drawn over a dark teal field in the target, read back.
std::vector<std::uint8_t> drawOnTeal(GpuEnv& env, RmlOverlay& overlay, gfx::Texture* target) {
  overlay.newFrame();
  gfx::CommandBuffer* commands = env.device.acquire();
  const gfx::ColorTarget colour{target, 0, 0, {0.0f, 0.4f, 0.4f, 1.0f}, gfx::LoadOp::clear, gfx::StoreOp::store};
  gfx::RenderPass* pass = gfx::beginRenderPass(commands, {&colour, 1}, nullptr);
  overlay.recordGpu(commands, pass, 960, 720);
  gfx::endRenderPass(pass);
  EXPECT_TRUE(env.device.submit(commands, "overlay test"));
  return psx::render::testing::readBack(env.device, target);
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override { clearUserSettings(); }
  void TearDown() override { clearUserSettings(); }
};

TEST_F(OverlayTest, EscapeShowsTheMenuAndKeysAndButtonsDriveIt) {
  TempDir dir("menu-overlay");
  const std::filesystem::path settings = dir.file("settings.ini");
  ScopedSetting settingsPath("VARNELT_SETTINGS", settings.string());
  LogCapture log;
  GpuEnv env;
  ASSERT_NE(env.library, nullptr);
  EXPECT_EQ(env.library->fontsLoaded(), 4) << log.all();
  FakeHost host;
  RmlOverlay overlay;
  overlay.setHost(&host);
  overlay.init(env.library, 960, 720);
  ASSERT_TRUE(overlay.up());
  ASSERT_NE(overlay.menu(), nullptr) << log.all();
  EXPECT_TRUE(log.contains(ostrel::Level::info, "overlay up (sink 960x720, 4/4 fonts, 4 tabs / 5 rows, ESC to toggle)"))
      << log.all();
  EXPECT_FALSE(overlay.visible());
  EXPECT_FALSE(overlay.holdsInput());

  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  EXPECT_TRUE(overlay.visible());
  EXPECT_TRUE(overlay.holdsInput());
  EXPECT_FALSE(overlay.typingText());
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, true));
  EXPECT_TRUE(overlay.visible()) << "a held Escape toggles once";
  EXPECT_EQ(focusedKey(overlay), "Aspect ratio");

  overlay.event(key(SDL_SCANCODE_DOWN, SDLK_DOWN));
  EXPECT_EQ(focusedKey(overlay), "Internal resolution");
  overlay.event(key(SDL_SCANCODE_W, SDLK_w));
  EXPECT_EQ(focusedKey(overlay), "Aspect ratio") << "W is the pad's Up";
  overlay.event(pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN));
  EXPECT_EQ(focusedKey(overlay), "Internal resolution");
  overlay.event(pad(SDL_CONTROLLER_BUTTON_DPAD_UP));
  EXPECT_EQ(focusedKey(overlay), "Aspect ratio");

  // Activating the aspect row changes the setting and saves the settings file.
  overlay.event(key(SDL_SCANCODE_RETURN, SDLK_RETURN));
  EXPECT_EQ(host.modsValue.aspect, 1u);
  overlay.event(pad(SDL_CONTROLLER_BUTTON_A));
  EXPECT_EQ(host.modsValue.aspect, 2u);
  const std::string saved = readFile(settings);
  EXPECT_NE(saved.find("aspect"), std::string::npos) << saved;
  EXPECT_NE(saved.find('2'), std::string::npos) << saved;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "settings.ini") << "no temporary file is left behind";
  }

  // The readout follows the machine's video status at the next picture.
  host.video.scale = 2;
  host.video.internalWidth = 640;
  host.video.internalHeight = 480;
  host.video.presentWidth = 1280;
  host.video.presentHeight = 960;
  overlay.newFrame();
  EXPECT_EQ(overlay.context()->GetDimensions(), (Rml::Vector2i{1280, 960}));
  Rml::ElementDocument* doc = overlay.context()->GetDocument(0);
  EXPECT_EQ(doc->GetElementById("video_readout")->GetInnerRML(), "render 640x480 · window 1280x960 · internal 2x");

  // F1 toggles the inspector, shown or hidden.
  const bool before = Rml::Debugger::IsVisible();
  overlay.event(key(SDL_SCANCODE_F1, SDLK_F1));
  EXPECT_NE(Rml::Debugger::IsVisible(), before);
  overlay.event(key(SDL_SCANCODE_F1, SDLK_F1));
  EXPECT_EQ(Rml::Debugger::IsVisible(), before);

  // The pad's east button closes the menu; Guide opens it again.
  overlay.event(pad(SDL_CONTROLLER_BUTTON_B));
  EXPECT_FALSE(overlay.visible());
  EXPECT_FALSE(overlay.holdsInput());
  overlay.event(key(SDL_SCANCODE_DOWN, SDLK_DOWN));
  EXPECT_EQ(overlay.context()->GetFocusElement(), nullptr) << "keys do not reach a hidden menu";
  overlay.event(pad(SDL_CONTROLLER_BUTTON_GUIDE));
  EXPECT_TRUE(overlay.visible());
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  EXPECT_FALSE(overlay.visible());
  overlay.shutdown();
  EXPECT_FALSE(overlay.up());
}

TEST_F(OverlayTest, InitOnceContextNamesAndADegenerateSink) {
  LogCapture log;
  GpuEnv env;
  ASSERT_NE(env.library, nullptr);
  FakeHost host;
  RmlOverlay first;
  first.setHost(&host);
  first.init(env.library, 0, 0);
  ASSERT_TRUE(first.up());
  EXPECT_TRUE(log.contains(ostrel::Level::warn, "init got a degenerate sink 0x0"));
  EXPECT_EQ(first.context()->GetDimensions(), (Rml::Vector2i{1, 1}));
  const std::size_t lines = log.entries().size();
  first.init(env.library, 640, 480);
  EXPECT_EQ(log.entries().size(), lines) << "a second init does nothing";
  EXPECT_EQ(first.context()->GetDimensions(), (Rml::Vector2i{1, 1}));
  host.video.presentWidth = 800;
  host.video.presentHeight = 600;
  first.newFrame();
  EXPECT_EQ(first.context()->GetDimensions(), (Rml::Vector2i{800, 600}));

  RmlOverlay second;
  second.init(env.library, 320, 240);
  const std::string a = first.context()->GetName(), b = second.context()->GetName();
  EXPECT_EQ(a.substr(0, 13), "varnelt_menu#");
  EXPECT_EQ(std::stoi(b.substr(13)), std::stoi(a.substr(13)) + 1);
}

TEST_F(OverlayTest, WithoutMenuDocumentTheOverlayStaysUpWithNothingToShow) {
  TempDir dir("menu-missing");
  std::filesystem::create_directories(dir.path() / "assets/rml");
  LogCapture log;
  GpuEnv env(dir.path().string());
  ASSERT_NE(env.library, nullptr);
  EXPECT_EQ(env.library->fontsLoaded(), 0);
  FakeHost host;
  RmlOverlay overlay;
  overlay.setHost(&host);
  overlay.init(env.library, 960, 720);
  EXPECT_TRUE(overlay.up());
  EXPECT_EQ(overlay.menu(), nullptr);
  EXPECT_TRUE(log.contains(ostrel::Level::error,
                           "MENU UNAVAILABLE — the overlay is up but has NOTHING TO SHOW. menu.rml was not found "
                           "(fonts loaded: 0/4; assets dir " +
                               (dir.path() / "assets/rml").string() + ")"))
      << log.all();
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  EXPECT_EQ(log.count("ESC ignored: no menu document loaded (see the LoadDocument error above)"), 2);
  EXPECT_FALSE(overlay.visible());
  EXPECT_FALSE(overlay.holdsInput());
  overlay.newFrame();

  std::ofstream(dir.path() / "assets/rml/menu.rml") << "<rml><body><div></body>";
  RmlOverlay broken;
  broken.init(env.library, 960, 720);
  EXPECT_TRUE(broken.up());
  EXPECT_EQ(broken.menu(), nullptr);
  EXPECT_TRUE(log.contains(ostrel::Level::error, "LoadDocument(" + (dir.path() / "assets/rml/menu.rml").string() +
                                                     ") FAILED to parse"))
      << log.all();
}

TEST_F(OverlayTest, DrawsOnlyWhileTheMenuIsShown) {
  GpuEnv env;
  ASSERT_NE(env.library, nullptr);
  FakeHost host;
  host.video.presentWidth = 960;
  host.video.presentHeight = 720;
  host.video.internalWidth = 960;
  host.video.internalHeight = 720;
  host.video.scale = 3;
  RmlOverlay overlay;
  overlay.setHost(&host);
  overlay.init(env.library, 960, 720);
  ASSERT_NE(overlay.menu(), nullptr);
  gfx::Texture* target = sinkTarget(env);
  auto draw = [&] { return drawOnTeal(env, overlay, target); };
  const std::vector<std::uint8_t> hidden = draw();
  ASSERT_EQ(hidden.size(), 960u * 720u * 4u);
  // 0.4 of 255 is 102.
  EXPECT_NEAR(hidden[0], 0, 1);
  EXPECT_NEAR(hidden[1], 102, 1);
  EXPECT_NEAR(hidden[2], 102, 1);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < hidden.size(); i += 4) changed += hidden[i + 1] != hidden[1];
  EXPECT_EQ(changed, 0u) << "nothing is drawn while the menu is hidden";

  overlay.setVisible(true);
  const std::vector<std::uint8_t> shown = draw();
  // The body's veil, (6, 8, 12) at alpha 150, over the teal corner: each channel is
  // c * 150/255 + picture * 105/255.
  EXPECT_NEAR(shown[0], 6 * 150 / 255 + 0, 2);
  EXPECT_NEAR(shown[1], 8 * 150 / 255 + 102 * 105 / 255, 2);
  EXPECT_NEAR(shown[2], 12 * 150 / 255 + 102 * 105 / 255, 2);
  EXPECT_EQ(shown[3], 255);
  // Kept for a person to look at.
  const std::filesystem::path out = std::filesystem::path(MENU_ASSET_ROOT) / "tests/runtime/ui/menu_open.png";
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(shown.data()), 960, 720, 32,
                                                            960 * 4, SDL_PIXELFORMAT_ABGR8888);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(IMG_SavePNG(surface, out.string().c_str()), 0);
  SDL_FreeSurface(surface);
  env.device.release(target);
}

// After fullscreen goes off the window's picture can differ from the size the machine
// last reported: the menu is laid out for the picture it is drawn into, and a new size
// from the machine is taken again.
TEST_F(OverlayTest, TheMenuIsLaidOutForThePictureItIsDrawnInto) {
  GpuEnv env;
  ASSERT_NE(env.library, nullptr);
  FakeHost host;
  host.video.presentWidth = 1280;
  host.video.presentHeight = 800;
  RmlOverlay overlay;
  overlay.setHost(&host);
  overlay.init(env.library, 1280, 800);
  ASSERT_NE(overlay.menu(), nullptr);
  overlay.setVisible(true);
  gfx::Texture* target = sinkTarget(env);
  drawOnTeal(env, overlay, target);
  EXPECT_EQ(overlay.context()->GetDimensions(), (Rml::Vector2i{960, 720}));
  drawOnTeal(env, overlay, target);
  EXPECT_EQ(overlay.context()->GetDimensions(), (Rml::Vector2i{960, 720})) << "an unchanged status does not undo it";
  Rml::Element* frame = overlay.context()->GetDocument(0)->GetElementById("frame");
  ASSERT_NE(frame, nullptr);
  EXPECT_LE(frame->GetAbsoluteOffset().x + frame->GetBoxSize().x, 960.0f) << "the panel lies inside the picture";
  EXPECT_LE(frame->GetAbsoluteOffset().y + frame->GetBoxSize().y, 720.0f);
  host.video.presentWidth = 800;
  host.video.presentHeight = 600;
  overlay.newFrame();
  EXPECT_EQ(overlay.context()->GetDimensions(), (Rml::Vector2i{800, 600}));
  env.device.release(target);
}

TEST_F(OverlayTest, TheReportFormTakesEveryEventUntilItIsClosed) {
  TempDir dir("overlay-report");
  std::string error;
  std::optional<bug_report::Draft> draft =
      bug_report::Draft::open(dir.path(), "Tarvolo", std::chrono::system_clock::now(), error);
  ASSERT_TRUE(draft) << error;
  LogCapture log;
  GpuEnv env;
  ASSERT_NE(env.library, nullptr);
  FakeHost host;
  RmlOverlay overlay;
  overlay.setHost(&host);
  EXPECT_EQ(overlay.showBugReport(*draft), nullptr) << "an overlay that is down shows no form";
  overlay.init(env.library, 960, 720);
  ASSERT_NE(overlay.menu(), nullptr);
  overlay.setVisible(true);

  bug_report::Form* form = overlay.showBugReport(*draft);
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->loaded()) << log.all();
  EXPECT_FALSE(overlay.visible()) << "the form hides the menu";
  EXPECT_TRUE(overlay.holdsInput());
  EXPECT_TRUE(overlay.typingText());
  Rml::ElementDocument* document = overlay.context()->GetFocusElement()->GetOwnerDocument();
  EXPECT_EQ(document->GetTitle(), "Report a bug");

  // Typed text reaches the focused summary; Escape is the form's, not the menu's.
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  std::strcpy(text.text.text, "Cube flickers");
  overlay.event(text);
  EXPECT_EQ(form->text().summary, "Cube flickers");
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  EXPECT_EQ(form->outcome(), bug_report::Form::Outcome::cancel);
  EXPECT_FALSE(overlay.visible());
  overlay.event(pad(SDL_CONTROLLER_BUTTON_GUIDE));
  EXPECT_FALSE(overlay.visible()) << "Guide does not open the menu over the form";

  // A second form replaces the first, with nothing typed and no outcome.
  form = overlay.showBugReport(*draft);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->outcome(), bug_report::Form::Outcome::none);
  EXPECT_EQ(form->text().summary, "");

  overlay.closeBugReport();
  EXPECT_EQ(overlay.bugReportForm(), nullptr);
  EXPECT_FALSE(overlay.holdsInput());
  EXPECT_FALSE(overlay.typingText());
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  EXPECT_TRUE(overlay.visible()) << "Escape toggles the menu again";
}

TEST_F(OverlayTest, TheReportFormIsDrawnWithTheMenuHidden) {
  TempDir dir("overlay-report-draw");
  std::string error;
  std::optional<bug_report::Draft> draft =
      bug_report::Draft::open(dir.path(), "Tarvolo", std::chrono::system_clock::now(), error);
  ASSERT_TRUE(draft) << error;
  GpuEnv env;
  ASSERT_NE(env.library, nullptr);
  FakeHost host;
  host.video.presentWidth = 960;
  host.video.presentHeight = 720;
  RmlOverlay overlay;
  overlay.setHost(&host);
  overlay.init(env.library, 960, 720);
  ASSERT_NE(overlay.showBugReport(*draft), nullptr);
  gfx::Texture* target = sinkTarget(env);
  const std::vector<std::uint8_t> shown = drawOnTeal(env, overlay, target);
  ASSERT_EQ(shown.size(), 960u * 720u * 4u);
  // The form's veil, black at alpha 0xB8 (184), over the teal corner: 102 * 71 / 255.
  EXPECT_NEAR(shown[0], 0, 1);
  EXPECT_NEAR(shown[1], 102 * 71 / 255, 2);
  EXPECT_NEAR(shown[2], 102 * 71 / 255, 2);
  env.device.release(target);
}

// Every piece of text the layout placed under the element, with its left and right edge
// in the context (a run is placed in the box it was laid out in).
struct PlacedLine {
  std::string text;
  float left = 0, right = 0;
};
void placedLines(Rml::Element& e, std::vector<PlacedLine>& out) {
  const Rml::Element* parent = e.box().layout_parent;
  const float base = parent != nullptr ? parent->box().position.x - parent->box().scroll.x : 0.0f;
  for (const Rml::TextRun& run : e.runs())
    out.push_back({run.text, base + run.origin.x, base + run.origin.x + Rml::font::measure(e.box().font, run.text)});
  for (auto& child : e.children()) placedLines(*child, out);
}

std::string withoutSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

// "Bug report saved in <path>" is read whole at 960x720: the path wraps after its
// slashes inside the notice's box, and the report folder's own name stays on one line.
TEST_F(OverlayTest, ASavedReportsNoticeWrapsItsPathInsideTheBox) {
  GpuEnv env;
  ASSERT_NE(env.library, nullptr);
  FakeHost host;
  host.video.presentWidth = 960;
  host.video.presentHeight = 720;
  RmlOverlay overlay;
  overlay.setHost(&host);
  overlay.init(env.library, 960, 720);
  gfx::Texture* target = sinkTarget(env);
  // The folder is the draft's stamp and the summary's first 48 letters.
  const std::string longest = "20261215-094302-the-cube-flickers-when-the-camera-turns-past-the-door";
  const std::string cases[] = {
      "/tmp/r/bug-reports/20261215-094302-cube-flickers",
      "/home/player/.local/share/tvl/bug-reports/" + longest,
      "/tmp/tvl-test-run-8f3a2c/with/several/nested/folders/of/a/packaged/install/bug-reports/" + longest,
  };
  for (const std::string& path : cases) {
    const std::string message = "Bug report saved in " + path;
    overlay.showNotice(message);
    drawOnTeal(env, overlay, target);
    Rml::Element* notice = overlay.context()->GetDocument(1)->GetElementById("notice");
    ASSERT_NE(notice, nullptr);
    const float left = notice->GetAbsoluteOffset().x + notice->box().border[3] + notice->box().padding[3];
    const float right = notice->GetAbsoluteOffset().x + notice->GetBoxSize().x - notice->box().border[1] -
                        notice->box().padding[1];
    EXPECT_GE(notice->GetAbsoluteOffset().x, 0.0f);
    EXPECT_LE(notice->GetAbsoluteOffset().x + notice->GetBoxSize().x, 960.0f);
    std::vector<PlacedLine> lines;
    placedLines(*notice, lines);
    std::string shown;
    bool folderWhole = false;
    for (const PlacedLine& line : lines) {
      EXPECT_GE(line.left, left - 0.5f) << line.text << " in " << path;
      EXPECT_LE(line.right, right + 0.5f) << line.text << " in " << path;
      shown += line.text;
      folderWhole = folderWhole || line.text.find(std::filesystem::path(path).filename().string()) != std::string::npos;
    }
    EXPECT_EQ(withoutSpaces(shown), withoutSpaces(message)) << "every character is shown, once";
    EXPECT_TRUE(folderWhole) << path;
    // The box grows with its lines: the last one is still inside the picture.
    EXPECT_LE(notice->GetAbsoluteOffset().y + notice->GetBoxSize().y, 720.0f);
  }
  env.device.release(target);
}

// The text the layout placed under the element, every piece inside the box's content.
std::string placedInside(Rml::Element& box) {
  const float left = box.GetAbsoluteOffset().x + box.box().border[3] + box.box().padding[3];
  const float right = box.GetAbsoluteOffset().x + box.GetBoxSize().x - box.box().border[1] - box.box().padding[1];
  std::vector<PlacedLine> lines;
  placedLines(box, lines);
  std::string shown;
  for (const PlacedLine& line : lines) {
    EXPECT_GE(line.left, left - 0.5f) << line.text;
    EXPECT_LE(line.right, right + 0.5f) << line.text;
    shown += line.text;
  }
  return shown;
}

// A menu change that cannot be saved is told while the menu is open: the words stand in
// the menu's panel (the bottom notice, under the panel, is hidden), and the notice's time
// starts only when the menu closes, so a player who stays in the menu still reads it.
TEST_F(OverlayTest, ANoticeRaisedWhileTheMenuIsOpenIsReadInItsPanelAndShownItsWholeTimeAfter) {
  namespace fs = std::filesystem;
  TempDir dir("menu-notice");
  const fs::path settings = dir.file("settings.ini");
  std::ofstream(settings) << "aspect = 0\n";
  fs::permissions(settings, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ScopedSetting settingsPath("VARNELT_SETTINGS", settings.string());
  while (psx::config::take_settings_notice()) {
  }
  GpuEnv env;
  ASSERT_NE(env.library, nullptr);
  FakeHost host;
  host.video.presentWidth = 960;
  host.video.presentHeight = 720;
  RmlOverlay overlay;
  overlay.setHost(&host);
  overlay.init(env.library, 960, 720);
  ASSERT_NE(overlay.menu(), nullptr);
  gfx::Texture* target = sinkTarget(env);
  Rml::Element* inMenu = overlay.context()->GetDocument(0)->GetElementById("menu_notice");
  Rml::Element* frame = overlay.context()->GetDocument(0)->GetElementById("frame");
  Rml::Element* bottom = overlay.context()->GetDocument(1)->GetElementById("notice");
  ASSERT_TRUE(inMenu != nullptr && frame != nullptr && bottom != nullptr);

  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  ASSERT_EQ(focusedKey(overlay), "Aspect ratio");
  overlay.event(key(SDL_SCANCODE_RETURN, SDLK_RETURN));
  EXPECT_EQ(host.modsValue.aspect, 1u);
  const std::vector<std::uint8_t> open = drawOnTeal(env, overlay, target);
  const std::string told = "Settings file " + settings.string() + " is read-only; changes last for this run only.";
  ASSERT_EQ(overlay.notice(), told);
  EXPECT_TRUE(overlay.visible());
  EXPECT_TRUE(inMenu->IsVisible());
  EXPECT_FALSE(bottom->IsVisible()) << "nothing sticks out at the panel's sides";
  EXPECT_EQ(withoutSpaces(placedInside(*inMenu)), withoutSpaces(told)) << "every character is shown, once";
  EXPECT_GE(inMenu->GetAbsoluteOffset().x, frame->GetAbsoluteOffset().x);
  EXPECT_LE(inMenu->GetAbsoluteOffset().x + inMenu->GetBoxSize().x,
            frame->GetAbsoluteOffset().x + frame->GetBoxSize().x);
  EXPECT_LE(inMenu->GetAbsoluteOffset().y + inMenu->GetBoxSize().y,
            frame->GetAbsoluteOffset().y + frame->GetBoxSize().y) << "inside the panel, above nothing";
  // Kept for a person to look at.
  const fs::path out = fs::path(MENU_ASSET_ROOT) / "tests/runtime/ui/menu_notice.png";
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(open.data()), 960, 720, 32,
                                                            960 * 4, SDL_PIXELFORMAT_ABGR8888);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(IMG_SavePNG(surface, out.string().c_str()), 0);
  SDL_FreeSurface(surface);

  // Closed, it is told across the bottom, and the menu's line is empty.
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  drawOnTeal(env, overlay, target);
  EXPECT_EQ(overlay.notice(), told);
  EXPECT_TRUE(bottom->IsVisible());
  EXPECT_EQ(withoutSpaces(placedInside(*bottom)), withoutSpaces(told));

  // Its time stands while the menu is open: a notice of 1 ms raised behind the menu is
  // still there after longer than that, and when the menu closes it gets its 1 ms anew.
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  overlay.newFrame();
  overlay.showNotice("short", std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  overlay.newFrame();
  EXPECT_EQ(overlay.notice(), "short");
  overlay.event(key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE));
  overlay.newFrame();
  EXPECT_EQ(overlay.notice(), "short") << "its whole time starts at the close";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  overlay.newFrame();
  EXPECT_EQ(overlay.notice(), "") << "and then it goes";
  env.device.release(target);
  fs::permissions(settings, fs::perms::owner_all);
}

}  // namespace
}  // namespace psx::ui
