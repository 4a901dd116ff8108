// The process's document-layer setup for the in-game overlay (render and system
// interfaces, the overlay fonts, context names, the inspector), and AssetSet, which
// finds the overlay's asset directory and says what in it is missing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rml/rml.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/ui/rml_text.h"

struct SDL_Window;
class SystemInterface_SDL;
class RmlRenderInterfaceGpu;

namespace psx::ui {

// The log channel of the overlay's document layer.
inline constexpr std::string_view kRmlChannel = "rmlui";

// The overlay's asset directory: "assets/rml" under the asset-directory setting,
// or under the working directory when that setting is empty.
class AssetSet {
 public:
  bool open();
  std::string resolve(std::string_view name) const;
  bool require(std::string_view name, std::string& path);
  bool report();

  const std::string& root() const { return root_; }
  const std::vector<std::string>& missing() const { return missing_; }
  std::uint32_t found() const { return found_; }
  std::uint32_t requested() const { return requested_; }
  bool directoryFound() const { return directoryFound_; }

 private:
  std::string root_;
  std::vector<std::string> missing_;
  std::uint32_t found_ = 0;
  std::uint32_t requested_ = 0;
  bool directoryFound_ = false;
  bool opened_ = false;
};

class RmlUiLibrary : public psx::render::OverlayLibrary {
 public:
  static constexpr std::array<std::string_view, 4> kFonts{"FiraSans-Regular.ttf", "FiraSans-Bold.ttf",
                                                          "FiraSansCondensed-Bold.ttf", "promptfont.ttf"};
  static constexpr int kFontCount = static_cast<int>(kFonts.size());

  explicit RmlUiLibrary(psx::render::RenderDevice& device);
  ~RmlUiLibrary() override;
  RmlUiLibrary(const RmlUiLibrary&) = delete;
  RmlUiLibrary& operator=(const RmlUiLibrary&) = delete;

  void toggleDebugger(Rml::Context* context);
  std::string nextContextName(std::string_view base);

  bool initialised() const { return initialised_; }
  int fontsLoaded() const { return fontsLoaded_; }
  SDL_Window* window() const { return window_; }
  RmlRenderInterfaceGpu& renderInterface() { return *render_; }

 private:
  SDL_Window* window_ = nullptr;
  std::unique_ptr<RmlRenderInterfaceGpu> render_;
  std::unique_ptr<SystemInterface_SDL> system_;
  std::uint64_t contexts_ = 0;
  int fontsLoaded_ = 0;
  bool initialised_ = false;
  bool debuggerInitialised_ = false;
};

// Makes the device build this library when it brings itself up (the process
// services call it once, before the first bring-up).
void installOverlayFactory(psx::render::RenderDevice& device);

// The attribute's text when the element has it as a string, else the fallback.
std::string rmlAttributeText(const Rml::Element* element, const std::string& name, const std::string& fallback);

}  // namespace psx::ui
