// The writer of every guest RAM word: which guest code (function, block, native
// dispatch, code image) last stored to it, interned into small ids so that a
// word's owner costs four bytes. Drawing is attributed to guest code through it.
// A Core member that every store books into, so its type sits beside the Core;
// presentation (runtime/psx/present/owner_ledger.cpp) defines it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/psx/core/guest_types.h"
#include "runtime/psx/core/image_identity.h"

class Core;

namespace psx::present {

enum class WriterKind : std::uint8_t { guest = 0, blockDma = 1, cpuGp0 = 2, loadImage = 3 };

// "guest", "block-dma", "mmio-gp0", "load-image"; "?" for any other value.
std::string_view writerKindName(WriterKind kind);

struct GuestWriter {
  WriterKind kind = WriterKind::guest;
  std::uint32_t block = 0;       // recompiled block that was running
  std::uint32_t function = 0;    // innermost guest function on the shadow call stack; 0 none
  std::uint32_t dispatched = 0;  // innermost native dispatch; 0 none (or deeper than 256)
  psx::cpu::ImageIdentity image;  // image holding block; zero when none does
  std::uint64_t revision = 0;     // catalogue revision at which image was resolved
};

class OwnerLedger {
 public:
  static constexpr std::uint32_t kMaxWriters = 65536;
  static constexpr std::uint32_t kRamWords = 0x80000;
  static constexpr std::uint32_t kSlots = 0x20000;

  explicit OwnerLedger(Core& core);
  OwnerLedger(const OwnerLedger&) = delete;
  OwnerLedger& operator=(const OwnerLedger&) = delete;

  // Stamps the current guest writer on every RAM word of the span; a span that
  // leaves RAM or wraps around the 2 MiB mirror records nothing.
  void noteStore(GuestSpan span);
  // The writer id of a write of that kind by the code running now.
  std::uint32_t port(WriterKind kind);
  // The writer id of a RAM word; 0 for never written and for any address outside RAM.
  std::uint32_t ownerOf(std::uint32_t address) const;
  // Null for 0 and for ids not yet given.
  const GuestWriter* writer(std::uint32_t id) const;
  std::uint32_t intern(const GuestWriter& w);
  // Forgets every word owner, the shadow call stack and the port cache; ids stay valid.
  void clear();
  // The interned writers, id n at index n - 1 (what a save state keeps of the ledger).
  std::span<const GuestWriter> writers() const { return writers_; }
  // A restored state's writers take ids 1, 2, ... in order, so the ids its frame
  // records carry name them again. Their images are given in this machine's catalogue;
  // each is checked against the catalogue again when its code next writes.
  void adoptWriters(std::span<const GuestWriter> writers);

  std::uint32_t writerCount() const { return static_cast<std::uint32_t>(writers_.size()); }
  // The writer id beside every RAM word, kRamWords of them indexed by
  // (address >> 2) & 0x7FFFF, for stores that compiled code stamps inline.
  std::uint32_t* ownerWords() { return owners_.data(); }

 private:
  struct PortCache {
    WriterKind kind = WriterKind::guest;
    std::uint32_t block = 0;
    std::uint32_t function = 0;
    std::uint32_t dispatched = 0;
    std::uint64_t revision = 0;
    std::uint32_t id = 0;  // 0: nothing cached
  };

  Core& core_;
  std::vector<std::uint32_t> owners_;
  std::vector<GuestWriter> writers_;
  std::vector<std::uint32_t> slots_;
  PortCache portCache_;
  bool warned_ = false;
};

}  // namespace psx::present
