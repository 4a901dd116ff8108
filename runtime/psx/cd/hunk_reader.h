// Cache of decompressed CHD hunks for the disc: 32 slots, filled on demand by the
// emulation thread and ahead of it by four worker threads with handles of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chd/chd.h"

namespace psx::cd {

class HunkReader {
public:
  static constexpr std::uint32_t kSlots = 32;
  static constexpr std::uint32_t kWorkers = 4;
  static constexpr std::uint32_t kReadAhead = 12;

  enum class SlotState : std::uint8_t { empty = 0, queued = 1, filling = 2, ready = 3 };

  struct Lookup {
    const std::uint8_t* data = nullptr;  // valid until the next lookup; null when unreadable
    bool hit = false;                    // the hunk was ready when asked for
  };

  struct SlotView {
    std::uint32_t hunk;
    SlotState state;
  };

  // `chd` stays the caller's and is used only by the thread that calls `hunk`.
  HunkReader(chd_file* chd, std::string path);
  ~HunkReader();
  HunkReader(const HunkReader&) = delete;
  HunkReader& operator=(const HunkReader&) = delete;

  // The one lookup; emulation thread only.
  Lookup hunk(std::uint32_t n);

  std::uint32_t hunkBytes() const { return hunkBytes_; }
  std::uint32_t totalHunks() const { return totalHunks_; }
  // A copy of the slot table, for diagnostics.
  std::vector<SlotView> slots() const;

private:
  struct Slot {
    std::uint32_t hunk = 0;
    std::uint64_t stamp = 0;
    SlotState state = SlotState::empty;
  };

  std::optional<std::uint32_t> find(std::uint32_t n) const;
  std::optional<std::uint32_t> victim() const;
  void queueAhead(std::uint32_t n);
  // Decodes slot `s`, already marked filling, with `handle` while the lock is released.
  bool fill(std::unique_lock<std::mutex>& lock, std::uint32_t s, chd_file* handle);
  std::uint8_t* slice(std::uint32_t s) { return buffer_.data() + std::size_t(s) * hunkBytes_; }
  void work(chd_handle handle);

  chd_file* chd_;
  std::string path_;
  std::uint32_t hunkBytes_;
  std::uint32_t totalHunks_;
  std::vector<std::uint8_t> buffer_;
  Slot slots_[kSlots];
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ready_;
  std::uint64_t tick_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace psx::cd
