// Ordering-table attribution: which guest function wrote each GPU packet span
// and each watched word, how many stores each function made over how many pages,
// and how often each ran the GTE's perspective transforms, per guest frame.
// One per Core, all tables fixed inside the object; nothing here changes the machine.
// The Core's store path and GTE feed it, so its type sits beside the Core;
// diagnostics (runtime/psx/debug/ot_attr.cpp) define it and its debug verb.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "runtime/psx/core/guest_types.h"
#include "runtime/psx/core/packet_pool.h"

class Core;

namespace psx::debug {
class CommandArgs;
}

class OtAttr {
 public:
  static constexpr std::uint32_t kNoFrame = 0xFFFFFFFFu;
  static constexpr int kMaxSpans = 65536;
  static constexpr int kMaxGteCounts = 512;
  static constexpr int kMaxWatches = 8;
  static constexpr int kMaxWatchWords = 16384;
  static constexpr int kMaxFnStats = 256;
  static constexpr int kMaxPages = 8;

  struct StoreOrigin {
    std::uint32_t fn = 0;
    std::uint32_t caller = 0;
    std::uint32_t frame = 0;
  };
  // [lo, hi) in KSEG0 form, written by fn (called from caller); pc when opened.
  struct Span {
    std::uint32_t lo = 0, hi = 0, fn = 0, caller = 0, pc = 0;
  };
  struct WordRec {
    std::uint32_t fn = 0;
    std::uint32_t caller = 0;
    std::uint32_t frame = kNoFrame;  // never written
  };
  struct GteCount {
    std::uint32_t fn = 0;
    std::uint32_t calls = 0;
  };
  // [lo, hi) physical; the slot owns (hi - lo + 3) / 4 word records from firstWord.
  struct WatchSlot {
    std::uint32_t lo = 0, hi = 0, firstWord = 0;
    std::uint8_t active = 0;
  };
  struct FnStat {
    std::uint32_t fn = 0;
    std::uint32_t stores = 0;
    std::array<std::uint32_t, kMaxPages> pages{};  // distinct 4 KiB pages, physical
    int pageCount = 0;
    std::uint8_t pagesOverflowed = 0;
  };

  OtAttr() = default;
  OtAttr(const OtAttr&) = delete;
  OtAttr& operator=(const OtAttr&) = delete;

  // The frame driver declares frame n once per step, before the guest frame runs.
  void resetIfNewFrame(std::uint32_t n);
  void trackStoreSlow(Core* core, GuestSpan span);
  // After RTPS or RTPT.
  void trackGte(Core* core);
  std::uint32_t stampFrame();
  void refreshPool(Core* core);
  void reportFrameContract(const char* tag) const;

  // The span covering an address (any segment form); false when none does.
  bool lookupStore(std::uint32_t address, Span* out) const;
  // The record of the watched word holding an address and that word's physical address.
  bool watchLookup(std::uint32_t address, WordRec* out, std::uint32_t* word) const;
  const FnStat* fnStatFind(std::uint32_t fn) const;
  // The slot index, or -1 with watchRejected counted.
  int watchRegister(GuestSpan span);
  void recordFnStat(StoreOrigin origin, std::uint32_t address);
  // The span's address is already physical.
  void trackWatch(StoreOrigin origin, GuestSpan span);

  // The "otattr" debug verb: words after it choose the table, one address, the
  // packet listing, a trace, a watch or the writers of a range; every line goes to reply.
  void runCommand(Core& core, const psx::debug::CommandArgs& args,
                  const std::function<void(std::string_view)>& reply);

  // Whether the Core must call trackStoreSlow with the "otattr" channel off.
  bool hasWatches() const { return watchCount > 0; }

  psx::gpu::PacketPoolExtent pool;
  bool poolStale = true;
  bool poolWarned = false;
  std::uint32_t frame = kNoFrame;
  std::uint64_t preFrameStamps = 0;
  std::array<Span, kMaxSpans> spans{};
  int spanCount = 0;
  int spanOverflow = 0;
  bool spansSorted = true;
  std::uint32_t gteFrame = kNoFrame;
  std::array<GteCount, kMaxGteCounts> gteCounts{};
  int gteCount = 0;
  int gteOverflow = 0;
  std::array<WatchSlot, kMaxWatches> watches{};
  int watchCount = 0;
  int wordsUsed = 0;
  int watchRejected = 0;
  std::array<WordRec, kMaxWatchWords> watchWords{};
  std::uint32_t fnStatFrame = kNoFrame;
  std::array<FnStat, kMaxFnStats> fnStats{};
  int fnStatCount = 0;
  int fnStatOverflow = 0;

 private:
  StoreOrigin originOf(const Core& core);
};
