/*
 * Resolves a path on an ISO 9660 image through a caller-supplied sector reader. find() splits the
 * path into components, takes the root directory's extent from the primary volume descriptor, then
 * searches one directory per component, each match becoming the directory searched next. Names
 * compare without ASCII case and without anything from ';' on. Any unreadable sector or missing
 * component gives nullopt.
 */
#include "runtime/psx/cd/iso9660.h"

#include <array>
#include <string>
#include <vector>

namespace psx::cd::iso9660 {
namespace {

constexpr std::uint32_t kVolumeDescriptorLba = 16;
constexpr std::size_t kRootRecord = 156;
constexpr std::size_t kRecordFixedBytes = 33;  // a directory record before its name

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string_view beforeVersion(std::string_view name) {
  const auto semi = name.find(';');
  return semi == std::string_view::npos ? name : name.substr(0, semi);
}

bool sameName(std::string_view record, std::string_view component) {
  record = beforeVersion(record);
  component = beforeVersion(component);
  if (record.size() != component.size()) return false;
  for (std::size_t i = 0; i < record.size(); ++i)
    if (lower(record[i]) != lower(component[i])) return false;
  return true;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (isSeparator(path[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < path.size() && !isSeparator(path[end]) && end - i < kMaxComponent) ++end;
    out.push_back(path.substr(i, end - i));
    i = end;
  }
  return out;
}

// Searches one directory for `name`; every record is checked to lie inside its sector
// and to hold its whole name.
std::optional<FileExtent> searchDirectory(const SectorReader& read, FileExtent dir, std::string_view name) {
  std::array<std::uint8_t, kSectorBytes> sector{};
  // Rounds up: a 2,049-byte directory spans 2 sectors.
  const std::uint64_t sectors = (std::uint64_t(dir.size) + kSectorBytes - 1) / kSectorBytes;
  for (std::uint64_t i = 0; i < sectors; ++i) {
    const std::uint64_t lba = std::uint64_t(dir.lba) + i;
    // Gives up rather than let the sector number wrap past 32 bits.
    if (lba > UINT32_MAX || !read(std::uint32_t(lba), sector.data())) return std::nullopt;
    std::size_t pos = 0;
    while (pos < kSectorBytes) {
      const std::size_t length = sector[pos];
      // A zero length ends this sector's records and the search moves to the next sector; a record
      // running past the sector end is treated the same way.
      if (length == 0 || pos + length > kSectorBytes) break;
      // Byte 32 holds the name length; a record too short for its fixed part or its name is
      // stepped over, not read.
      if (length >= kRecordFixedBytes && kRecordFixedBytes + sector[pos + 32] <= length) {
        const std::string_view recordName(reinterpret_cast<const char*>(&sector[pos + kRecordFixedBytes]),
                                          sector[pos + 32]);
        // Extent and size come from the little-endian copies at offsets 2 and 10 of the record.
        if (sameName(recordName, name)) return FileExtent{le32(&sector[pos + 2]), le32(&sector[pos + 10])};
      }
      pos += length;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileExtent> find(const SectorReader& read, std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  std::array<std::uint8_t, kSectorBytes> pvd{};
  // Descriptor type 1 is the primary volume descriptor; anything else ends the lookup.
  if (!read(kVolumeDescriptorLba, pvd.data()) || pvd[0] != 1) return std::nullopt;
  // The root directory's record lies at offset 156 of the descriptor.
  FileExtent at{le32(&pvd[kRootRecord + 2]), le32(&pvd[kRootRecord + 10])};
  for (const std::string_view part : parts) {
    const auto next = searchDirectory(read, at, part);
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

}  // namespace psx::cd::iso9660
