// Little-endian byte streams of every save and load: a writer that only appends
// and a bounded reader whose failures are sticky and reported once per section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psx::platform {

class BlobWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value));
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value));
    u16(static_cast<std::uint16_t>(value >> 16));
  }
  void u64(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 16) u16(static_cast<std::uint16_t>(value >> shift));
  }
  void bytes(std::span<const std::uint8_t> run) { bytes_.insert(bytes_.end(), run.begin(), run.end()); }
  // A sized run: the u32 length, then the bytes.
  void sizedBytes(std::span<const std::uint8_t> run);

  const std::vector<std::uint8_t>& data() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads never throw and never leave the span. A read that runs short clears ok
// for good; from then on every read yields 0 so later checks see no stale bytes.
class BlobReader {
 public:
  explicit BlobReader(std::span<const std::uint8_t> span) noexcept : span_(span) {}

  std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(readLe(1)); }
  std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(readLe(2)); }
  std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(readLe(4)); }
  std::uint64_t u64() noexcept {
    const std::uint64_t low = u32();
    const std::uint64_t high = u32();
    return low | (high << 32);
  }

  // A fixed run: fills out completely or, when too few bytes remain, copies
  // nothing, consumes nothing and clears ok.
  bool bytes(std::span<std::uint8_t> out) noexcept;
  // A sized run: the u32 length, then that many bytes (a view into the span);
  // empty with ok cleared when the length exceeds what remains.
  std::span<const std::uint8_t> sizedBytes() noexcept;
  // A block: a sized run that must hold exactly out.size() bytes. Any other
  // stored length clears ok, and out keeps its bytes.
  bool block(std::span<std::uint8_t> out) noexcept;
  // Marks the section malformed (a check of the caller's own failed).
  void fail() noexcept { ok_ = false; }

  // Checks the layout number that leads a section.
  bool expectLayout(std::string_view section, std::uint8_t expected, std::string& error);
  // End-of-section verdict; unread trailing bytes are not an error.
  bool decoded(std::string_view section, std::string& error) const;

  bool ok() const noexcept { return ok_; }
  std::size_t position() const noexcept { return pos_; }
  std::size_t size() const noexcept { return span_.size(); }
  std::size_t remaining() const noexcept { return span_.size() - pos_; }

 private:
  std::uint64_t readLe(int width) noexcept;

  std::span<const std::uint8_t> span_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace psx::platform
