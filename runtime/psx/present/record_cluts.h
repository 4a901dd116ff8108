// CLUTs of an in-between record: the title's palette-cycle tables sampled as
// cycled rows, and the CLUT resolution of the in-between's primitives (the shown
// record's CLUT for the same position, one read from VRAM when it has none, or a
// cross-fade when the earlier and the shown CLUT are two phases of one cycled row).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/psx/record/frame_record.h"

class Core;

namespace psx::present {

// A CLUT row whose 16 colours the title rotates through a table of phases.
struct CycledRegion {
  std::uint16_t x = 0;         // VRAM column of the CLUT row
  std::uint16_t y = 0;         // VRAM line
  std::uint32_t table = 0;     // guest address of the phase table
  std::uint32_t phases = 0;    // 16-colour phases in the table
};

// The title's palette-cycle declaration.
class PaletteCycles {
 public:
  PaletteCycles() = default;
  virtual ~PaletteCycles() = default;
  // Fills the cycled CLUT rows as they are now.
  virtual void regions(Core& core, std::vector<CycledRegion>& out) const = 0;

 protected:
  PaletteCycles(const PaletteCycles&) = default;
  PaletteCycles& operator=(const PaletteCycles&) = default;
};

class CycledRows {
 public:
  static constexpr std::size_t kPhaseHalfwords = 16;

  struct Row {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint64_t first = 0;  // first halfword in words
    std::uint32_t phases = 0;
  };

  // Re-reads the cycled rows; none without cycles.
  void sample(Core& core, const PaletteCycles* cycles);
  // Whether a row at (x, y) holds both a and b among its phases (16 halfwords each).
  bool steps(std::int32_t x, std::int32_t y, std::span<const std::uint16_t> a,
             std::span<const std::uint16_t> b) const;
  // Whether a 16-halfword CLUT is one of the row's phases.
  bool holds(const Row& row, std::span<const std::uint16_t> clut) const;

  const std::vector<Row>& rows() const { return rows_; }
  const std::vector<std::uint16_t>& words() const { return words_; }

 private:
  std::vector<CycledRegion> regions_;
  std::vector<Row> rows_;
  std::vector<std::uint16_t> words_;
};

class RecordCluts {
 public:
  struct Indexed {
    std::uint32_t key = 0;   // texture depth << 16 | CLUT word
    std::uint32_t pool = 0;  // CLUT offset in a record's pool
    bool resolved = false;   // handled in the current assembly
  };
  // The earlier record of an in-between, its position and the interval's cycled rows.
  struct Between {
    const FrameRecord* previous = nullptr;
    float t = 1.0f;
    const CycledRows* rows = nullptr;
  };

  void index(const FrameRecord& record, const Between& between);
  void index(const FrameRecord& record);
  // Gives the primitive a CLUT offset in out's pool; false when that pool is full.
  bool resolve(FrameRecord& out, DrawPrimitive& primitive, std::span<const std::uint16_t> vram);
  // Binary search of a sorted index; null when the key is absent.
  static const Indexed* find(std::span<const Indexed> sorted, std::uint32_t key);

  const std::vector<Indexed>& current() const { return current_; }

 private:
  static void collect(const FrameRecord& record, std::vector<Indexed>& out);

  std::vector<Indexed> current_;
  std::vector<Indexed> previous_;
  const FrameRecord* previousRecord_ = nullptr;
  const CycledRows* rows_ = nullptr;
  float t_ = 1.0f;
};

}  // namespace psx::present
