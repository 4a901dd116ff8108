// ISO 9660 path lookup over any source of 2,048-byte user-data sectors: finds a file's
// first sector and byte size from the primary volume descriptor down.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace psx::cd::iso9660 {

inline constexpr std::uint32_t kSectorBytes = 2048;
// Longest path component compared; a longer one continues as the next component.
inline constexpr std::size_t kMaxComponent = 63;

struct FileExtent {
  std::uint32_t lba = 0;
  std::uint32_t size = 0;
};

// Fills the 2,048 user-data bytes of a sector; false when it cannot be read.
using SectorReader = std::function<bool(std::uint32_t lba, std::uint8_t* out)>;

// Looks `path` up ("/" or "\" separated, case-insensitive, ";1" suffixes optional).
std::optional<FileExtent> find(const SectorReader& read, std::string_view path);

}  // namespace psx::cd::iso9660
