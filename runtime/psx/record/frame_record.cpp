// Building, annotating and splicing frame records.
#include "runtime/psx/record/frame_record.h"

#include "ostrel/log.h"

namespace psx::present {
namespace {

constexpr std::string_view kChannel = "record";

// Swapping with an empty vector frees the capacity that clear() would keep.
template <typename T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

// clear() keeps the capacity, so the next frame's record reuses it; reset sets the other fields
// itself.
void FrameRecord::clearContents() {
  entries.clear();
  clutPool.clear();
  uploadPool.clear();
  slotStarts.clear();
  tableExits.clear();
  chainRuns.clear();
}

// With isIntact false, every adder ignores this record until the next reset.
void FrameRecord::reset(std::uint64_t n, bool isIntact) {
  number = n;
  intact = isIntact;
  clearContents();
  drawEntryField.reset();
  windows = {};
}

void FrameRecord::append(const Entry& entry) {
  if (!intact) return;
  // At 0x40000 entries the whole record is dropped, not just this entry, so it is not left as a
  // shortened list.
  if (entries.size() >= kMaxEntries) {
    ostrel::warn(kChannel, "record {} reached {} entries; it is marked incomplete", number, kMaxEntries);
    markIncomplete();
    return;
  }
  entries.push_back(entry);
}

std::uint32_t FrameRecord::appendClut(std::span<const std::uint16_t> halfwords) {
  if (!intact) return kNoClut;
  if (clutPool.size() + halfwords.size() > kMaxPoolHalfwords) {
    ostrel::warn(kChannel, "record {} CLUT pool reached {} halfwords; it is marked incomplete", number,
                 kMaxPoolHalfwords);
    markIncomplete();
    return kNoClut;
  }
  // Returns the old pool size: a pool of 32 halfwords given a 16-halfword CLUT returns 32 and
  // grows to 48.
  const auto first = static_cast<std::uint32_t>(clutPool.size());
  clutPool.insert(clutPool.end(), halfwords.begin(), halfwords.end());
  return first;
}

void FrameRecord::appendUpload(VramUpload upload, std::span<const std::uint16_t> pixels) {
  if (!intact) return;
  if (uploadPool.size() + pixels.size() > kMaxPoolHalfwords) {
    ostrel::warn(kChannel, "record {} upload pool reached {} halfwords; it is marked incomplete", number,
                 kMaxPoolHalfwords);
    markIncomplete();
    return;
  }
  // Any poolOffset the caller set is replaced by where these pixels start; they go in before the
  // entry, and if append then hits the entry limit, markIncomplete releases them with the rest.
  upload.poolOffset = static_cast<std::uint32_t>(uploadPool.size());
  uploadPool.insert(uploadPool.end(), pixels.begin(), pixels.end());
  append(upload);
}

void FrameRecord::markIncomplete() {
  // A second call does nothing; drawEntryField and windows survive the drop.
  if (!intact) return;
  intact = false;
  release(entries);
  release(clutPool);
  release(uploadPool);
  release(slotStarts);
  release(tableExits);
  release(chainRuns);
}

void FrameRecord::beginSlot(OtSlot slot, bool descending, const RecordDrawState& state) {
  // Stores where the slot's first entry will land, e.g. 5 when five entries already exist.
  if (intact) slotStarts.push_back({slot, entries.size(), descending, state});
}

void FrameRecord::exitTable(std::uint16_t table, const RecordDrawState& state) {
  if (intact) tableExits.push_back({table, entries.size(), state});
}

void FrameRecord::beginChain(std::uint32_t head, const RecordDrawState& state) {
  // A run starts empty and endChain closes only the newest one: begun at 10, it ends at 13 after
  // three appends.
  if (intact) chainRuns.push_back({head, entries.size(), entries.size(), state});
}

void FrameRecord::endChain() {
  if (intact && !chainRuns.empty()) chainRuns.back().end = entries.size();
}

std::span<const std::uint16_t> FrameRecord::clut(const DrawPrimitive& p) const {
  if (p.clutOffset == kNoClut) return {};
  // Mode 0 takes 16 halfwords, any other mode 256; the 64-bit sum cannot wrap however large the
  // offset.
  const std::uint64_t count = p.state.mode == 0 ? 16 : 256;
  if (std::uint64_t{p.clutOffset} + count > clutPool.size()) return {};
  return {clutPool.data() + p.clutOffset, count};
}

std::span<const std::uint16_t> FrameRecord::pixels(const VramUpload& u) const {
  if (u.width < 0 || u.height < 0) return {};
  const std::uint64_t count = std::uint64_t(u.width) * std::uint64_t(u.height);
  if (std::uint64_t{u.poolOffset} + count > uploadPool.size()) return {};
  return {uploadPool.data() + u.poolOffset, count};
}

std::optional<std::int32_t> FrameRecord::undrawnRowParity() const {
  // Only the newest primitive or fill decides: a -1 there gives none even if older entries had a
  // parity.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::int32_t parity;
    if (const auto* p = std::get_if<DrawPrimitive>(&*it)) {
      parity = p->state.skip;
    } else if (const auto* f = std::get_if<VramFill>(&*it)) {
      parity = f->parity;
    } else {
      continue;
    }
    if (parity < 0) return std::nullopt;
    return parity;
  }
  return std::nullopt;
}

void FrameRecord::splice(const FrameRecord& source, std::span<ChainSplice> splices) {
  // assignPools clears the slot, table and chain lists, whose indices would not fit the spliced
  // entries.
  assignPools(source);
  drawEntryField = source.drawEntryField;
  std::uint64_t cursor = 0;
  const std::uint64_t total = source.entries.size();
  // Runs are taken in the given order with begin and end clamped to the source size, and the
  // cursor only moves forward. Example: 10 entries and a run [3,6) replaced by 2 entries give
  // entries 0-2, the 2 replacements at placedAt 3, then 6-9, 9 in all.
  for (ChainSplice& s : splices) {
    const std::uint64_t begin = std::min(s.run.begin, total);
    if (begin > cursor) entries.insert(entries.end(), source.entries.begin() + cursor, source.entries.begin() + begin);
    s.placedAt = entries.size();
    entries.insert(entries.end(), s.replacement.begin(), s.replacement.end());
    cursor = std::max(cursor, std::min(s.run.end, total));
  }
  entries.insert(entries.end(), source.entries.begin() + cursor, source.entries.end());
}

// drawEntryField is left alone here; splice copies it itself.
void FrameRecord::assignPools(const FrameRecord& source) {
  number = source.number;
  intact = source.intact;
  windows = source.windows;
  clutPool = source.clutPool;
  uploadPool = source.uploadPool;
  entries.clear();
  slotStarts.clear();
  tableExits.clear();
  chainRuns.clear();
}

// The pools stay, so the replacements' offsets still index them; the structure lists go because
// their indices referred to the old entries.
void FrameRecord::replaceEntries(std::span<const Entry> replacement) {
  if (!intact) return;
  entries.assign(replacement.begin(), replacement.end());
  slotStarts.clear();
  tableExits.clear();
  chainRuns.clear();
}

}  // namespace psx::present
