// CD sector error-correction bytes: the P and Q parity that CD codecs leave out of a
// compressed hunk and rebuild on reading, and the EDC checksum of data sectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chd::cd {

inline constexpr std::size_t kSectorBytes = 2352;
inline constexpr std::uint8_t kSyncHeader[12] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// Writes the 172 P and 104 Q parity bytes (offsets 0x81C and 0x8C8) of a raw sector.
// For mode 2 sectors the four header bytes count as zero, as the standard asks.
void eccGenerate(std::uint8_t* sector);
// True when the sector's stored P and Q parity match its contents.
bool eccVerify(const std::uint8_t* sector);
// EDC (CRC-32, polynomial 0xD8018001 reflected) of a byte run.
std::uint32_t edcCompute(const std::uint8_t* data, std::size_t length);

}  // namespace chd::cd
