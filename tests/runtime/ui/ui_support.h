// Test helpers for the overlay: a machine stand-in with plain fields, a document
// layer brought up over a render interface that only counts, and clean settings.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel/cvar/cvar.h"
#include "ostrel/log.h"
#include "rml/rml.h"
#include "runtime/psx/input/glyphs.h"
#include "runtime/psx/pacing/user_settings.h"
#include "runtime/ui/menu_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::ui::testing {

using psx::test::LogCapture;
using psx::test::ScopedEnv;
using psx::test::ScopedSetting;
using psx::test::TempDir;

// Every `MenuHost` query is answered from a public field, so a test sets the fields before
// building the document. `mods()` gives null when `withMods` is false. The return and quit
// requests only count calls, and the return request always reports success.
class FakeHost : public MenuHost {
 public:
  Mods* mods() override { return withMods ? &modsValue : nullptr; }
  psx::render::VideoStatus videoStatus() override { return video; }
  const psx::input::GlyphSet* glyphs() override { return &glyphSet; }
  std::span<const psx::game::TitleIntSetting> titleIntSettings() override { return settings; }
  bool underSelector() override { return selector; }
  bool requestReturnToSelector() override {
    ++returns;
    return true;
  }
  void requestQuit() override { ++quits; }
  Core* core() override { return coreValue; }
  TitleFacts titleFacts() override { return facts; }

  Mods modsValue;
  bool withMods = true;
  psx::render::VideoStatus video;
  psx::input::GlyphSet glyphSet;
  std::vector<psx::game::TitleIntSetting> settings;
  bool selector = false;
  int returns = 0;
  int quits = 0;
  // Null means there is no machine, and the title pages stay empty.
  Core* coreValue = nullptr;
  TitleFacts facts;
};

// Draws nothing; counts what the layer asks for.
class CountingRender : public Rml::RenderInterface {
 public:
  // Handles come from pre-incremented counters, so the first one is 1 and 0 is never handed out.
  // The counter uses `uintptr_t` so it can be returned directly as a handle.
  Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex>, Rml::Span<const int>) override {
    return ++geometries;
  }
  void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override { ++draws; }
  void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
  // Always 0, so any image the document asks to load fails.
  Rml::TextureHandle LoadTexture(Rml::Vector2i&, const Rml::String&) override { return 0; }
  Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return ++textures; }
  void ReleaseTexture(Rml::TextureHandle) override {}
  void EnableScissorRegion(bool) override {}
  void SetScissorRegion(Rml::Rectanglei) override {}
  std::uintptr_t geometries = 0, textures = 0;
  int draws = 0;
};

// The document layer up for one test, with a context of the given size.
class RmlEnv {
 public:
  // The render and system interfaces are members, so they exist before `Initialise` and are
  // destroyed only after the destructor body has called `Shutdown`.
  explicit RmlEnv(Rml::Vector2i size = {960, 720}) {
    Rml::SetRenderInterface(&render);
    Rml::SetSystemInterface(&system);
    EXPECT_TRUE(Rml::Initialise());
    context = Rml::CreateContext("menu_test", size);
  }
  // The context is removed before the library shuts down.
  ~RmlEnv() {
    Rml::RemoveContext("menu_test");
    Rml::Shutdown();
  }
  // Copying is deleted because a copy would remove the context and shut the library down a second
  // time.
  RmlEnv(const RmlEnv&) = delete;
  RmlEnv& operator=(const RmlEnv&) = delete;

  Rml::ElementDocument* load(const std::string& rml) { return context->LoadDocumentFromMemory(rml); }

  CountingRender render;
  Rml::SystemInterface system;
  Rml::Context* context = nullptr;
};

// The user settings the menu writes, cleared before and after each test.
inline void clearUserSettings() {
  using ostrel::cvar::Layer;
  // Each setting is cleared in all three layers the menu can write. A name this binary does not
  // register is skipped.
  for (const char* name : {"aspect", "widescreen", "ires", "fps60", "depth", "fullscreen"}) {
    ostrel::cvar::VarBase* var = ostrel::cvar::find(name);
    if (var == nullptr) continue;
    var->clear(Layer::settings);
    var->clear(Layer::environment);
    var->clear(Layer::runtime);
  }
}

}  // namespace psx::ui::testing
