/*
 * Holds host-side copies of guest memory ranges, kept in held_ sorted by base. Overlapping or
 * touching ranges are merged by place, so no two held ranges overlap or touch. Each range has its
 * bytes and, once any vertex is written, an optional GTE place per word. Addresses are normalised
 * before lookup. Byte and place buffers are recycled through spare pools, and a cached last hit
 * speeds up repeated finds. EmitMemory reads from these ranges first and falls back to the core's
 * memory and noted vertex places.
 */
#include "runtime/psx/present/host_memory.h"

#include <algorithm>
#include <cstring>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::present {

namespace {

// The address space is 2^32, so a range may end exactly past 0xFFFFFFFF.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

template <typename... T>
[[noreturn]] void fatal(fmt::format_string<T...> tmpl, T&&... args) {
  psx::fatalStop("emit-memory", fmt::format(tmpl, std::forward<T>(args)...));
}

// The end is computed in 64 bits so a range reaching the top of the space does not wrap to 0.
std::uint64_t endOf(const HostMemory::Held& h) { return std::uint64_t{h.base} + h.bytes.size(); }

// Words of the place list of a range [base, end): one per word from base & ~3.
std::size_t placeWords(std::uint32_t base, std::uint64_t end) {
  if (end <= base) return 0;
  // For example base 0x102 and end 0x109 give 0x42 − 0x40 + 1 = 3 words (0x100, 0x104, 0x108).
  return static_cast<std::size_t>(((end - 1) >> 2) - (base >> 2) + 1);
}

}  // namespace

std::uint32_t HostMemory::normalise(std::uint32_t address) {
  // When any bit of 0x1F800000 is set, only the top three bits are stripped; otherwise the low 21
  // bits are placed at 0x80000000. For example 0xA0012340 becomes 0x80012340, and 0xBFC00000
  // becomes 0x1FC00000.
  if ((address & 0x1F800000u) != 0) return address & 0x1FFFFFFFu;
  return 0x80000000u + (address & 0x1FFFFFu);
}

std::optional<HostMemory::Hit> HostMemory::find(std::uint32_t address) const {
  const std::uint32_t a = normalise(address);
  auto holds = [&](std::size_t i) { return held_[i].base <= a && a < endOf(held_[i]); };
  // The bound check is needed because held_ may have shrunk since the hit was cached.
  if (lastHit_ && *lastHit_ < held_.size() && holds(*lastHit_)) return Hit{*lastHit_, a - held_[*lastHit_].base};
  // This finds the first range with base > a; the one before it is the only candidate.
  auto it = std::upper_bound(held_.begin(), held_.end(), a,
                             [](std::uint32_t v, const Held& h) { return v < h.base; });
  if (it == held_.begin()) return std::nullopt;
  const auto i = static_cast<std::size_t>(it - held_.begin()) - 1;
  if (!holds(i)) return std::nullopt;
  lastHit_ = i;
  return Hit{i, a - held_[i].base};
}

std::vector<std::uint8_t> HostMemory::takeBuffer(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  if (!spareBytes_.empty()) {
    auto best = spareBytes_.end();
    auto largest = spareBytes_.begin();
    for (auto it = spareBytes_.begin(); it != spareBytes_.end(); ++it) {
      // The smallest spare that fits is taken, or else the largest spare, which will grow. For
      // example, from spares of 64, 256 and 1024 for size 200, the 256 is taken.
      if (it->capacity() >= size && (best == spareBytes_.end() || it->capacity() < best->capacity())) best = it;
      if (it->capacity() > largest->capacity()) largest = it;
    }
    auto chosen = best != spareBytes_.end() ? best : largest;
    buffer = std::move(*chosen);
    spareBytes_.erase(chosen);
  }
  // Reused buffers are re-zeroed to the requested size.
  buffer.assign(size, 0);
  return buffer;
}

// No normalising is done here; provide and zero normalise first.
std::uint8_t* HostMemory::place(std::uint32_t address, std::uint32_t length) {
  lastHit_.reset();
  const std::uint64_t end = std::uint64_t{address} + length;
  if (end > kAddressSpace) {
    fatal("a {}-byte host range at 0x{:08X} runs past the last guest address 0xFFFFFFFF", length, address);
  }
  auto after = std::upper_bound(held_.begin(), held_.end(), address,
                                [](std::uint32_t v, const Held& h) { return v < h.base; });
  auto first = static_cast<std::size_t>(after - held_.begin());
  // A range ending exactly at address is included, so touching ranges merge.
  if (first > 0 && endOf(held_[first - 1]) >= address) --first;
  std::size_t last = first;
  while (last < held_.size() && held_[last].base <= end) ++last;

  // A single range that already covers the request is returned as is, with no merge.
  if (last - first == 1 && held_[first].base <= address && endOf(held_[first]) >= end) {
    return held_[first].bytes.data() + (address - held_[first].base);
  }

  std::uint32_t base = address;
  std::uint64_t newEnd = end;
  bool anyPlaces = false;
  for (std::size_t i = first; i < last; ++i) {
    base = std::min(base, held_[i].base);
    newEnd = std::max(newEnd, endOf(held_[i]));
    anyPlaces = anyPlaces || !held_[i].places.empty();
  }
  Held merged;
  merged.base = base;
  merged.bytes = takeBuffer(static_cast<std::size_t>(newEnd - base));
  if (anyPlaces) {
    if (!sparePlaces_.empty()) {
      merged.places = std::move(sparePlaces_.back());
      sparePlaces_.pop_back();
    }
    // A merged place list is created only when some old range had places; the gaps stay null.
    merged.places.assign(placeWords(base, newEnd), std::nullopt);
  }
  for (std::size_t i = first; i < last; ++i) {
    Held& old = held_[i];
    std::copy(old.bytes.begin(), old.bytes.end(), merged.bytes.begin() + (old.base - base));
    if (!old.places.empty()) {
      // Word offsets subtract base>>2, matching placeWords indexing.
      const std::size_t at = (old.base >> 2) - (base >> 2);
      std::copy(old.places.begin(), old.places.end(), merged.places.begin() + static_cast<std::ptrdiff_t>(at));
      sparePlaces_.push_back(std::move(old.places));
    }
    spareBytes_.push_back(std::move(old.bytes));
  }
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(first), held_.begin() + static_cast<std::ptrdiff_t>(last));
  auto inserted = held_.insert(held_.begin() + static_cast<std::ptrdiff_t>(first), std::move(merged));
  return inserted->bytes.data() + (address - base);
}

void HostMemory::provide(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::uint32_t a = normalise(address);
  // The size is checked before it is narrowed to 32 bits.
  if (bytes.size() > kAddressSpace - a) {
    fatal("a {}-byte host range at 0x{:08X} runs past the last guest address 0xFFFFFFFF", bytes.size(), a);
  }
  const auto length = static_cast<std::uint32_t>(bytes.size());
  std::uint8_t* p = place(a, length);
  // place runs even for zero length, so touching ranges still merge.
  if (length == 0) return;
  std::memcpy(p, bytes.data(), length);
  // New bytes invalidate any places noted over them; find succeeds because place just made the
  // range.
  forgetPlaces(find(a)->range, a, length);
}

void HostMemory::zero(std::uint32_t address, std::uint32_t length) {
  const std::uint32_t a = normalise(address);
  std::uint8_t* p = place(a, length);
  if (length == 0) return;
  std::memset(p, 0, length);
  forgetPlaces(find(a)->range, a, length);
}

HostMemory::Hit HostMemory::writableRange(std::uint32_t address, std::uint32_t length) {
  // Any write must lie wholly inside one existing range; otherwise the run stops fatally.
  const std::optional<Hit> hit = find(address);
  if (!hit) fatal("a render wrote {} bytes to 0x{:08X}, outside its host ranges", length, address);
  if (std::uint64_t{hit->offset} + length > held_[hit->range].bytes.size()) {
    fatal("a {}-byte write at 0x{:08X} runs past its host range", length, address);
  }
  return *hit;
}

void HostMemory::write(std::uint32_t address, const std::uint8_t* bytes, std::uint32_t length) {
  const std::uint32_t a = normalise(address);
  const Hit hit = writableRange(a, length);
  if (length > 0) std::memcpy(held_[hit.range].bytes.data() + hit.offset, bytes, length);
  forgetPlaces(hit.range, a, length);
}

void HostMemory::writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex) {
  const std::uint32_t a = normalise(address);
  const Hit hit = writableRange(a, 4);
  Held& h = held_[hit.range];
  std::memcpy(h.bytes.data() + hit.offset, &vertex.sxy, 4);  // little-endian host
  // The place list is allocated only when the first vertex is written to this range.
  if (h.places.empty()) {
    if (!sparePlaces_.empty()) {
      h.places = std::move(sparePlaces_.back());
      sparePlaces_.pop_back();
    }
    h.places.assign(placeWords(h.base, endOf(h)), std::nullopt);
  }
  h.places[(a >> 2) - (h.base >> 2)] = vertex.place;
}

bool HostMemory::read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const {
  const std::optional<Hit> hit = find(address);
  // false only when no range holds the start, letting callers fall back. A range that holds the
  // start but not the whole length is fatal.
  if (!hit) return false;
  const Held& h = held_[hit->range];
  if (std::uint64_t{hit->offset} + length > h.bytes.size()) {
    fatal("a {}-byte read at 0x{:08X} runs past its host range", length, normalise(address));
  }
  if (length > 0) std::memcpy(out, h.bytes.data() + hit->offset, length);
  return true;
}

void HostMemory::readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const {
  std::fill(out.begin(), out.end(), std::nullopt);
  const std::optional<Hit> hit = find(address);
  if (!hit) return;
  const Held& h = held_[hit->range];
  const std::size_t first = ((h.base + hit->offset) >> 2) - (h.base >> 2);
  // Entries past the range's place list stay null.
  for (std::size_t i = 0; i < out.size() && first + i < h.places.size(); ++i) out[i] = h.places[first + i];
}

void HostMemory::fallThrough(Core& core, std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
  if (length == 1) {
    out[0] = core.mem_r8(address);
  } else if (length == 2) {
    const std::uint16_t v = core.mem_r16(address);
    std::memcpy(out, &v, 2);
  } else {
    const std::uint32_t v = core.mem_r32(address);
    std::memcpy(out, &v, std::min<std::uint32_t>(length, 4));
  }
}

std::span<const std::uint8_t> HostMemory::view(std::uint32_t address, std::uint32_t length) const {
  const std::optional<Hit> hit = find(address);
  if (!hit || std::uint64_t{hit->offset} + length > held_[hit->range].bytes.size()) {
    fatal("no host range holds {} bytes at 0x{:08X}", length, normalise(address));
  }
  return std::span<const std::uint8_t>(held_[hit->range].bytes).subspan(hit->offset, length);
}

void HostMemory::forgetPlaces(std::size_t range, std::uint32_t address, std::uint32_t length) {
  Held& h = held_[range];
  if (h.places.empty() || length == 0) return;
  // Covers every word the bytes touch; for example base 0x100, address 0x106 and length 4 clear
  // words 1 and 2.
  const std::uint64_t first = (address >> 2) - (h.base >> 2);
  const std::uint64_t last = ((std::uint64_t{address} + length - 1) >> 2) - (h.base >> 2);
  for (std::uint64_t w = first; w <= last && w < h.places.size(); ++w) h.places[w].reset();
}

void HostMemory::clear() {
  // Buffers go to the spare pools for reuse rather than being freed.
  for (Held& h : held_) {
    spareBytes_.push_back(std::move(h.bytes));
    if (!h.places.empty()) sparePlaces_.push_back(std::move(h.places));
  }
  held_.clear();
  lastHit_.reset();
}

void EmitMemory::readWords(std::uint32_t address, std::span<std::uint32_t> out) const {
  if (host_ != nullptr) {
    const std::uint64_t bytes = std::uint64_t{out.size()} * 4;
    // The whole block is tried first; the length must fit 32 bits.
    if (bytes <= 0xFFFFFFFFu &&
        host_->read(address, reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::uint32_t>(bytes))) {
      return;
    }
  }
  // Reached only when no host range holds the start; each word then comes from a host range or
  // else from core memory.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(4 * i);
    if (host_ != nullptr && host_->read(a, reinterpret_cast<std::uint8_t*>(&out[i]), 4)) continue;
    out[i] = core_.mem_r32(a);
  }
}

void EmitMemory::readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const {
  // With host memory present, places come only from it; the core's noted places are not consulted.
  if (host_ != nullptr) {
    host_->readPlaces(address, out);
    return;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(4 * i);
    const auto noted = core_.vertexPlaces.at(a, core_.mem_r32(a));
    out[i] = noted ? std::optional<GtePlace>(noted->place) : std::nullopt;
  }
}

std::uint32_t EmitMemory::placingSite(std::uint32_t address, std::span<const std::uint32_t> words) const {
  if (host_ != nullptr) return 0;
  std::optional<std::uint32_t> site;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto noted = core_.vertexPlaces.at(address + static_cast<std::uint32_t>(4 * i), words[i]);
    if (!noted) continue;
    // 0 when sites disagree; 0 also when host memory is present or when no word has a noted place.
    if (site && *site != noted->site) return 0;
    site = noted->site;
  }
  return site.value_or(0);
}

}  // namespace psx::present
