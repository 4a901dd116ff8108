/*
 * Journals guest stores so that nested runs can be undone. note saves each store's pre-image bytes
 * in saved_ and records an Entry. arm pushes a Run that records where its entries, saved bytes and
 * kept ranges begin. keep adds host ranges that the innermost run leaves intact. rollBack restores
 * the innermost run's stores that it does not keep, newest first, and hands the kept ones to the
 * enclosing run. Each run's kept ranges are a slice of kept_ that settle sorts and merges lazily
 * before lookup.
 */
#include "runtime/psx/platform/write_rollback.h"

#include <algorithm>
#include <cstring>

namespace psx {

// A run's kept ranges end where the next run's begin; the last run's end at the end of kept_.
std::size_t WriteRollback::keptEnd(std::size_t run) const {
  return run + 1 < runs_.size() ? runs_[run + 1].firstKept : kept_.size();
}

void WriteRollback::settle(std::size_t run) {
  Run& r = runs_[run];
  if (r.settled) return;
  const auto first = kept_.begin() + static_cast<std::ptrdiff_t>(r.firstKept);
  const auto last = kept_.begin() + static_cast<std::ptrdiff_t>(keptEnd(run));
  std::sort(first, last, [](const Range& a, const Range& b) { return a.begin < b.begin; });
  auto out = first;
  for (auto it = first; it != last; ++it) {
    // Ranges that touch or overlap merge: [0,4) and [4,8) become [0,8), because begin <= the
    // previous end.
    if (out != first && it->begin <= (out - 1)->end) {
      (out - 1)->end = std::max((out - 1)->end, it->end);
    } else {
      *out++ = *it;
    }
  }
  // Only the innermost run can be unsettled, so the merged tail may be dropped.
  kept_.erase(out, last);
  r.settled = 1;
}

std::uint32_t WriteRollback::arm() {
  // The outgoing innermost run is settled before the push, because only the innermost run may hold
  // unsorted ranges.
  if (!runs_.empty()) settle(runs_.size() - 1);
  runs_.push_back(Run{entries_.size(), saved_.size(), kept_.size(), currentRun_, 1, 1});
  ++armedCount_;
  // rollBack does not lower armedCount_, so a new run gets a fresh number rather than one already
  // handed out. The Run keeps the previous number for rollBack to restore.
  currentRun_ = armedCount_;
  return currentRun_;
}

bool WriteRollback::keeps(std::uint64_t run, std::uintptr_t begin, std::uintptr_t end) {
  if (run >= runs_.size() || !runs_[run].valid) return false;
  settle(run);
  const auto first = kept_.begin() + static_cast<std::ptrdiff_t>(runs_[run].firstKept);
  const auto last = kept_.begin() + static_cast<std::ptrdiff_t>(keptEnd(run));
  if (first == last) return false;
  // The range just before the first one starting after begin is the only one that can contain
  // begin, because settled ranges are sorted and disjoint.
  auto it = std::upper_bound(first, last, begin, [](std::uintptr_t b, const Range& r) { return b < r.begin; });
  if (it == first) return false;
  // Only a store that lies wholly inside one kept range is kept: a store that
  // straddles a kept range's edge is rolled back whole, bytes inside included,
  // so no partly-kept word survives.
  return (it - 1)->end >= end;
}

bool WriteRollback::note(void* pointer, std::uint32_t length) {
  auto* p = static_cast<std::uint8_t*>(pointer);
  entries_.push_back(Entry{p, length, saved_.size()});
  saved_.insert(saved_.end(), p, p + length);
  // With no kept ranges at all, no run can keep the store.
  if (kept_.empty()) return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Every run must keep the range for the store to last; one refusal means a rollback can undo it.
  for (std::size_t run = runs_.size(); run-- > 0;) {
    if (!keeps(run, begin, begin + length)) return false;
  }
  return true;
}

void WriteRollback::keep(const void* pointer, std::size_t length) {
  if (runs_.empty()) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(pointer);
  kept_.push_back(Range{begin, begin + length});
  runs_.back().settled = 0;
}

void WriteRollback::rollBack() {
  if (runs_.empty()) return;
  const std::size_t inner = runs_.size() - 1;
  const Run run = runs_[inner];
  std::vector<bool> kept(entries_.size() - run.firstEntry, false);
  // Restoring newest first lets the oldest pre-image of the same bytes land last, so overlapping
  // stores end at their state from before the run.
  for (std::size_t i = entries_.size(); i-- > run.firstEntry;) {
    const Entry& e = entries_[i];
    const auto begin = reinterpret_cast<std::uintptr_t>(e.pointer);
    if (keeps(inner, begin, begin + e.length)) {
      kept[i - run.firstEntry] = true;
    } else {
      std::memcpy(e.pointer, saved_.data() + e.offset, e.length);
      if (listener_ != nullptr) listener_(listenerOpaque_, e.pointer, e.length);
    }
  }
  // Rolling back the outermost run empties the whole journal.
  if (runs_.size() == 1) {
    entries_.clear();
    saved_.clear();
    kept_.clear();
    runs_.clear();
    currentRun_ = run.previousRun;
    return;
  }
  // Kept writes become the enclosing run's: their pre-images move down so that the
  // outer run restores them unless it keeps them too.
  std::size_t out = run.firstEntry;
  std::uint64_t savedEnd = run.savedSize;
  for (std::size_t i = run.firstEntry; i < entries_.size(); ++i) {
    if (!kept[i - run.firstEntry]) continue;
    Entry e = entries_[i];
    // Kept pre-images are packed down from the run's saved start. Offsets rise with the entries,
    // so savedEnd never passes the source, and memmove handles any overlap.
    std::memmove(saved_.data() + savedEnd, saved_.data() + e.offset, e.length);
    e.offset = savedEnd;
    savedEnd += e.length;
    entries_[out++] = e;
  }
  entries_.resize(out);
  saved_.resize(savedEnd);
  // The run's kept ranges are dropped, so from here its kept writes are judged by the outer runs'
  // ranges.
  kept_.resize(run.firstKept);
  runs_.pop_back();
  currentRun_ = run.previousRun;
}

}  // namespace psx
