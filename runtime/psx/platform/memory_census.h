// Memory-copy census: which call sites of the program copy how much memory.
// Every executable is linked with --wrap=memcpy/--wrap=memmove so that copies
// made by the program's own code pass through counting wrappers; the table and
// the executable mappings are written to a text file at exit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace psx::debug {

// When VARNELT_MEMCENSUS is on, starts counting and registers the dump at exit.
void armMemoryCensus();

namespace census {

inline constexpr int kSlots = 4096;
inline constexpr int kProbes = 32;
inline constexpr const char* kDefaultPath = "scratch/raw/memcensus.txt";

struct Totals {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
  std::uint64_t droppedCalls = 0;
  std::uint64_t droppedBytes = 0;
};

struct Site {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};

// One executable mapping line of /proc/self/maps; path points into the line.
struct MapLine {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  const char* path = nullptr;
  int pathLength = 0;
};

// Starts counting copies in the wrappers.
void arm() noexcept;
bool armed() noexcept;

// Counts one copy of n bytes at a call site (what the armed wrappers do with
// their return address). Lock-free; never allocates.
void count(std::uint64_t site, std::uint64_t n) noexcept;

Totals totals() noexcept;
// The counts of one call site; false when it holds no slot.
bool site(std::uint64_t address, Site& out) noexcept;
int siteCount() noexcept;

// Writes the table once per process (the first call wins) and stops counting;
// nothing happens unless armed. A path that cannot be opened writes nothing.
void dump(const char* path) noexcept;

// Clears every count and the dump-once mark and disarms.
void reset() noexcept;

// Parses one /proc/self/maps line; true for an executable mapping with a path.
bool parseMapsLine(const char* line, MapLine& out) noexcept;

}  // namespace census
}  // namespace psx::debug
