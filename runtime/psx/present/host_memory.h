// Host-side byte ranges that stand in for guest memory at guest addresses, each
// word optionally with a precise GTE place, so native code can build packet
// lists without touching guest RAM; and the read view the packet-chain walk
// uses, which falls through to the machine where no host range holds a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/cpu/noted_place.h"

class Core;

namespace psx::present {

// Every operation taking a guest address normalises it first: RAM mirrors and
// segments meet at 0x80000000 + (address & 0x1FFFFF); addresses with any of bits
// 23 to 28 set are taken as their physical address. `place` and `forgetPlaces`
// take an address already normalised. Misuse is fatal (channel "emit-memory").
class HostMemory {
 public:
  struct Held {
    std::uint32_t base = 0;                    // normalised address of the first byte
    std::vector<std::uint8_t> bytes;           // its length is the range's size
    std::vector<std::optional<GtePlace>> places;  // empty, or one per word from base & ~3
  };
  struct Hit {
    std::size_t range = 0;     // index into held()
    std::uint32_t offset = 0;  // byte offset of the address in that range
  };

  static std::uint32_t normalise(std::uint32_t address);

  std::optional<Hit> find(std::uint32_t address) const;
  // Makes one range cover [address, address + length), merging every range it
  // overlaps or touches; returns the byte for address.
  std::uint8_t* place(std::uint32_t address, std::uint32_t length);
  void provide(std::uint32_t address, std::span<const std::uint8_t> bytes);
  void zero(std::uint32_t address, std::uint32_t length);
  // Copies into an existing range; fatal when no range holds all the bytes.
  void write(std::uint32_t address, const std::uint8_t* bytes, std::uint32_t length);
  void writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex);
  // False when no range holds address; fatal when one holds the start but not the end.
  bool read(std::uint32_t address, std::uint8_t* out, std::uint32_t length) const;
  void readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const;
  static void fallThrough(Core& core, std::uint32_t address, std::uint8_t* out, std::uint32_t length);
  std::span<const std::uint8_t> view(std::uint32_t address, std::uint32_t length) const;
  void forgetPlaces(std::size_t range, std::uint32_t address, std::uint32_t length);
  // Releases every range; buffers are kept for reuse.
  void clear();

  const std::vector<Held>& held() const { return held_; }

 private:
  std::vector<std::uint8_t> takeBuffer(std::size_t size);
  Hit writableRange(std::uint32_t address, std::uint32_t length);

  std::vector<Held> held_;  // sorted by base, never overlapping or touching
  std::vector<std::vector<std::uint8_t>> spareBytes_;
  std::vector<std::vector<std::optional<GtePlace>>> sparePlaces_;
  mutable std::optional<std::size_t> lastHit_;
};

// Words and places as the packet-chain walk reads them: from the host ranges
// when a host memory is attached and holds them, otherwise from the machine.
class EmitMemory {
 public:
  explicit EmitMemory(Core& core, const HostMemory* host = nullptr) : core_(core), host_(host) {}

  void readWords(std::uint32_t address, std::span<std::uint32_t> out) const;
  void readPlaces(std::uint32_t address, std::span<std::optional<GtePlace>> out) const;
  // The one site of every placed word; 0 with a host memory, with no placed word
  // or with two different sites.
  std::uint32_t placingSite(std::uint32_t address, std::span<const std::uint32_t> words) const;

  Core& core() const { return core_; }

 private:
  Core& core_;
  const HostMemory* host_;
};

}  // namespace psx::present
