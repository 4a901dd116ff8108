/*
 * Turns one frame record into a raster plan of ops, scaled quads per plane and batches. The
 * entries are taken in record order. Each entry emits quads onto plane 0 (VRAM) and onto each
 * canvas plane it touches, and commit() binds them to one op. An op that reads what the open batch
 * wrote, or that reads its target where the batch already wrote, closes the batch first, so each
 * batch holds ops that do not depend on each other inside it. The planner reuses one Builder, so
 * the returned plan reference is overwritten by the next plan call.
 */
#include "runtime/psx/gpu/record_raster_plan.h"

#include <algorithm>
#include <cmath>

#include "ostrel/log.h"
#include "runtime/psx/gpu/record_raster_builder.h"

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::ReadBackTexture;
using psx::present::VramCopy;
using psx::present::VramFill;
using psx::present::VramUpload;

namespace {

const ostrel::Channel kPlanChannel("record_plan");

// When the rectangles do not meet, the result is zero-sized or inverted, and callers test it with
// empty().
RecordRect intersect(const RecordRect& a, const RecordRect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

RecordRect displayRect(const RecordCanvas& c) { return {c.left, c.top, c.right, c.bottom}; }

// Saturates a 64-bit coordinate to the int32 range before narrowing, so large scaled values clamp
// instead of wrapping.
std::int32_t clampInt(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

}  // namespace

// ---- written maps --------------------------------------------------------------

void WrittenMap::mark(RecordRect r) {
  // Clipped to VRAM before the bits and the bounding box are updated.
  r = intersect(r, {0, 0, kVramWidth, kVramHeight});
  if (r.empty()) return;
  bits_.mark(r);
  grow(r);
}

void WrittenMap::grow(RecordRect r) {
  r = intersect(r, {0, 0, kVramWidth, kVramHeight});
  if (r.empty()) return;
  // The first rect sets the box, and later rects widen it to the union box.
  if (empty_) {
    bounds_ = r;
    empty_ = false;
    return;
  }
  bounds_.left = std::min(bounds_.left, r.left);
  bounds_.top = std::min(bounds_.top, r.top);
  bounds_.right = std::max(bounds_.right, r.right);
  bounds_.bottom = std::max(bounds_.bottom, r.bottom);
}

bool WrittenMap::any(RecordRect r) const {
  if (empty_ || r.empty()) return false;
  // Clipping to the bounding box first skips rows the map never touched. testRun only runs on rows
  // where rowMaybeSet passes.
  r = intersect(r, bounds_);
  if (r.empty()) return false;
  for (std::int32_t row = r.top; row < r.bottom; ++row) {
    if (bits_.rowMaybeSet(row) && bits_.testRun(row, r.left, r.right)) return true;
  }
  return false;
}

void WrittenMap::clear() {
  // Clearing an empty map does nothing.
  if (empty_) return;
  bits_.clear();
  bounds_ = {};
  empty_ = true;
}

// ---- free functions ------------------------------------------------------------

WrappedRects wrappedRects(VramRect r) {
  // Splits a rect that runs past the right or bottom VRAM edge into up to four pieces wrapped to
  // 0. Example: x = kVramWidth - 10 with width 30 gives [x, kVramWidth) and [0, 20) on the same
  // rows. The masks assume the VRAM sizes are powers of two.
  WrappedRects out;
  // A zero or negative size yields no rects.
  if (r.width < 1 || r.height < 1) return out;
  const std::int32_t x = r.x & (kVramWidth - 1), y = r.y & (kVramHeight - 1);
  const std::int32_t w = std::min(r.width, kVramWidth), h = std::min(r.height, kVramHeight);
  const std::int32_t w0 = std::min(w, kVramWidth - x), h0 = std::min(h, kVramHeight - y);
  auto row = [&](std::int32_t top, std::int32_t bottom) {
    out.rects[out.count++] = {x, top, x + w0, bottom};
    if (w > w0) out.rects[out.count++] = {0, top, w - w0, bottom};
  };
  row(y, y + h0);
  if (h > h0) row(0, h - h0);
  return out;
}

// Treats both runs as arcs on a ring of n cells, each split into at most two half-open segments.
// Example, n = 1024: start 1020 and length 10 covers [1020,1024) and [0,6), so it overlaps a run
// starting at 2. A negative start is brought into [0, n), and a length above n is capped at n.
bool RingRun::overlaps(const RingRun& other, std::int64_t n) const {
  if (length < 1 || other.length < 1) return false;
  struct Seg {
    std::int64_t a, b;
  };
  auto segments = [n](const RingRun& r, Seg* out) {
    const std::int64_t s = ((r.start % n) + n) % n;
    const std::int64_t len = std::min(r.length, n);
    if (s + len <= n) {
      out[0] = {s, s + len};
      return 1;
    }
    out[0] = {s, n};
    out[1] = {0, s + len - n};
    return 2;
  };
  Seg a[2], b[2];
  const int na = segments(*this, a), nb = segments(other, b);
  for (int i = 0; i < na; ++i) {
    for (int j = 0; j < nb; ++j) {
      if (a[i].a < b[j].b && b[j].a < a[i].b) return true;
    }
  }
  return false;
}

// Keeps a/den of the display height, centred. Example: height 240, a = 3, den = 4 keeps 180 lines,
// starting 30 below d.top. The band layer is scaled by den·e and the full layer by a·e.
RecordCanvas cropCanvas(RecordRect d, std::int32_t a, std::int32_t den, std::int32_t e) {
  RecordCanvas c;
  const std::int64_t h = d.bottom - d.top;
  const std::int64_t kept = h * a / den;
  c.top = static_cast<std::int32_t>(d.top + (h - kept) / 2);
  c.bottom = static_cast<std::int32_t>(c.top + kept);
  c.left = d.left;
  c.right = d.right;
  c.bandScale = den * e;
  c.fullScale = a * e;
  c.fullLeft = d.left;
  c.fullTop = d.top;
  c.fullRight = d.right;
  c.fullBottom = d.bottom;
  // Moves the full layer's origin left by half of width·(den − a)·e, the difference between the
  // band-scaled and full-scaled widths. Vertically the origin is just the top scaled by a·e.
  c.fullOriginX = static_cast<std::int32_t>(std::int64_t{a} * e * d.left -
                                            std::int64_t{d.right - d.left} * (std::int64_t{den} * e - std::int64_t{a} * e) / 2);
  c.fullOriginY = a * e * d.top;
  return c;
}

bool canvasSurvives(const RecordCanvas& c, std::int32_t width, std::int32_t margin) {
  // True only for a positive margin that equals the canvas's own margin, on a canvas of the same
  // width.
  return margin > 0 && c.margin == margin && c.right - c.left == width;
}

// ---- the builder ---------------------------------------------------------------

RecordPlanner::Builder::Builder() = default;

// Must run before any entry. Scale is clamped to 1..8. The written and group maps are not cleared
// here, because the closeBatch() in finish() leaves them empty.
void RecordPlanner::Builder::reset(int s, std::span<const RecordCanvas> cs, std::optional<RecordReadBack> readBack,
                                   bool allowed, const psx::present::DepthTest* d) {
  scale = std::clamp(s, 1, 8);
  currentScale = scale;
  cropPass = false;
  cropLayer = 0;
  depth = d;
  readBacksAllowed = allowed;
  madeReadBack.reset();
  heldReadBack = readBack;
  substitution.reset();
  plan.scale = scale;
  plan.ops.clear();
  for (auto& q : plan.quads) q.clear();
  plan.batches.clear();
  plan.clutPool = {};
  plan.uploadPool = {};
  plan.capture.reset();
  plan.readBack.reset();
  // Plane 0 is VRAM, so at most kPlanes - 1 canvases fit; any beyond that are ignored.
  canvases.assign(cs.begin(), cs.begin() + std::min<std::size_t>(cs.size(), kPlanes - 1));
  hasCrop = std::any_of(canvases.begin(), canvases.end(), [](const RecordCanvas& c) { return c.crop(); });
  groupWord = 0;
  groupOpen = false;
  groupCount = 0;
  modelKeys.clear();
  lineCount = 0;
  batchStart.fill(0);
  pendingQuads.clear();
  pendingWritten.clear();
  pendingReached.clear();
  pendingReads.clear();
  emitted = false;
  target(0);
}

void RecordPlanner::Builder::finish(std::uint64_t number) {
  closeBatch();
  // Closing the last batch first puts the final ops into a batch.
  plan.readBack = madeReadBack ? madeReadBack : heldReadBack;
  std::size_t quads = 0;
  for (const auto& q : plan.quads) quads += q.size();
  ostrel::debug(kPlanChannel, "record {} scale {}: {} ops, {} quads, {} batches, {} depth groups, {} lines", number,
                scale, plan.ops.size(), quads, plan.batches.size(), groupCount, lineCount);
}

// Plane 0 has a zero origin. A crop canvas takes layer 1 for its band pass and layer 2 for its
// full pass. The full pass uses the scaled origin that cropCanvas precomputed.
void RecordPlanner::Builder::target(int p) {
  targetPlane = p;
  if (p == 0) {
    originX = originY = 0;
    scaledOriginX = scaledOriginY = 0;
    targetLayer = 0;
    return;
  }
  const RecordCanvas& c = canvases[static_cast<std::size_t>(p - 1)];
  originX = std::int64_t{c.left} - c.margin;
  originY = c.top;
  scaledOriginX = originX * currentScale;
  scaledOriginY = originY * currentScale;
  targetLayer = 0;
  if (c.crop()) {
    targetLayer = 1 + cropLayer;
    if (cropLayer == 1) {
      scaledOriginX = c.fullOriginX;
      scaledOriginY = c.fullOriginY;
    }
  }
}

RecordRect RecordPlanner::Builder::planeRect(RecordRect r) const {
  // On a crop canvas's full layer, written areas are kept in band pixels: the rect is scaled by S,
  // then left/top are floored and right/bottom rounded up by k. Example: S = 3, k = 4, origin 0,
  // left 5 gives floor(15/4) = 3 and right 7 gives (21 - 1 + 4)/4 = 6.
  if (targetPlane > 0 && targetLayer == 2) {
    const std::int64_t S = currentScale;
    const std::int64_t k = canvases[static_cast<std::size_t>(targetPlane - 1)].bandScale;
    return {clampInt(floorDiv(S * r.left - scaledOriginX, k), INT32_MIN, INT32_MAX),
            clampInt(floorDiv(S * r.top - scaledOriginY, k), INT32_MIN, INT32_MAX),
            clampInt(floorDiv(S * r.right - scaledOriginX - 1 + k, k), INT32_MIN, INT32_MAX),
            clampInt(floorDiv(S * r.bottom - scaledOriginY - 1 + k, k), INT32_MIN, INT32_MAX)};
  }
  // Other layers only subtract the unscaled origin.
  return {clampInt(r.left - originX, INT32_MIN, INT32_MAX), clampInt(r.top - originY, INT32_MIN, INT32_MAX),
          clampInt(r.right - originX, INT32_MIN, INT32_MAX), clampInt(r.bottom - originY, INT32_MIN, INT32_MAX)};
}

// The quad stays pending until commit() sets its op index. Coordinates are scaled pixels relative
// to the plane's scaled origin.
void RecordPlanner::Builder::place(RecordRect q, std::uint32_t param) {
  RecordQuad quad;
  quad.x0 = clampInt(q.left - scaledOriginX, INT32_MIN, INT32_MAX);
  quad.y0 = clampInt(q.top - scaledOriginY, INT32_MIN, INT32_MAX);
  quad.x1 = clampInt(q.right - scaledOriginX, INT32_MIN, INT32_MAX);
  quad.y1 = clampInt(q.bottom - scaledOriginY, INT32_MIN, INT32_MAX);
  quad.param = param;
  quad.layer = targetLayer;
  pendingQuads.push_back({targetPlane, quad});
}

// Multiplies the VRAM rect by the current scale, so the quad covers whole scaled pixels.
void RecordPlanner::Builder::emit(RecordRect r, std::uint32_t param) {
  const std::int64_t S = currentScale;
  emitScaled(r,
             {clampInt(r.left * S, INT32_MIN, INT32_MAX), clampInt(r.top * S, INT32_MIN, INT32_MAX),
              clampInt(r.right * S, INT32_MIN, INT32_MAX), clampInt(r.bottom * S, INT32_MIN, INT32_MAX)},
             param);
}

void RecordPlanner::Builder::emitScaled(RecordRect r, RecordRect scaledQuad, std::uint32_t param) {
  place(scaledQuad, param);
  pendingWritten.push_back({targetPlane, planeRect(r)});
  emitted = true;
}

// These only record areas; they do not set emitted, so an op that only marks is dropped at
// commit().
void RecordPlanner::Builder::markWritten(RecordRect r) { pendingWritten.push_back({targetPlane, planeRect(r)}); }
void RecordPlanner::Builder::markReached(RecordRect r) { pendingReached.push_back({targetPlane, planeRect(r)}); }

// Each piece goes to VRAM and to each non-crop canvas it overlaps, clipped to that canvas's
// display area. Crop canvases are left to emitCropTransferRects.
void RecordPlanner::Builder::emitTransferRects(const WrappedRects& rects) {
  for (const RecordRect& r : rects) {
    target(0);
    emit(r, 0);
    for (std::size_t i = 0; i < canvases.size(); ++i) {
      if (canvases[i].crop()) continue;
      const RecordRect part = intersect(r, displayRect(canvases[i]));
      if (part.empty()) continue;
      target(static_cast<int>(i) + 1);
      emit(part, 0);
    }
  }
  // Leaves the VRAM plane targeted for whatever is emitted next.
  target(0);
}

// Layer 0 covers each crop canvas's display area at bandScale, and layer 1 its full area at
// fullScale. The crop layer, the scale and the target are restored afterwards. Without any crop
// canvas nothing is emitted.
void RecordPlanner::Builder::emitCropTransferRects(const WrappedRects& rects, int layer) {
  if (!hasCrop) return;
  cropLayer = layer;
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    const RecordCanvas& c = canvases[i];
    if (!c.crop()) continue;
    currentScale = layer ? c.fullScale : c.bandScale;
    const RecordRect area = layer ? RecordRect{c.fullLeft, c.fullTop, c.fullRight, c.fullBottom} : displayRect(c);
    target(static_cast<int>(i) + 1);
    for (const RecordRect& r : rects) {
      const RecordRect part = intersect(r, area);
      if (!part.empty()) emit(part, 0);
    }
  }
  cropLayer = 0;
  currentScale = scale;
  target(0);
}

// Takes a quad that is already scaled, possibly at sub-pixel offsets. Each canvas copy is clipped
// to that quad, so it never reaches past the VRAM one.
void RecordPlanner::Builder::emitPlacedTransfer(RecordRect vram, RecordRect q) {
  target(0);
  emitScaled(vram, q, 0);
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    if (canvases[i].crop()) continue;
    const RecordRect part = intersect(vram, displayRect(canvases[i]));
    if (part.empty()) continue;
    const std::int64_t S = currentScale;
    const RecordRect scaled = intersect({clampInt(part.left * S, INT32_MIN, INT32_MAX), clampInt(part.top * S, INT32_MIN, INT32_MAX),
                                         clampInt(part.right * S, INT32_MIN, INT32_MAX), clampInt(part.bottom * S, INT32_MIN, INT32_MAX)},
                                        q);
    if (scaled.empty()) continue;
    target(static_cast<int>(i) + 1);
    emitScaled(part, scaled, 0);
  }
  target(0);
}

void RecordPlanner::Builder::commit(RecordOp op, bool readsTarget, const RecordOp* depthOp) {
  // With no quad emitted the entry leaves no op, and its pending reads and writes are discarded
  // too.
  if (!emitted) {
    pendingQuads.clear();
    pendingWritten.clear();
    pendingReached.clear();
    pendingReads.clear();
    return;
  }
  bool conflict = false;
  // A source read of what the batch already wrote in VRAM needs those writes done first, so the
  // batch closes.
  for (const RecordRect& r : pendingReads) {
    if (written[0].any(r)) {
      conflict = true;
      break;
    }
  }
  // An op that reads its own target, such as a mask check, conflicts wherever its writes meet the
  // batch's earlier writes on the same plane.
  if (!conflict && readsTarget) {
    for (const PlaneRect& w : pendingWritten) {
      if (written[static_cast<std::size_t>(w.plane)].any(w.rect)) {
        conflict = true;
        break;
      }
    }
  }
  if (conflict) closeBatch();

  const auto index = static_cast<std::uint32_t>(plan.ops.size());
  // Only ops whose masked first word equals op_bits::depthPlain take the depth group word.
  // depthGroup() must run here, while the pending lists still hold this op's areas.
  if ((op[0] & 0x16000000u) == op_bits::depthPlain) op[0] |= depthGroup();
  plan.ops.push_back(op);
  // The depth op follows its op directly in the list, and the quads point at the main op's index.
  if (depthOp) plan.ops.push_back(*depthOp);
  for (PlaneQuad& pq : pendingQuads) {
    pq.quad.op = index;
    plan.quads[static_cast<std::size_t>(pq.plane)].push_back(pq.quad);
    const RecordQuad& q = pq.quad;
    // A zero-area quad is still stored, but it does not widen the written box.
    if (q.x0 >= q.x1 || q.y0 >= q.y1) continue;
    std::int64_t div = scale;
    if (pq.plane > 0 && canvases[static_cast<std::size_t>(pq.plane - 1)].crop()) {
      div = canvases[static_cast<std::size_t>(pq.plane - 1)].bandScale;
    }
    // Converts the quad back to plane pixels, rounding outward. Example: scale 2, x0 = 3 and x1 =
    // 9 give columns 1 to 5. Crop planes divide by bandScale, to match planeRect().
    written[static_cast<std::size_t>(pq.plane)].grow({clampInt(floorDiv(q.x0, div), INT32_MIN, INT32_MAX),
                                                      clampInt(floorDiv(q.y0, div), INT32_MIN, INT32_MAX),
                                                      clampInt(ceilDiv(q.x1, div), INT32_MIN, INT32_MAX),
                                                      clampInt(ceilDiv(q.y1, div), INT32_MIN, INT32_MAX)});
  }
  for (const PlaneRect& w : pendingWritten) written[static_cast<std::size_t>(w.plane)].mark(w.rect);
  if (heldReadBack) {
    auto hits = [&](const std::vector<PlaneRect>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const PlaneRect& r) { return r.plane == 0 && rectsOverlap(r.rect, heldReadBack->vram); });
    };
    // Both written and merely reached areas count, but only on the VRAM plane.
    if (hits(pendingWritten) || hits(pendingReached)) heldReadBack.reset();
  }
  pendingQuads.clear();
  pendingWritten.clear();
  pendingReached.clear();
  pendingReads.clear();
  emitted = false;
}

void RecordPlanner::Builder::closeBatch() {
  // Closing the batch also closes the open depth group, so groups never span batches.
  closeDepthGroup();
  RecordBatch batch;
  bool gained = false;
  for (std::size_t p = 0; p < kPlanes; ++p) {
    auto& planeBatch = batch.planes[p];
    planeBatch.first = batchStart[p];
    // Each plane's batch range is the quads [first, end) added since the last close. A batch is
    // only kept if some plane gained quads, and the start indexes advance regardless.
    planeBatch.end = static_cast<std::uint32_t>(plan.quads[p].size());
    if (!written[p].empty()) planeBatch.bounds = written[p].bounds();
    if (planeBatch.end > planeBatch.first) gained = true;
    batchStart[p] = planeBatch.end;
    written[p].clear();
  }
  if (gained) plan.batches.push_back(batch);
}

std::uint32_t RecordPlanner::Builder::depthGroup() {
  bool overlap = false;
  // An overlap with what the open group already covers starts a new group. The very first call, or
  // the first after a close, opens one without a toggle, because the toggle happens on close.
  for (const auto* list : {&pendingWritten, &pendingReached}) {
    for (const PlaneRect& r : *list) {
      if (groups[static_cast<std::size_t>(r.plane)].any(r.rect)) overlap = true;
    }
  }
  if (groupOpen && overlap) closeDepthGroup();
  if (overlap || !groupOpen) {
    groupOpen = true;
    ++groupCount;
  }
  for (const auto* list : {&pendingWritten, &pendingReached}) {
    for (const PlaneRect& r : *list) groups[static_cast<std::size_t>(r.plane)].mark(r.rect);
  }
  return groupWord;
}

void RecordPlanner::Builder::closeDepthGroup() {
  if (!groupOpen) return;
  for (auto& g : groups) g.clear();
  groupWord ^= op_bits::depthGroup;
  groupOpen = false;
}

// Ids run from 1 to 127 in first-seen order, then wrap: the 128th distinct key (index 127) gets id
// 1 again.
std::uint32_t RecordPlanner::Builder::modelId(std::uint32_t key) {
  auto it = std::find(modelKeys.begin(), modelKeys.end(), key);
  std::size_t index = static_cast<std::size_t>(it - modelKeys.begin());
  if (it == modelKeys.end()) modelKeys.push_back(key);
  return static_cast<std::uint32_t>(index % 127) + 1;
}

// ---- entries -------------------------------------------------------------------

void RecordPlanner::Builder::addFill(const VramFill& f) {
  const WrappedRects rects = wrappedRects({f.x, f.y, f.width, f.height});
  if (rects.count == 0) return;
  emitTransferRects(rects);
  emitCropTransferRects(rects, 0);
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    const RecordCanvas& c = canvases[i];
    if (c.crop()) continue;
    for (const RecordRect& r : rects) {
      // Only pieces spanning the canvas's full width also fill its side margins. The rows are
      // limited to the canvas's vertical range.
      if (r.left > c.left || r.right < c.right) continue;
      const std::int32_t top = std::max(r.top, c.top), bottom = std::min(r.bottom, c.bottom);
      if (top >= bottom) continue;
      target(static_cast<int>(i) + 1);
      if (c.marginLeft > 0) emit({c.left - c.marginLeft, top, c.left, bottom}, 0);
      if (c.marginRight > 0) emit({c.right, top, c.right + c.marginRight, bottom}, 0);
    }
  }
  target(0);
  RecordOp op{};
  op[0] = static_cast<std::uint32_t>(RecordOpKind::fill);
  // A non-negative parity turns on row skipping, and a non-zero parity selects odd rows.
  if (f.parity >= 0) op[0] |= op_bits::rowSkip | (f.parity != 0 ? op_bits::skipOdd : 0);
  op[1] = f.colour;
  commit(op, false, nullptr);
}

namespace {

RecordOp copyOp(bool maskSet, bool maskCheck) {
  RecordOp op{};
  op[0] = static_cast<std::uint32_t>(RecordOpKind::copy) | (maskCheck ? op_bits::maskCheck : 0) |
          (maskSet ? op_bits::maskSet : 0);
  return op;
}

}  // namespace

void RecordPlanner::Builder::addCopy(const VramCopy& c) {
  // Sizes are capped at the VRAM size; a zero width or height leaves no op.
  const std::int64_t width = std::min<std::uint32_t>(c.width, kVramWidth);
  const std::int64_t height = std::min<std::uint32_t>(c.height, kVramHeight);
  if (width < 1 || height < 1) return;
  auto plain = [&](std::int64_t sx, std::int64_t sy, std::int64_t dx, std::int64_t dy, std::int64_t w, std::int64_t h) {
    // Positions wrap with the VRAM masks. The source pieces go to pendingReads, so a batch that
    // wrote them closes first.
    const auto dstX = static_cast<std::int32_t>(dx & (kVramWidth - 1)), dstY = static_cast<std::int32_t>(dy & (kVramHeight - 1));
    const auto srcX = static_cast<std::int32_t>(sx & (kVramWidth - 1)), srcY = static_cast<std::int32_t>(sy & (kVramHeight - 1));
    const WrappedRects dst = wrappedRects({dstX, dstY, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)});
    emitTransferRects(dst);
    emitCropTransferRects(dst, 0);
    for (const RecordRect& r : wrappedRects({srcX, srcY, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)})) {
      pendingReads.push_back(r);
    }
    RecordOp op = copyOp(c.maskSet, c.maskCheck);
    op[22] = static_cast<std::uint32_t>(dstX);
    op[23] = static_cast<std::uint32_t>(dstY);
    op[24] = static_cast<std::uint32_t>(srcX);
    op[25] = static_cast<std::uint32_t>(srcY);
    commit(op, c.maskCheck, nullptr);
  };
  // Both runs use the full width or height, on a ring the size of VRAM.
  const bool overlapX = RingRun{c.srcX, width}.overlaps(RingRun{c.dstX, width}, kVramWidth);
  const bool overlapY = RingRun{c.srcY, height}.overlaps(RingRun{c.dstY, height}, kVramHeight);
  if (overlapX && overlapY) {
    // The chip moves a copy one whole row at a time (read, then written), so each
    // row is an op of its own that reads what the rows before it wrote.
    for (std::int64_t i = 0; i < height; ++i) plain(c.srcX, c.srcY + i, c.dstX, c.dstY + i, width, 1);
    return;
  }
  const bool whole = c.srcFrac.x == 0 && c.srcFrac.y == 0 && c.dstFrac.x == 0 && c.dstFrac.y == 0 &&
                     c.sizeFrac.x == 0 && c.sizeFrac.y == 0;
  // At scale 1, fractional offsets cannot land between pixels, so whole-pixel copies are used.
  if (whole || scale == 1) {
    plain(c.srcX, c.srcY, c.dstX, c.dstY, width, height);
    return;
  }
  const std::int64_t S = scale;
  // The fraction in scaled pixels, floored: f = 0.5 at S = 3 gives 1.
  auto off = [S](float f) { return static_cast<std::int64_t>(std::floor(static_cast<double>(f) * S)); };
  const RecordRect q{clampInt(S * c.dstX + off(c.dstFrac.x), INT32_MIN, INT32_MAX),
                     clampInt(S * c.dstY + off(c.dstFrac.y), INT32_MIN, INT32_MAX),
                     clampInt(S * (c.dstX + width) + off(c.dstFrac.x + c.sizeFrac.x), INT32_MIN, INT32_MAX),
                     clampInt(S * (c.dstY + height) + off(c.dstFrac.y + c.sizeFrac.y), INT32_MIN, INT32_MAX)};
  if (q.empty()) return;
  auto cover = [S](RecordRect r) {
    return RecordRect{clampInt(floorDiv(r.left, S), INT32_MIN, INT32_MAX), clampInt(floorDiv(r.top, S), INT32_MIN, INT32_MAX),
                      clampInt(ceilDiv(r.right, S), INT32_MIN, INT32_MAX), clampInt(ceilDiv(r.bottom, S), INT32_MIN, INT32_MAX)};
  };
  const std::int32_t sx0 = clampInt(S * c.srcX + off(c.srcFrac.x), INT32_MIN, INT32_MAX);
  const std::int32_t sy0 = clampInt(S * c.srcY + off(c.srcFrac.y), INT32_MIN, INT32_MAX);
  // The scaled source has the same size as the destination quad.
  const RecordRect srcScaled{sx0, sy0, clampInt(std::int64_t{sx0} + (q.right - q.left), INT32_MIN, INT32_MAX),
                             clampInt(std::int64_t{sy0} + (q.bottom - q.top), INT32_MIN, INT32_MAX)};
  const RecordRect dstCover = cover(q), srcCover = cover(srcScaled);
  auto inside = [](RecordRect r) { return r.left >= 0 && r.top >= 0 && r.right <= kVramWidth && r.bottom <= kVramHeight; };
  // A scaled copy whose covering rects leave VRAM falls back to the wrapping whole-pixel path.
  if (!inside(dstCover) || !inside(srcCover)) {
    plain(c.srcX, c.srcY, c.dstX, c.dstY, width, height);
    return;
  }
  emitPlacedTransfer(dstCover, q);
  pendingReads.push_back(srcCover);
  emitCropTransferRects(wrappedRects({static_cast<std::int32_t>(c.dstX), static_cast<std::int32_t>(c.dstY),
                                      static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}),
                        0);
  RecordOp op = copyOp(c.maskSet, c.maskCheck);
  op[22] = c.dstX;
  op[23] = c.dstY;
  op[24] = c.srcX;
  op[25] = c.srcY;
  // The scaled source offset relative to the destination, stored as unsigned two's complement.
  op[12] = static_cast<std::uint32_t>(off(c.srcFrac.x) - off(c.dstFrac.x));
  op[13] = static_cast<std::uint32_t>(off(c.srcFrac.y) - off(c.dstFrac.y));
  commit(op, c.maskCheck, nullptr);
}

void RecordPlanner::Builder::addUpload(const VramUpload& u) {
  const WrappedRects rects = wrappedRects({u.x, u.y, u.width, u.height});
  if (rects.count == 0) return;
  // The pool must hold every pixel the op can read.
  const std::uint64_t need = std::uint64_t{u.poolOffset} + std::uint64_t(std::min(u.width, kVramWidth)) *
                                                            std::uint64_t(std::min(u.height, kVramHeight));
  // Example: poolOffset 100 for a 16x16 upload needs 356 halfwords; a smaller pool skips the
  // upload with no op.
  if (need > plan.uploadPool.size()) {
    ostrel::warn("record_plan", "upload at {},{} of {}x{} reaches past the pool ({} halfwords); skipped", u.x, u.y,
                 u.width, u.height, plan.uploadPool.size());
    return;
  }
  emitTransferRects(rects);
  // Crop canvases get their full layer for a partial upload and their band layer for an upload of
  // all VRAM.
  emitCropTransferRects(rects, (u.height < kVramHeight || u.width < kVramWidth) ? 1 : 0);
  RecordOp op{};
  op[0] = static_cast<std::uint32_t>(RecordOpKind::upload) | (u.maskCheck ? op_bits::maskCheck : 0) |
          (u.maskSet ? op_bits::maskSet : 0);
  op[22] = static_cast<std::uint32_t>(u.x);
  op[23] = static_cast<std::uint32_t>(u.y);
  op[24] = static_cast<std::uint32_t>(std::min(u.width, kVramWidth));
  op[25] = static_cast<std::uint32_t>(std::min(u.height, kVramHeight));
  op[26] = u.poolOffset;
  commit(op, u.maskCheck, nullptr);
}

void RecordPlanner::Builder::addReadBack(const ReadBackTexture& e) {
  // Only allowed read-backs with depth 0 to 2 and a positive size are taken.
  if (!readBacksAllowed || e.depth > 2) return;
  if (e.width <= 0 || e.height <= 0) return;
  const RecordRect read{e.x, e.y, clampInt(std::int64_t{e.x} + e.width, INT32_MIN, INT32_MAX),
                        clampInt(std::int64_t{e.y} + e.height, INT32_MIN, INT32_MAX)};
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    const RecordCanvas& c = canvases[i];
    if (c.crop()) continue;
    // Only the first non-crop canvas whose display area wholly contains the read is used;
    // otherwise nothing changes.
    if (read.left < c.left || read.top < c.top || read.right > c.right || read.bottom > c.bottom) continue;
    // Closing the batch first makes the capture index the number of batches before this point.
    closeBatch();
    heldReadBack.reset();
    RecordRect widened = read;
    // The capture is widened into the margin only on a side where it touches the canvas edge.
    if (read.left == c.left) widened.left -= c.marginLeft;
    if (read.right == c.right) widened.right += c.marginRight;
    plan.capture = RecordCapture{static_cast<std::uint32_t>(plan.batches.size()), static_cast<std::uint32_t>(i + 1), widened};
    RecordReadBack rb;
    // Source x is multiplied by 4, 2 or 1 for depth 0, 1 or 2, while the vram rect keeps the
    // unshifted halfword columns.
    const int shift = 2 - static_cast<int>(e.depth);
    rb.source = {clampInt(std::int64_t{e.srcX} << shift, INT32_MIN, INT32_MAX), e.srcY,
                 clampInt((std::int64_t{e.srcX} + e.srcWidth) << shift, INT32_MIN, INT32_MAX),
                 clampInt(std::int64_t{e.srcY} + e.srcHeight, INT32_MIN, INT32_MAX)};
    rb.vram = {e.srcX, e.srcY, clampInt(std::int64_t{e.srcX} + e.srcWidth, INT32_MIN, INT32_MAX),
               clampInt(std::int64_t{e.srcY} + e.srcHeight, INT32_MIN, INT32_MAX)};
    rb.depth = static_cast<std::int32_t>(e.depth);
    rb.capture = read;
    rb.widened = widened;
    // weights[0] goes in the lowest byte.
    rb.weights = std::uint32_t{e.weights[0]} | (std::uint32_t{e.weights[1]} << 8) | (std::uint32_t{e.weights[2]} << 16) |
                 (std::uint32_t{e.weights[3]} << 24);
    madeReadBack = rb;
    return;
  }
}

void RecordPlanner::Builder::planWholeUpload() {
  // Reads the pool from offset 0, so the caller's pool must hold a whole VRAM.
  const WrappedRects rects = wrappedRects({0, 0, kVramWidth, kVramHeight});
  emitTransferRects(rects);
  emitCropTransferRects(rects, 0);
  RecordOp op{};
  op[0] = static_cast<std::uint32_t>(RecordOpKind::upload);
  op[24] = kVramWidth;
  op[25] = kVramHeight;
  commit(op, false, nullptr);
}

void RecordPlanner::Builder::planCropSeed() {
  // Each crop canvas's band layer is covered over its display area. A copy op with the same source
  // and destination corner then seeds it from VRAM.
  for (std::size_t i = 0; i < canvases.size(); ++i) {
    const RecordCanvas& c = canvases[i];
    if (!c.crop()) continue;
    currentScale = c.bandScale;
    cropLayer = 0;
    target(static_cast<int>(i) + 1);
    emit(displayRect(c), 0);
    currentScale = scale;
    target(0);
    RecordOp op = copyOp(false, false);
    op[22] = op[24] = static_cast<std::uint32_t>(c.left);
    op[23] = op[25] = static_cast<std::uint32_t>(c.top);
    commit(op, false, nullptr);
  }
}

// ---- the planner ---------------------------------------------------------------

RecordPlanner::RecordPlanner() : builder_(std::make_unique<Builder>()) {}
RecordPlanner::~RecordPlanner() = default;

const RecordRasterPlan& RecordPlanner::plan(const FrameRecord& record, int scale, std::span<const RecordCanvas> canvases,
                                            std::optional<RecordReadBack> readBack, bool readBacksAllowed,
                                            const psx::present::DepthTest* depth) {
  Builder& b = *builder_;
  b.reset(scale, canvases, readBack, readBacksAllowed, depth);
  // The pools are set before the entries, because addUpload checks its reach against the upload
  // pool.
  b.plan.clutPool = record.clutPool;
  b.plan.uploadPool = record.uploadPool;
  for (const psx::present::Entry& e : record.entries) {
    // The variant index picks the entry kind; any other index is skipped.
    switch (e.index()) {
      case 0: b.addPrimitive(std::get<DrawPrimitive>(e)); break;
      case 1: b.addFill(std::get<VramFill>(e)); break;
      case 2: b.addCopy(std::get<VramCopy>(e)); break;
      case 3: b.addUpload(std::get<VramUpload>(e)); break;
      case 4: b.addReadBack(std::get<ReadBackTexture>(e)); break;
      default: break;
    }
  }
  b.finish(record.number);
  return b.plan;
}

const RecordRasterPlan& RecordPlanner::planVramUpload(std::span<const std::uint16_t> vram, int scale,
                                                      std::span<const RecordCanvas> canvases) {
  Builder& b = *builder_;
  b.reset(scale, canvases, std::nullopt, false, nullptr);
  b.plan.uploadPool = vram;
  // A buffer smaller than a whole VRAM gives a plan with no ops.
  if (vram.size() >= kVramHalfwords) b.planWholeUpload();
  b.finish(0);
  return b.plan;
}

const RecordRasterPlan& RecordPlanner::planCropSeed(int scale, std::span<const RecordCanvas> canvases) {
  Builder& b = *builder_;
  b.reset(scale, canvases, std::nullopt, false, nullptr);
  b.planCropSeed();
  b.finish(0);
  return b.plan;
}

}  // namespace psx::gpu
