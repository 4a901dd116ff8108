// The title's logo as its own drawing shows it: the primitives of a sealed record
// that sample the logo's textures, redrawn on a private GPU device over a copy of
// the machine's VRAM, returned as an RGBA picture transparent wherever they did
// not draw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/game/logo_image.h"
#include "runtime/psx/record/frame_record.h"

namespace psx::present {

// One texture region a logo is drawn from.
struct LogoTexture {
  std::int32_t pageX = 0;  // a multiple of 64
  std::int32_t pageY = 0;  // 0 or 256
  std::int32_t clutX = 0;
  std::int32_t clutY = 0;
  bool matchClut = false;
};

std::optional<psx::host::LogoImage> drawnLogo(const FrameRecord& record, std::span<const std::uint16_t> vram,
                                              std::span<const LogoTexture> logos);

}  // namespace psx::present
