// Pictures: the setup documents laid out at four window sizes (each media condition
// switching) and drawn through SDL2's software renderer, compared with checked-in PNGs.
#include <gtest/gtest.h>

#include <SDL.h>

#include "tests/rml/rml_fixture.h"
#include "tests/rml/setup_picture.h"
#include "tests/rml/soft_render.h"

namespace {

// Each instance gets one size from rml_test::kSetupSizes as its parameter, so one test runs per
// size in that list.
class SetupPicture : public ::testing::TestWithParam<Rml::Vector2i> {};

TEST_P(SetupPicture, MatchesTheCheckedInPicture) {
  const Rml::Vector2i size = GetParam();
  rml_test::SoftRender render(size.x, size.y);
  // The callback clears the software surface to opaque black and then renders the context, so the
  // translucent setup documents are painted over a known backdrop.
  rml_test::paintSetup(render, size, [&](Rml::Context& context) {
    render.clear({0, 0, 0, 255});
    context.Render();
  });
  // The reference image is picked by the same size, so each window size has its own checked-in
  // picture.
  EXPECT_TRUE(rml_test::matchesPicture(render.surface(), rml_test::setupPicture(size)));
}

// The name generator turns each size into the test's name through sizeName, so a failing size is
// named in the report.
INSTANTIATE_TEST_SUITE_P(Sizes, SetupPicture, ::testing::ValuesIn(rml_test::kSetupSizes),
                         [](const auto& info) { return rml_test::sizeName(info.param); });

}  // namespace

namespace {

// A form in the style of the in-game bug report: an absolutely placed panel with rounded
// corners, a focused one-line field with a caret, a text area with a selection, wrapped
// picture boxes and buttons packed to the right.
const char* kPictureForm = R"(<rml><head><style>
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

// The library is built by hand here instead of through the Library fixture, because the software
// renderer has to be installed in place of RecordingRender.
TEST(FormPicture, MatchesTheCheckedInPicture) {
  rml_test::SoftRender render(640, 480);
  rml_test::TestSystem system;
  // Both interfaces are installed before Initialise.
  Rml::SetRenderInterface(&render);
  Rml::SetSystemInterface(&system);
  ASSERT_TRUE(Rml::Initialise());
  ASSERT_TRUE(Rml::LoadFontFace(rml_test::kSans));
  ASSERT_TRUE(Rml::LoadFontFace(rml_test::kSansBold));
  Rml::Context* context = Rml::CreateContext("form", {640, 480});
  Rml::ElementDocument* doc = context->LoadDocumentFromMemory(kPictureForm, "form.rml");
  ASSERT_NE(doc, nullptr);
  // The document is shown modal and given focus, so text input and focus changes below stay inside
  // this form.
  doc->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document);
  auto* area = dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById("description"));
  // Text input goes to the focused element, so the text area is focused before the two lines are
  // typed; the newline makes it two lines.
  area->Focus();
  context->ProcessTextInput("The bridge vanished\nafter the second door.");
  // Offsets 4 to 10 of "The bridge vanished" cover the word "bridge" (T=0, h=1, e=2, space=3, b=4,
  // and 10 is the space after it).
  area->SetSelectionRange(4, 10);
  // Focus moves to the summary last, so the picture shows the summary with its focus border and
  // caret while the text area keeps its typed text.
  doc->GetElementById("summary")->Focus();
  context->ProcessTextInput("Bridge missing");
  // Update lays out the typed text before anything is drawn.
  context->Update();
  // A dull green backdrop that differs from black, so the body's half-transparent black background
  // blends with a colour the picture can show.
  render.clear({40, 60, 40, 255});
  context->Render();
  EXPECT_TRUE(rml_test::matchesPicture(render.surface(), rml_test::kPictures + "form-640x480.png"));
  // Shutdown releases what the software renderer was given before it goes out of scope.
  Rml::Shutdown();
}

}  // namespace
