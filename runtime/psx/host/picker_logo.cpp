/*
 * Reads and writes the per-title logo file and makes a panel logo's GPU texture. load checks the
 * eight-byte magic, reads width and height as little-endian u32 values, rejects a side outside 1
 * to kSavedLogoMaxSide, then reads exactly width*height*4 pixel bytes. save applies the same size
 * rules before writing, so a file it writes passes load's checks. PanelLogo keeps the device its
 * texture came from, so the texture is released on that device when the logo is destroyed or when
 * a different device asks.
 */
#include "runtime/psx/host/picker_logo.h"

#include <array>
#include <fstream>

#include "ostrel/log.h"
#include "runtime/psx/render/render_device.h"

namespace psx::host {
namespace {

constexpr const char* kChannel = "picker";

// Builds a little-endian value by walking from the highest byte down, each shift moving earlier
// bytes up: bytes 01 00 00 00 give 1.
std::uint32_t readU32(const std::array<char, 8>& bytes, int at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Emits the lowest byte first to match readU32: 0x0102 is written as 02 01 00 00.
void writeU32(std::ostream& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Zero is rejected, so a header never describes an empty image, and the cap bounds the pixel
// allocation in load.
bool sideFits(std::uint32_t side) { return side >= 1 && side <= kSavedLogoMaxSide; }

}  // namespace

SavedLogo::SavedLogo(const TitleIdentity& title) : file_(title, "picker-logo.rgba") {}

std::optional<LogoImage> SavedLogo::load() const {
  // Without a path there is no file to read.
  if (!file_.path()) return std::nullopt;
  const std::filesystem::path& path = *file_.path();
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> magic{};
  // A short read and a wrong magic are both treated as a foreign file.
  if (!in.read(magic.data(), magic.size()) || std::string_view(magic.data(), magic.size()) != kSavedLogoMagic) {
    return std::nullopt;
  }
  std::array<char, 8> header{};
  if (!in.read(header.data(), header.size())) return std::nullopt;
  const std::uint32_t width = readU32(header, 0);
  const std::uint32_t height = readU32(header, 4);
  if (!sideFits(width) || !sideFits(height)) {
    ostrel::warn(kChannel, "{} holds a {}x{} logo; ignored", path.string(), width, height);
    return std::nullopt;
  }
  LogoImage image;
  image.size = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  // The pixel byte count is width*height*4; a 64x32 logo needs 8192 bytes.
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  // A file holding fewer pixel bytes than its header promises fails the read, so no partly filled
  // logo is returned.
  if (!in.read(reinterpret_cast<char*>(image.rgba.data()), static_cast<std::streamsize>(image.rgba.size()))) {
    ostrel::warn(kChannel, "{} is cut short; ignored", path.string());
    return std::nullopt;
  }
  return image;
}

bool SavedLogo::save(const LogoImage& image) const {
  const LogoSize size = image.size;
  std::optional<std::string> error;
  // These are the same side bounds that load enforces, checked before anything is written.
  if (size.width < 1 || size.height < 1 || size.width > static_cast<std::int32_t>(kSavedLogoMaxSide) ||
      size.height > static_cast<std::int32_t>(kSavedLogoMaxSide)) {
    error = fmt::format("a {}x{} logo has a side outside 1 to {}", size.width, size.height, kSavedLogoMaxSide);
  } else if (image.rgba.size() != static_cast<std::size_t>(size.width) * size.height * 4) {
    error = fmt::format("a {}x{} logo needs {} bytes but holds {}", size.width, size.height,
                        static_cast<std::size_t>(size.width) * size.height * 4, image.rgba.size());
  } else {
    // Whatever replace returns lands in error, so a failed write is reported the same way as a
    // rejected image.
    error = file_.replace(std::ios::binary, [&](std::ostream& out) {
      out.write(kSavedLogoMagic.data(), static_cast<std::streamsize>(kSavedLogoMagic.size()));
      writeU32(out, static_cast<std::uint32_t>(size.width));
      writeU32(out, static_cast<std::uint32_t>(size.height));
      out.write(reinterpret_cast<const char*>(image.rgba.data()), static_cast<std::streamsize>(image.rgba.size()));
    });
  }
  if (error) {
    ostrel::warn(kChannel, "cannot keep the logo: {}", *error);
    return false;
  }
  return true;
}

PanelLogo::~PanelLogo() {
  if (texture_ && device_) device_->release(texture_);
}

gfx::Texture* PanelLogo::texture(psx::render::RenderDevice& device) {
  // An empty image has nothing to upload, so no texture is made.
  if (image_.size.width <= 0 || image_.size.height <= 0) return nullptr;
  // No GPU device (a headless run): nothing to draw with.
  if (!device.broughtUp()) return nullptr;
  // The cached texture is reused only for the device that made it.
  if (texture_ && device_ == &device) return texture_;
  // A texture from an earlier device is freed on that device before the new one is made.
  if (texture_ && device_) device_->release(texture_);
  texture_ = device.makeFilledTexture({image_.size.width, image_.size.height}, image_.rgba.data());
  device_ = &device;
  return texture_;
}

}  // namespace psx::host
