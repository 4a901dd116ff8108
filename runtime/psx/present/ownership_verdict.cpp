/*
 * Compares consecutive frame records to judge whether the guest's drawing stood still between
 * them, and names the writers involved when it did not. collect walks a record's draw primitives
 * in order, grouping them by writer kind, code, dispatched address and ordering table. It folds
 * each primitive's hash and count into its group and widens the group's bucket range. judge
 * reports a finding for each current group that is new or whose count or hash differs, and a
 * zero-primitive finding for each previous group that vanished. It returns true only when no
 * finding arose.
 */
#include "runtime/psx/present/ownership_verdict.h"

#include <algorithm>
#include <bit>

#include "ostrel/log.h"

namespace psx::present {
namespace {

bool sameKey(const OwnershipVerdict::Group& g, WriterKind kind, std::uint32_t code, std::uint32_t dispatched,
             std::int16_t table) {
  return g.kind == kind && g.code == code && g.dispatched == dispatched && g.table == table;
}

bool sameKey(const OwnershipVerdict::Group& a, const OwnershipVerdict::Group& b) {
  return sameKey(a, b.kind, b.code, b.dispatched, b.table);
}

// Guest-stored groups become Moving findings and port-written ones Port. A table of -1 becomes
// 0xFFFF, and a bucketLow of 0xFFFFFFFF is reported as 0.
OwnerFinding findingOf(const OwnershipVerdict::Group& g, std::uint32_t primitives) {
  OwnerFinding f;
  f.reason = g.kind == WriterKind::guest ? OwnerReason::moving : OwnerReason::port;
  f.writer = g.writer;
  f.table = static_cast<std::uint16_t>(g.table);
  f.bucketLow = g.bucketLow == 0xFFFFFFFF ? 0 : g.bucketLow;
  f.bucketHigh = g.bucketHigh;
  f.primitives = primitives;
  f.samplePacket = g.samplePacket;
  f.command = g.command;
  return f;
}

}  // namespace

std::string_view ownerReasonName(OwnerReason reason) {
  switch (reason) {
    case OwnerReason::moving: return "Moving";
    case OwnerReason::port: return "Port";
    case OwnerReason::replayRefused: return "ReplayRefused";
    case OwnerReason::intervalHeld: return "IntervalHeld";
  }
  // Values outside the listed reasons print as "?".
  return "?";
}

std::string_view heldCauseName(HeldCause cause) {
  switch (cause) {
    // none maps to an empty string, so joined reason/cause text shows only the reason.
    case HeldCause::none: return "";
    case HeldCause::cut: return "cut";
    case HeldCause::staleShown: return "stale-shown";
    case HeldCause::noPrevious: return "no-previous";
    case HeldCause::chainBreak: return "chain-break";
    case HeldCause::notReplayed: return "not-replayed";
  }
  return "?";
}

// Vertices and draw-area edges are hashed relative to offsetX and offsetY, so the same primitive
// drawn under a shifted offset hashes the same. At most four vertices are hashed. The texture
// page, the low four bits of mode and blend, the CLUT word and the CLUT's halfwords follow.
std::uint64_t primitiveHash(const FrameRecord& record, const DrawPrimitive& p) {
  const RecordDrawState& s = p.state;
  const std::int32_t ox = s.offsetX;
  const std::int32_t oy = s.offsetY;
  std::uint64_t h = hashStep(0, p.command);
  // Packs kind and vertex count into one step; for example, kind 3 with 4 vertices gives 1027.
  h = hashStep(h, static_cast<std::uint64_t>(p.kind) + 256 * std::uint64_t{p.vertexCount});
  h = hashStep(h, static_cast<std::uint64_t>(std::int64_t{p.spriteWidth}) |
                      (static_cast<std::uint64_t>(std::int64_t{p.spriteHeight}) << 16) |
                      (std::uint64_t{p.flipX} << 32) | (std::uint64_t{p.flipY} << 33));
  const std::uint32_t count = std::min<std::uint32_t>(p.vertexCount, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    const RecordVertex& v = p.vertices[i];
    // The offset-relative x goes in the high 32 bits and y in the low 32.
    h = hashStep(h, (std::uint64_t{static_cast<std::uint32_t>(v.x - ox)} << 32) | static_cast<std::uint32_t>(v.y - oy));
    h = hashStep(h, std::uint64_t{v.r} | (std::uint64_t{v.g} << 8) | (std::uint64_t{v.b} << 16) |
                        (std::uint64_t{v.u} << 24) | (std::uint64_t{v.v} << 32));
    h = hashStep(h, (std::uint64_t{std::bit_cast<std::uint32_t>(v.fracX)} << 32) |
                        std::bit_cast<std::uint32_t>(v.fracY));
  }
  // Each edge is cut to 16 bits, with left and top sharing one 32-bit half and right and bottom
  // placed above it.
  const std::uint32_t a = (static_cast<std::uint32_t>(s.areaLeft - ox) & 0xFFFF) |
                          (static_cast<std::uint32_t>(s.areaTop - oy) << 16);
  const std::uint64_t b = static_cast<std::uint32_t>(s.areaRight - ox) & 0xFFFF;
  const std::uint64_t d = static_cast<std::uint32_t>(s.areaBottom - oy) & 0xFFFF;
  h = hashStep(h, a + (b << 32) + (d << 48));
  const std::uint32_t page = (static_cast<std::uint32_t>(s.pageX) & 0xFFFF) | (static_cast<std::uint32_t>(s.pageY) << 16);
  h = hashStep(h, page + (std::uint64_t(s.mode & 15) << 32) + (std::uint64_t(s.blend & 15) << 36));
  h = hashStep(h, p.clutWord);
  // The palette contents are hashed too, so a change in the CLUT's colours alone counts as a
  // change.
  for (std::uint16_t halfword : record.clut(p)) h = hashStep(h, halfword);
  return h;
}

// cursor remembers the last group, so a run of primitives from one writer skips the linear search.
// A key seen earlier rejoins its earlier group, so there is one group per key rather than one per
// run. Writers the ledger does not know fall under guest with code 0.
void OwnershipVerdict::collect(const FrameRecord& record, const OwnerLedger& ledger, std::vector<Group>& groups) {
  groups.clear();
  std::size_t cursor = 0;
  for (const Entry& entry : record.entries) {
    const auto* p = std::get_if<DrawPrimitive>(&entry);
    if (p == nullptr) continue;
    WriterKind kind = WriterKind::guest;
    std::uint32_t code = 0;
    std::uint32_t dispatched = 0;
    if (const GuestWriter* w = ledger.writer(p->writer)) {
      kind = w->kind;
      code = w->function != 0 ? w->function : w->block;
      dispatched = w->dispatched;
    }
    // Primitives without an ordering-table slot are grouped under table -1.
    const std::int16_t table = p->slot ? static_cast<std::int16_t>(p->slot->table) : std::int16_t{-1};
    if (cursor >= groups.size() || !sameKey(groups[cursor], kind, code, dispatched, table)) {
      const auto found = std::find_if(groups.begin(), groups.end(),
                                      [&](const Group& g) { return sameKey(g, kind, code, dispatched, table); });
      if (found != groups.end()) {
        cursor = static_cast<std::size_t>(found - groups.begin());
      } else {
        Group g;
        g.kind = kind;
        g.code = code;
        g.dispatched = dispatched;
        g.table = table;
        // The writer id, sample packet and command come from the group's first primitive.
        g.writer = p->writer;
        g.samplePacket = p->wordAddress;
        g.command = p->command;
        groups.push_back(g);
        cursor = groups.size() - 1;
      }
    }
    Group& g = groups[cursor];
    g.hash = hashStep(g.hash, primitiveHash(record, *p));
    g.count += 1;
    if (p->slot) {
      g.bucketLow = std::min(g.bucketLow, p->slot->bucket);
      g.bucketHigh = std::max(g.bucketHigh, p->slot->bucket);
    }
  }
}

bool OwnershipVerdict::judge(const FrameRecord& previous, const FrameRecord& current, const OwnerLedger& ledger) {
  // When previous is the record last passed as current, its groups already sit in current_ and are
  // swapped in instead of collected again.
  if (groupsOf_ == previous.number) {
    std::swap(previous_, current_);
  } else {
    collect(previous, ledger, previous_);
  }
  collect(current, ledger, current_);
  groupsOf_ = current.number;

  findings_.clear();
  bool still = true;
  for (const Group& q : current_) {
    const auto p = std::find_if(previous_.begin(), previous_.end(), [&](const Group& g) { return sameKey(g, q); });
    // A group counts as unchanged only when its key, primitive count and folded hash all match.
    if (p != previous_.end() && p->count == q.count && p->hash == q.hash) continue;
    still = false;
    findings_.push_back(findingOf(q, q.count));
  }
  // Groups that were present before but are absent now are reported with 0 primitives.
  for (const Group& p : previous_) {
    const bool kept = std::any_of(current_.begin(), current_.end(), [&](const Group& g) { return sameKey(g, p); });
    if (kept) continue;
    still = false;
    findings_.push_back(findingOf(p, 0));
  }
  ostrel::debug("verdict", "record={}->{}: {} group(s), {} finding(s), still={}", previous.number, current.number,
                current_.size(), findings_.size(), still);
  return still;
}

}  // namespace psx::present
