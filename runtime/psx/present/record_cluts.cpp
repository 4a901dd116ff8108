/*
 * Supplies the CLUTs of an in-between record. CycledRows::sample copies each declared
 * palette-cycle table from guest RAM into one flat halfword store. RecordCluts::index builds
 * sorted key-to-pool indexes for the shown record and for the earlier record. resolve then gives
 * each in-between primitive the shown record's CLUT for the same depth and CLUT word, appending
 * one read from VRAM when there is none, and once per key swaps in a cross-fade when the earlier
 * and shown CLUTs are two phases of one cycled row. index must precede resolve, and the earlier
 * record and rows are kept only as pointers.
 */
#include "runtime/psx/present/record_cluts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"

namespace psx::present {
namespace {

constexpr std::size_t kVramWidth = 1024;

std::span<const std::uint16_t> phase(const std::vector<std::uint16_t>& words, const CycledRows::Row& row,
                                     std::uint32_t index) {
  // The index-th 16-halfword phase of the row's run in words_.
  return {words.data() + row.first + std::uint64_t{index} * CycledRows::kPhaseHalfwords, CycledRows::kPhaseHalfwords};
}

bool same(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Each 5-bit channel a fraction t of the way from p to c; bit 15 is c's. A
// transparent (0) entry on either side, or a blend that comes out 0, takes c.
std::uint16_t crossFaded(std::uint16_t p, std::uint16_t c, float t) {
  // With red 31 in p, green 31 in c and t=0.5, each channel lands at 15.5 and rounds to 16 under
  // the default rounding mode, giving 0x0210.
  if (p == 0 || c == 0) return c;
  std::uint16_t out = c & 0x8000;
  for (int shift = 0; shift < 15; shift += 5) {
    const int a = (p >> shift) & 31, b = (c >> shift) & 31;
    const auto v = static_cast<int>(std::nearbyint(a + static_cast<double>(b - a) * t));
    out |= static_cast<std::uint16_t>((v & 31) << shift);
  }
  // A blend of all-zero channels with bit 15 clear would read as transparent, so c is kept
  // instead.
  return out == 0 ? c : out;
}

bool hasClut(const DrawPrimitive& p) { return p.textured && p.state.mode < 2; }

// The depth goes in the upper half, so one CLUT word used at both depths gives two keys.
std::uint32_t keyOf(const DrawPrimitive& p) {
  return static_cast<std::uint32_t>(p.state.mode) << 16 | p.clutWord;
}

}  // namespace

void CycledRows::sample(Core& core, const PaletteCycles* cycles) {
  regions_.clear();
  rows_.clear();
  words_.clear();
  if (cycles == nullptr) return;
  cycles->regions(core, regions_);
  for (const CycledRegion& region : regions_) {
    // The phase tables are read before the real draw, outside any sandbox: a table
    // that is not wholly guest storage is left out rather than read through a device.
    const std::uint64_t bytes = std::uint64_t{region.phases} * kPhaseHalfwords * 2;
    const std::uint8_t* table =
        bytes <= Core::kRamSize ? core.host_ptr({region.table, static_cast<std::uint32_t>(bytes)}) : nullptr;
    if (table == nullptr) {
      ostrel::warn("clut", "the cycled CLUT row ({}, {}) has {} phase(s) at 0x{:08X}, which is not guest memory; "
                   "it is not cross-faded", region.x, region.y, region.phases, region.table);
      continue;
    }
    // first records where this table's phases begin in words_.
    rows_.push_back({region.x, region.y, words_.size(), region.phases});
    const std::size_t first = words_.size();
    words_.resize(first + bytes / 2);
    std::memcpy(words_.data() + first, table, bytes);
  }
}

bool CycledRows::holds(const Row& row, std::span<const std::uint16_t> clut) const {
  if (clut.size() != kPhaseHalfwords) return false;
  for (std::uint32_t i = 0; i < row.phases; ++i) {
    if (same(phase(words_, row, i), clut)) return true;
  }
  return false;
}

bool CycledRows::steps(std::int32_t x, std::int32_t y, std::span<const std::uint16_t> a,
                       std::span<const std::uint16_t> b) const {
  // CLUTs that are not 16 entries never match, so 256-entry CLUTs are never cross-faded.
  if (a.size() != kPhaseHalfwords || b.size() != kPhaseHalfwords) return false;
  for (const Row& row : rows_) {
    if (row.x != x || row.y != y || row.phases == 0) continue;
    if (holds(row, a) && holds(row, b)) return true;
  }
  return false;
}

void RecordCluts::collect(const FrameRecord& record, std::vector<Indexed>& out) {
  out.clear();
  for (const Entry& entry : record.entries) {
    const auto* p = std::get_if<DrawPrimitive>(&entry);
    if (p == nullptr || !hasClut(*p) || p->clutOffset == kNoClut) continue;
    out.push_back({keyOf(*p), p->clutOffset, false});
  }
  // After sorting by key and then by pool, unique keeps the lowest pool offset for each key.
  std::sort(out.begin(), out.end(),
            [](const Indexed& a, const Indexed& b) { return a.key != b.key ? a.key < b.key : a.pool < b.pool; });
  out.erase(std::unique(out.begin(), out.end(), [](const Indexed& a, const Indexed& b) { return a.key == b.key; }),
            out.end());
}

void RecordCluts::index(const FrameRecord& record, const Between& between) {
  collect(record, current_);
  if (between.previous != nullptr) {
    collect(*between.previous, previous_);
  } else {
    previous_.clear();
  }
  // Held as pointers, not copies: the earlier record and the rows must outlive the resolves that
  // follow.
  previousRecord_ = between.previous;
  rows_ = between.rows;
  t_ = between.t;
}

void RecordCluts::index(const FrameRecord& record) { index(record, Between{}); }

const RecordCluts::Indexed* RecordCluts::find(std::span<const Indexed> sorted, std::uint32_t key) {
  const auto it =
      std::lower_bound(sorted.begin(), sorted.end(), key, [](const Indexed& e, std::uint32_t k) { return e.key < k; });
  return it != sorted.end() && it->key == key ? &*it : nullptr;
}

bool RecordCluts::resolve(FrameRecord& out, DrawPrimitive& primitive, std::span<const std::uint16_t> vram) {
  if (!hasClut(primitive)) return true;
  const std::uint32_t key = keyOf(primitive);
  const std::size_t n = primitive.state.mode == 0 ? 16 : 256;
  // Decodes the CLUT word: 0x7A05 gives x = 5*16 = 80 and y = 488.
  const std::uint32_t x = (primitive.clutWord & 0x3Fu) * 16, y = (primitive.clutWord >> 6) & 0x1FFu;
  auto it = std::lower_bound(current_.begin(), current_.end(), key,
                             [](const Indexed& e, std::uint32_t k) { return e.key < k; });
  if (it == current_.end() || it->key != key) {
    std::vector<std::uint16_t> read(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // The column wraps within the 1024-wide line, and reads past the VRAM span give 0.
      const std::size_t at = y * kVramWidth + ((x + i) & (kVramWidth - 1));
      read[i] = at < vram.size() ? vram[at] : 0;
    }
    const std::uint32_t offset = out.appendClut(read);
    if (offset == kNoClut) return false;
    // Inserting at the lower bound keeps current_ sorted; resolved is set, so later primitives
    // with this key reuse the copy.
    it = current_.insert(it, Indexed{key, offset, true});
  } else if (!it->resolved) {
    it->resolved = true;
    const Indexed* earlier = previousRecord_ != nullptr ? find(previous_, key) : nullptr;
    const auto inPool = [n](const std::vector<std::uint16_t>& pool, std::uint32_t offset) {
      return std::uint64_t{offset} + n <= pool.size();
    };
    // Both offsets must leave n entries inside their pools before the spans are formed.
    if (earlier != nullptr && rows_ != nullptr && inPool(previousRecord_->clutPool, earlier->pool) &&
        inPool(out.clutPool, it->pool)) {
      const std::span<const std::uint16_t> p(previousRecord_->clutPool.data() + earlier->pool, n);
      const std::span<const std::uint16_t> c(out.clutPool.data() + it->pool, n);
      if (!same(p, c) && rows_->steps(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), p, c)) {
        std::array<std::uint16_t, CycledRows::kPhaseHalfwords> faded{};
        for (std::size_t i = 0; i < faded.size(); ++i) faded[i] = crossFaded(p[i], c[i], t_);
        const std::uint32_t offset = out.appendClut(faded);
        if (offset == kNoClut) return false;
        // Later primitives with this key then point at the faded copy.
        it->pool = offset;
        ostrel::debug("clut", "in-between at t={:.2f} cross-fades the cycled CLUT row ({}, {})", t_, x, y);
      }
    }
  }
  primitive.clutOffset = it->pool;
  return true;
}

}  // namespace psx::present
