// Cost of a menu document per picture: a readout text changing (restyle, layout and new
// geometry) and a picture with nothing changed (compiled geometry drawn again).
#include <benchmark/benchmark.h>

#include <string>

#include "rml/rml.h"

namespace {

// Hands out handles and keeps nothing: the bench measures the layer, not a renderer.
struct NullRender : Rml::RenderInterface {
  // Handles come from one counter that starts at 0, so the first compile returns 1 and each later
  // one returns a new value; the vertices are only counted.
  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int>) override {
    vertices += v.size();
    return ++next;
  }
  // Counts draws only, so the nothingChanges benchmark can report how many compiled pieces a
  // picture draws again.
  void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override { ++draws; }
  void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
  // Reports a zero size and returns handle 0 for every file the document asks for.
  Rml::TextureHandle LoadTexture(Rml::Vector2i& d, const Rml::String&) override {
    d = {0, 0};
    return 0;
  }
  // Shares `next` with CompileGeometry, so a texture handle never equals a geometry handle.
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return ++next; }
  void ReleaseTexture(Rml::TextureHandle) override {}
  void EnableScissorRegion(bool) override {}
  void SetScissorRegion(Rml::Rectanglei) override {}
  std::uintptr_t next = 0;
  std::size_t vertices = 0, draws = 0;
};

// Four tabs of twelve rows, readouts and prompts, styled like an overlay menu.
std::string menuDocument() {
  std::string rml = R"(<rml><head><style>
    body { font-family: "DejaVu Sans"; font-size: 16dp; color: #e9e9ee; width: 100%; height: 100%; display: flex;
           justify-content: center; align-items: center; }
    div, p { display: block; }
    #menu { width: 70%; max-width: 900dp; height: 80%; background-color: #14161cf0; border: 1dp #3a3d4a; border-radius: 10dp;
            padding: 16dp 20dp; display: flex; flex-direction: column; }
    tab-bar { display: flex; flex-direction: row; border-bottom: 1dp #3a3d4a; }
    tab { display: block; padding: 8dp 14dp; color: #a9abb8; }
    tab:selected { color: #ffffff; border-bottom: 2dp #5aa2ff; }
    pane { display: none; overflow-y: auto; flex-grow: 1; margin-top: 8dp; }
    pane:shown { display: block; }
    select-button { display: flex; flex-direction: row; justify-content: space-between; padding: 6dp 10dp;
                    border-radius: 4dp; tab-index: auto; }
    select-button:focus { background-color: #2f66d6; }
    select-button:hover { background-color: #33353f; }
    key { display: block; }
    value { display: block; color: #a9d1ff; }
    .section-heading { color: #8b8d99; font-size: 13dp; margin-top: 10dp; }
    #readouts { display: flex; flex-direction: row; justify-content: space-between; font-size: 13dp; color: #8b8d99; margin-top: 8dp; }
  </style></head><body><div id="menu"><tab-bar>)";
  // Four tabs, with four panes to match below; only pane0 is ever shown.
  for (int t = 0; t < 4; ++t) rml += "<tab>Tab " + std::to_string(t) + "</tab>";
  rml += "</tab-bar>";
  for (int t = 0; t < 4; ++t) {
    rml += "<pane id=\"pane" + std::to_string(t) + "\"><div class=\"section-heading\">Section</div>";
    // Twelve rows per pane, 48 in all, each a key and value pair that can take focus.
    for (int r = 0; r < 12; ++r)
      rml += "<select-button toggle=\"aspect\"><key>Setting number " + std::to_string(r) + "</key><value>Value " +
             std::to_string(r) + "</value></select-button>";
    rml += "</pane>";
  }
  rml += R"(<div id="readouts"><p id="video_readout">render 640x480 · window 1280x960 · internal 2x</p>)"
         R"(<p id="debug_status">ready</p></div></div></body></rml>)";
  return rml;
}

// NullRender is a member, so it is still alive when the destructor body calls Shutdown.
struct Menu {
  NullRender render;
  Rml::Context* context = nullptr;
  Rml::ElementDocument* doc = nullptr;
  Menu() {
    // The render interface is set before Initialise, and the font is loaded before the document so
    // its text can be shaped.
    Rml::SetRenderInterface(&render);
    Rml::Initialise();
    Rml::LoadFontFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    context = Rml::CreateContext("menu", {1280, 960});
    doc = context->LoadDocumentFromMemory(menuDocument(), "menu.rml");
    // Every pane is display: none until it gets the shown pseudo-class, so without this line no
    // rows would be laid out.
    doc->GetElementById("pane0")->SetPseudoClass("shown", true);
    doc->Show();
    // One Update and Render before timing, so the first measured picture is not the document's
    // first layout.
    context->Update();
    context->Render();
  }
  ~Menu() { Rml::Shutdown(); }
};

void readoutChanges(benchmark::State& state) {
  Menu menu;
  Rml::Element* status = menu.doc->GetElementById("debug_status");
  int n = 0;
  for (auto _ : state) {
    // The low ten bits cycle the text through 0 to 1023: each step changes it, and after 1023 it
    // wraps to 0, at most four digits.
    status->SetInnerRML(std::to_string(n++ & 1023));
    menu.context->Update();
    menu.context->Render();
  }
  // The constructor also rendered one picture, so iterations + 1 pictures share the counted
  // vertices; 9 iterations give 10 pictures.
  state.counters["vertices"] = double(menu.render.vertices) / double(state.iterations() + 1);
}
BENCHMARK(readoutChanges)->Unit(benchmark::kMicrosecond);

void nothingChanges(benchmark::State& state) {
  Menu menu;
  for (auto _ : state) {
    menu.context->Update();
    menu.context->Render();
  }
  // Same divisor as in readoutChanges: the draws of the picture rendered during construction are
  // included.
  state.counters["draws"] = double(menu.render.draws) / double(state.iterations() + 1);
}
BENCHMARK(nothingChanges)->Unit(benchmark::kMicrosecond);

}  // namespace
