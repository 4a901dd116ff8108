// The BIOS's C library services over guest memory: string and memory leaves,
// setjmp, printf with a guest-chosen format, and guest text bound for the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class Core;

namespace psx::hle {

using LibcLeaf = void (*)(Core& core);

// The leaf serving an A0 number, or null (only 0x10 to 0x30 have leaves).
LibcLeaf libcLeaf(std::uint32_t number);

enum class CopyOrder : std::uint8_t { forward, backward };

// Byte copy through the guest accessors; backward with source below destination
// copies from the end.
void guestCopy(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count, CopyOrder order);

// A0:0x13: ra, sp, fp, s0 to s7 and gp into the buffer at a0 + 0 to + 44.
void saveJmpBuf(Core& core, std::uint32_t buffer);

// A NUL-terminated guest string of at most max characters.
std::string readGuestString(Core& core, std::uint32_t address, std::size_t max);

inline constexpr std::size_t kPrintfLine = 1023;
inline constexpr std::size_t kPrintfSpecMax = 30;
inline constexpr std::uint32_t kPrintfFieldMax = 64;

// The printf line for a guest format. nextArg yields the argument words in
// order; readString reads a guest string (at most 255 characters). Only flags
// "-+ #0", a width and a precision of at most 64, and the conversions d i o u x
// X c s % f e E g G reach the host formatter; any other conversion is copied
// as literal text.
std::string formatGuestPrintf(std::string_view format, const std::function<std::uint32_t()>& nextArg,
                              const std::function<std::string(std::uint32_t)>& readString);

// A0:0x3F over the guest registers and stack.
std::string guestPrintf(Core& core);

inline constexpr std::size_t kGuestTextMax = 4096;

// Logs guest text (at most 4,096 bytes) on the debug channel "guest" with its trailing
// newline removed: one entry per line, tabs kept.
void logGuestLine(std::string_view text);

}  // namespace psx::hle
