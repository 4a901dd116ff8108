// Hunk decompressors: zlib (raw deflate), LZMA (raw LZMA1), FLAC and zstd, and their CD
// forms that split each hunk into sector data and subcode and rebuild stripped ECC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace chd::detail {

class Decompressor {
public:
  virtual ~Decompressor() = default;
  // Fills exactly `destlen` bytes from `srclen` compressed bytes; on failure says why.
  virtual bool decompress(const std::uint8_t* src, std::uint32_t srclen, std::uint8_t* dest,
                          std::uint32_t destlen, std::string& why) = 0;
};

// The decompressor for a codec tag, sized for hunks of `hunkbytes`; null when the tag
// is not one this reader knows.
std::unique_ptr<Decompressor> makeDecompressor(std::uint32_t tag, std::uint32_t hunkbytes);

// Four printable characters of a codec tag, for messages.
std::string tagText(std::uint32_t tag);

}  // namespace chd::detail
