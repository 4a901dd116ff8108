/*
 * Tracks the guest code images of one machine as a growing list of entries, each with physical
 * ranges, a content key and an identity made of an id and a generation. activate and adopt append
 * entries; deactivate and subtractRange switch entries off or shrink them; entries are never
 * erased, so describe can still name an identity that is no longer active. Both resolve overloads
 * walk the list newest-first, so a later image shadows an earlier one over the same addresses.
 * Every mutation ends in changed(), which moves the catalog revision and the machine's shared code
 * revision together.
 */
#include "runtime/cpu/image_catalog.h"

#include <stdexcept>

namespace psx::cpu {

namespace {

constexpr std::uint32_t kPhysicalMask = 0x1FFFFFFF;

// Half-open ranges that are non-empty and end inside the 0x20000000-byte physical space that
// masking with kPhysicalMask leaves.
bool valid(GuestAddressRange r) { return r.begin < r.end && r.end <= 0x20000000u; }
// Half-open, so touching ranges such as [0,4) and [4,8) do not overlap.
bool overlaps(GuestAddressRange a, GuestAddressRange b) { return a.begin < b.end && b.begin < a.end; }
bool contains(GuestAddressRange r, std::uint32_t p) { return p >= r.begin && p < r.end; }

}  // namespace

ImageCatalog::ImageCatalog(std::uint64_t& codeRevision) : codeRevision_(codeRevision) {}
ImageCatalog::~ImageCatalog() = default;

// The shared code revision is bumped as well, so anything validated against it, such as the
// dispatcher's classification cache, goes stale after any catalog change.
void ImageCatalog::changed() {
  ++revision_;
  ++codeRevision_;
}

// Both id and generation must match, and inactive entries are skipped, so a deactivated identity
// is treated as unknown.
ImageCatalog::Entry* ImageCatalog::findActive(ImageIdentity identity) {
  for (Entry& e : entries_) {
    if (e.active && e.id == identity.id && e.generation == identity.generation) return &e;
  }
  return nullptr;
}

// id and generation come from separate counters that both start at 1, so the first identity is
// {1,1} and the pair {0,0} is never issued.
ImageIdentity ImageCatalog::activate(std::string name, GuestAddressRange range, std::uint64_t contentKey) {
  Entry e;
  e.name = std::move(name);
  e.ranges.push_back(range);
  e.contentKey = contentKey;
  e.id = nextId_++;
  e.generation = nextGeneration_++;
  e.active = true;
  entries_.push_back(std::move(e));
  changed();
  // Read from back() because e was moved into the vector.
  return {entries_.back().id, entries_.back().generation};
}

bool ImageCatalog::deactivate(ImageIdentity identity) {
  Entry* e = findActive(identity);
  if (e == nullptr) return false;
  e->active = false;
  changed();
  return true;
}

// Splits each overlapping range around the removed one: [0x1000,0x3000) minus [0x1800,0x2000)
// leaves [0x1000,0x1800) and [0x2000,0x3000), returning 2. Removing everything deactivates the
// image and returns 0. changed() runs even when nothing overlapped.
std::size_t ImageCatalog::subtractRange(ImageIdentity identity, GuestAddressRange range) {
  if (!valid(range)) throw std::invalid_argument("image range subtraction requires a valid physical range");
  Entry* e = findActive(identity);
  if (e == nullptr) return 0;
  std::vector<GuestAddressRange> kept;
  for (const GuestAddressRange& r : e->ranges) {
    if (!overlaps(r, range)) {
      kept.push_back(r);
      continue;
    }
    if (r.begin < range.begin) kept.push_back({r.begin, range.begin});
    if (r.end > range.end) kept.push_back({range.end, r.end});
  }
  e->ranges = std::move(kept);
  if (e->ranges.empty()) e->active = false;
  changed();
  return e->ranges.size();
}

std::optional<ImageIdentity> ImageCatalog::resolve(std::uint32_t pc) const {
  // Segment bits are dropped, so 0x80010000 and 0x00010000 resolve to the same image.
  const std::uint32_t p = pc & kPhysicalMask;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->active) continue;
    for (const GuestAddressRange& r : it->ranges) {
      if (contains(r, p)) return ImageIdentity{it->id, it->generation};
    }
  }
  return std::nullopt;
}

// The range is not masked and must already be physical. Only the first overlapping range of the
// newest overlapping image decides: a range that sticks out of it yields nothing, and older images
// are never consulted.
std::optional<ImageIdentity> ImageCatalog::resolve(GuestAddressRange range) const {
  if (!valid(range)) return std::nullopt;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->active) continue;
    for (const GuestAddressRange& r : it->ranges) {
      if (!overlaps(r, range)) continue;
      if (r.begin <= range.begin && range.end <= r.end) return ImageIdentity{it->id, it->generation};
      return std::nullopt;  // straddles the edge of the newest overlapping image
    }
  }
  return std::nullopt;
}

std::size_t ImageCatalog::activeCount() const {
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.active ? 1 : 0;
  return n;
}

std::vector<ImageDescription> ImageCatalog::activeResidencies() const {
  std::vector<ImageDescription> out;
  for (const Entry& e : entries_) {
    if (e.active) out.push_back({e.name, e.contentKey, e.ranges});
  }
  return out;
}

std::vector<ImageIdentity> ImageCatalog::activeIdentities() const {
  std::vector<ImageIdentity> out;
  for (const Entry& e : entries_) {
    if (e.active) out.push_back({e.id, e.generation});
  }
  return out;
}

// Active entries are matched in order against the list; the first disagreement deactivates that
// entry and every later active entry, including any beyond the list's length. The unmatched tail
// of the list is appended with fresh identities. Example: active A,B,C adopting A,B',D keeps A,
// deactivates B and C, and adds B' and D.
void ImageCatalog::adopt(const std::vector<ImageDescription>& images) {
  std::size_t matched = 0;
  bool mismatch = false;
  for (Entry& e : entries_) {
    if (!e.active) continue;
    if (!mismatch && matched < images.size() && images[matched].name == e.name &&
        images[matched].contentKey == e.contentKey && images[matched].ranges == e.ranges) {
      ++matched;
      continue;
    }
    mismatch = true;
    e.active = false;
  }
  for (std::size_t i = matched; i < images.size(); ++i) {
    Entry e;
    e.name = images[i].name;
    e.ranges = images[i].ranges;
    e.contentKey = images[i].contentKey;
    e.id = nextId_++;
    e.generation = nextGeneration_++;
    e.active = true;
    entries_.push_back(std::move(e));
  }
  changed();
}

// Inactive entries are searched too, so an old identity can still be described.
std::optional<ImageDescription> ImageCatalog::describe(ImageIdentity identity) const {
  for (const Entry& e : entries_) {
    if (e.id == identity.id && e.generation == identity.generation) {
      return ImageDescription{e.name, e.contentKey, e.ranges};
    }
  }
  return std::nullopt;
}

}  // namespace psx::cpu
