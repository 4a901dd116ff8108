/*
 * Holds host-made GPU packets for guest ordering tables, keyed by table and node: packets inserted
 * before or after a node, word lists replacing a node, and horizontal moves of a node. Packet and
 * replacement words share one pool, with an optional GTE place per word. A walk runs beginWalk,
 * then draw at each node for both sides, then endWalk, and nothing may be added mid-walk. open and
 * close bracket a scope whose earlier entries select, discard and removeSpent leave alone. save
 * and load carry the pools in a fixed binary layout.
 */
#include "runtime/psx/core/host_packets.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "runtime/psx/core/ordering_table.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::gpu {
namespace {

constexpr std::string_view kChannel = "host-packets";
// A node holds at most 255 words; load refuses any replacement longer than that.
constexpr std::uint32_t kMaxNodeWords = 255;

// Orders moves by node alone, so equal_range in movedX gathers every move at one node.
bool byNode(const HostPackets::Move& a, const HostPackets::Move& b) { return a.node < b.node; }

}  // namespace

// Each pool is reserved to its capacity up front; insert, replace and moveX refuse before any pool
// would pass it.
HostPackets::HostPackets() {
  packets_.reserve(kPacketCapacity);
  replacements_.reserve(kPacketCapacity);
  words_.reserve(kWordCapacity);
  places_.reserve(kWordCapacity);
  moves_.reserve(kMoveCapacity);
  selectedPackets_.reserve(kPacketCapacity);
  selectedReplacements_.reserve(kPacketCapacity);
  selectedMoves_.reserve(kMoveCapacity);
}

// The stop message states how full each pool is and whether a walk was running, showing which
// limit was hit.
void HostPackets::refuse(Core& core, const std::string& what, std::uint32_t table, std::uint32_t node) const {
  psx::fatalStop(kChannel,
                 fmt::format("{} node 0x{:08X} of table 0x{:08X} refused at field {}: {} of {} packets, {} of {} "
                             "replacements, {} of {} words and {} of {} moves held{}",
                             what, node, table, displayFieldOf(core), packets_.size(), kPacketCapacity,
                             replacements_.size(), kPacketCapacity, words_.size(), kWordCapacity, moves_.size(),
                             kMoveCapacity, walking_ ? ", inside a walk" : ""));
}

// A places span shorter than words pads the rest with nullopt, keeping places_ index-aligned with
// words_.
void HostPackets::addWords(std::span<const std::uint32_t> words, std::span<const std::optional<GtePlace>> places) {
  words_.insert(words_.end(), words.begin(), words.end());
  for (std::size_t i = 0; i < words.size(); ++i) places_.push_back(i < places.size() ? places[i] : std::nullopt);
}

void HostPackets::insert(Core& core, std::uint32_t table, std::uint32_t node, const PacketView& packet,
                         std::uint32_t site, bool after) {
  // An insert during a walk is refused, as it would be missing from the walk's selection and
  // pending count. It is also refused when either pool would overflow.
  if (walking_ || packets_.size() >= kPacketCapacity || words_.size() + packet.words.size() > kWordCapacity) {
    refuse(core, fmt::format("insert of {} word(s) {}", packet.words.size(), after ? "after" : "before"), table, node);
  }
  // The word start is taken before the words are appended. Table and node are stored through
  // ramOffset, the form select, first and replaced look them up by.
  packets_.push_back({ramOffset(table), ramOffset(node), static_cast<std::uint32_t>(words_.size()),
                      static_cast<std::uint32_t>(packet.words.size()), site, after, false});
  addWords(packet.words, packet.places);
  selectionValid_ = false;
}

void HostPackets::insertBefore(Core& core, std::uint32_t table, std::uint32_t node,
                               std::span<const std::uint32_t> words) {
  // A before-insert carries no places and site 0.
  insert(core, table, node, PacketView{words, {}}, 0, false);
}

void HostPackets::insertAfter(Core& core, std::uint32_t table, std::uint32_t node, const PacketView& packet,
                              std::uint32_t site) {
  insert(core, table, node, packet, site, true);
}

void HostPackets::replace(Core& core, std::uint32_t table, std::uint32_t node, std::span<const std::uint32_t> words) {
  if (walking_ || replacements_.size() >= kPacketCapacity || words_.size() + words.size() > kWordCapacity) {
    refuse(core, fmt::format("replacement by {} word(s) of", words.size()), table, node);
  }
  // Replacements reuse the Packet layout with site 0 and after false; only their node and
  // insertion order matter.
  replacements_.push_back({ramOffset(table), ramOffset(node), static_cast<std::uint32_t>(words_.size()),
                           static_cast<std::uint32_t>(words.size()), 0, false, false});
  addWords(words, {});
  selectionValid_ = false;
}

void HostPackets::moveX(Core& core, std::uint32_t table, std::uint32_t node, std::int32_t dx) {
  if (walking_ || moves_.size() >= kMoveCapacity) refuse(core, fmt::format("move by {} of", dx), table, node);
  // Moves hold no words; several moves at one node add up in movedX.
  moves_.push_back({ramOffset(table), ramOffset(node), dx, false});
  selectionValid_ = false;
}

// Closes the gaps that dropped entries leave in the word pool by sliding owners down in start
// order. Packets at [0,3) and [5,7) with [3,5) dropped end at [0,3) and [3,5), and the pool
// shrinks to 5 words. The downward copy needs ranges that do not overlap.
void HostPackets::compact() {
  struct Owner {
    std::uint32_t start;
    Packet* packet;
  };
  std::vector<Owner> owners;
  owners.reserve(packets_.size() + replacements_.size());
  for (Packet& p : packets_) owners.push_back({p.wordStart, &p});
  for (Packet& p : replacements_) owners.push_back({p.wordStart, &p});
  std::sort(owners.begin(), owners.end(), [](const Owner& a, const Owner& b) { return a.start < b.start; });
  std::uint32_t next = 0;
  for (const Owner& o : owners) {
    Packet& p = *o.packet;
    if (p.wordStart != next) {
      std::copy(words_.begin() + p.wordStart, words_.begin() + p.wordStart + p.wordCount, words_.begin() + next);
      std::copy(places_.begin() + p.wordStart, places_.begin() + p.wordStart + p.wordCount, places_.begin() + next);
      p.wordStart = next;
    }
    next += p.wordCount;
  }
  words_.resize(next);
  places_.resize(next);
}

// Drops the table's packets, replacements and moves only from the scope bases onward, then
// compacts the words they held.
void HostPackets::discard(std::uint32_t table) {
  table = ramOffset(table);
  const auto drop = [&](auto& pool, std::uint64_t base) {
    pool.erase(std::remove_if(pool.begin() + static_cast<std::ptrdiff_t>(base), pool.end(),
                              [&](const auto& e) { return e.table == table; }),
               pool.end());
  };
  drop(packets_, packetBase_);
  drop(replacements_, replacementBase_);
  drop(moves_, moveBase_);
  compact();
  selectionValid_ = false;
}

// Hides entries made before the scope by raising each base to the current pool size; the returned
// Scope keeps those sizes and the old bases for close.
HostPackets::Scope HostPackets::open() {
  const Scope s{packets_.size(), replacements_.size(), moves_.size(), words_.size(),
                packetBase_,     replacementBase_,     moveBase_};
  packetBase_ = s.packets;
  replacementBase_ = s.replacements;
  moveBase_ = s.moves;
  selectionValid_ = false;
  return s;
}

void HostPackets::close(const Scope& s) {
  // Truncates back to the sizes at open, clamped with min because discard or removeSpent inside
  // the scope can leave a pool shorter.
  packets_.resize(std::min<std::uint64_t>(s.packets, packets_.size()));
  replacements_.resize(std::min<std::uint64_t>(s.replacements, replacements_.size()));
  moves_.resize(std::min<std::uint64_t>(s.moves, moves_.size()));
  words_.resize(std::min<std::uint64_t>(s.words, words_.size()));
  // places_ follows words_ so the two stay index-aligned.
  places_.resize(words_.size());
  packetBase_ = s.packetBase;
  replacementBase_ = s.replacementBase;
  moveBase_ = s.moveBase;
  selectionValid_ = false;
}

// Builds the sorted index lists for one table and caches them until a change clears
// selectionValid_; a repeat call for the same table returns at once.
void HostPackets::select(std::uint32_t table) {
  table = ramOffset(table);
  if (selectionValid_ && selectedTable_ == table) return;
  selectedPackets_.clear();
  selectedMoves_.clear();
  selectedReplacements_.clear();
  for (std::uint64_t i = packetBase_; i < packets_.size(); ++i) {
    if (packets_[i].table == table) selectedPackets_.push_back(static_cast<std::uint32_t>(i));
  }
  // Orders by node, with before-inserts ahead of after-inserts; stable_sort keeps insertion order
  // within each group, and draw emits them in that order.
  std::stable_sort(selectedPackets_.begin(), selectedPackets_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Packet &pa = packets_[a], &pb = packets_[b];
    return pa.node != pb.node ? pa.node < pb.node : (!pa.after && pb.after);
  });
  for (std::uint64_t i = moveBase_; i < moves_.size(); ++i) {
    if (moves_[i].table == table) selectedMoves_.push_back(moves_[i]);
  }
  std::stable_sort(selectedMoves_.begin(), selectedMoves_.end(), byNode);
  for (std::uint64_t i = replacementBase_; i < replacements_.size(); ++i) {
    if (replacements_[i].table == table) selectedReplacements_.push_back(static_cast<std::uint32_t>(i));
  }
  // Ties on node put the larger index first, so replaced's lower_bound lands on a node's latest
  // replacement: indices 2 and 7 at one node sort as 7, 2.
  std::sort(selectedReplacements_.begin(), selectedReplacements_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t na = replacements_[a].node, nb = replacements_[b].node;
    return na != nb ? na < nb : a > b;
  });
  selectedTable_ = table;
  selectionValid_ = true;
}

// Finds the first selected packet at node on the given side. The comparator mirrors select's
// order, so with after true it skips the node's before-inserts, and with after false it stops at
// the node's first packet.
std::size_t HostPackets::first(std::uint32_t node, bool after) const {
  node = ramOffset(node);
  const auto it = std::lower_bound(selectedPackets_.begin(), selectedPackets_.end(), std::pair{node, after},
                                   [&](std::uint32_t index, const std::pair<std::uint32_t, bool>& key) {
                                     const Packet& p = packets_[index];
                                     return p.node != key.first ? p.node < key.first : (!p.after && key.second);
                                   });
  return static_cast<std::size_t>(it - selectedPackets_.begin());
}

// Sums every selected move at node: moves of +4 and -1 give +3, and no move gives 0.
std::int32_t HostPackets::movedX(std::uint32_t node) const {
  const Move key{0, ramOffset(node), 0, false};
  const auto [begin, end] = std::equal_range(selectedMoves_.begin(), selectedMoves_.end(), key, byNode);
  std::int32_t dx = 0;
  for (auto it = begin; it != end; ++it) dx += it->dx;
  return dx;
}

std::optional<std::span<const std::uint32_t>> HostPackets::replaced(std::uint32_t node) const {
  node = ramOffset(node);
  const auto it = std::lower_bound(selectedReplacements_.begin(), selectedReplacements_.end(), node,
                                   [&](std::uint32_t index, std::uint32_t n) { return replacements_[index].node < n; });
  // nullopt when the selected table holds no replacement at node.
  if (it == selectedReplacements_.end() || replacements_[*it].node != node) return std::nullopt;
  return wordsOf(replacements_[*it]);
}

// Drops spent entries above the scope bases and compacts the words; each walk starts with it.
void HostPackets::removeSpent() {
  const auto drop = [](auto& pool, std::uint64_t base) {
    pool.erase(std::remove_if(pool.begin() + static_cast<std::ptrdiff_t>(base), pool.end(),
                              [](const auto& e) { return e.spent; }),
               pool.end());
  };
  drop(packets_, packetBase_);
  drop(replacements_, replacementBase_);
  drop(moves_, moveBase_);
  compact();
}

// Starts from a fresh selection with spent entries gone, so pending_ counts every packet the walk
// must draw.
void HostPackets::beginWalk(std::uint32_t table) {
  removeSpent();
  selectionValid_ = false;
  select(table);
  pending_ = selectedPackets_.size();
  walking_ = true;
}

// Emits the packets on one side of a node in selected order. Each one is marked spent, so a repeat
// visit draws nothing, and pending_ reaches 0 once every packet is drawn.
void HostPackets::draw(GpuDevice& device, std::uint32_t nodeAddress, bool after) {
  const std::uint32_t node = ramOffset(nodeAddress);
  for (std::size_t i = first(node, after); i < selectedPackets_.size(); ++i) {
    Packet& p = packets_[selectedPackets_[i]];
    if (p.node != node || p.after != after) break;
    if (p.spent) continue;
    for (std::uint32_t k = 0; k < p.wordCount; ++k) {
      // The origin names the node by its KSEG0 address; a word with a place also carries that
      // place noted with the packet's site.
      Gp0Origin origin{0, node | kKseg0, 0, {}};
      if (const auto& place = places_[p.wordStart + k]) origin.place = psx::cpu::NotedPlace{*place, p.site};
      device.gp0(words_[p.wordStart + k], origin);
    }
    p.spent = true;
    --pending_;
  }
}

void HostPackets::endWalk(Core& core) {
  walking_ = false;
  // Undrawn packets sit at nodes the walk never entered; the first unspent one in node order is
  // named in the stop message.
  if (pending_ != 0) {
    std::uint32_t node = 0;
    for (std::uint32_t index : selectedPackets_) {
      if (!packets_[index].spent) {
        node = packets_[index].node;
        break;
      }
    }
    psx::fatalStop(kChannel,
                   fmt::format("the walk from 0x{:08X} at field {} never entered node 0x{:08X}: {} packet(s) inserted "
                               "before nodes off its chain",
                               selectedTable_ | kKseg0, displayFieldOf(core), node | kKseg0, pending_));
  }
  // Marks every move and replacement of the table spent, across all scopes, so the next beginWalk
  // drops those above the bases.
  for (Move& m : moves_) {
    if (m.table == selectedTable_) m.spent = true;
  }
  for (Packet& r : replacements_) {
    if (r.table == selectedTable_) r.spent = true;
  }
  selectionValid_ = false;
}

// Writes packets, then replacements, each as a count plus 22 bytes per entry (five u32, two u8).
// Then the word count, and per word a u32, a place flag and, when set, four float bit patterns and
// a tag. Then the move count and 13 bytes per move. Scope bases and walk state are not written.
void HostPackets::save(psx::platform::BlobWriter& w) const {
  for (const std::vector<Packet>* pool : {&packets_, &replacements_}) {
    w.u32(static_cast<std::uint32_t>(pool->size()));
    for (const Packet& p : *pool) {
      for (std::uint32_t v : {p.table, p.node, p.wordStart, p.wordCount, p.site}) w.u32(v);
      w.u8(p.after ? 1 : 0);
      w.u8(p.spent ? 1 : 0);
    }
  }
  w.u32(static_cast<std::uint32_t>(words_.size()));
  for (std::size_t i = 0; i < words_.size(); ++i) {
    w.u32(words_[i]);
    const auto& place = places_[i];
    w.u8(place ? 1 : 0);
    if (place) {
      for (float f : {place->x, place->y, place->depth, place->w}) w.u32(std::bit_cast<std::uint32_t>(f));
      w.u32(place->tag);
    }
  }
  w.u32(static_cast<std::uint32_t>(moves_.size()));
  for (const Move& m : moves_) {
    w.u32(m.table);
    w.u32(m.node);
    w.u32(static_cast<std::uint32_t>(m.dx));
    w.u8(m.spent ? 1 : 0);
  }
}

// Parses into locals and assigns the pools only after every check passes, so a failed load leaves
// the held state as it was.
bool HostPackets::load(psx::platform::BlobReader& r, std::string& error) {
  std::vector<Packet> packets, replacements;
  for (std::vector<Packet>* pool : {&packets, &replacements}) {
    const std::uint32_t count = r.u32();
    if (count > kPacketCapacity) {
      error = fmt::format("host packets: more than the {} packets or replacements held", kPacketCapacity);
      return false;
    }
    // A packet takes 22 bytes: a count the stream cannot hold reserves nothing.
    if (std::uint64_t{count} * 22 > r.remaining()) {
      error = "host packets: the stream ends early";
      return false;
    }
    pool->resize(count);
    for (Packet& p : *pool) {
      p.table = r.u32();
      p.node = r.u32();
      p.wordStart = r.u32();
      p.wordCount = r.u32();
      p.site = r.u32();
      p.after = r.u8() != 0;
      p.spent = r.u8() != 0;
    }
  }
  const std::uint32_t wordCount = r.u32();
  if (wordCount > kWordCapacity) {
    error = fmt::format("host packets: more than the {} words held", kWordCapacity);
    return false;
  }
  // Each word takes at least 5 bytes (value and place flag), so this bounds the count from below.
  if (std::uint64_t{wordCount} * 5 > r.remaining()) {
    error = "host packets: the stream ends early";
    return false;
  }
  std::vector<std::uint32_t> words(wordCount);
  std::vector<std::optional<GtePlace>> places(wordCount);
  for (std::uint32_t i = 0; i < wordCount; ++i) {
    words[i] = r.u32();
    if (r.u8() != 0) {
      GtePlace p;
      for (float* f : {&p.x, &p.y, &p.depth, &p.w}) *f = std::bit_cast<float>(r.u32());
      p.tag = r.u32();
      places[i] = p;
    }
  }
  const std::uint32_t moveCount = r.u32();
  if (moveCount > kMoveCapacity) {
    error = fmt::format("host packets: more than the {} moves held", kMoveCapacity);
    return false;
  }
  // A move takes 13 bytes: three u32 and one u8.
  if (std::uint64_t{moveCount} * 13 > r.remaining()) {
    error = "host packets: the stream ends early";
    return false;
  }
  std::vector<Move> moves(moveCount);
  for (Move& m : moves) {
    m.table = r.u32();
    m.node = r.u32();
    m.dx = static_cast<std::int32_t>(r.u32());
    m.spent = r.u8() != 0;
  }
  // The reader's own flag catches a stream that ends inside the variable-length place data, which
  // the byte checks above do not bound.
  if (!r.ok()) {
    error = "host packets: the stream ends early";
    return false;
  }
  for (const std::vector<Packet>* pool : {&packets, &replacements}) {
    for (const Packet& p : *pool) {
      // Widened to 64 bits so wordStart + wordCount cannot wrap past the check.
      if (std::uint64_t{p.wordStart} + p.wordCount > wordCount) {
        error = fmt::format("host packets: a packet at node 0x{:08X} reaches past the {} words", p.node | kKseg0,
                            wordCount);
        return false;
      }
    }
  }
  // Each word belongs to one packet: compaction moves every packet's words down
  // in start order, and overlapping ranges would run it past the pool.
  {
    std::vector<std::pair<std::uint32_t, const Packet*>> ranges;
    for (const std::vector<Packet>* pool : {&packets, &replacements}) {
      for (const Packet& p : *pool) {
        // Empty packets own no words and cannot overlap.
        if (p.wordCount != 0) ranges.emplace_back(p.wordStart, &p);
      }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Checking neighbours in start order is enough, because a range overlapping a later one also
    // overlaps every range that starts between them.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      const Packet& before = *ranges[i - 1].second;
      const Packet& p = *ranges[i].second;
      if (before.wordStart + before.wordCount > p.wordStart) {
        error = fmt::format("host packets: the words [{},{}) of the packet at node 0x{:08X} overlap the words [{},{}) "
                            "of the packet at node 0x{:08X}",
                            p.wordStart, p.wordStart + p.wordCount, p.node | kKseg0, before.wordStart,
                            before.wordStart + before.wordCount, before.node | kKseg0);
        return false;
      }
    }
  }
  // What a later walk would stop the process on is refused here: a replacement
  // longer than any node, and a move its node's replacement cannot take.
  for (const Packet& p : replacements) {
    if (p.wordCount > kMaxNodeWords) {
      error = fmt::format("host packets: a replacement at node 0x{:08X} holds {} words, more than a node's {}",
                          p.node | kKseg0, p.wordCount, kMaxNodeWords);
      return false;
    }
  }
  for (const Move& m : moves) {
    // Tries the move on a copy of the latest matching replacement in pool order, the one replaced
    // hands out, leaving words untouched.
    const Packet* latest = nullptr;
    for (const Packet& p : replacements) {
      if (p.table == m.table && p.node == m.node) latest = &p;
    }
    if (latest == nullptr || m.dx == 0) continue;
    std::vector<std::uint32_t> copy(words.begin() + latest->wordStart,
                                    words.begin() + latest->wordStart + latest->wordCount);
    if (!moveVerticesX(copy, m.dx)) {
      error = fmt::format("host packets: a move at node 0x{:08X} cannot shift the words that replace it",
                          m.node | kKseg0);
      return false;
    }
  }
  packets_.assign(packets.begin(), packets.end());
  replacements_.assign(replacements.begin(), replacements.end());
  words_.assign(words.begin(), words.end());
  places_.assign(places.begin(), places.end());
  moves_.assign(moves.begin(), moves.end());
  // The cached selection no longer matches the loaded pools, so the next select rebuilds it.
  selectionValid_ = false;
  return true;
}

}  // namespace psx::gpu
