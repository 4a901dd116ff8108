/*
 * Turns xwd screenshots into 32-bit ARGB SDL surfaces and counts the pixels of a surface that pass
 * a caller's test. Both public readers go through surfaceOf, which turns a missing or unreadable
 * shot, or a failed surface creation, into null; any surface returned belongs to the caller.
 */
#include "tests/runtime/psx/host/x_display.h"

#include <cstddef>
#include <optional>

namespace psx::host::test {
namespace {

// Each RGB triple becomes an opaque 0xFFRRGGBB word, e.g. (0x12, 0x34, 0x56) gives 0xFF123456.
// Rows are reached through pitch because a surface row can be padded past width times four bytes.
SDL_Surface* surfaceOf(const std::optional<psx::test::Screenshot>& shot) {
  if (!shot) return nullptr;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, shot->width, shot->height, 32, SDL_PIXELFORMAT_ARGB8888);
  if (s == nullptr) return nullptr;
  for (int y = 0; y < shot->height; ++y) {
    auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(s->pixels) + std::size_t(y) * std::size_t(s->pitch));
    for (int x = 0; x < shot->width; ++x) {
      const psx::test::Rgb& p = shot->rgb[std::size_t(y) * std::size_t(shot->width) + std::size_t(x)];
      row[x] = 0xFF000000u | Uint32{p[0]} << 16 | Uint32{p[1]} << 8 | p[2];
    }
  }
  return s;
}

}  // namespace

SDL_Surface* readXwdSurface(const std::filesystem::path& path) { return surfaceOf(psx::test::readXwd(path)); }

SDL_Surface* screenShot(const std::string& display, const std::filesystem::path& path) {
  return surfaceOf(psx::test::xwdShot(display, "", path));
}

// The surface must be non-null and 32 bits per pixel. Rows are reached through pitch, as above,
// and each pixel that passes adds the bool, so 1, to the count.
long countPixels(const SDL_Surface* surface, const std::function<bool(Uint32)>& test) {
  long count = 0;
  for (int y = 0; y < surface->h; ++y) {
    const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(surface->pixels) + y * surface->pitch);
    for (int x = 0; x < surface->w; ++x) count += test(row[x]);
  }
  return count;
}

}  // namespace psx::host::test
