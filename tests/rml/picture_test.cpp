// Pictures: the setup documents laid out at four window sizes (each media condition
// switching) and drawn through SDL2's software renderer, compared with checked-in PNGs.
#include <gtest/gtest.h>

#include <SDL.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tests/rml/rml_fixture.h"
#include "tests/rml/soft_render.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::string kAssets = std::string(TVL_SOURCE_DIR) + "/setup-ui/assets/";
const std::string kPictures = std::string(TVL_SOURCE_DIR) + "/tests/rml/pictures/";

// Draws the setup screen as the setup view fills it: two required files, the first one
// chosen, a message in the status line, the start button still disabled.
SDL_Surface* drawSetup(rml_test::SoftRender& render, Rml::Vector2i size) {
  rml_test::TestSystem system;
  Rml::SetRenderInterface(&render);
  Rml::SetSystemInterface(&system);
  EXPECT_TRUE(Rml::Initialise());
  const std::string font = readFile(rml_test::kSans);
  EXPECT_TRUE(Rml::LoadFontFace(Rml::Span<const Rml::byte>(reinterpret_cast<const Rml::byte*>(font.data()), font.size()), "setup",
                                Rml::Style::Normal, Rml::FontWeight(400), true));
  Rml::Context* context = Rml::CreateContext("setup", size);
  Rml::ElementDocument* doc = context->LoadDocument(kAssets + "setup.rml");
  EXPECT_NE(doc, nullptr);
  if (!doc) return nullptr;
  doc->Show();
  doc->GetElementById("title")->SetInnerRML("Tarvolo setup");
  doc->GetElementById("message")->SetInnerRML("The game needs its disc image &amp; a memory card.");
  doc->GetElementById("footer")->SetInnerRML("Files stay where they are.");
  doc->GetElementById("rows")->SetInnerRML(
      "<div class=\"row provided\"><span class=\"mark\"></span><span class=\"label\">Disc image (.chd)</span></div>"
      "<div class=\"row\"><span class=\"mark\"></span><span class=\"label\">Memory card</span></div>");
  doc->GetElementById("status")->SetInnerRML("Still needed: card.mcd");
  doc->GetElementById("start")->SetClass("disabled", true);
  doc->GetElementById("again")->SetProperty("visibility", "hidden");
  doc->GetElementById("progress")->SetProperty("visibility", "hidden");
  context->Update();
  render.clear({0, 0, 0, 255});
  context->Render();
  Rml::Shutdown();
  return render.surface();
}

class SetupPicture : public ::testing::TestWithParam<Rml::Vector2i> {};

TEST_P(SetupPicture, MatchesTheCheckedInPicture) {
  const Rml::Vector2i size = GetParam();
  rml_test::SoftRender render(size.x, size.y);
  SDL_Surface* s = drawSetup(render, size);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(rml_test::matchesPicture(s, kPictures + "setup-" + std::to_string(size.x) + "x" + std::to_string(size.y) + ".png"));
}

// 800x600: no condition; 960x540: at most 560 high; 400x700: at most 640 wide;
// 600x420: all three.
INSTANTIATE_TEST_SUITE_P(Sizes, SetupPicture,
                         ::testing::Values(Rml::Vector2i{800, 600}, Rml::Vector2i{960, 540}, Rml::Vector2i{400, 700},
                                           Rml::Vector2i{600, 420}),
                         [](const auto& info) { return std::to_string(info.param.x) + "x" + std::to_string(info.param.y); });

}  // namespace

namespace {

// A form in the style of the in-game bug report: an absolutely placed panel with rounded
// corners, a focused one-line field with a caret, a text area with a selection, wrapped
// picture boxes and buttons packed to the right.
const char* kForm = R"(<rml><head><style>
  body { width: 100%; height: 100%; background-color: #000000b8; color: #e9e9ee; font-size: 16dp; font-family: "DejaVu Sans"; }
  #panel { position: absolute; left: 3%; right: 3%; top: 3%; bottom: 3%; padding: 16dp 20dp; background-color: #1b1c21f4;
           border: 1dp #4b4e5c; border-radius: 8dp; overflow-y: auto; }
  h1 { display: block; font-size: 22dp; font-weight: bold; margin-bottom: 12dp; }
  #pictures { display: flex; flex-direction: row; flex-wrap: wrap; justify-content: space-between; }
  .picture { display: block; width: 49%; height: 40dp; margin-bottom: 10dp; background-color: #2a3348; }
  label { display: block; color: #a9abb8; font-size: 14dp; margin-top: 10dp; margin-bottom: 4dp; }
  input.text, textarea { display: block; box-sizing: border-box; width: 100%; padding: 6dp 8dp; background-color: #0e0f13;
                         border: 1dp #565a69; border-radius: 4dp; color: #f2f2f6; }
  input.text:focus, textarea:focus { border-color: #7fa8ff; }
  textarea { height: 7.5em; }
  #actions { display: flex; flex-direction: row; justify-content: flex-end; align-items: center; margin-top: 12dp; }
  #hint { color: #8b8d99; font-size: 14dp; margin-right: 16dp; }
  button { display: inline-block; padding: 7dp 18dp; margin-left: 8dp; border-radius: 4dp; background-color: #33353f; color: #f2f2f6; }
  button#save { background-color: #2f66d6; }
</style></head><body><div id="panel">
  <h1>Report a bug</h1>
  <div id="pictures"><div class="picture"/><div class="picture"/><div class="picture"/></div>
  <label for="summary">Summary</label>
  <input type="text" class="text" id="summary" maxlength="200"/>
  <label for="description">What happened, and what you expected</label>
  <textarea id="description"></textarea>
  <div id="actions"><span id="hint">Esc cancel &#183; Ctrl+Enter save</span><button id="cancel">Cancel</button><button id="save">Save</button></div>
</div></body></rml>)";

TEST(FormPicture, MatchesTheCheckedInPicture) {
  rml_test::SoftRender render(640, 480);
  rml_test::TestSystem system;
  Rml::SetRenderInterface(&render);
  Rml::SetSystemInterface(&system);
  ASSERT_TRUE(Rml::Initialise());
  ASSERT_TRUE(Rml::LoadFontFace(rml_test::kSans));
  ASSERT_TRUE(Rml::LoadFontFace(rml_test::kSansBold));
  Rml::Context* context = Rml::CreateContext("form", {640, 480});
  Rml::ElementDocument* doc = context->LoadDocumentFromMemory(kForm, "form.rml");
  ASSERT_NE(doc, nullptr);
  doc->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document);
  auto* area = dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById("description"));
  area->Focus();
  context->ProcessTextInput("The bridge vanished\nafter the second door.");
  area->SetSelectionRange(4, 10);
  doc->GetElementById("summary")->Focus();
  context->ProcessTextInput("Bridge missing");
  context->Update();
  render.clear({40, 60, 40, 255});
  context->Render();
  EXPECT_TRUE(rml_test::matchesPicture(render.surface(), kPictures + "form-640x480.png"));
  Rml::Shutdown();
}

}  // namespace
