// Native changes to what a display-list walk draws, without writing guest memory:
// packets inserted before or after a node, a node's words replaced, a node's
// vertices shifted in x. Each is keyed by list head (the table) and node, applied
// by the next walk of that list and spent by it. Pools have fixed capacities,
// reserved once; scopes stack additions so that they can be dropped as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/cpu/noted_place.h"
#include "runtime/psx/gpu/gp0_decode.h"

class Core;

namespace psx::platform {
class BlobReader;
class BlobWriter;
}  // namespace psx::platform

namespace psx::gpu {

class GpuDevice;

class HostPackets {
 public:
  static constexpr std::uint32_t kPacketCapacity = 32768;
  static constexpr std::uint32_t kWordCapacity = 294912;
  static constexpr std::uint32_t kMoveCapacity = 8192;

  // An inserted packet or a replacement.
  struct Packet {
    std::uint32_t table = 0;  // RAM offset of the list head
    std::uint32_t node = 0;   // RAM offset
    std::uint32_t wordStart = 0;
    std::uint32_t wordCount = 0;
    std::uint32_t site = 0;
    bool after = false;
    bool spent = false;
    friend bool operator==(const Packet&, const Packet&) = default;
  };
  struct Move {
    std::uint32_t table = 0;
    std::uint32_t node = 0;
    std::int32_t dx = 0;
    bool spent = false;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Scope {
    std::uint64_t packets = 0, replacements = 0, moves = 0, words = 0;
    std::uint64_t packetBase = 0, replacementBase = 0, moveBase = 0;
  };

  HostPackets();
  HostPackets(const HostPackets&) = delete;
  HostPackets& operator=(const HostPackets&) = delete;

  static std::uint32_t ramOffset(std::uint32_t address) { return address & 0x1FFFFC; }

  // Refusals (inside a walk, or a full pool) stop the process.
  void insert(Core& core, std::uint32_t table, std::uint32_t node, const PacketView& packet, std::uint32_t site,
              bool after);
  void insertBefore(Core& core, std::uint32_t table, std::uint32_t node, std::span<const std::uint32_t> words);
  void insertAfter(Core& core, std::uint32_t table, std::uint32_t node, const PacketView& packet, std::uint32_t site);
  void replace(Core& core, std::uint32_t table, std::uint32_t node, std::span<const std::uint32_t> words);
  void moveX(Core& core, std::uint32_t table, std::uint32_t node, std::int32_t dx);
  // Removes the table's entries of the current scope.
  void discard(std::uint32_t table);
  Scope open();
  // Drops everything added since the matching open.
  void close(const Scope& scope);

  // The selection of one table's entries; readers list a node's packets through it.
  void select(std::uint32_t table);
  // The first selected packet at or past (node, after).
  std::size_t first(std::uint32_t node, bool after) const;
  std::size_t selectedCount() const { return selectedPackets_.size(); }
  const Packet& selected(std::size_t position) const { return packets_[selectedPackets_[position]]; }
  std::span<const std::uint32_t> wordsOf(const Packet& p) const { return {words_.data() + p.wordStart, p.wordCount}; }
  std::span<const std::optional<GtePlace>> placesOf(const Packet& p) const {
    return {places_.data() + p.wordStart, p.wordCount};
  }
  std::int32_t movedX(std::uint32_t node) const;
  std::optional<std::span<const std::uint32_t>> replaced(std::uint32_t node) const;

  // One walk of a table: feeds the selected packets around each node.
  void beginWalk(std::uint32_t table);
  void draw(GpuDevice& device, std::uint32_t nodeAddress, bool after);
  // Stops the process when a selected packet was never drawn.
  void endWalk(Core& core);
  bool walking() const { return walking_; }

  void save(psx::platform::BlobWriter& writer) const;
  // Changes nothing on failure.
  bool load(psx::platform::BlobReader& reader, std::string& error);

  const std::vector<Packet>& packets() const { return packets_; }
  const std::vector<Packet>& replacements() const { return replacements_; }
  const std::vector<Move>& moves() const { return moves_; }
  const std::vector<std::uint32_t>& words() const { return words_; }

 private:
  [[noreturn]] void refuse(Core& core, const std::string& what, std::uint32_t table, std::uint32_t node) const;
  void addWords(std::span<const std::uint32_t> words, std::span<const std::optional<GtePlace>> places);
  void removeSpent();
  void compact();

  std::vector<Packet> packets_;
  std::vector<Packet> replacements_;
  std::vector<std::uint32_t> words_;
  std::vector<std::optional<GtePlace>> places_;
  std::vector<Move> moves_;
  std::vector<std::uint32_t> selectedPackets_;
  std::vector<Move> selectedMoves_;
  std::vector<std::uint32_t> selectedReplacements_;
  std::uint32_t selectedTable_ = 0;
  std::uint64_t packetBase_ = 0, replacementBase_ = 0, moveBase_ = 0;
  bool selectionValid_ = false;
  std::uint64_t pending_ = 0;
  bool walking_ = false;
};

}  // namespace psx::gpu
