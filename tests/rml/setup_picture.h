// The setup screen as the setup view fills it, for pictures through any render
// interface: two required files, the first one chosen, a message in the status line,
// the start button still disabled.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/rml/rml_fixture.h"

namespace rml_test {

inline const std::string kSetupAssets = std::string(TVL_SOURCE_DIR) + "/setup-ui/assets/";
inline const std::string kPictures = std::string(TVL_SOURCE_DIR) + "/tests/rml/pictures/";

// The checked-in picture of the setup screen at the size.
inline std::string setupPicture(Rml::Vector2i size) {
  return kPictures + "setup-" + std::to_string(size.x) + "x" + std::to_string(size.y) + ".png";
}

// Lays the setup document out at the size and hands the context to `paint`, which draws
// it (context.Render() inside whatever frame the render interface needs).
inline void paintSetup(Rml::RenderInterface& render, Rml::Vector2i size, const std::function<void(Rml::Context&)>& paint) {
  TestSystem system;
  Rml::SetRenderInterface(&render);
  Rml::SetSystemInterface(&system);
  ASSERT_TRUE(Rml::Initialise());
  std::ifstream in(kSans, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string font = bytes.str();
  EXPECT_TRUE(Rml::LoadFontFace(Rml::Span<const Rml::byte>(reinterpret_cast<const Rml::byte*>(font.data()), font.size()),
                                "setup", Rml::Style::Normal, Rml::FontWeight(400), true));
  Rml::Context* context = Rml::CreateContext("setup", size);
  Rml::ElementDocument* doc = context->LoadDocument(kSetupAssets + "setup.rml");
  EXPECT_NE(doc, nullptr);
  if (doc) {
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
    paint(*context);
  }
  Rml::Shutdown();
}

// Window sizes for the setup pictures. 800x600: no media condition; 960x540: at most
// 560 high; 400x700: at most 640 wide; 600x420: all three.
inline const Rml::Vector2i kSetupSizes[] = {{800, 600}, {960, 540}, {400, 700}, {600, 420}};

inline std::string sizeName(Rml::Vector2i size) { return std::to_string(size.x) + "x" + std::to_string(size.y); }

}  // namespace rml_test
