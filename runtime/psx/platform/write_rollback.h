// The journal with which a guest redraw undoes its guest writes: pre-images of
// every booked store, nested runs, and host ranges that a run keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace psx {

class WriteRollback {
 public:
  struct Entry {
    std::uint8_t* pointer = nullptr;
    std::uint32_t length = 0;
    std::uint64_t offset = 0;  // of its pre-image in the saved bytes
  };
  struct Range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
  };
  struct Run {
    std::uint64_t firstEntry = 0;
    std::uint64_t savedSize = 0;
    std::uint64_t firstKept = 0;
    std::uint32_t previousRun = 0;
    std::uint8_t valid = 1;
    std::uint8_t settled = 1;
  };

  bool armed() const { return !runs_.empty(); }
  // The number of the innermost armed run; tables that follow the rollback save
  // a pre-image once per value of it.
  std::uint32_t stamp() const { return currentRun_; }
  std::size_t depth() const { return runs_.size(); }

  // Pushes a run and returns its number.
  std::uint32_t arm();
  // Undoes the innermost run's writes that it does not keep; kept writes move to
  // the enclosing run. Nothing happens when no run is armed.
  void rollBack();
  // Called with every span rollBack restores, so that code compiled from the
  // rolled-back bytes is revoked.
  using RestoreListener = void (*)(void* opaque, const std::uint8_t* pointer, std::uint32_t length);
  void onRestore(RestoreListener listener, void* opaque) {
    listener_ = listener;
    listenerOpaque_ = opaque;
  }
  // Saves the pre-image of [pointer, pointer + length) and answers whether every
  // armed run keeps that range (the store then lasts).
  bool note(void* pointer, std::uint32_t length);
  // Whether run `run` (0 outermost) keeps [begin, end).
  bool keeps(std::uint64_t run, std::uintptr_t begin, std::uintptr_t end);
  // The innermost run keeps [pointer, pointer + length); ignored when no run is armed.
  void keep(const void* pointer, std::size_t length);
  // The innermost run keeps nothing, whatever keep said; ignored when no run is armed.
  void keepNothing() {
    if (!runs_.empty()) runs_.back().valid = 0;
  }

  const std::vector<Entry>& entries() const { return entries_; }
  const std::vector<Range>& keptRanges() const { return kept_; }

 private:
  void settle(std::size_t run);
  std::size_t keptEnd(std::size_t run) const;

  std::vector<Entry> entries_;
  std::vector<std::uint8_t> saved_;
  std::vector<Range> kept_;
  std::vector<Run> runs_;
  std::uint32_t armedCount_ = 0;
  std::uint32_t currentRun_ = 0;
  RestoreListener listener_ = nullptr;
  void* listenerOpaque_ = nullptr;
};

}  // namespace psx
