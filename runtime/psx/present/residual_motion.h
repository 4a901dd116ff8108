// What the motion tracks do not move: draw code that animates from state no track
// holds (a frame counter, its own tables) draws the same picture in a replay as in
// the real draw, so an in-between would show it where the later frame has it. Such
// primitives are moved at the record instead: a replayed primitive that stands
// exactly where the drawn frame has it is paired, by look (kind, colours, texture
// and size) and order among its look-alikes, with the earlier frame's primitive and
// placed a fraction t of the way from there, relative to each frame's drawing offset.
//
// Identity by look is trusted only where it cannot be mistaken: both frames hold
// the same number of look-alikes, and the two places overlap (a glyph that moved by
// its own width, or anything farther, may as well be another one and stays put),
// and the place moved no farther than the jump bounds (a big primitive that wraps
// or is cut to another place overlaps its old self yet is no motion: it stays put
// too, where the drawn frame has it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/psx/present/gte_blend.h"
#include "runtime/psx/record/frame_record.h"

namespace psx::present {

class ResidualMotion {
 public:
  // Blends the primitives of replayed (entries in place) against drawn (the real
  // draw of the same frame) and earlier (the previous frame's draw). Returns how
  // many primitives moved. A corner that moved beyond the bounds leaves its
  // primitive as drawn.
  std::size_t blend(std::span<Entry> replayed, std::span<const Entry> drawn, std::span<const Entry> earlier, float t,
                    const JumpBounds& bounds = {});

  struct Keyed {
    std::uint64_t look = 0;
    std::uint32_t index = 0;
  };

 private:
  std::vector<Keyed> replayed_, drawn_, earlier_;
};

}  // namespace psx::present
