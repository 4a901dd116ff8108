/*
 * Implements the recording render interface and the library fixture. The recorder hands out
 * increasing handles for geometry and textures, keeping live geometry in a map and live textures
 * in a list, so tests can read back what was drawn, loaded and released. The fixture installs the
 * recorder and TestSystem before Initialise and loads both sans faces. show reuses one context per
 * test, resizing it for each later document.
 */
#include "tests/rml/rml_fixture.h"

#include <cmath>
#include <ostream>

namespace rml_test {

Rml::CompiledGeometryHandle RecordingRender::CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) {
  ++compiled;
  // Handles start at 1 and only grow, so a released handle is never handed out again.
  const auto h = next_++;
  geometries[h] = Geometry{{v.begin(), v.end()}, {i.begin(), i.end()}};
  return h;
}

void RecordingRender::RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f, Rml::TextureHandle t) {
  // Records the scissor state in force at the time of the draw; the translation is not kept.
  draws.push_back({g, t, scissor_, clip_});
}

void RecordingRender::ReleaseGeometry(Rml::CompiledGeometryHandle g) {
  ++released;
  geometries.erase(g);
}

Rml::TextureHandle RecordingRender::LoadTexture(Rml::Vector2i& dims, const Rml::String& source) {
  loads.push_back(source);
  // Zeroed first so that a missing source reports 0x0 along with handle 0.
  dims = {0, 0};
  auto it = images.find(source);
  if (it == images.end()) return 0;
  dims = it->second;
  live_textures.push_back(next_texture_);
  return next_texture_++;
}

Rml::TextureHandle RecordingRender::GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) {
  live_textures.push_back(next_texture_);
  return next_texture_++;
}

// std::erase removes every copy of the handle from the list.
void RecordingRender::ReleaseTexture(Rml::TextureHandle t) { std::erase(live_textures, t); }

void Library::SetUp() {
  Rml::SetRenderInterface(&render);
  Rml::SetSystemInterface(&system);
  ASSERT_TRUE(Rml::Initialise());
  ASSERT_TRUE(Rml::LoadFontFace(kSans)) << "fonts-dejavu-core is installed by scripts/setup";
  ASSERT_TRUE(Rml::LoadFontFace(kSansBold));
}

void Library::TearDown() { Rml::Shutdown(); }

Rml::ElementDocument* Library::show(const std::string& rml, Rml::Vector2i size) {
  // The first call makes the context; later calls only resize it, so documents pile up in one
  // context.
  if (!context) context = Rml::CreateContext("test", size);
  else context->SetDimensions(size);
  Rml::ElementDocument* d = context->LoadDocumentFromMemory(rml, "test.rml");
  if (d) d->Show();
  context->Update();
  return d;
}

Rect rectOf(const Rml::Element* e) {
  const auto p = e->GetAbsoluteOffset();
  const auto s = e->GetBoxSize();
  // Each edge is rounded to the nearest integer, so a box 149.6 tall reads as 150.
  return {int(std::lround(p.x)), int(std::lround(p.y)), int(std::lround(s.x)), int(std::lround(s.y))};
}

std::ostream& operator<<(std::ostream& os, const Rect& r) { return os << "{" << r.x << "," << r.y << " " << r.w << "x" << r.h << "}"; }

}  // namespace rml_test
