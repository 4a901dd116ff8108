// Test support for the document layer: the library set up with a recording render
// interface and the Debian fonts, and a software-rendered picture of a context.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rml/rml.h"

namespace rml_test {

inline const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const char* kSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline const char* kGlyphFont = "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf";

// Records every call; geometry is kept so that tests can look at what was drawn.
class RecordingRender : public Rml::RenderInterface {
 public:
  struct Geometry {
    std::vector<Rml::Vertex> vertices;
    std::vector<int> indices;
  };
  struct Draw {
    Rml::CompiledGeometryHandle geometry;
    Rml::TextureHandle texture;
    bool scissor;
    Rml::Rectanglei clip;
  };
  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> i) override;
  void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f translation, Rml::TextureHandle t) override;
  void ReleaseGeometry(Rml::CompiledGeometryHandle g) override;
  Rml::TextureHandle LoadTexture(Rml::Vector2i& dims, const Rml::String& source) override;
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i dims) override;
  void ReleaseTexture(Rml::TextureHandle t) override;
  void EnableScissorRegion(bool enable) override { scissor_ = enable; }
  void SetScissorRegion(Rml::Rectanglei r) override { clip_ = r; }

  std::map<Rml::CompiledGeometryHandle, Geometry> geometries;
  std::vector<Draw> draws;
  std::vector<Rml::TextureHandle> live_textures;
  // Sources asked of LoadTexture; those in `images` load with the given size.
  std::vector<std::string> loads;
  std::map<std::string, Rml::Vector2i> images;
  int compiled = 0, released = 0;

 private:
  Rml::CompiledGeometryHandle next_ = 1;
  Rml::TextureHandle next_texture_ = 1;
  bool scissor_ = false;
  Rml::Rectanglei clip_;
};

// Keeps the clipboard and the log lines in memory.
class TestSystem : public Rml::SystemInterface {
 public:
  bool LogMessage(Rml::Log::Type type, const Rml::String& message) override {
    log.emplace_back(type, message);
    return true;
  }
  std::vector<std::pair<Rml::Log::Type, Rml::String>> log;
  bool logged(const std::string& part) const {
    for (const auto& [t, m] : log)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
};

// The library for one test: initialised with both interfaces and the sans faces.
class Library : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A context of the given size holding the document, shown and laid out.
  Rml::ElementDocument* show(const std::string& rml, Rml::Vector2i size = {800, 600});
  RecordingRender render;
  TestSystem system;
  Rml::Context* context = nullptr;
};

// A listener that takes itself off every element it is still on when it goes.
struct SelfRemoving : Rml::EventListener {
  ~SelfRemoving() override {
    for (Rml::Element* e : std::vector<Rml::Element*>(on))
      for (int id = 1; id < int(Rml::EventId::Custom); ++id)
        for (bool capture : {false, true}) e->RemoveEventListener(Rml::EventId(id), this, capture);
  }
  void OnAttach(Rml::Element* e) override { on.push_back(e); }
  void OnDetach(Rml::Element* e) override {
    ++detached;
    std::erase(on, e);
  }
  std::vector<Rml::Element*> on;
  int detached = 0;
};

// Box of an element as integers: x, y, width, height.
struct Rect {
  int x, y, w, h;
  bool operator==(const Rect&) const = default;
};
Rect rectOf(const Rml::Element* e);
std::ostream& operator<<(std::ostream& os, const Rect& r);

}  // namespace rml_test
