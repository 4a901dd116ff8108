// Drawing through the render interface: geometry compiled once and drawn every picture,
// premultiplied colours, scissor regions for clipping boxes, everything released again,
// and the inspector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "rml/debugger.h"
#include "tests/rml/rml_fixture.h"

namespace {

using rml_test::Library;

// The plain Library fixture: each test gets a freshly initialised library with RecordingRender and
// TestSystem installed.
class Render : public Library {};

// Layout: #red fills y 0 to 50; #clip has a 10px top margin, so it starts at y 60 and is 40 tall;
// #inner is 100 tall, so 60 pixels of it overflow and must be clipped.
const char* kBoxes = R"(<rml><head><style>
  div { display: block; }
  #red { width: 100px; height: 50px; background-color: #ff000080; }
  #clip { width: 200px; height: 40px; overflow: hidden; margin-top: 10px; }
  #inner { height: 100px; background-color: #00ff00; }
</style></head><body>
  <div id="red"/>
  <div id="clip"><div id="inner">text</div></div>
</body></rml>)";

// Looks only at geometry still held by the recorder; ReleaseGeometry erases entries, so released
// geometry no longer counts. Colours must match exactly, premultiplied.
bool hasColour(const rml_test::RecordingRender& r, Rml::ColourbPremultiplied c) {
  for (const auto& [h, g] : r.geometries)
    for (const auto& v : g.vertices)
      if (v.colour == c) return true;
  return false;
}

// The compiled count is taken after the first picture; a second Update and Render with nothing
// changed must reuse the same handles.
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
  // The recorder never clears draws, so the second picture adds the same number of draws again.
  EXPECT_EQ(render.draws.size(), 2 * draws);
  // Half-transparent red arrives premultiplied: 255 x 128/255 = 128.
  EXPECT_TRUE(hasColour(render, {128, 0, 0, 128}));
  // A change makes new geometry and releases the old.
  d->GetElementById("red")->SetProperty("background-color", "#0000ff");
  context->Update();
  context->Render();
  EXPECT_GT(render.compiled, compiled);
  // The test expects every handle compiled before the change to be released, so the released count
  // equals the earlier compiled count.
  EXPECT_EQ(render.released, compiled);
  EXPECT_TRUE(hasColour(render, {0, 0, 255, 255}));
  // The old red is gone because ReleaseGeometry erased that geometry from the map.
  EXPECT_FALSE(hasColour(render, {128, 0, 0, 128}));
}

TEST_F(Render, ClippingBoxesDrawTheirContentWithAScissor) {
  show(kBoxes);
  context->Render();
  // The clipping box spans y 60 to 100 and x 0 to 200.
  const Rml::Rectanglei clip{0, 60, 200, 100};
  // Each draw records the scissor state and rectangle last set before it, so the clipped inner box
  // shows up as a draw with the scissor on and this rectangle.
  const bool clipped = std::any_of(render.draws.begin(), render.draws.end(), [&](const auto& d) { return d.scissor && d.clip == clip; });
  // The red box lies outside any clipping box and is drawn with the scissor off.
  const bool unclipped = std::any_of(render.draws.begin(), render.draws.end(), [](const auto& d) { return !d.scissor; });
  EXPECT_TRUE(clipped);
  EXPECT_TRUE(unclipped);
}

TEST_F(Render, HiddenDocumentsAndHiddenElementsDrawNothing) {
  Rml::ElementDocument* d = show(kBoxes);
  // visibility hidden keeps the box's place in the layout; display none on #clip takes #inner out
  // with it.
  d->GetElementById("red")->SetProperty("visibility", "hidden");
  d->GetElementById("clip")->SetProperty("display", "none");
  context->Update();
  context->Render();
  EXPECT_FALSE(hasColour(render, {128, 0, 0, 128}));
  // These checks read held geometry, not draws, so they pass only if no geometry with these
  // colours is kept for the hidden boxes.
  EXPECT_FALSE(hasColour(render, {0, 255, 0, 255}));
  // Cleared so that only draws made after Hide are counted.
  render.draws.clear();
  d->Hide();
  context->Render();
  EXPECT_TRUE(render.draws.empty());
}

TEST_F(Render, EverythingIsReleased) {
  Rml::ElementDocument* d = show(kBoxes);
  context->Render();
  // kBoxes loads no images, so the live textures here are the ones made through GenerateTexture.
  EXPECT_FALSE(render.live_textures.empty());
  context->UnloadDocument(d);
  context->Update();
  // Unloading takes effect on the next Update, after which every compiled handle has been
  // released.
  EXPECT_EQ(render.released, render.compiled);
  Rml::Shutdown();
  EXPECT_TRUE(render.live_textures.empty());
  EXPECT_TRUE(render.geometries.empty());
  // The library is set up again so that the fixture's TearDown has something to shut down.
  Rml::SetRenderInterface(&render);
  ASSERT_TRUE(Rml::Initialise());  // for TearDown
}

TEST_F(Render, ImagesLoadOnceRelativeToTheDocumentAndSizeTheirBox) {
  // Only this source has a size; any other source makes LoadTexture report 0x0 and return handle
  // 0.
  render.images["/draft/7/shot.png"] = {320, 240};
  // No show call has made a context yet, so this one becomes the fixture's context.
  context = Rml::CreateContext("img", {800, 600});
  Rml::ElementDocument* d = context->LoadDocumentFromMemory(R"(<rml><head><style>
    div { display: block; } .pic { display: block; width: 200px; } img { display: block; width: 100%; }
  </style></head><body>
    <div class="pic"><img id="a" src="shot.png"/></div>
    <div class="pic"><img id="b" src="shot.png"/></div>
    <img id="missing" src="gone.png"/>
  </body></rml>)", "/draft/7/bug-report.rml");
  ASSERT_NE(d, nullptr);
  d->Show();
  context->Update();
  context->Render();
  // One load per source, named inside the document's directory.
  EXPECT_EQ(render.loads, (std::vector<std::string>{"/draft/7/shot.png", "/draft/7/gone.png"}));
  // 200 wide keeps the picture's 4:3.
  EXPECT_EQ(rml_test::rectOf(d->GetElementById("a")), (rml_test::Rect{0, 0, 200, 150}));
  EXPECT_EQ(rml_test::rectOf(d->GetElementById("b")), (rml_test::Rect{0, 150, 200, 150}));
  EXPECT_TRUE(system.logged("image /draft/7/gone.png could not be loaded"));
  // The picture is drawn with its own texture over the box.
  const Rml::TextureHandle shot = render.live_textures.front();
  // Counts the draws made with the loaded picture's handle.
  const auto drawn = std::count_if(render.draws.begin(), render.draws.end(), [&](const auto& x) { return x.texture == shot; });
  EXPECT_EQ(drawn, 1);
}

// Serves two documents from memory by their last path component, as the setup screen's
// file interface does; everything else is refused.
class MemoryFiles : public Rml::FileInterface {
 public:
  // Keyed by bare file name; Open strips any directory before looking up.
  std::map<std::string, std::string> files;
  // Every path asked for, in order, including those that were refused.
  std::vector<std::string> opened;
  // Handles are 1-based indices into open_, and 0 means not found. Each Open adds a new entry, so
  // opening the same file twice gives two handles.
  Rml::FileHandle Open(const Rml::String& path) override {
    opened.push_back(path);
    // Both slash kinds count as separators, so "a\\b.rml" and "a/b.rml" both look up "b.rml".
    const auto slash = path.find_last_of("/\\");
    auto it = files.find(slash == std::string::npos ? path : path.substr(slash + 1));
    if (it == files.end()) return 0;
    open_.push_back({it->second, 0});
    return open_.size();
  }
  // Entries are never removed, so a handle stays valid after Close.
  void Close(Rml::FileHandle) override {}
  size_t Read(void* buffer, size_t size, Rml::FileHandle h) override {
    auto& [text, pos] = open_[h - 1];
    // Reads are clamped to what is left; once at the end of the text a read returns 0.
    const size_t n = std::min(size, text.size() - pos);
    std::memcpy(buffer, text.data() + pos, n);
    pos += n;
    return n;
  }
  bool Seek(Rml::FileHandle h, long offset, int origin) override {
    auto& [text, pos] = open_[h - 1];
    // Any origin other than SEEK_SET or SEEK_CUR counts from the end. Example: 10 bytes, SEEK_END
    // with -3 puts the position at 7.
    const long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? long(pos) : long(text.size());
    // Positions before the start or past the end are refused, and the position does not change.
    if (base + offset < 0 || base + offset > long(text.size())) return false;
    pos = size_t(base + offset);
    return true;
  }
  size_t Tell(Rml::FileHandle h) override { return open_[h - 1].second; }

 private:
  // A copy of the text and a read position for each handle.
  std::vector<std::pair<std::string, size_t>> open_;
};

TEST_F(Render, DocumentsAndLinkedSheetsComeThroughTheFileInterface) {
  MemoryFiles files;
  // The link's href is relative, so the library asks for nowhere/setup.rcss; both files are found
  // by their bare names.
  files.files["setup.rml"] = "<rml><head><link type=\"text/rcss\" href=\"setup.rcss\"/></head><body><p id=\"p\">x</p></body></rml>";
  files.files["setup.rcss"] = "p { color: #123456; }";
  Rml::SetFileInterface(&files);
  context = Rml::CreateContext("files", {100, 100});
  Rml::ElementDocument* d = context->LoadDocument("nowhere/setup.rml");
  ASSERT_NE(d, nullptr);
  context->Update();
  EXPECT_EQ(files.opened, (std::vector<std::string>{"nowhere/setup.rml", "nowhere/setup.rcss"}));
  EXPECT_EQ(d->GetElementById("p")->computed().color, (Rml::Colourb{0x12, 0x34, 0x56, 255}));
  // A linked sheet that cannot be read is named; the document still loads.
  files.files.erase("setup.rcss");
  EXPECT_NE(context->LoadDocument("nowhere/setup.rml"), nullptr);
  EXPECT_TRUE(system.logged("cannot read style sheet nowhere/setup.rcss linked from nowhere/setup.rml"));
  // Reset so that later code does not reach this interface after it goes out of scope.
  Rml::SetFileInterface(nullptr);
}

TEST_F(Render, InspectorListsTheTreeAndDrawsOverIt) {
  Rml::ElementDocument* d = show(kBoxes);
  ASSERT_NE(d, nullptr);
  context->Render();
  const std::size_t plain = render.draws.size();
  // Returns false before Initialise; the test expects that.
  EXPECT_FALSE(Rml::Debugger::SetContext(context));  // not set up yet
  ASSERT_TRUE(Rml::Debugger::Initialise(context));
  // Toggling from the reported state shows the inspector whatever it started as.
  Rml::Debugger::SetVisible(!Rml::Debugger::IsVisible());
  EXPECT_TRUE(Rml::Debugger::IsVisible());
  const auto lines = Rml::Debugger::treeLines(context);
  // The body plus the three divs, indented two spaces per level. #inner is listed at its full
  // 200x100 even though only 40 rows of it show.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("body:focus", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "  div#red  100x50 at 0,0");
  EXPECT_EQ(lines[2], "  div#clip  200x40 at 0,60");
  EXPECT_EQ(lines[3], "    div#inner  200x100 at 0,60");
  render.draws.clear();
  context->Render();
  // The inspector's overlay adds draws on top of the document's own.
  EXPECT_GT(render.draws.size(), plain);
  Rml::Debugger::SetVisible(!Rml::Debugger::IsVisible());
  EXPECT_FALSE(Rml::Debugger::IsVisible());
  render.draws.clear();
  context->Render();
  // Hidden again, the picture costs exactly what it did without the inspector.
  EXPECT_EQ(render.draws.size(), plain);
  Rml::Debugger::Shutdown();
}

}  // namespace
