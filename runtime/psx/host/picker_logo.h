// A selector panel's logo: the per-title file "picker-logo.rgba" that keeps the
// logo a preview read from its title screen (SavedLogo), and the panel's GPU copy
// of it, made on first need (PanelLogo).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/psx/catalog/title_identity.h"
#include "runtime/psx/game/logo_image.h"
#include "runtime/psx/host/title_disc.h"

namespace gfx {
struct Texture;
}

namespace psx::render {
class RenderDevice;
}

namespace psx::host {

inline constexpr std::string_view kSavedLogoMagic = "PSXLOGO1";
inline constexpr std::uint32_t kSavedLogoMaxSide = 1024;

// The file: magic, width and height (u32 little-endian, 1 to 1024), then the
// pixels as LogoImage::rgba. Bytes after the pixels are ignored.
class SavedLogo {
 public:
  explicit SavedLogo(const TitleIdentity& title);
  // The stored logo; none for a missing, foreign, oversized or truncated file.
  std::optional<LogoImage> load() const;
  // Replaces the file; false (with a warning) when it could not, or when the image
  // could never be read back (a side outside 1 to 1024, or bytes that do not match
  // its size).
  bool save(const LogoImage& image) const;
  const std::optional<std::filesystem::path>& path() const { return file_.path(); }

 private:
  TitleUserFile file_;
};

class PanelLogo {
 public:
  explicit PanelLogo(LogoImage image) : image_(std::move(image)) {}
  ~PanelLogo();
  PanelLogo(const PanelLogo&) = delete;
  PanelLogo& operator=(const PanelLogo&) = delete;

  const LogoImage& image() const { return image_; }
  LogoSize size() const { return image_.size; }
  // The logo's texture on the device, made on first request; none for an empty
  // image. A texture made on another device is released first.
  gfx::Texture* texture(psx::render::RenderDevice& device);

 private:
  LogoImage image_;
  psx::render::RenderDevice* device_ = nullptr;
  gfx::Texture* texture_ = nullptr;
};

}  // namespace psx::host
