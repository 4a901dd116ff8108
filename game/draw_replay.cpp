/*
 * Supplies the title's replay pieces: which instance-pool records are alive, the draw section
 * replayed to rebuild a frame's ordering table, how a view pose blends and when it counts as a
 * cut, and the thirteen motion tracks the replay frame reads. Each InstancePool walks the guest's
 * in-use list only when the record size stored in RAM equals its own stride, so only a matching
 * pool reports live records. DrawSection keeps the last two ordering-table heads it built, so that
 * linked can recognise those chains.
 */
#include "game/draw_replay.h"

#include <algorithm>

#include "game/frame_callbacks.h"
#include "game/guest_memory.h"
#include "game/title.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/present/guest_redraw.h"

namespace tvl {

namespace {
using psx::present::Motion;
using psx::present::MotionTrack;

// Chain heads compare as word-aligned RAM offsets, whichever segment names them.
constexpr std::uint32_t ramOffset(std::uint32_t address) { return address & 0x1FFFFC; }

const psx::present::TransformRule kInstanceTransform{true, false};
const ViewPose kViewPose;
}  // namespace

void InstancePool::sample(Core& core) {
  // Each sample starts with no live records. A malformed node ends the walk and keeps whatever was
  // marked up to that point.
  live_.reset();
  base_ = ramWord(core, draw::kPoolBase).value_or(0);
  // An unreadable or different record size in RAM leaves the pool empty.
  if (ramWord(core, draw::kPoolRecordSize) != stride_) return;
  const std::uint32_t count = ramWord(core, draw::kPoolCount).value_or(0);
  std::uint32_t node = ramWord(core, draw::kPoolHead).value_or(0);
  if (node == 0 || count == 0) return;
  // The in-use list holds count nodes: a list that loops or outgrows it is cut after
  // that many visits. A node's index is bounded by the pool's slots, not by the count:
  // records unlinked out of order leave live ones at indices at or past the count.
  const std::uint32_t limit = std::min(count, draw::kPoolSlots);
  for (std::uint32_t visits = 0; visits < limit && node != 0; ++visits) {
    const std::uint32_t offset = node - base_;
    // With stride 0x80, a node 0x200 past base is slot 4, while a node 0x210 past base is
    // misaligned and ends the walk. A node below base wraps to a huge offset and fails the bound.
    if (offset % stride_ != 0 || offset / stride_ >= draw::kPoolSlots) return;
    live_.set(offset / stride_);
    const std::optional<std::uint32_t> next = ramWord(core, node);
    if (!next) return;
    node = *next;
  }
}

bool InstancePool::live(std::uint32_t record) const {
  // Uses the same slot test as the walk, so misaligned records, out-of-range records and records
  // below base are never live.
  const std::uint32_t offset = record - base_;
  return offset % stride_ == 0 && offset / stride_ < draw::kPoolSlots && live_.test(offset / stride_);
}

std::optional<std::uint32_t> DrawSection::draw(Core& core, psx::present::GuestRedraw& redraw) const {
  // An unreadable word falls back to zero.
  const std::uint32_t context = ramWord(core, draw::kContextWord).value_or(0);
  const std::uint32_t argument = ramWord(core, draw::kArgumentWord).value_or(0);
  const std::array<std::uint32_t, 2> arguments{context, argument};
  // Skipping the span from kSubmitFrom to kSubmitTo leaves out the section's submission, so the
  // ordering table is built but not sent.
  const std::array<psx::present::GuestRedraw::Skip, 1> skips{{{draw::kSubmitFrom, draw::kSubmitTo, {}}}};
  if (!redraw.dispatchTo(native::kDrawPoint, draw::kReturn, arguments, skips)) return std::nullopt;
  const std::optional<std::uint32_t> table = ramWord(core, context + draw::kContextOrderingTable);
  if (!table) return std::nullopt;
  // The head is the ordering table's address, read through the context, plus kOrderingTableHead.
  const std::uint32_t head = *table + draw::kOrderingTableHead;
  remember(head);
  return head;
}

void DrawSection::remember(std::uint32_t head) const {
  // A head already held is not recorded again, so alternating between two tables keeps both, and a
  // third head evicts the older one.
  if (head == older_ || head == newer_) return;
  older_ = newer_;
  newer_ = head;
}

bool DrawSection::linked(std::uint32_t head) const {
  if (head == 0) return false;
  // Heads compare by RAM offset: 0x80012344 and 0x00012344 both reduce to 0x12344 and match. A
  // stored zero never matches.
  return (older_ != 0 && ramOffset(head) == ramOffset(older_)) || (newer_ != 0 && ramOffset(head) == ramOffset(newer_));
}

void ViewPose::blend(const Samples& samples, float t, std::span<std::uint32_t> out) const {
  const auto& p = samples.previous;
  const auto& c = samples.current;
  // Word 0 holds two positions, word 1 a position in its low half and an angle in its high half,
  // and word 2 two angles. Word 1 takes its low 16 bits from the halves blend and its high 16 bits
  // from the angles blend.
  out[0] = psx::present::blendedWord(Motion::Halves, p[0], c[0], t);
  out[1] = (psx::present::blendedWord(Motion::Halves, p[1], c[1], t) & 0xFFFF) |
           (psx::present::blendedWord(Motion::Angles, p[1], c[1], t) & 0xFFFF0000u);
  out[2] = psx::present::blendedWord(Motion::Angles, p[2], c[2], t);
}

bool ViewPose::jumps(const Samples& samples, const psx::present::JumpBounds& bounds) const {
  const auto& p = samples.previous;
  const auto& c = samples.current;
  if (p.size() < 3 || c.size() < 3) return false;
  const auto half = [](std::uint32_t word, int shift) { return static_cast<std::int16_t>(word >> shift); };
  const auto moved = [&](std::size_t word, int shift) {
    return static_cast<double>(half(c[word], shift)) - static_cast<double>(half(p[word], shift));
  };
  // Positions are signed 16-bit halves: word 0 low and high, then word 1 low.
  if (bounds.jumps(moved(0, 0), moved(0, 16), moved(1, 0))) return true;
  // Each angle the shortest way round: -2047 to 2048 units.
  const auto turn = [&](std::size_t word, int shift) {
    // Only the low 12 bits of each half count. From 4000 to 100 the masked difference is
    // (100-4000)&0xFFF = 196, a turn of 196 units rather than 3900; from 100 to 4000 it is 3900,
    // which folds to -196.
    std::int32_t d = static_cast<std::int32_t>(((c[word] >> shift) - (p[word] >> shift)) & 0xFFF);
    if (d > 2048) d -= 4096;
    return d < 0 ? -d : d;
  };
  // A turn of exactly 1024 is not a cut, while 1025 is.
  return turn(1, 16) > kCutTurn || turn(2, 0) > kCutTurn || turn(2, 16) > kCutTurn;
}

// frame_ is declared after section_ and tracks_, so both exist when it is built, and the body
// fills in the tracks afterwards. Track 0 is the view, tracks 1 to 4 are the instance pools in
// stride order, and tracks from 5 on hold one driver each.
DrawReplay::DrawReplay()
    : pools_{InstancePool(draw::kInstanceStrides[0]), InstancePool(draw::kInstanceStrides[1]),
             InstancePool(draw::kInstanceStrides[2]), InstancePool(draw::kInstanceStrides[3])},
      frame_(section_, tracks_, {}, nullptr) {
  // Filled member by member: g++ 12 warns about every member a designated
  // initializer leaves to its default.
  MotionTrack& view = tracks_[0];
  view.name = "view";
  view.address = draw::kViews;
  view.fields = {{0, Motion::Halves}, {4, Motion::Halves}, {8, Motion::Angles}};
  view.rule = &kViewPose;
  view.stride = draw::kViewStride;
  view.count = draw::kViewCount;
  // All four instance tracks share the pool base but each has its own stride and liveness. Their
  // fields are the eight words from 0x30 to 0x4C, blended linearly.
  for (std::size_t i = 0; i < pools_.size(); ++i) {
    MotionTrack& track = tracks_[1 + i];
    track.name = "instances";
    track.address = draw::kPoolBase;
    track.rule = &kInstanceTransform;
    track.keys = {{0x18, 0xFFFFFFFF}, {0x6C, 0xFFFFFFFF}};
    track.indirect = true;
    track.stride = pools_[i].stride();
    track.count = draw::kPoolSlots;
    track.liveness = &pools_[i];
    for (std::uint32_t offset = 0x30; offset <= 0x4C; offset += 4) track.fields.push_back({offset, Motion::Linear});
  }
  for (std::uint32_t i = 0; i < draw::kDriverCount; ++i) {
    MotionTrack& track = tracks_[5 + i];
    track.name = "drivers";
    // Each driver has its own track at kDrivers plus 4 per driver, a single record with stride 0.
    track.address = draw::kDrivers + 4 * i;
    track.fields = {{0x2D0, Motion::Linear}, {0x2D4, Motion::Linear}, {0x2D8, Motion::Linear},
                    {0x2DC, Motion::Linear}, {0x2EC, Motion::Angles}, {0x2F0, Motion::LowAngle},
                    {0x370, Motion::Halves}, {0x374, Motion::LowHalf}};
    track.keys = {{0x1C, 0xFFFFFFFF}};
    track.indirect = true;
    track.stride = 0;
    track.count = 1;
  }
}

}  // namespace tvl
