// The copy wrappers and the census table. Linked into every executable as a
// plain object so that the wrappers exist wherever --wrap is in effect; uses
// nothing beyond the C library.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/psx/platform/memory_census.h"

extern "C" {
// Under the linker's --wrap, __real_memcpy and __real_memmove name the library's functions, and
// this link's calls to memcpy and memmove reach the __wrap_ versions.
void* __real_memcpy(void* dst, const void* src, std::size_t n);
void* __real_memmove(void* dst, const void* src, std::size_t n);
void* __wrap_memcpy(void* dst, const void* src, std::size_t n);
void* __wrap_memmove(void* dst, const void* src, std::size_t n);
}

namespace psx::debug::census {
namespace {

// One call site's counts; an address of 0 marks the slot as free, so site 0 can never be stored.
struct Slot {
  std::atomic<std::uint64_t> address;
  std::atomic<std::uint64_t> calls;
  std::atomic<std::uint64_t> bytes;
};

// Process-wide and constant-initialised, so the wrappers work from the first
// copy of the process, before any static constructor has run.
std::atomic<bool> g_on{false};
// An open-addressed table keyed by return address; a slot is freed only by reset.
Slot g_slots[kSlots];
std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::uint64_t> g_dropped_calls{0};
std::atomic<std::uint64_t> g_dropped_bytes{0};
// Set by the first dump so the table is written once per process.
std::atomic<bool> g_dumped{false};

constexpr auto kRelaxed = std::memory_order_relaxed;

int homeSlot(std::uint64_t site) noexcept {
  // Keeps the top 12 bits of the 64-bit product, giving 0..4095, one index for each of kSlots.
  return static_cast<int>((site * 0x9E3779B97F4A7C15ull) >> 52);
}

// Linear probing over kProbes slots from home, wrapping at the table's end. With claim, a free
// slot is taken by compare-exchange; if another thread won, expected holds that thread's site and
// matches only when it is this one. Without claim, free slots are passed over.
Slot* findSlot(std::uint64_t site, bool claim) noexcept {
  const int home = homeSlot(site);
  for (int i = 0; i < kProbes; ++i) {
    Slot& slot = g_slots[(home + i) % kSlots];
    std::uint64_t found = slot.address.load(kRelaxed);
    if (found == 0 && claim) {
      std::uint64_t expected = 0;
      found = slot.address.compare_exchange_strong(expected, site) ? site : expected;
    }
    if (found == site) return &slot;
  }
  return nullptr;
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses [begin, end) as a non-empty hexadecimal number of at most 16 digits.
bool parseHex(const char* begin, const char* end, std::uint64_t& out) noexcept {
  // At most 16 digits, so the value fits in 64 bits.
  if (begin == end || end - begin > 16) return false;
  std::uint64_t value = 0;
  for (const char* p = begin; p != end; ++p) {
    const int digit = hexDigit(*p);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  out = value;
  return true;
}

// Moves past blanks, then past one field; returns the field's bounds.
const char* nextField(const char* p, const char*& fieldStart) noexcept {
  while (isBlank(*p)) ++p;
  fieldStart = p;
  while (*p != '\0' && !isBlank(*p) && *p != '\n') ++p;
  return p;
}

}  // namespace

void arm() noexcept { g_on.store(true, kRelaxed); }
bool armed() noexcept { return g_on.load(kRelaxed); }

void count(std::uint64_t site, std::uint64_t n) noexcept {
  // Totals count every copy, dropped ones included: site 0, or no slot free or matching within
  // kProbes probes.
  g_calls.fetch_add(1, kRelaxed);
  g_bytes.fetch_add(n, kRelaxed);
  Slot* slot = site != 0 ? findSlot(site, true) : nullptr;
  if (slot == nullptr) {
    g_dropped_calls.fetch_add(1, kRelaxed);
    g_dropped_bytes.fetch_add(n, kRelaxed);
    return;
  }
  slot->calls.fetch_add(1, kRelaxed);
  slot->bytes.fetch_add(n, kRelaxed);
}

Totals totals() noexcept {
  return Totals{g_calls.load(kRelaxed), g_bytes.load(kRelaxed), g_dropped_calls.load(kRelaxed),
                g_dropped_bytes.load(kRelaxed)};
}

bool site(std::uint64_t address, Site& out) noexcept {
  const Slot* slot = address != 0 ? findSlot(address, false) : nullptr;
  if (slot == nullptr) return false;
  out = Site{slot->calls.load(kRelaxed), slot->bytes.load(kRelaxed)};
  return true;
}

int siteCount() noexcept {
  int sites = 0;
  // Counts the claimed slots by scanning the whole table.
  for (const Slot& slot : g_slots) sites += slot.address.load(kRelaxed) != 0 ? 1 : 0;
  return sites;
}

void reset() noexcept {
  // Disarms first, then zeroes the slots, totals and dump mark.
  g_on.store(false, kRelaxed);
  for (Slot& slot : g_slots) {
    slot.address.store(0, kRelaxed);
    slot.calls.store(0, kRelaxed);
    slot.bytes.store(0, kRelaxed);
  }
  g_calls.store(0, kRelaxed);
  g_bytes.store(0, kRelaxed);
  g_dropped_calls.store(0, kRelaxed);
  g_dropped_bytes.store(0, kRelaxed);
  g_dumped.store(false, kRelaxed);
}

// Expects the range, the permissions, then offset, device and inode, which are skipped, then the
// path. "400000-452000 r-xp 00000000 08:02 173521 /usr/bin/x" gives 0x400000, 0x452000 and
// "/usr/bin/x".
bool parseMapsLine(const char* line, MapLine& out) noexcept {
  const char* field = nullptr;
  const char* p = nextField(line, field);
  const char* hyphen = field;
  while (hyphen != p && *hyphen != '-') ++hyphen;
  MapLine parsed;
  if (hyphen == p || !parseHex(field, hyphen, parsed.start) || !parseHex(hyphen + 1, p, parsed.end)) {
    return false;
  }
  p = nextField(p, field);
  // The third permission character must be 'x' for an executable mapping.
  if (p - field < 3 || field[2] != 'x') return false;
  for (int skipped = 0; skipped < 3; ++skipped) p = nextField(p, field);
  while (isBlank(*p)) ++p;
  const char* pathEnd = p + std::strlen(p);
  while (pathEnd != p && (isBlank(pathEnd[-1]) || pathEnd[-1] == '\n' || pathEnd[-1] == '\r')) --pathEnd;
  if (pathEnd == p) return false;
  parsed.path = p;
  parsed.pathLength = static_cast<int>(pathEnd - p);
  out = parsed;
  return true;
}

void dump(const char* path) noexcept {
  // Returns unless armed and not yet dumped; the mark and the disarm are set before any file work.
  if (!g_on.load(kRelaxed) || g_dumped.load(kRelaxed)) return;
  g_dumped.store(true, kRelaxed);
  g_on.store(false, kRelaxed);  // copies made while dumping are not counted

  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  const Totals t = totals();
  std::fprintf(out, "# memcensus calls=%llu bytes=%llu sites=%d/%d dropped_calls=%llu dropped_bytes=%llu\n",
               static_cast<unsigned long long>(t.calls), static_cast<unsigned long long>(t.bytes),
               siteCount(), kSlots, static_cast<unsigned long long>(t.droppedCalls),
               static_cast<unsigned long long>(t.droppedBytes));
  std::fputs("# BLIND TO: compiler-inlined copies (no call to wrap), copies made INSIDE a shared object\n", out);
  std::fputs("# (--wrap only rewrites references from this link), and anything outside the armed window.\n", out);
  for (const Slot& slot : g_slots) {
    const std::uint64_t address = slot.address.load(kRelaxed);
    if (address == 0) continue;
    std::fprintf(out, "%016llx %llu %llu\n", static_cast<unsigned long long>(address),
                 static_cast<unsigned long long>(slot.calls.load(kRelaxed)),
                 static_cast<unsigned long long>(slot.bytes.load(kRelaxed)));
  }
  // The executable mappings let each site address in the table be matched to the file it lies in.
  if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
      MapLine map;
      if (!parseMapsLine(line, map)) continue;
      std::fprintf(out, "# map %llx %llx %.*s\n", static_cast<unsigned long long>(map.start),
                   static_cast<unsigned long long>(map.end), map.pathLength, map.path);
    }
    std::fclose(maps);
  }
  std::fclose(out);
}

}  // namespace psx::debug::census

void* __wrap_memcpy(void* dst, const void* src, std::size_t n) {
  if (psx::debug::census::g_on.load(std::memory_order_relaxed)) {
    // The return address is the caller's point just after the call and serves as the site key;
    // when disarmed, a copy costs only the relaxed load of g_on.
    psx::debug::census::count(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), n);
  }
  return __real_memcpy(dst, src, n);
}

void* __wrap_memmove(void* dst, const void* src, std::size_t n) {
  if (psx::debug::census::g_on.load(std::memory_order_relaxed)) {
    psx::debug::census::count(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), n);
  }
  return __real_memmove(dst, src, n);
}
