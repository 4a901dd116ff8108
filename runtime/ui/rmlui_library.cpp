/*
 * Finds the overlay's asset files and sets up the document library for one device. AssetSet::open
 * fixes the root from the asset-directory setting. require then resolves each name under that root
 * and counts it as found or missing, and report logs the tally and returns whether everything was
 * there. The RmlUiLibrary constructor installs the SDL system and GPU render interfaces and
 * initialises the library. It then loads the overlay fonts through an AssetSet and falls back to a
 * system face when none load. installOverlayFactory makes the render device build a library on
 * each bring-up.
 */
#include "runtime/ui/rmlui_library.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ostrel/log.h"
#include "rml/sdl.h"
#include "runtime/psx/config/settings.h"
#include "runtime/ui/rmlui_render_gpu.h"
#include "setup-ui/view.h"

namespace psx::ui {

namespace {

constexpr std::string_view kAssetSubdir = "assets/rml";

// An empty setting gives the relative "assets/rml". A setting of "/opt/v" gives
// "/opt/v/assets/rml".
std::string candidateRoot() {
  const std::string setting = psx::config::asset_dir();
  return setting.empty() ? std::string(kAssetSubdir) : setting + "/" + std::string(kAssetSubdir);
}

// On error the path comes back unchanged. lexically_normal only rewrites the text, e.g.
// "a/./b/../c" becomes "a/c".
std::string absoluteNormal(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return absolute.lexically_normal().string();
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as present, and any error counts as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

std::string workingDirectory() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // Returns a placeholder for the log message instead of throwing.
  if (ec) return "<cwd unavailable: " + ec.message() + ">";
  return cwd.string();
}

}  // namespace

// Must run before require, because directoryFound_ decides whether require logs each missing file.
bool AssetSet::open() {
  root_ = absoluteNormal(candidateRoot());
  opened_ = true;
  directoryFound_ = pathExists(root_);
  if (!directoryFound_) {
    const std::string setting = psx::config::asset_dir();
    ostrel::error(kRmlChannel,
                  "ASSET DIRECTORY NOT FOUND: {} — the overlay has NO fonts and NO menu. VARNELT_ASSET_DIR={} (cwd {}). "
                  "Set VARNELT_ASSET_DIR to the directory CONTAINING assets/ (e.g. external/varnelt); run.sh exports "
                  "it, so a binary launched directly needs it in the environment.",
                  root_, setting.empty() ? std::string("<unset, so paths are cwd-relative>") : setting,
                  workingDirectory());
  }
  return directoryFound_;
}

std::string AssetSet::resolve(std::string_view name) const {
  // Before open, each call recomputes and normalises the root from the setting.
  if (opened_) return root_ + "/" + std::string(name);
  return absoluteNormal(candidateRoot() + "/" + std::string(name));
}

bool AssetSet::require(std::string_view name, std::string& path) {
  path = resolve(name);
  // Counted per call, so requiring a name twice counts it twice.
  ++requested_;
  if (pathExists(path)) {
    ++found_;
    return true;
  }
  missing_.push_back(path);
  // When the whole directory is absent, open has already said so. The path is still recorded for
  // report.
  if (directoryFound_) ostrel::error(kRmlChannel, "asset MISSING: {}", path);
  return false;
}

bool AssetSet::report() {
  // True only when the directory exists and no require failed. With no requests at all it is still
  // true.
  if (missing_.empty() && directoryFound_) {
    ostrel::info(kRmlChannel, "assets: {} of {} found in {}", found_, requested_, root_);
    return true;
  }
  ostrel::error(kRmlChannel, "assets: {} of {} found in {} — {} MISSING", found_, requested_, root_,
                directoryFound_ ? static_cast<std::uint32_t>(missing_.size()) : requested_);
  for (const std::string& path : missing_) ostrel::error(kRmlChannel, "  missing: {}", path);
  return false;
}

RmlUiLibrary::RmlUiLibrary(psx::render::RenderDevice& device) : window_(device.window.sdlWindow) {
  render_ = std::make_unique<RmlRenderInterfaceGpu>(device);
  system_ = std::make_unique<SystemInterface_SDL>();
  system_->SetWindow(window_);
  Rml::SetSystemInterface(system_.get());
  Rml::SetRenderInterface(render_.get());
  // Both interfaces must be set before Initialise. On failure no fonts load and initialised()
  // stays false.
  initialised_ = Rml::Initialise();
  if (!initialised_) {
    ostrel::error(kRmlChannel, "Rml::Initialise failed; overlay disabled");
    return;
  }
  AssetSet assets;
  assets.open();
  for (std::string_view name : kFonts) {
    std::string path;
    if (!assets.require(name, path)) continue;
    // The second argument false loads these as ordinary faces. The system face below passes true,
    // making it the fallback face.
    if (Rml::LoadFontFace(path, false, Rml::FontWeight::Auto, 0)) {
      ++fontsLoaded_;
    } else {
      ostrel::error(kRmlChannel, "font present but rejected by the font engine: {}", path);
    }
  }
  assets.report();
  // Without its own fonts the overlay can still tell the player why: any text is then
  // drawn with a face of the system's, the one the setup screen uses.
  if (fontsLoaded_ == 0) {
    for (const char* candidate : setup_ui::kCandidates) {
      // The first candidate that exists and loads ends the search. If none does, the notices have
      // no face at all.
      if (!pathExists(candidate) || !Rml::LoadFontFace(candidate, true, Rml::FontWeight::Auto, 0)) continue;
      ostrel::warn(kRmlChannel, "the overlay's notices use the system font {}", candidate);
      break;
    }
  }
}

RmlUiLibrary::~RmlUiLibrary() {
  // Shutdown runs while the interfaces it was given still exist, before they are reset.
  if (initialised_) Rml::Shutdown();
  system_.reset();
  render_.reset();
}

// The first toggle initialises the debugger on this context, and later toggles rebind it to the
// context passed. If initialisation failed, the debugger stays hidden and the next toggle tries
// again.
void RmlUiLibrary::toggleDebugger(Rml::Context* context) {
  if (!debuggerInitialised_) {
    debuggerInitialised_ = Rml::Debugger::Initialise(context);
  } else {
    Rml::Debugger::SetContext(context);
  }
  Rml::Debugger::SetVisible(debuggerInitialised_ ? !Rml::Debugger::IsVisible() : false);
}

std::string RmlUiLibrary::nextContextName(std::string_view base) {
  // The counter keeps names unique within one library. Repeated "varnelt_menu" calls give
  // "varnelt_menu#1", then "varnelt_menu#2".
  ++contexts_;
  return std::string(base) + "#" + std::to_string(contexts_);
}

void installOverlayFactory(psx::render::RenderDevice& device) {
  // Captures nothing, so each bring-up builds a fresh library from the device it is handed.
  device.setOverlayFactory([](psx::render::RenderDevice& d) { return std::make_unique<RmlUiLibrary>(d); });
}

std::string rmlAttributeText(const Rml::Element* element, const std::string& name, const std::string& fallback) {
  if (element == nullptr) return fallback;
  const Rml::Variant* value = element->GetAttribute(name);
  // Numeric and other non-string attributes yield the fallback rather than being converted.
  if (value == nullptr || value->GetType() != Rml::Variant::STRING) return fallback;
  return value->Get<std::string>();
}

}  // namespace psx::ui
