/*
 * Implements the out-of-line parts of the byte stream codec: the writer's length-prefixed runs,
 * and the reader's bounds-checked little-endian reads, runs, blocks and section verdicts. Every
 * reader method checks or clears the single ok flag. A section can therefore read all its fields
 * and test the outcome once at the end through decoded.
 */
#include "runtime/psx/platform/blob_codec.h"

#include <algorithm>

#include <fmt/format.h>

namespace psx::platform {

void BlobWriter::sizedBytes(std::span<const std::uint8_t> run) {
  // The size is cut to 32 bits to match the u32 length that the reader expects.
  u32(static_cast<std::uint32_t>(run.size()));
  bytes(run);
}

std::uint64_t BlobReader::readLe(int width) noexcept {
  if (!ok_) return 0;
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    if (pos_ >= span_.size()) {
      // Missing bytes read as zero; what was there stays in the low positions.
      ok_ = false;
      break;
    }
    // Byte i fills bits 8i and up, so the bytes 34 12 read at width 2 give 0x1234.
    value |= static_cast<std::uint64_t>(span_[pos_++]) << (8 * i);
  }
  return value;
}

bool BlobReader::bytes(std::span<std::uint8_t> out) noexcept {
  if (!ok_ || out.size() > remaining()) {
    ok_ = false;
    return false;
  }
  const auto run = span_.subspan(pos_, out.size());
  std::copy(run.begin(), run.end(), out.begin());
  pos_ += out.size();
  return true;
}

std::span<const std::uint8_t> BlobReader::sizedBytes() noexcept {
  const std::uint32_t length = u32();
  // A failed u32 answers 0, so ok must be checked, not only the length.
  if (!ok_ || length > remaining()) {
    ok_ = false;
    return {};
  }
  const auto run = span_.subspan(pos_, length);
  pos_ += length;
  return run;
}

bool BlobReader::block(std::span<std::uint8_t> out) noexcept {
  const std::uint32_t length = u32();
  // The length is read and consumed even when it does not match out.
  if (!ok_ || length != out.size()) {
    ok_ = false;
    return false;
  }
  return bytes(out);
}

bool BlobReader::expectLayout(std::string_view section, std::uint8_t expected,
                              std::string& error) {
  const std::uint8_t found = u8();
  if (ok_ && found == expected) return true;
  // After a short read, found is 0 and the message shows 0.
  error = fmt::format("{} section layout {}, this build writes {}", section, found, expected);
  return false;
}

bool BlobReader::decoded(std::string_view section, std::string& error) const {
  if (ok_) return true;
  error = fmt::format("the {} section is {} bytes and did not decode ({} consumed)", section,
                      span_.size(), pos_);
  return false;
}

}  // namespace psx::platform
