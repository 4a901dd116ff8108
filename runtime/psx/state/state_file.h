// The save-state container: StateImage builds a file's bytes section by section;
// StateFile opens a file's bytes strictly and hands out each section by name.
// What the sections hold is the machine state's business, not the container's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace psx::state {

inline constexpr std::string_view kStateMagic = "PSXSTATE";
inline constexpr std::uint32_t kStateVersion = 1;
inline constexpr std::uint32_t kMaxSections = 64;
inline constexpr std::size_t kNameField = 32;
inline constexpr std::string_view kTitleSection = "title";
// The host movie routine's frame count and settings; a file without it loads with the movie idle.
inline constexpr std::string_view kMovieSection = "fmv";
// The digests of every other section, written last.
inline constexpr std::string_view kDigestSection = "digest";
inline constexpr std::uint8_t kDigestLayout = 1;

namespace section {
// Every machine section, in the order they are written.
inline constexpr std::array<std::string_view, 15> kRequired = {
    "cpu", "ram", "images", "scratchpad", "gte", "gpu", "chip.spu", "chip.mdec",
    "cdc", "timing", "dma", "hle", "sio", "card", "cd"};
}  // namespace section

class StateImage {
 public:
  // False, with the image unchanged, for an empty or over-long name, a repeated
  // name, or a payload of 2^32 bytes or more.
  bool add(std::string_view name, std::span<const std::uint8_t> payload);
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }
  // Appends the digest section: the name and SHA-256 of every section added so far.
  bool addDigest();
  // The payload of a section added before; empty for an unknown name.
  std::span<const std::uint8_t> payload(std::string_view name) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::string> names_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // payload offset and length
};

class StateFile {
 public:
  struct Entry {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct OpenError {
    std::string text;
  };

  static std::optional<StateFile> open(std::vector<std::uint8_t> bytes, OpenError& error);

  std::optional<std::span<const std::uint8_t>> section(std::string_view name) const;
  std::optional<std::span<const std::uint8_t>> titlePayload() const { return section(kTitleSection); }
  std::vector<std::string> names() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return bytes_.size(); }
  // Bytes after the last section (a writer leaves none).
  std::size_t trailingBytes() const { return trailing_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<Entry> entries_;
  std::size_t trailing_ = 0;
};

}  // namespace psx::state
