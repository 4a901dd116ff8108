/*
 * Books guest stores and GTE calls into fixed-size tables that say which guest function wrote
 * what. trackStoreSlow takes each store's origin from the dispatch stack, feeds the per-fn page
 * stats (channel on) and any watched words, then keeps only stores that overlap the packet pool,
 * merging them into spans that lookupStore searches later. The per-fn and GTE tables reset when a
 * stamp's frame differs from the one they hold; resetIfNewFrame empties the span table. Each table
 * drops entries past its capacity and counts them as overflow instead.
 */
#include "runtime/psx/core/ot_attr.h"

#include <algorithm>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/game/game_runtime.h"

namespace {

const ostrel::Channel kChannel{"otattr"};

constexpr std::uint32_t kPhysical = 0x1FFFFFFFu;

}  // namespace

// fn is the innermost dispatch-stack entry and caller the one below it. A depth of 0 or past the
// stack size leaves both as StoreOrigin's defaults.
OtAttr::StoreOrigin OtAttr::originOf(const Core& core) {
  StoreOrigin o;
  o.frame = stampFrame();
  const std::uint32_t depth = core.dispatchStack.depth;
  if (depth >= 1 && depth <= Core::kDispatchStackSize) {
    o.fn = core.dispatchStack.pcs[depth - 1];
    o.caller = depth >= 2 ? core.dispatchStack.pcs[depth - 2] : 0;
  }
  return o;
}

std::uint32_t OtAttr::stampFrame() {
  // Until a frame is declared, stamps read 0 and are counted so that reportFrameContract can tell
  // that no frame was ever begun.
  if (frame != kNoFrame) return frame;
  ++preFrameStamps;
  return 0;
}

void OtAttr::resetIfNewFrame(std::uint32_t n) {
  // Repeating the same frame number keeps the spans; only a change empties the table and marks it
  // sorted again.
  if (n == frame) return;
  frame = n;
  spanCount = 0;
  spanOverflow = 0;
  spansSorted = true;
}

void OtAttr::recordFnStat(StoreOrigin origin, std::uint32_t address) {
  // The first store stamped with a new frame discards the previous frame's stats.
  if (origin.frame != fnStatFrame) {
    fnStatFrame = origin.frame;
    fnStatCount = 0;
    fnStatOverflow = 0;
  }
  // Pages are 4 KB of the physical address: 0x80012345 and 0x00012FFC both give 0x00012000.
  const std::uint32_t page = address & 0x1FFFF000u;
  // A known fn counts the store and adds its page once; when its page list is full it sets
  // pagesOverflowed instead.
  for (int i = 0; i < fnStatCount; ++i) {
    FnStat& s = fnStats[i];
    if (s.fn != origin.fn) continue;
    ++s.stores;
    const auto pagesEnd = s.pages.begin() + s.pageCount;
    if (std::find(s.pages.begin(), pagesEnd, page) == pagesEnd) {
      if (s.pageCount < kMaxPages) {
        s.pages[s.pageCount++] = page;
      } else {
        s.pagesOverflowed = 1;
      }
    }
    return;
  }
  // Fns first seen after the table is full are only counted.
  if (fnStatCount == kMaxFnStats) {
    ++fnStatOverflow;
    return;
  }
  FnStat& s = fnStats[fnStatCount++];
  s = FnStat{};
  s.fn = origin.fn;
  s.stores = 1;
  s.pages[0] = page;
  s.pageCount = 1;
}

void OtAttr::trackWatch(StoreOrigin origin, GuestSpan span) {
  if (span.length == 0) return;
  // Covers every word the store touches, from the word holding its first byte to the one holding
  // its last. Address 0x100 with length 6 gives words 0x100 and 0x104.
  const std::uint64_t first = span.address & 0x1FFFFFFCu;
  const std::uint64_t last = (std::uint64_t{span.address & kPhysical} + span.length - 1) & ~std::uint64_t{3};
  for (std::uint64_t w = first; w <= last; w += 4) {
    // Each word goes to the first active slot that covers it. The record sits at firstWord + (w -
    // lo) / 4 in the shared word pool.
    for (int i = 0; i < watchCount; ++i) {
      const WatchSlot& slot = watches[i];
      if (slot.active == 0 || w < slot.lo || w >= slot.hi) continue;
      watchWords[slot.firstWord + (w - slot.lo) / 4] = WordRec{origin.fn, origin.caller, origin.frame};
      break;
    }
  }
}

void OtAttr::trackStoreSlow(Core* core, GuestSpan span) {
  const std::uint32_t a = span.address;
  const std::uint32_t len = span.length;
  const StoreOrigin origin = originOf(*core);
  if (kChannel.on()) recordFnStat(origin, a & kPhysical);
  if (watchCount > 0) trackWatch(origin, {a & kPhysical, len});
  // A pool extent marked stale by an earlier store is read again before this store is tested
  // against it.
  if (poolStale) refreshPool(core);

  // Stores are put in KSEG0 form so that spans and lookups compare one address form.
  const GuestSpan s{(a & kPhysical) | kKseg0, len};
  // A store for which pool.readFrom holds makes the extent stale for the next store and books no
  // span itself.
  if (pool.readFrom(s)) {
    poolStale = true;
    return;
  }
  if (!pool.overlaps(s)) return;
  const std::uint32_t lo = s.address;
  // Clamped so that lo + len cannot wrap past the top of the address space.
  const auto hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{lo} + len, 0xFFFFFFFFu));
  if (spanCount > 0) {
    Span& newest = spans[spanCount - 1];
    // A store by the same fn and caller that starts inside the newest span, or right at its end,
    // extends that span. A copy loop over [0x80100000,0x80100010) followed by 4 bytes at
    // 0x80100010 stays one span, ending at 0x80100014.
    if (newest.fn == origin.fn && newest.caller == origin.caller && newest.lo <= lo && lo <= newest.hi) {
      newest.hi = std::max(newest.hi, hi);
      return;
    }
  }
  // When the table is full the store is counted as overflow and left unattributed.
  if (spanCount == kMaxSpans) {
    ++spanOverflow;
    return;
  }
  // A span starting inside or below the newest one breaks the ascending order halving needs.
  if (spanCount > 0 && lo < spans[spanCount - 1].hi) spansSorted = false;
  spans[spanCount++] = Span{lo, hi, origin.fn, origin.caller, core->regs[psx::cpu::kPc]};
}

void OtAttr::trackGte(Core* core) {
  // GTE counts are kept only while the channel is on and restart on the first call stamped with a
  // new frame.
  if (!kChannel.on()) return;
  const std::uint32_t f = stampFrame();
  if (f != gteFrame) {
    gteFrame = f;
    gteCount = 0;
    gteOverflow = 0;
  }
  const std::uint32_t fn = core->dispatchStack.top();
  for (int i = 0; i < gteCount; ++i) {
    if (gteCounts[i].fn == fn) {
      ++gteCounts[i].calls;
      return;
    }
  }
  if (gteCount == kMaxGteCounts) {
    ++gteOverflow;
    return;
  }
  gteCounts[gteCount++] = GteCount{fn, 1};
}

void OtAttr::refreshPool(Core* core) {
  poolStale = false;
  // If the title's runtime gives no packet pool, the extent is left empty so that no store
  // overlaps it, and the warning is logged only once.
  if (const auto windows = core->runtime().packetPool(*core)) {
    pool = windows->extent(*core);
    return;
  }
  pool = psx::gpu::PacketPoolExtent{};
  if (!poolWarned) {
    poolWarned = true;
    ostrel::warn("otattr", "the title declares no packet pool, so packet attribution and GuestPacketFilter see nothing");
  }
}

void OtAttr::reportFrameContract(const char* tag) const {
  // A null or empty tag reads "run".
  const std::string_view t = tag == nullptr || *tag == '\0' ? "run" : tag;
  if (frame != kNoFrame) {
    ostrel::info("otattr", "{}: frame-loop contract SATISFIED — beginLogicFrame reached frame {} after {} pre-frame stamp(s)",
                 t, frame, preFrameStamps);
  } else if (preFrameStamps > 0) {
    ostrel::warn("otattr",
                 "{}: frame-loop contract FAILED — {} table stamp(s) occurred but nothing called "
                 "OtAttr::beginLogicFrame. The span / watch / per-fn tables were stamped frame 0 and never reset; "
                 "their contents span the whole run, not one frame.",
                 t, preFrameStamps);
  } else {
    ostrel::info("otattr",
                 "{}: frame-loop contract NOT EXERCISED — 0 table stamps and 0 declared frames; there is no "
                 "per-frame data to certify",
                 t);
  }
}

bool OtAttr::lookupStore(std::uint32_t address, Span* out) const {
  // Keyed by the physical address, so KUSEG and KSEG1 forms find KSEG0 spans.
  const std::uint32_t key = (address & kPhysical) | kKseg0;
  const Span* found = nullptr;
  // Halving is used only with more than 8 spans and only while they were appended in ascending
  // order. Otherwise the scan runs newest first, so the latest covering span wins.
  if (spanCount > 8 && spansSorted) {
    int low = 0;
    int high = spanCount - 1;
    while (low <= high) {
      const int mid = (low + high) / 2;
      if (key < spans[mid].lo) {
        high = mid - 1;
      } else if (key < spans[mid].hi) {
        found = &spans[mid];
        break;
      } else {
        low = mid + 1;
      }
    }
  } else {
    for (int i = spanCount - 1; i >= 0; --i) {
      if (spans[i].lo <= key && key < spans[i].hi) {
        found = &spans[i];
        break;
      }
    }
  }
  if (found == nullptr) return false;
  if (out != nullptr) *out = *found;
  return true;
}

bool OtAttr::watchLookup(std::uint32_t address, WordRec* out, std::uint32_t* word) const {
  // The address is reduced to its word-aligned physical form; *word returns that aligned word.
  const std::uint32_t w = address & 0x1FFFFFFCu;
  for (int i = 0; i < watchCount; ++i) {
    const WatchSlot& slot = watches[i];
    if (slot.active == 0 || w < slot.lo || w >= slot.hi) continue;
    if (out != nullptr) *out = watchWords[slot.firstWord + (w - slot.lo) / 4];
    if (word != nullptr) *word = w;
    return true;
  }
  return false;
}

const OtAttr::FnStat* OtAttr::fnStatFind(std::uint32_t fn) const {
  for (int i = 0; i < fnStatCount; ++i) {
    if (fnStats[i].fn == fn) return &fnStats[i];
  }
  return nullptr;
}

int OtAttr::watchRegister(GuestSpan span) {
  // Length rounds up to whole words: 6 bytes take 2 words from the shared pool.
  const std::uint64_t words = (std::uint64_t{span.length} + 3) / 4;
  const std::uint32_t lo = span.address & kPhysical;
  // A zero length, all slots taken or too few pool words each return -1 and bump watchRejected.
  if (span.length == 0 || watchCount == kMaxWatches || wordsUsed + words > kMaxWatchWords) {
    ++watchRejected;
    return -1;
  }
  const int i = watchCount;
  // Each new slot takes the next words of the pool after the slots before it.
  watches[i] = WatchSlot{lo, lo + span.length, static_cast<std::uint32_t>(wordsUsed), 1};
  wordsUsed += static_cast<int>(words);
  ++watchCount;
  return i;
}
