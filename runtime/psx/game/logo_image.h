// A title's logo as an RGBA picture: what a drawn logo yields and what a selector
// panel shows and keeps on disk.
#pragma once

#include <cstdint>
#include <vector>

namespace psx::host {

struct LogoSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// 4 bytes per pixel (red, green, blue, alpha), rows top to bottom.
struct LogoImage {
  LogoSize size;
  std::vector<std::uint8_t> rgba;
};

}  // namespace psx::host
