/*
 * Serves the BIOS C-library calls on guest memory and builds the guest's printf lines. Each leaf
 * reads its arguments from a0 to a3 through a(), leaves its result in v0 through ret(), and reads
 * and writes guest bytes one at a time through the core's accessors. libcLeaf picks the leaf for
 * an A0 number from kLeaves. formatGuestPrintf walks a format string: parseSpec checks each
 * conversion into a Spec, hostFormat rebuilds it as a host format string, and render runs it
 * through snprintf. guestPrintf feeds it argument words from the registers and then the stack, and
 * logGuestLine hands guest text to the log.
 */
#include "runtime/psx/hle/libc.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"

namespace psx::hle {
namespace {

using psx::cpu::ExecutableWriteSource;
using namespace psx::cpu;

// Every guest store in this file passes this write source to the core.
constexpr auto kStore = ExecutableWriteSource::mapped_store;
// No guest string can be longer than main RAM; stops loops over unterminated memory.
constexpr std::uint32_t kStringLimit = Core::kRamSize;
// Guest address of the word that holds the rand state, so rand and srand keep the seed in guest
// RAM rather than on the host.
constexpr std::uint32_t kRandSeed = 0x80009010;

std::uint32_t a(Core& core, std::uint32_t i) { return core.regs[kA0 + i]; }
void ret(Core& core, std::uint32_t v) { core.regs[kV0] = v; }

// Counts the bytes before the first NUL. Unterminated memory yields kStringLimit rather than
// looping on.
std::uint32_t guestStrlen(Core& core, std::uint32_t s) {
  std::uint32_t n = 0;
  while (n < kStringLimit && core.mem_r8(s + n) != 0) ++n;
  return n;
}

// Skips leading bytes 9 to 13 and spaces, takes one optional sign, then adds decimal digits until
// the first non-digit. Overflow wraps modulo 2^32, and a string with no digits gives 0. For
// example, " -42x" gives value 42, and 0u - 42 leaves 0xFFFFFFD6 in v0.
void atoiLeaf(Core& core) {
  std::uint32_t p = a(core, 0);
  std::uint8_t c = core.mem_r8(p);
  for (std::uint32_t guard = 0; guard < kStringLimit && ((c >= 9 && c <= 13) || c == ' '); ++guard) c = core.mem_r8(++p);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = core.mem_r8(++p);
  }
  std::uint32_t value = 0;
  for (std::uint32_t guard = 0; guard < kStringLimit && c >= '0' && c <= '9'; ++guard) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    c = core.mem_r8(++p);
  }
  ret(core, negative ? 0u - value : value);
}

// Finds the end of the destination with guestStrlen, then copies the source onto it up to and
// including its NUL. The destination pointer is returned.
void strcatLeaf(Core& core) {
  const std::uint32_t d = a(core, 0), s = a(core, 1);
  const std::uint32_t end = d + guestStrlen(core, d);
  std::uint32_t i = 0;
  for (; i < kStringLimit; ++i) {
    const std::uint8_t c = core.mem_r8(s + i);
    core.mem_w8(end + i, c, kStore);
    if (c == 0) break;
  }
  ret(core, d);
}

// Returns the difference of the first unequal bytes, or 0 once both strings share a NUL or limit
// bytes have matched. A limit of 0 gives 0. For example, "ab" against "ac" gives 'b' - 'c' = -1,
// stored as 0xFFFFFFFF.
std::uint32_t compare(Core& core, std::uint32_t s1, std::uint32_t s2, std::uint32_t limit) {
  for (std::uint32_t i = 0; i < limit; ++i) {
    const std::uint8_t c1 = core.mem_r8(s1 + i), c2 = core.mem_r8(s2 + i);
    if (c1 != c2 || c1 == 0) return static_cast<std::uint32_t>(int{c1} - int{c2});
  }
  return 0;
}

void strcmpLeaf(Core& core) { ret(core, compare(core, a(core, 0), a(core, 1), kStringLimit)); }
void strncmpLeaf(Core& core) { ret(core, compare(core, a(core, 0), a(core, 1), a(core, 2))); }

// The NUL is copied too. At most kStringLimit bytes are copied if the source has none.
void strcpyLeaf(Core& core) {
  const std::uint32_t d = a(core, 0), s = a(core, 1);
  for (std::uint32_t i = 0; i < kStringLimit; ++i) {
    const std::uint8_t c = core.mem_r8(s + i);
    core.mem_w8(d + i, c, kStore);
    if (c == 0) break;
  }
  ret(core, d);
}

// Unlike compare, this does not stop at a NUL: exactly n bytes are compared unless they differ
// earlier.
void memcmpLeaf(Core& core) {
  const std::uint32_t s1 = a(core, 0), s2 = a(core, 1), n = a(core, 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t c1 = core.mem_r8(s1 + i), c2 = core.mem_r8(s2 + i);
    if (c1 != c2) return ret(core, static_cast<std::uint32_t>(int{c1} - int{c2}));
  }
  ret(core, 0);
}

void strlenLeaf(Core& core) { ret(core, guestStrlen(core, a(core, 0))); }

// Only ASCII a to z change. The whole register is compared, so a value above 255 comes back
// unchanged.
void toupperLeaf(Core& core) {
  const std::uint32_t c = a(core, 0);
  ret(core, c >= 97 && c <= 122 ? c - 32 : c);
}

// The backward order only reverses the copy when the source lies below the destination. Otherwise
// guestCopy copies forward, which is also correct for overlap in that direction.
void memmoveLeaf(Core& core) {
  guestCopy(core, a(core, 0), a(core, 1), a(core, 2), CopyOrder::backward);
  ret(core, a(core, 0));
}

void bzeroLeaf(Core& core) {
  const std::uint32_t d = a(core, 0), n = a(core, 1);
  for (std::uint32_t i = 0; i < n; ++i) core.mem_w8(d + i, 0, kStore);
  ret(core, d);
}

void memcpyLeaf(Core& core) {
  guestCopy(core, a(core, 0), a(core, 1), a(core, 2), CopyOrder::forward);
  ret(core, a(core, 0));
}

void memsetLeaf(Core& core) {
  // memset takes its count in a2, and only the low 8 bits of a1 are stored.
  const std::uint32_t d = a(core, 0), n = a(core, 2);
  const auto byte = static_cast<std::uint8_t>(a(core, 1));
  for (std::uint32_t i = 0; i < n; ++i) core.mem_w8(d + i, byte, kStore);
  ret(core, d);
}

void randLeaf(Core& core) {
  // Linear congruential step on the seed word in guest memory. The new seed is stored back, and
  // bits 16 to 30 are returned, so results range from 0 to 0x7FFF.
  const std::uint32_t seed = core.mem_r32(kRandSeed) * 1103515245u + 12345u;
  core.mem_w32(kRandSeed, seed, kStore);
  ret(core, (seed >> 16) & 0x7FFF);
}

void srandLeaf(Core& core) {
  core.mem_w32(kRandSeed, a(core, 0), kStore);
  ret(core, 0);
}

// Indexed by call number minus 0x10. Slots left unset stay null, and libcLeaf passes them on as
// "no leaf". Numbers 0x10 and 0x11 share atoiLeaf, and 0x27 and 0x2C share memmoveLeaf.
constexpr std::array<LibcLeaf, 0x21> kLeaves = [] {
  std::array<LibcLeaf, 0x21> t{};
  t[0x10 - 0x10] = atoiLeaf;
  t[0x11 - 0x10] = atoiLeaf;
  t[0x15 - 0x10] = strcatLeaf;
  t[0x17 - 0x10] = strcmpLeaf;
  t[0x18 - 0x10] = strncmpLeaf;
  t[0x19 - 0x10] = strcpyLeaf;
  t[0x1A - 0x10] = memcmpLeaf;
  t[0x1B - 0x10] = strlenLeaf;
  t[0x25 - 0x10] = toupperLeaf;
  t[0x27 - 0x10] = memmoveLeaf;
  t[0x28 - 0x10] = bzeroLeaf;
  t[0x2A - 0x10] = memcpyLeaf;
  t[0x2B - 0x10] = memsetLeaf;
  t[0x2C - 0x10] = memmoveLeaf;
  t[0x2F - 0x10] = randLeaf;
  t[0x30 - 0x10] = srandLeaf;
  return t;
}();

// These characters end the scan for a conversion. 'p' ends it too, but parseSpec then rejects it,
// so "%p" is printed literally.
constexpr std::string_view kConversionEnds = "diouxXcspfgeEG%";
constexpr std::string_view kFlags = "-+ #0";

// A parsed conversion that is safe to hand to the host formatter.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// The console's printf takes flags, width and precision in any order before the
// conversion ("%2-d" is "%-2d"); a 0 before any width digit is the zero flag.
bool parseSpec(std::string_view text, Spec& out) {
  // text runs from after the '%' through the conversion character. The loop looks only at the
  // characters before that last one.
  if (text.empty()) return false;
  bool inPrecision = false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    int& field = inPrecision ? out.precision : out.width;
    // A digit extends the width, or the precision after a '.'. A '0' while the width is still
    // unset is the zero flag instead. For example, "08.3f" gives flag "0", width 8 and precision
    // 3.
    if (c >= '0' && c <= '9' && !(c == '0' && field < 0 && !inPrecision)) {
      // std::max turns the -1 "unset" marker into 0 before the digit is added. Anything past
      // kPrintfFieldMax rejects the whole spec, so snprintf never sees a larger field.
      const std::uint32_t v = static_cast<std::uint32_t>(std::max(field, 0)) * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > kPrintfFieldMax) return false;
      field = static_cast<int>(v);
    } else if (c == '.' && !inPrecision) {
      // A second '.' is not in kFlags, so it reaches the final branch and rejects the spec.
      inPrecision = true;
      out.precision = 0;
    } else if (kFlags.find(c) != std::string_view::npos) {
      // A repeated flag is kept once.
      if (out.flags.find(c) == std::string::npos) out.flags.push_back(c);
    } else {
      // Any other character, such as a length modifier or '*', rejects the spec. The caller then
      // prints it as literal text and consumes no argument.
      return false;
    }
  }
  out.conversion = text.back();
  return std::string_view("diouxXcs%feEgG").find(out.conversion) != std::string_view::npos;
}

// Rebuilds the host format from the parsed parts. For example, flags "-", width 5 and conversion
// 'd' give "%-5d".
std::string hostFormat(const Spec& spec) {
  std::string f = "%" + spec.flags;
  if (spec.width >= 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
  f.push_back(spec.conversion);
  return f;
}

template <typename T>
std::string render(const std::string& format, T value) {
  // Width and precision are at most 64, so every result fits.
  std::array<char, 512> buffer{};
  // snprintf returns the length it would have written, so the result is clamped to the buffer. A
  // zero or negative return gives an empty string.
  const int n = std::snprintf(buffer.data(), buffer.size(), format.c_str(), value);
  if (n <= 0) return {};
  return std::string(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size() - 1));
}

}  // namespace

LibcLeaf libcLeaf(std::uint32_t number) {
  // The range check keeps the index inside the 0x21-entry table: 0x30 - 0x10 = 0x20 is its last
  // slot.
  if (number < 0x10 || number > 0x30) return nullptr;
  return kLeaves[number - 0x10];
}

void guestCopy(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count, CopyOrder order) {
  if (order == CopyOrder::backward && source < destination) {
    // Copies from the last byte down so overlapping source bytes are read before they are
    // overwritten. For example, source 0x100, destination 0x102 and count 4 copy 0x103 to 0x105
    // first.
    for (std::uint32_t i = count; i > 0; --i) {
      core.mem_w8(destination + i - 1, core.mem_r8(source + i - 1), kStore);
    }
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) core.mem_w8(destination + i, core.mem_r8(source + i), kStore);
}

void saveJmpBuf(Core& core, std::uint32_t buffer) {
  core.mem_w32(buffer + 0, core.regs[kRa], kStore);
  core.mem_w32(buffer + 4, core.regs[kSp], kStore);
  core.mem_w32(buffer + 8, core.regs[kFp], kStore);
  for (std::uint32_t i = 0; i < 8; ++i) core.mem_w32(buffer + 12 + 4 * i, core.regs[kS0 + i], kStore);
  core.mem_w32(buffer + 44, core.regs[kGp], kStore);
}

std::string readGuestString(Core& core, std::uint32_t address, std::size_t max) {
  std::string s;
  // Stops at the first NUL. With none in range, exactly max characters come back.
  for (std::size_t i = 0; i < max; ++i) {
    const auto c = static_cast<char>(core.mem_r8(address + static_cast<std::uint32_t>(i)));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

std::string formatGuestPrintf(std::string_view format, const std::function<std::uint32_t()>& nextArg,
                              const std::function<std::string(std::uint32_t)>& readString) {
  // The line never grows past kPrintfLine. put cuts each piece to the room left, and the loop
  // stops copying literal characters once the line is full.
  std::string line;
  auto put = [&](std::string_view piece) {
    const std::size_t room = kPrintfLine - line.size();
    line.append(piece.substr(0, room));
  };
  std::size_t i = 0;
  while (i < format.size() && line.size() < kPrintfLine) {
    const char c = format[i++];
    // An embedded NUL ends the format as it would end a C string.
    if (c == 0) break;
    if (c != '%') {
      line.push_back(c);
      continue;
    }
    std::size_t end = i;
    while (end < format.size() && end - i < kPrintfSpecMax && format[end] != 0 &&
           kConversionEnds.find(format[end]) == std::string_view::npos) {
      ++end;
    }
    // A conversion with no end character before the format ends, a NUL, or kPrintfSpecMax
    // characters ends the whole line there. Text already built is kept.
    if (end >= format.size() || format[end] == 0 || end - i >= kPrintfSpecMax) break;
    const std::string_view text = format.substr(i, end - i + 1);
    i = end + 1;
    Spec spec;
    if (!parseSpec(text, spec)) {
      put("%");
      put(text);
      continue;
    }
    switch (spec.conversion) {
      case '%':
        put("%");
        break;
      case 's':
        // The argument word is a guest pointer. readString fetches the text, which is then
        // rendered with the host "%s" and the spec's width and precision.
        put(render(hostFormat(spec), readString(nextArg()).c_str()));
        break;
      case 'c':
        put(render(hostFormat(spec), static_cast<int>(nextArg() & 0xFF)));
        break;
      case 'd':
      case 'i':
        // The word is reinterpreted as a signed 32-bit value, so 0xFFFFFFFF prints as -1.
        put(render(hostFormat(spec), static_cast<int>(static_cast<std::int32_t>(nextArg()))));
        break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        // The guest passes a 32-bit word, never a float: print the word's value.
        put(render(hostFormat(spec), static_cast<double>(nextArg())));
        break;
      default:
        // o, u, x and X take the word as unsigned.
        put(render(hostFormat(spec), static_cast<unsigned>(nextArg())));
        break;
    }
  }
  return line;
}

std::string guestPrintf(Core& core) {
  // The format is read from the guest pointer in a0, up to 4096 characters.
  const std::string format = readGuestString(core, core.regs[kA0], 4096);
  std::uint32_t index = 1;
  // Arguments 1 to 3 come from a1 to a3. Later ones come from the caller's stack starting at sp +
  // 16, past the space the MIPS o32 convention reserves for a0 to a3. So argument 4 is at sp + 16
  // and argument 5 at sp + 20.
  auto nextArg = [&]() -> std::uint32_t {
    const std::uint32_t i = index++;
    if (i < 4) return core.regs[kA0 + i];
    return core.mem_r32(core.regs[kSp] + 16 + 4 * (i - 4));
  };
  auto readString = [&](std::uint32_t address) { return readGuestString(core, address, 255); };
  return formatGuestPrintf(format, nextArg, readString);
}

void logGuestLine(std::string_view text) {
  // The channel is created once. A disabled channel returns before any copying or splitting.
  static const ostrel::Channel guest{"guest"};
  if (!guest.on()) return;
  // Truncation comes first. A longer text loses its tail, and then only a newline at the end of
  // what remains is dropped.
  text = text.substr(0, kGuestTextMax);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The log escapes what could act on the terminal; the lines and tabs are the guest's.
  ostrel::log_lines(ostrel::Level::debug, guest.name(), text);
}

}  // namespace psx::hle
