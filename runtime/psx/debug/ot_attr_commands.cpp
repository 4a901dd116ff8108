// The "otattr" debug verb over the machine's attribution tables and its last display list.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/psx/core/core.h"
#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/core/ordering_table.h"
#include "runtime/psx/core/ot_attr.h"
#include "runtime/psx/debug/scene_dump.h"
#include "runtime/psx/game/command_args.h"

namespace {

using Reply = std::function<void(std::string_view)>;


struct Halves {
  int low = 0, high = 0;
};
// Splits word 1 of a packet into two signed 16-bit halves, low then high, which replies print as
// v0. 0x0010FFF0 gives (-16,16); fewer than two words gives (0,0).
Halves halvesOf(std::span<const std::uint32_t> words) {
  if (words.size() < 2) return {};
  return {static_cast<std::int16_t>(words[1] & 0xFFFF), static_cast<std::int16_t>(words[1] >> 16)};
}

// Calls visit(position, node address, packets before, words, moved) for every node of the last list.
template <typename Visit>
void walkLastList(Core& core, Visit visit) {
  // Callers check lastDisplayListHead first. The do/while visits the head node even when advance
  // fails at once, and position counts nodes from 0.
  psx::gpu::HostPackets& packets = core.hostPackets;
  psx::gpu::OrderingTableWalk walk(core, core.lastDisplayListHead);
  std::uint32_t position = 0;
  do {
    const std::uint32_t offset = walk.node().address;
    visit(position, offset | kKseg0, psx::debug::hostPacketsBefore(packets, offset), walk.words(), walk.movedX());
    ++position;
  } while (walk.advance());
}

}  // namespace

void OtAttr::runCommand(Core& core, const psx::debug::CommandArgs& args, const Reply& reply) {
  // Word 1 picks a subcommand. A hex word 1 that names none is looked up as an address, and no
  // word 1 prints the frame summary.
  const std::string_view sub = args.word(1);
  if (sub == "packets") {
    if (core.lastDisplayListHead == 0) {
      reply("no ordering table walked yet this run");
      return;
    }
    walkLastList(core, [&](std::uint32_t k, std::uint32_t node, const auto& before, std::span<const std::uint32_t> words,
                           std::int32_t moved) {
      for (const psx::gpu::HostPackets::Packet* packet : before) {
        const auto packetWords = core.hostPackets.wordsOf(*packet);
        const Halves v = halvesOf(packetWords);
        reply(fmt::format("  [{:4}] host packet before 0x{:08X} op=0x{:02X} n={} v0=({},{})", k, node,
                          packetWords.empty() ? 0u : packetWords[0] >> 24, packetWords.size(), v.low, v.high));
      }
      // A node with no words is listed only through the host packets placed before it.
      if (words.empty()) return;
      Span span;
      // A node is credited to the span covering node + 4. An uncovered node prints fn and caller
      // as 0.
      const bool covered = lookupStore(node + 4, &span);
      const Halves v = halvesOf(words);
      reply(fmt::format("  [{:4}] packet=0x{:08X} op=0x{:02X} n={} v0=({},{}) moved={} fn=0x{:08X} caller=0x{:08X}", k,
                        node, words[0] >> 24, words.size(), v.low, v.high, moved, covered ? span.fn : 0u,
                        covered ? span.caller : 0u));
    });
    // GTE counts are shown only when their table was stamped in the same frame as the attribution
    // frame; otherwise the reply lists 0 fns.
    const bool current = gteFrame == frame;
    reply(fmt::format("GTE RTPS/RTPT calls this frame by fn ({} fn(s){}):", current ? gteCount : 0,
                      current && gteOverflow != 0 ? ", overflowed" : ""));
    for (int i = 0; current && i < gteCount; ++i) {
      reply(fmt::format("  fn=0x{:08X} count={}", gteCounts[i].fn, gteCounts[i].calls));
    }
    return;
  }
  if (sub == "trace") {
    const std::optional<std::uint32_t> a = args.hex(2);
    if (!a) {
      reply("usage: otattr trace <addr-hex>");
      return;
    }
    WordRec record;
    std::uint32_t word = 0;
    if (!watchLookup(*a, &record, &word)) {
      reply(fmt::format("trace 0x{:08X}: NOT in any watched region \xE2\x80\x94 `otattr watch <addr> <len>` first", *a));
      return;
    }
    // A record carrying kNoFrame is reported as never written.
    if (record.frame == kNoFrame) {
      reply(fmt::format("trace 0x{:08X}: watched, but NEVER WRITTEN since registration", *a));
      return;
    }
    reply(fmt::format("trace 0x{:08X} (word 0x{:08X}): last writer fn=0x{:08X} caller=0x{:08X} frame={}", *a, word,
                      record.fn, record.caller, record.frame));
    // Per-fn stats count only when they belong to the current frame; older ones were already
    // discarded.
    const FnStat* stat = fnStatFrame == frame ? fnStatFind(record.fn) : nullptr;
    if (stat == nullptr) {
      reply("  no per-fn store stat for this fn this frame; trace in the frame the write happened");
      return;
    }
    // Three or more distinct pages, or a full page list, is called a copy/batch loop; one or two
    // pages is called a single-destination writer.
    const bool copyLoop = stat->pageCount >= 3 || stat->pagesOverflowed != 0;
    reply(fmt::format("  fn=0x{:08X} made {} store(s) over {} distinct 4KB page(s){} -> {}", stat->fn, stat->stores,
                      stat->pageCount, stat->pagesOverflowed != 0 ? "+" : "",
                      copyLoop ? "a copy/batch loop: decompile it for its source, then `otattr watch` that"
                               : "a direct, single-destination writer"));
    return;
  }
  if (sub == "watch") {
    const std::optional<std::uint32_t> a = args.hex(2);
    const std::optional<std::uint32_t> length = args.hex(3);
    // A missing length, or a length of zero, only prints usage.
    if (!a || !length || *length == 0) {
      reply("usage: otattr watch <addr-hex> <len-hex>");
      return;
    }
    const int slot = watchRegister({*a, *length});
    if (slot < 0) {
      reply(fmt::format(
          "watch REJECTED (slots={}/{} wordsUsed={}/{} overflow={}) \xE2\x80\x94 free a slot or shrink the region",
          watchCount, kMaxWatches, wordsUsed, kMaxWatchWords, watchRejected));
      return;
    }
    const WatchSlot& registered = watches[slot];
    // Addresses under 0x200000 are shown with kKseg0 OR'd in; others are shown as stored.
    const auto shown = [](std::uint32_t address) { return address < 0x200000u ? address | kKseg0 : address; };
    reply(fmt::format("watch[{}] = [0x{:08X},0x{:08X}) ({} words) \xE2\x80\x94 slots {}/{}, {}/{} words used", slot,
                      shown(registered.lo), shown(registered.hi), *length / 4, watchCount, kMaxWatches, wordsUsed,
                      kMaxWatchWords));
    return;
  }
  if (sub == "who") {
    const std::optional<std::uint32_t> a = args.hex(2);
    if (!a) {
      reply("usage: otattr who <addr-hex> [len-hex]");
      return;
    }
    // Without a length the range is one word.
    const std::uint32_t length = args.hex(3).value_or(4);
    const std::uint32_t end = *a + length;
    reply(fmt::format("who 0x{:08X}..0x{:08X} (word-granular, coalesced runs):", *a, end));
    struct Run {
      std::uint32_t start = 0, end = 0;
      WordRec record;
    };
    std::optional<Run> open;
    bool printed = false;
    // Prints the open run, if any, and records that something was printed so that the empty-range
    // line is skipped.
    const auto close = [&] {
      if (!open) return;
      if (open->record.frame == kNoFrame) {
        reply(fmt::format("  [0x{:08X},0x{:08X}) NEVER WRITTEN since watch registered", open->start, open->end));
      } else {
        reply(fmt::format("  [0x{:08X},0x{:08X}) fn=0x{:08X} caller=0x{:08X} frame={}", open->start, open->end,
                          open->record.fn, open->record.caller, open->record.frame));
      }
      printed = true;
      open.reset();
    };
    // 64-bit so that a range ending at the top of the address space still ends.
    for (std::uint64_t a64 = *a & ~3u; a64 < end; a64 += 4) {
      const auto address = static_cast<std::uint32_t>(a64);
      WordRec record;
      std::uint32_t word = 0;
      // The first unwatched word flushes the run built so far and ends the reply.
      if (!watchLookup(address, &record, &word)) {
        close();
        reply(fmt::format("  [0x{:08X},0x{:08X}) NOT WATCHED \xE2\x80\x94 run `otattr watch` first", address,
                          address + 4));
        return;
      }
      // Adjacent words with the same fn, caller and frame merge. Words 0x100 and 0x104 from one
      // writer in one frame print as [0x100,0x108).
      if (open && open->record.fn == record.fn && open->record.caller == record.caller &&
          open->record.frame == record.frame && word == open->end) {
        open->end = word + 4;
      } else {
        close();
        open = Run{word, word + 4, record};
      }
    }
    close();
    if (!printed) reply("  (nothing in range)");
    return;
  }
  if (const std::optional<std::uint32_t> address = args.hex(1)) {
    // Any hex word that is not a subcommand is looked up here; lookupStore reduces it to physical
    // form again.
    const std::uint32_t key = *address | kKseg0;
    Span span;
    if (lookupStore(key, &span)) {
      reply(fmt::format("0x{:08X} <- fn=0x{:08X} caller=0x{:08X} (span [0x{:08X},0x{:08X}))", key, span.fn,
                        span.caller, span.lo, span.hi));
    } else {
      reply(fmt::format("0x{:08X}: no span covers it ({} spans this frame{})", key, spanCount,
                        spanOverflow != 0 ? ", the table overflowed" : ""));
    }
    return;
  }
  // The frame's table.
  int drawing = 0, attributed = 0, hostPackets = 0;
  std::vector<std::pair<std::uint32_t, int>> rows;
  if (core.lastDisplayListHead != 0) {
    walkLastList(core, [&](std::uint32_t, std::uint32_t node, const auto& before, std::span<const std::uint32_t> words,
                           std::int32_t) {
      hostPackets += static_cast<int>(before.size());
      if (words.empty()) return;
      ++drawing;
      Span span;
      if (!lookupStore(node + 4, &span)) return;
      ++attributed;
      // Fns are collected in a vector with a linear find, in the order the list first reaches
      // them.
      auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == span.fn; });
      if (row == rows.end()) {
        rows.emplace_back(span.fn, 1);
      } else {
        ++row->second;
      }
    });
  }
  // Sorted by packet count, highest first; ties keep the order in which the list first reached
  // them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  reply(fmt::format(
      "frame {} OT@0x{:08X}: {} drawing nodes, {} attributed, {} UNATTRIBUTED, {} host packets ({} spans{}); watch "
      "slots {}/{} words {}/{}",
      frame, (core.lastDisplayListHead & 0x1FFFFCu) | kKseg0, drawing, attributed, drawing - attributed, hostPackets,
      spanCount, spanOverflow != 0 ? ", TABLE OVERFLOWED" : "", watchCount, kMaxWatches, wordsUsed, kMaxWatchWords));
  for (const auto& [fn, count] : rows) reply(fmt::format("  fn=0x{:08X}  {} packet(s)", fn, count));
}
