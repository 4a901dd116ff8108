// Drawing through the render interface: geometry compiled once and drawn every picture,
// premultiplied colours, scissor regions for clipping boxes, everything released again,
// and the inspector.
#include <gtest/gtest.h>

#include <algorithm>

#include "rml/debugger.h"
#include "tests/rml/rml_fixture.h"

namespace {

using rml_test::Library;

class Render : public Library {};

const char* kBoxes = R"(<rml><head><style>
  div { display: block; }
  #red { width: 100px; height: 50px; background-color: #ff000080; }
  #clip { width: 200px; height: 40px; overflow: hidden; margin-top: 10px; }
  #inner { height: 100px; background-color: #00ff00; }
</style></head><body>
  <div id="red"/>
  <div id="clip"><div id="inner">text</div></div>
</body></rml>)";

bool hasColour(const rml_test::RecordingRender& r, Rml::ColourbPremultiplied c) {
  for (const auto& [h, g] : r.geometries)
    for (const auto& v : g.vertices)
      if (v.colour == c) return true;
  return false;
}

TEST_F(Render, GeometryIsCompiledOnceAndDrawnEachPicture) {
  Rml::ElementDocument* d = show(kBoxes);
  ASSERT_NE(d, nullptr);
  context->Render();
  const int compiled = render.compiled;
  EXPECT_GT(compiled, 0);
  const std::size_t draws = render.draws.size();
  context->Update();
  context->Render();
  EXPECT_EQ(render.compiled, compiled);
  EXPECT_EQ(render.draws.size(), 2 * draws);
  // Half-transparent red arrives premultiplied: 255 x 128/255 = 128.
  EXPECT_TRUE(hasColour(render, {128, 0, 0, 128}));
  // A change makes new geometry and releases the old.
  d->GetElementById("red")->SetProperty("background-color", "#0000ff");
  context->Update();
  context->Render();
  EXPECT_GT(render.compiled, compiled);
  EXPECT_EQ(render.released, compiled);
  EXPECT_TRUE(hasColour(render, {0, 0, 255, 255}));
  EXPECT_FALSE(hasColour(render, {128, 0, 0, 128}));
}

TEST_F(Render, ClippingBoxesDrawTheirContentWithAScissor) {
  show(kBoxes);
  context->Render();
  // The clipping box spans y 60 to 100 and x 0 to 200.
  const Rml::Rectanglei clip{0, 60, 200, 100};
  const bool clipped = std::any_of(render.draws.begin(), render.draws.end(), [&](const auto& d) { return d.scissor && d.clip == clip; });
  const bool unclipped = std::any_of(render.draws.begin(), render.draws.end(), [](const auto& d) { return !d.scissor; });
  EXPECT_TRUE(clipped);
  EXPECT_TRUE(unclipped);
}

TEST_F(Render, HiddenDocumentsAndHiddenElementsDrawNothing) {
  Rml::ElementDocument* d = show(kBoxes);
  d->GetElementById("red")->SetProperty("visibility", "hidden");
  d->GetElementById("clip")->SetProperty("display", "none");
  context->Update();
  context->Render();
  EXPECT_FALSE(hasColour(render, {128, 0, 0, 128}));
  EXPECT_FALSE(hasColour(render, {0, 255, 0, 255}));
  render.draws.clear();
  d->Hide();
  context->Render();
  EXPECT_TRUE(render.draws.empty());
}

TEST_F(Render, EverythingIsReleased) {
  Rml::ElementDocument* d = show(kBoxes);
  context->Render();
  EXPECT_FALSE(render.live_textures.empty());
  context->UnloadDocument(d);
  context->Update();
  EXPECT_EQ(render.released, render.compiled);
  Rml::Shutdown();
  EXPECT_TRUE(render.live_textures.empty());
  EXPECT_TRUE(render.geometries.empty());
  Rml::SetRenderInterface(&render);
  ASSERT_TRUE(Rml::Initialise());  // for TearDown
}

TEST_F(Render, InspectorListsTheTreeAndDrawsOverIt) {
  Rml::ElementDocument* d = show(kBoxes);
  ASSERT_NE(d, nullptr);
  context->Render();
  const std::size_t plain = render.draws.size();
  EXPECT_FALSE(Rml::Debugger::SetContext(context));  // not set up yet
  ASSERT_TRUE(Rml::Debugger::Initialise(context));
  Rml::Debugger::SetVisible(!Rml::Debugger::IsVisible());
  EXPECT_TRUE(Rml::Debugger::IsVisible());
  const auto lines = Rml::Debugger::treeLines(context);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("body:focus", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "  div#red  100x50 at 0,0");
  EXPECT_EQ(lines[2], "  div#clip  200x40 at 0,60");
  EXPECT_EQ(lines[3], "    div#inner  200x100 at 0,60");
  render.draws.clear();
  context->Render();
  EXPECT_GT(render.draws.size(), plain);
  Rml::Debugger::SetVisible(!Rml::Debugger::IsVisible());
  EXPECT_FALSE(Rml::Debugger::IsVisible());
  render.draws.clear();
  context->Render();
  EXPECT_EQ(render.draws.size(), plain);
  Rml::Debugger::Shutdown();
}

}  // namespace
