/*
 * Keeps one 48-byte record and one presence bit for each RAM and scratchpad word, plus a record
 * for each general register, so a projected place follows a value through stores and loads. A
 * lookup succeeds only while the word still holds the value it was noted with. The tables are
 * allocated on the first note or kept span and are dropped when tracking stops. Changes to
 * records, presence bits, carried registers and the current face first hand their pre-image to the
 * WriteRollback when it is armed; a stamp comparison limits the presence words, the carried set
 * and the face to one save per run. Face-sort sites, registered once per function, set a depth
 * shift that inFace() applies.
 */
#include "runtime/psx/cpu/vertex_places.h"

#include <algorithm>
#include <new>

#include "runtime/psx/platform/write_rollback.h"

namespace psx::cpu {

namespace {

template <typename T>
T* zeroed(std::size_t count) {
  // calloc hands large blocks over as untouched zero pages, so the 24 MiB of
  // records cost nothing until places are noted.
  void* p = std::calloc(count, sizeof(T));
  // A failed allocation is reported as std::bad_alloc, as operator new would report it.
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

VertexPlaces::VertexPlaces(WriteRollback& rollback) : rollback_(rollback) {}

VertexPlaces::~VertexPlaces() = default;

void VertexPlaces::reclaim() {
  if (!retired_.empty() && !rollback_.armed()) retired_.clear();
}

void VertexPlaces::ensureTables() {
  if (tables_) return;
  reclaim();
  auto t = std::make_unique<Tables>();
  // The presence bits and run tags have one entry per 64 words; the records have one per word.
  t->presence.reset(zeroed<std::uint64_t>(kPresenceWords));
  t->records.reset(zeroed<Record>(kWords));
  t->runTags.reset(zeroed<std::uint32_t>(kPresenceWords));
  // The raw pointers serve the lookups; they are cleared together with tables_ when tracking
  // stops.
  presence_ = t->presence.get();
  records_ = t->records.get();
  runTags_ = t->runTags.get();
  tables_ = std::move(t);
}

void VertexPlaces::track(bool on) {
  if (on == tracking_) return;
  tracking_ = on;
  // Register places are dropped whichever way tracking switches, with their pre-image saved first
  // so that a rollback restores them.
  keepCarried();
  carried_.mask = 0;
  if (on) {
    reclaim();
    return;
  }
  presence_ = nullptr;
  records_ = nullptr;
  runTags_ = nullptr;
  if (!tables_) return;
  // An armed run may still restore bytes into these tables, so they are retired rather than freed;
  // with no run armed, any earlier retired tables are freed with them.
  if (rollback_.armed()) {
    retired_.push_back(std::move(tables_));
  } else {
    retired_.clear();
    tables_.reset();
  }
}

void VertexPlaces::keepBits(std::uint32_t presenceWord) {
  // runTags_ holds, for each presence word, the stamp of the run that last saved it. Ten notes
  // into one 64-word block during one run therefore save its 8 bytes only once.
  if (!rollback_.armed() || runTags_ == nullptr || runTags_[presenceWord] == rollback_.stamp()) return;
  rollback_.note(&presence_[presenceWord], sizeof presence_[presenceWord]);
  runTags_[presenceWord] = rollback_.stamp();
}

void VertexPlaces::keepCarried() {
  if (!rollback_.armed() || carriedTag_ == rollback_.stamp()) return;
  rollback_.note(&carried_, sizeof carried_);
  carriedTag_ = rollback_.stamp();
}

void VertexPlaces::keepFace() {
  if (!rollback_.armed() || faceTag_ == rollback_.stamp()) return;
  rollback_.note(&face_, sizeof face_);
  faceTag_ = rollback_.stamp();
}

void VertexPlaces::note(std::uint32_t address, std::uint32_t value, const NotedPlace& place) {
  if (!tracking_) return;
  const auto index = wordIndex(address);
  if (!index) return;
  ensureTables();
  Record& record = records_[*index];
  // A record's pre-image is saved on every note, unlike the presence words.
  if (rollback_.armed()) rollback_.note(&record, sizeof record);
  record = Record{value, place};
  // For example, index 0x12345 lies in presence word 0x48D, at bit 5.
  const std::uint32_t word = *index >> 6;
  keepBits(word);
  presence_[word] |= std::uint64_t{1} << (*index & 63);
}

std::optional<NotedPlace> VertexPlaces::at(std::uint32_t address, std::uint32_t value) const {
  if (!tracking_) return std::nullopt;
  const auto index = wordIndex(address);
  if (!index || !hasPlace(*index)) return std::nullopt;
  const Record& record = records_[*index];
  // If the word has been overwritten with a different value since the note, the place no longer
  // applies.
  if (record.value != value) return std::nullopt;
  return record.place;
}

void VertexPlaces::clearBit(std::uint32_t wordIndex) {
  const std::uint32_t word = wordIndex >> 6;
  keepBits(word);
  presence_[word] &= ~(std::uint64_t{1} << (wordIndex & 63));
}

void VertexPlaces::unplace(std::uint32_t wordIndex) {
  if (hasPlace(wordIndex)) clearBit(wordIndex);
}

void VertexPlaces::forgetSpan(std::uint32_t address, std::uint32_t length) {
  if (presence_ == nullptr || length == 0) return;
  const std::uint64_t end = std::uint64_t{address} + length;
  // The loop starts at the word holding the first byte. The 64-bit end keeps a span ending at the
  // top of the address space from wrapping: address 0xFFFFFFFE with length 2 ends at 0x100000000.
  for (std::uint64_t a = address & ~3u; a < end;) {
    const auto index = wordIndex(static_cast<std::uint32_t>(a));
    if (!index) {
      a += 4;
    } else if (presence_[*index >> 6] == 0) {
      // For example, index 0x100 in an empty presence word skips 64 words, or 256 bytes, to index
      // 0x140.
      a += 4 * (64 - (*index & 63));  // no place in the rest of this presence word
    } else {
      if (hasPlace(*index)) clearBit(*index);
      a += 4;
    }
  }
}

void VertexPlaces::keepPlaces(std::uint32_t address, std::uint32_t length) {
  if (!tracking_ || length == 0) return;
  const auto first = wordIndex(address);
  // Using length - 1 keeps the last byte in range: address 0x80000000 with length 4 ends at
  // 0x80000003, in the same word.
  const auto last = wordIndex(address + (length - 1));
  if (!first || !last) return;
  ensureTables();
  const auto keepRange = [&](std::uint32_t from, std::uint32_t to) {
    // Both the records and the presence words that cover them are kept.
    rollback_.keep(&records_[from], std::size_t{to - from + 1} * sizeof(Record));
    rollback_.keep(&presence_[from >> 6], std::size_t{(to >> 6) - (from >> 6) + 1} * sizeof(std::uint64_t));
  };
  if (*first <= *last) {
    keepRange(*first, *last);
  } else {
    // A span that runs on through the next RAM mirror.
    keepRange(*first, kScratchpadFirstWord - 1);
    keepRange(0, *last);
  }
}

void VertexPlaces::carry(unsigned reg, std::uint32_t value, const NotedPlace& place) {
  // Register 0 always reads zero and never carries a place.
  if (reg == 0 || reg >= 32 || !tracking_) return;
  keepCarried();
  carried_.records[reg] = Record{value, place};
  carried_.mask |= 1u << reg;
  // A carried place starts as not loaded; loadedPlaced sets the bit afterwards.
  carried_.loaded &= ~(1u << reg);
}

void VertexPlaces::loadedPlaced(unsigned reg, const std::optional<NotedPlace>& place, std::uint32_t value) {
  if (!place) {
    drop(reg);
    return;
  }
  carry(reg, value, *place);
  // carry refuses register 0, registers past 31 and an untracked state, so the loaded bit is set
  // only when the place was actually taken.
  if (carries(reg)) carried_.loaded |= 1u << reg;
}

void VertexPlaces::drop(unsigned reg) {
  if (!carries(reg)) return;
  keepCarried();
  carried_.mask &= ~(1u << reg);
}

void VertexPlaces::sortFaces(FaceSort site) {
  const bool known = std::any_of(faceSorts_.begin(), faceSorts_.end(),
                                 [&](const FaceSort& s) { return s.function == site.function; });
  // Sites are matched by function alone, so a second site in the same function is ignored.
  if (known) return;
  // Instructions whose hash bit is clear are rejected by faceSortFiltered without a search;
  // faceLoaded settles hash collisions with an exact match.
  faceFilter_ |= 1u << faceHash(site.instruction);
  faceSorts_.push_back(std::move(site));
}

void VertexPlaces::faceLoaded(const LoadedWord& word) {
  for (const FaceSort& site : faceSorts_) {
    if (site.function != word.function || site.instruction != word.instruction) continue;
    // A site without a scale function gives the face scale 0.
    const std::int32_t scale = site.scaleOf ? site.scaleOf(word.value, word) : 0;
    keepFace();
    face_ = CurrentFace{site.function, static_cast<float>(scale), site.bias};
    return;
  }
}

void VertexPlaces::endFace() {
  // The save is skipped when the face is already empty.
  if (face_.function == 0 && face_.scale == 0.0f && face_.bias == 0.0f) return;
  keepFace();
  face_ = CurrentFace{};
}

NotedPlace VertexPlaces::inFace(const NotedPlace& place) const {
  NotedPlace out = place;
  // Places with no depth are left unchanged. Otherwise e = (bias + w) * scale moves from depth
  // into w: depth 50, w 2, bias 3 and scale 4 give e 20, depth 30 and w 22.
  if (out.place.depth > 0.0f) {
    const float e = (face_.bias + out.place.w) * face_.scale;
    out.place.depth = std::max(0.0f, out.place.depth - e);
    out.place.w += e;
  }
  return out;
}

}  // namespace psx::cpu
