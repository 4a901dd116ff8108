// The raster planner's working state for one plan: targets, the open batch's
// written maps, depth groups and the coverage of the op being planned. Shared by
// the planner (entries, batches) and the primitive setup (polygons, sprites, lines).
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "chips/gpu/coverage.h"
#include "runtime/psx/gpu/record_raster_plan.h"

namespace psx::gpu {

// The plan is rebuilt in place by reset(), the add functions and finish(). Each add call gathers
// quads and rects in the pending lists, and commit() turns them into one op.
class RecordPlanner::Builder {
 public:
  struct PlaneQuad {
    int plane = 0;
    RecordQuad quad;
  };
  struct PlaneRect {
    int plane = 0;
    RecordRect rect;
  };
  struct PlaneClip {
    int plane = 0;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // inclusive, VRAM pixels
  };
  // Holds at most kPlanes clips; iteration covers only the first count of them.
  struct PlaneClips {
    std::array<PlaneClip, kPlanes> clips{};
    int count = 0;
    const PlaneClip* begin() const { return clips.data(); }
    const PlaneClip* end() const { return clips.data() + count; }
  };
  struct Substitution {
    std::int32_t shiftX = 0, shiftY = 0;
    RecordRect widened;
    std::uint32_t weights = 0;
  };
  // Both bounds are inclusive: low == high holds one texel, and the default (0, -1) is empty.
  struct TexelRange {
    std::int32_t low = 0, high = -1;
    bool empty() const { return high < low; }
  };

  Builder();

  void reset(int scale, std::span<const RecordCanvas> canvases, std::optional<RecordReadBack> readBack,
             bool readBacksAllowed, const psx::present::DepthTest* depth);
  void finish(std::uint64_t recordNumber);

  // Entries.
  void addFill(const psx::present::VramFill& fill);
  void addCopy(const psx::present::VramCopy& copy);
  void addUpload(const psx::present::VramUpload& upload);
  void addReadBack(const psx::present::ReadBackTexture& entry);
  void addPrimitive(const psx::present::DrawPrimitive& p);
  void planWholeUpload();
  void planCropSeed();

  // Targets and coverage.
  void target(int plane);
  RecordRect planeRect(RecordRect rect) const;
  void place(RecordRect scaledQuad, std::uint32_t param);
  void emit(RecordRect rect, std::uint32_t param);
  void emitScaled(RecordRect rect, RecordRect scaledQuad, std::uint32_t param);
  void markWritten(RecordRect rect);
  void markReached(RecordRect rect);
  void emitTransferRects(const WrappedRects& rects);
  void emitCropTransferRects(const WrappedRects& rects, int layer);
  void emitPlacedTransfer(RecordRect vram, RecordRect scaledQuad);
  void commit(RecordOp op, bool readsTarget, const RecordOp* depthOp);
  void closeBatch();
  std::uint32_t depthGroup();
  void closeDepthGroup();
  std::uint32_t modelId(std::uint32_t key);
  RecordOp primitiveOp(const psx::present::DrawPrimitive& p, RecordOpKind kind) const;

  // Primitive setup.
  void addShape(const psx::present::DrawPrimitive& p);
  void addPolygon(const psx::present::DrawPrimitive& p);
  void addSprite(const psx::present::DrawPrimitive& p);
  void addLine(const psx::present::DrawPrimitive& p);
  void addCanvasMargins(const psx::present::DrawPrimitive& p);
  void addTriangle(const std::array<chips::gpu::TriVertex, 3>& scaled,
                   const std::array<chips::gpu::TriVertex, 3>& unscaled, const psx::present::DrawPrimitive& p,
                   int index, bool uFlag, bool vFlag);
  PlaneClips planeClips(const psx::present::RecordDrawState& state) const;
  void textureReads(const psx::present::RecordDrawState& state, TexelRange u, TexelRange v);
  std::optional<Substitution> substitutionFor(const psx::present::DrawPrimitive& p) const;
  // Plane 0 is VRAM and plane p uses canvases[p - 1], so this is true only for a non-crop canvas
  // plane.
  bool marginCanvas(int plane) const { return plane > 0 && !canvases[plane - 1].crop(); }

  RecordRasterPlan plan;
  std::vector<RecordCanvas> canvases;
  bool hasCrop = false;
  int scale = 1;         // the plan's scale
  // Set to a crop canvas's bandScale or fullScale for a crop pass, then put back to scale.
  int currentScale = 1;  // a crop canvas's scale during a crop pass
  bool cropPass = false;
  // 0 selects the band layer and 1 the full layer; target() turns it into targetLayer 1 or 2 for
  // crop canvases. Other planes always get layer 0.
  int cropLayer = 0;
  int targetPlane = 0;
  // For a canvas plane this is its left edge minus its margin and its top, so the margin starts at
  // plane x = 0.
  std::int64_t originX = 0, originY = 0;              // VRAM pixels
  std::int64_t scaledOriginX = 0, scaledOriginY = 0;  // scaled pixels
  int targetLayer = 0;
  // Per plane, what the open batch has written, in the coordinates planeRect() gives. A later op
  // reading or overwriting these areas closes the batch first.
  std::array<WrittenMap, kPlanes> written;
  // Per plane, what the open depth group has written or reached; an overlap starts a new group.
  std::array<WrittenMap, kPlanes> groups;
  // Toggled between 0 and op_bits::depthGroup each time a group closes, so adjacent groups carry
  // different words.
  std::uint32_t groupWord = 0;
  bool groupOpen = false;
  std::uint32_t groupCount = 0;
  std::vector<std::uint32_t> modelKeys;
  // Per plane, the index of the first quad in the open batch.
  std::array<std::uint32_t, kPlanes> batchStart{};
  std::vector<PlaneQuad> pendingQuads;
  std::vector<PlaneRect> pendingWritten;
  std::vector<PlaneRect> pendingReached;
  std::vector<RecordRect> pendingReads;
  // Set only by emitScaled(); without it commit() drops the op and clears the pending lists.
  bool emitted = false;
  std::uint32_t lineCount = 0;
  // Handed in by the caller; it is dropped when an op writes or reaches its VRAM source on plane
  // 0.
  std::optional<RecordReadBack> heldReadBack;
  // Made by addReadBack() during this plan; finish() prefers it over heldReadBack.
  std::optional<RecordReadBack> madeReadBack;
  std::optional<Substitution> substitution;
  bool readBacksAllowed = false;
  const psx::present::DepthTest* depth = nullptr;
  std::span<const std::uint16_t> vramSeed;
};

// Floor division and rounding-up division for a positive divisor.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t d) { return a >= 0 ? a / d : -((-a + d - 1) / d); }
// ceilDiv(7, 2) = -floorDiv(-7, 2) = -(-((7 + 1) / 2)) = 4, and floorDiv(-1, 4) = -((1 + 3) / 4) =
// -1.
constexpr std::int64_t ceilDiv(std::int64_t a, std::int64_t d) { return -floorDiv(-a, d); }

}  // namespace psx::gpu
