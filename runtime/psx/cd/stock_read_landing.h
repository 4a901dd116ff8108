// Where one finished native CD read put its data in guest memory.
#pragma once

#include <cstdint>

namespace psx::cd {

struct StockReadLanding {
  std::uint32_t lba = 0;
  std::uint32_t sectors = 0;
  std::uint32_t address = 0;
  std::uint32_t length = 0;  // bytes
};

}  // namespace psx::cd
