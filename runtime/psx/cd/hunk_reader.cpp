/*
 * Caches decompressed CHD hunks in kSlots slots over one buffer. A slot goes empty, queued,
 * filling, ready, or back to empty when its decode fails. hunk() bumps tick_, serves or decodes
 * the hunk with the caller's handle, then queues the hunks after it for worker threads, which
 * decode with handles of their own. One mutex guards slots_, tick_ and stop_; decodes run with it
 * released, ready_ announcing finished decodes and work_ new work or shutdown.
 */
#include "runtime/psx/cd/hunk_reader.h"

#include <limits>

#include "ostrel/log.h"

namespace psx::cd {

// A worker whose handle cannot be opened is skipped, so fewer than kWorkers threads may run; with
// none, hunks are decoded only on demand inside hunk().
HunkReader::HunkReader(chd_file* chd, std::string path)
    : chd_(chd),
      path_(std::move(path)),
      hunkBytes_(chd_get_header(chd)->hunkbytes),
      totalHunks_(chd_get_header(chd)->totalhunks),
      buffer_(std::size_t(kSlots) * hunkBytes_, 0) {
  // Each worker gets a handle of its own on the path, sharing the map the caller's
  // handle decoded: a map is decoded once however many threads read the image.
  workers_.reserve(kWorkers);
  for (std::uint32_t k = 0; k < kWorkers; ++k) {
    chd_file* raw = nullptr;
    std::string why;
    if (chd_open_shared(path_.c_str(), chd_, &raw, &why) != CHDERR_NONE) {
      ostrel::warn("disc", "hunk worker {} cannot open {}; it decodes nothing ahead ({})", k, path_, why);
      continue;
    }
    workers_.emplace_back([this, handle = chd_handle(raw)]() mutable { work(std::move(handle)); });
  }
}

HunkReader::~HunkReader() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a worker cannot miss it between checking stop_ and waiting on work_.
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

std::optional<std::uint32_t> HunkReader::find(std::uint32_t n) const {
  for (std::uint32_t s = 0; s < kSlots; ++s)
    if (slots_[s].state != SlotState::empty && slots_[s].hunk == n) return s;
  return std::nullopt;
}

// The least recently stamped slot that is not being decoded and was not stamped
// during this lookup.
std::optional<std::uint32_t> HunkReader::victim() const {
  std::optional<std::uint32_t> best;
  for (std::uint32_t s = 0; s < kSlots; ++s) {
    const Slot& slot = slots_[s];
    // Never-used slots keep stamp 0 and are taken first, and a queued slot may be taken back
    // before any worker starts it.
    if (slot.state == SlotState::filling || slot.stamp == tick_) continue;
    if (!best || slot.stamp < slots_[*best].stamp) best = s;
  }
  return best;
}

void HunkReader::queueAhead(std::uint32_t n) {
  // Keeps n + kReadAhead from wrapping; a hunk this high queues nothing.
  if (n > std::numeric_limits<std::uint32_t>::max() - kReadAhead) return;
  bool queued = false;
  // With n = 100 and 105 hunks, only hunks 101 to 104 are considered.
  for (std::uint32_t i = n + 1; i <= n + kReadAhead && i < totalHunks_; ++i) {
    if (auto s = find(i)) {
      // Restamping protects an already cached or pending hunk from victim() for the rest of this
      // lookup.
      slots_[*s].stamp = tick_;
      continue;
    }
    const auto v = victim();
    if (!v) break;
    slots_[*v] = Slot{i, tick_, SlotState::queued};
    queued = true;
  }
  if (queued) work_.notify_all();
}

bool HunkReader::fill(std::unique_lock<std::mutex>& lock, std::uint32_t s, chd_file* handle) {
  const std::uint32_t n = slots_[s].hunk;
  std::uint8_t* out = slice(s);
  // The slot stays filling, so no other thread picks, evicts or writes its slice while it is
  // decoded.
  lock.unlock();
  const bool ok = chd_read(handle, n, out) == CHDERR_NONE;
  lock.lock();
  slots_[s].state = ok ? SlotState::ready : SlotState::empty;
  ready_.notify_all();
  return ok;
}

HunkReader::Lookup HunkReader::hunk(std::uint32_t n) {
  if (n >= totalHunks_) return {};
  std::unique_lock lock(mutex_);
  ++tick_;
  bool hit = false;
  std::optional<std::uint32_t> slot = find(n);
  if (slot && slots_[*slot].state == SlotState::filling) {
    const std::uint32_t s = *slot;
    ready_.wait(lock, [&] { return slots_[s].state != SlotState::filling; });
    // A failed decode left the slot empty, so the hunk is decoded again below with the caller's
    // handle.
    if (slots_[s].state != SlotState::ready || slots_[s].hunk != n) slot.reset();
  } else if (slot && slots_[*slot].state == SlotState::ready) {
    hit = true;
  } else if (slot) {
    // Queued and not started: decode it here rather than wait for a worker.
    slots_[*slot] = Slot{n, tick_, SlotState::filling};
    if (!fill(lock, *slot, chd_)) return {};
  }
  if (!slot) {
    for (;;) {
      if (const auto v = victim()) {
        slot = v;
        slots_[*v] = Slot{n, tick_, SlotState::filling};
        if (!fill(lock, *v, chd_)) return {};
        break;
      }
      // Every slot is filling or stamped this lookup; wait until some decode finishes and frees
      // one.
      ready_.wait(lock);
    }
  }
  // Stamped before queueAhead so its victim() cannot evict the hunk being returned.
  slots_[*slot].stamp = tick_;
  queueAhead(n);
  return {slice(*slot), hit};
}

std::vector<HunkReader::SlotView> HunkReader::slots() const {
  std::lock_guard lock(mutex_);
  std::vector<SlotView> out;
  for (const Slot& s : slots_) out.push_back({s.hunk, s.state});
  return out;
}

void HunkReader::work(chd_handle handle) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The newest request first, so a seek does not wait behind stale read-ahead.
    std::optional<std::uint32_t> pick;
    for (std::uint32_t s = 0; s < kSlots; ++s) {
      const Slot& slot = slots_[s];
      if (slot.state != SlotState::queued) continue;
      // queueAhead gives one call's hunks the same stamp, so among them the lowest, nearest hunk
      // is decoded first.
      if (!pick || slot.stamp > slots_[*pick].stamp ||
          (slot.stamp == slots_[*pick].stamp && slot.hunk < slots_[*pick].hunk))
        pick = s;
    }
    if (stop_) return;
    if (!pick) {
      work_.wait(lock);
      continue;
    }
    slots_[*pick].state = SlotState::filling;
    // The result is not used: a failed read-ahead just leaves the slot empty.
    fill(lock, *pick, handle.get());
  }
}

}  // namespace psx::cd
