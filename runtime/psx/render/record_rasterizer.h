// The record rasteriser: re-renders frame records at the internal scale on the
// GPU. It keeps a scaled copy of guest VRAM (the record image) that each record
// drawn in sequence is applied on top of, so what the title drew since the last
// seed stays at high resolution; anything out of sequence reseeds it from the
// guest's VRAM. Raster plans are uploaded into storage buffers and drawn batch by
// batch by the record shaders.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gfx/gfx.h"
#include "runtime/psx/gpu/record_raster_plan.h"
#include "runtime/psx/present/gpu_work.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/record/frame_record.h"
#include "runtime/psx/render/render_device.h"

namespace psx::render {

// What the render state asks to be shown.
struct RecordView {
  psx::gpu::RecordRect display;
  std::int32_t margin = 0;  // columns reserved on each side
  std::int32_t cropNumerator = 0, cropDenominator = 0;

  bool crop() const { return cropNumerator > 0 && cropNumerator < cropDenominator; }
};

// A picture to present or download: the texture, the rectangle of it (VRAM pixels
// of its grid) and the columns of that rectangle that hold the picture proper.
struct RecordPicture {
  gfx::Texture* texture = nullptr;
  psx::gpu::RecordRect source;
  psx::gpu::RecordRect columns;
  std::int32_t scale = 1;
};

// The save-state form of a margin canvas.
struct CanvasWindows {
  psx::gpu::RecordRect display;
  psx::present::HorizontalMargins picture;
  std::int32_t marginLeft = 0, marginRight = 0;
  friend bool operator==(const CanvasWindows&, const CanvasWindows&) = default;
};

class RecordRasterizer {
 public:
  struct Plane {
    gfx::Texture* picture = nullptr;
    gfx::Texture* copy = nullptr;
    gfx::Texture* second = nullptr;
    gfx::Texture* previous = nullptr;
    gfx::Texture* depth = nullptr;
    std::int32_t width = 0, height = 0;  // VRAM pixels
    std::int32_t scale = 1;
    std::int32_t originX = 0, originY = 0;
  };
  struct Buffer {
    gfx::Buffer* buffer = nullptr;
    std::uint32_t capacity = 0;
  };
  struct TextureCopy {
    gfx::Texture* source = nullptr;
    psx::gpu::RecordRect rect;  // VRAM pixels of the source's grid
    gfx::Texture* destination = nullptr;
    std::int32_t x = 0, y = 0;  // VRAM pixels of the destination's grid
    std::int32_t scale = 1;
  };
  struct Canvas {
    psx::gpu::RecordCanvas shape;
    psx::present::HorizontalMargins pictureWindow;
    Plane plane;
    std::uint64_t stamp = 0;
  };

  explicit RecordRasterizer(RenderDevice& device);
  ~RecordRasterizer();
  RecordRasterizer(const RecordRasterizer&) = delete;
  RecordRasterizer& operator=(const RecordRasterizer&) = delete;

  // The one entry point per picture; true when an in-between was composed.
  bool show(gfx::CommandBuffer* commands, const psx::present::FrameRecord& record,
            const psx::present::FrameRecord* inBetween, bool final, bool ahead, std::span<const std::uint16_t> vram,
            std::int32_t scale, const RecordView& view, const psx::present::DepthTest* depth);

  // Draws the plan into every plane's picture (or second picture).
  void execute(gfx::CommandBuffer* commands, const psx::gpu::RecordRasterPlan& plan, bool second);
  void copyTexture(gfx::CommandBuffer* commands, const TextureCopy& copy);
  void capture(gfx::CommandBuffer* commands, const psx::gpu::RecordCapture& capture);
  // Waits for the GPU; empty on failure.
  MappedTransfer download(const RecordPicture& picture);

  std::vector<CanvasWindows> canvasWindows() const;
  void restore(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records);

  void ensureImage(std::int32_t scale);
  void releaseImage();
  bool showCanvas(gfx::CommandBuffer* commands, const RecordView& view, const psx::present::RecordWindows& windows);

  // The outline atlas outline-text primitives sample (remade when its revision
  // changes) and the button face colours; a null atlas changes only the colours.
  void useOutline(const psx::present::OutlineAtlas* atlas, const std::array<std::uint32_t, 4>& faces);

  const GpuWork& work() const { return work_; }
  const RecordPicture& presentChoice() const { return present_; }
  const RecordPicture& shownChoice() const { return shown_; }
  const Plane& image() const { return image_; }
  const std::vector<Canvas>& canvases() const { return canvases_; }
  std::uint64_t advances() const { return advances_; }
  std::uint64_t reseeds() const { return reseeds_; }
  bool continuing() const { return continuing_; }
  std::uint64_t lastDrawn() const { return lastDrawn_; }
  void setPixelCounting(bool on) { countPixels_ = on; }
  gfx::Format depthFormat() const { return depthFormat_; }

 private:
  enum PipelineIndex {
    kPlain,
    kPlainFill,
    kPlainFillSkip,
    kTriangle,  // then + 1 reading the target, + 2 textured; the same from kRectangle
    kTriangleTarget,
    kTriangleTextured,
    kTriangleTexturedTarget,
    kRectangle,
    kRectangleTarget,
    kRectangleTextured,
    kRectangleTexturedTarget,
    kPlainWithDepth,
    kPlainDepth1,
    kPlainDepth2,
    kAlwaysDepth,
    kModelDepth1,
    kModelDepth2,
    kModelDepth3,
    kModelDepth4,
    kPipelines
  };

  void advance(gfx::CommandBuffer* commands, const psx::present::FrameRecord& record, bool ahead,
               std::span<const std::uint16_t> vram);
  void apply(gfx::CommandBuffer* commands, const psx::present::FrameRecord& record);
  bool drawInBetween(gfx::CommandBuffer* commands, const psx::present::FrameRecord& record, std::int32_t scale,
                     const RecordView& view);
  void redrawRestored(gfx::CommandBuffer* commands, std::span<const std::uint16_t> vram, const RecordView& view);
  void present(const RecordView& view, bool second, const psx::present::RecordWindows* windows);
  void selectField(gfx::CommandBuffer* commands, const psx::present::FrameRecord& record);
  Canvas* canvasFor(const psx::gpu::RecordCanvas& wanted);
  Canvas& addCanvas(gfx::CommandBuffer* commands, const psx::gpu::RecordCanvas& shape,
                    const psx::present::RecordWindows& windows);
  void seedCanvas(gfx::CommandBuffer* commands, Canvas& canvas, bool clear);
  psx::gpu::RecordCanvas viewShape(const RecordView& view) const;
  Plane makePlane(const psx::gpu::RecordCanvas& canvas, std::int32_t scale);
  void releasePlane(Plane& plane);
  Plane& plane(std::size_t index);
  std::vector<psx::gpu::RecordCanvas> canvasShapes(const psx::present::HorizontalMargins& buffer) const;
  void adoptWindows(const psx::gpu::RecordRasterPlan& plan, const psx::present::RecordWindows& windows);
  psx::gpu::RecordRect copiedRect(std::size_t planeIndex, const psx::present::HorizontalMargins& buffer) const;
  void drawQuads(gfx::RenderPass* pass, const psx::gpu::RecordRasterPlan& plan, std::span<const psx::gpu::RecordQuad> quads,
                 std::uint32_t firstQuad, bool planeHasDepth);
  void ensureBuffer(Buffer& buffer, std::uint32_t bytes);
  void ensureTransfer(gfx::TransferBuffer*& buffer, std::uint32_t& capacity, gfx::TransferUsage usage,
                      std::uint32_t bytes);
  void clearTexture(gfx::CommandBuffer* commands, gfx::Texture* texture);
  void executeOrCapture(gfx::CommandBuffer* commands, const psx::gpu::RecordRasterPlan& plan, bool second);

  RenderDevice& device_;
  gfx::Format depthFormat_ = gfx::Format::invalid;
  std::array<gfx::Pipeline*, kPipelines> pipelines_{};
  psx::gpu::RecordPlanner planner_;
  Buffer quads_, ops_, cluts_, pixels_;
  gfx::TransferBuffer* upload_ = nullptr;
  std::uint32_t uploadCapacity_ = 0;
  gfx::TransferBuffer* download_ = nullptr;
  std::uint32_t downloadCapacity_ = 0;
  GpuWork work_;
  bool countPixels_ = false;

  Plane image_;
  // Where the record image's previous picture differs from its picture: an apply
  // swaps the two and copies back only this region instead of the whole image.
  psx::gpu::RecordRect previousStale_;
  std::vector<Canvas> canvases_;
  std::int32_t scale_ = 0;
  std::uint64_t lastDrawn_ = 0;
  std::uint64_t lastApplied_ = 0;
  bool applied_ = false;
  bool continuing_ = false;
  bool restorePending_ = false;
  std::optional<psx::gpu::RecordReadBack> heldReadBack_;
  gfx::Texture* captureTexture_ = nullptr;
  present::PixelSize captureSize_;
  RecordPicture present_;
  RecordPicture shown_;
  std::int32_t firstDisplayRow_ = 0;
  gfx::Texture* fieldTexture_ = nullptr;
  present::PixelSize fieldSize_;
  std::uint64_t advances_ = 0, reseeds_ = 0, stamps_ = 0;
  const psx::present::DepthTest* depthTable_ = nullptr;
  gfx::Texture* outlineFields_ = nullptr;
  gfx::Texture* outlineIndices_ = nullptr;
  std::uint64_t outlineRevision_ = 0;
  std::int32_t outlineScale_ = 0;
  std::array<psx::present::OutlineRegion, 4> outlineRegions_{};
  std::array<std::uint32_t, 4> faces_{};
  std::vector<CanvasWindows> restoreWindows_;
  std::vector<psx::present::FrameRecord> restoreRecords_;
};

}  // namespace psx::render
