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
