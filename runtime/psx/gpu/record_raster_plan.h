// The raster planner: turns one frame record into the ops, quads and batches the
// record shaders draw at an internal scale. Coverage is decided here, on the CPU,
// with the GPU chip's own integer rules (chips/gpu/coverage.h) at scale s, so the
// scaled picture covers exactly the pixels the chip drew; colours, texels, blending
// and mask bits are left to the shaders per scaled pixel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/gpu/record_depth_test.h"
#include "runtime/psx/record/draw_area.h"
#include "runtime/psx/record/frame_record.h"
#include "runtime/psx/record/record_geometry.h"
#include "runtime/psx/record/texture_feedback.h"

namespace psx::gpu {

enum class RecordOpKind : std::uint32_t { triangle = 0, rectangle = 1, line = 2, fill = 3, copy = 4, upload = 5, depthPlane = 6 };

inline constexpr int kOpWords = 40;
using RecordOp = std::array<std::uint32_t, kOpWords>;

// Word 0 flags of an op.
namespace op_bits {
inline constexpr std::uint32_t textured = 1u << 8;
inline constexpr std::uint32_t modulated = 1u << 9;
inline constexpr std::uint32_t gouraud = 1u << 10;
inline constexpr std::uint32_t semi = 1u << 12;
inline constexpr std::uint32_t maskCheck = 1u << 13;
inline constexpr std::uint32_t maskSet = 1u << 14;
inline constexpr std::uint32_t rowSkip = 1u << 20;
inline constexpr std::uint32_t skipOdd = 1u << 21;
inline constexpr std::uint32_t flipX = 1u << 22;
inline constexpr std::uint32_t flipY = 1u << 23;
inline constexpr std::uint32_t readBack = 1u << 24;
inline constexpr std::uint32_t depthPlain = 0x02000000u;
inline constexpr std::uint32_t depthAlways = 0x06000000u;
inline constexpr std::uint32_t depthModel = 0x12000000u;
inline constexpr std::uint32_t depthBits = 0x1E000000u;
inline constexpr std::uint32_t depthGroup = 1u << 27;
inline constexpr std::uint32_t outline = 1u << 29;
}  // namespace op_bits

// 32 bytes, uploaded as they are: six vertices are drawn per quad.
struct RecordQuad {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open, scaled pixels of the plane
  std::uint32_t op = 0;
  std::uint32_t param = 0;  // triangle part, or a line point's colour 0xBBGGRR
  std::int32_t layer = 0;   // 0 plain, 1 crop band, 2 crop full
  std::int32_t extra = 0;
};
static_assert(sizeof(RecordQuad) == 32);

inline constexpr int kPlanes = 3;

struct RecordBatch {
  struct Plane {
    std::uint32_t first = 0, end = 0;  // within the plane's own quad list
    RecordRect bounds;                 // written VRAM pixels of the plane; zeros when none
  };
  std::array<Plane, kPlanes> planes{};
};

// A display rectangle drawn again as a plane of its own: widened by reserved
// columns on both sides (a margin canvas) or at a larger scale with its top and
// bottom cut off (a crop canvas, fullScale > 0).
struct RecordCanvas {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t margin = 0;
  std::int32_t marginLeft = 0, marginRight = 0;
  std::int32_t bandScale = 0;
  std::int32_t fullScale = 0;
  std::int32_t fullLeft = 0, fullTop = 0, fullRight = 0, fullBottom = 0;
  std::int32_t fullOriginX = 0, fullOriginY = 0;

  bool crop() const { return fullScale > 0; }
  friend bool operator==(const RecordCanvas&, const RecordCanvas&) = default;
};

// A read-back texture valid after a record: where its texels lie and which
// (widened) display rectangle its captured picture holds.
struct RecordReadBack {
  RecordRect source;   // texel units of its depth
  RecordRect vram;     // the uploaded texture's VRAM rectangle
  std::int32_t depth = 0;
  RecordRect capture;  // display rectangle in VRAM
  RecordRect widened;  // widened into the canvas margins
  std::uint32_t weights = 0;
  friend bool operator==(const RecordReadBack&, const RecordReadBack&) = default;
};

struct RecordCapture {
  std::uint32_t batch = 0;  // before this batch; the batch count means after the last
  std::uint32_t plane = 0;  // canvas index + 1
  RecordRect rect;          // VRAM pixels of that plane
};

struct RecordRasterPlan {
  std::int32_t scale = 1;
  std::vector<RecordOp> ops;
  std::array<std::vector<RecordQuad>, kPlanes> quads;
  std::vector<RecordBatch> batches;
  std::span<const std::uint16_t> clutPool;
  std::span<const std::uint16_t> uploadPool;
  std::optional<RecordCapture> capture;
  std::optional<RecordReadBack> readBack;
};

// One open batch's written pixels of one plane, with their bounds.
class WrittenMap {
 public:
  // Clamped to 1024 x 512.
  void mark(RecordRect rect);
  void grow(RecordRect rect);
  bool any(RecordRect rect) const;
  void clear();
  bool empty() const { return empty_; }
  const RecordRect& bounds() const { return bounds_; }

 private:
  VramBitmap bits_;
  RecordRect bounds_;
  bool empty_ = true;
};

// Up to four rectangles: a VRAM rectangle split where it wraps at the edges.
struct WrappedRects {
  std::array<RecordRect, 4> rects{};
  int count = 0;
  const RecordRect* begin() const { return rects.data(); }
  const RecordRect* end() const { return rects.data() + count; }
};
WrappedRects wrappedRects(VramRect rect);

// A run of a ring (VRAM columns or rows).
struct RingRun {
  std::int64_t start = 0, length = 0;
  bool overlaps(const RingRun& other, std::int64_t n) const;
};

RecordCanvas cropCanvas(RecordRect display, std::int32_t numerator, std::int32_t denominator, std::int32_t scale);
bool canvasSurvives(const RecordCanvas& canvas, std::int32_t width, std::int32_t margin);

class RecordPlanner {
 public:
  RecordPlanner();
  ~RecordPlanner();
  RecordPlanner(const RecordPlanner&) = delete;
  RecordPlanner& operator=(const RecordPlanner&) = delete;

  // At most two canvases; scale 1 to 8 (below 2 is 1).
  const RecordRasterPlan& plan(const psx::present::FrameRecord& record, int scale,
                               std::span<const RecordCanvas> canvases, std::optional<RecordReadBack> readBack,
                               bool readBacksAllowed, const psx::present::DepthTest* depth);
  // One upload of the whole VRAM from the halfwords.
  const RecordRasterPlan& planVramUpload(std::span<const std::uint16_t> vram, int scale,
                                         std::span<const RecordCanvas> canvases);
  // Every crop canvas starts from the scaled VRAM image.
  const RecordRasterPlan& planCropSeed(int scale, std::span<const RecordCanvas> canvases);

  class Builder;

 private:
  std::unique_ptr<Builder> builder_;
};

}  // namespace psx::gpu
