/*
 * Draws frame records into GPU textures at an internal scale, keeping one image plane the size of
 * VRAM plus at most two canvas planes, which are either widened by side margins or cropped at
 * their own band scale. show is the entry point: it first redraws any pending save-state restore,
 * then tries to draw an in-between record into each plane's second texture; otherwise it ensures
 * the image and canvases, advances, and picks the picture to present. Advancing either applies the
 * next record or reseeds every plane from guest VRAM through an upload plan. Each plane holds
 * picture, copy (what the shaders sample), second, previous and an optional depth texture, and
 * apply swaps picture and previous while tracking where they differ. execute runs planner plans:
 * it packs one upload into four storage buffers, then issues one render pass per batch and plane,
 * followed by copies of the drawn bounds into the plane's copy texture.
 */
#include "runtime/psx/render/record_rasterizer.h"

#include <algorithm>
#include <cstring>

#include "ostrel/log.h"
#include "runtime/psx/render/shader_code.h"

namespace psx::render {

using psx::gpu::RecordCanvas;
using psx::gpu::RecordQuad;
using psx::gpu::RecordRasterPlan;
using psx::gpu::RecordRect;
using psx::present::FrameRecord;
using psx::present::HorizontalMargins;
using psx::present::RecordWindows;

namespace {

// Textures that are both drawn into and sampled use this usage; the copy textures are sample-only.
constexpr std::uint32_t kTargetUsage = gfx::texture_usage::sampler | gfx::texture_usage::color_target;

// The record vertex shader's uniform block, std140.
struct TargetBlock {
  // size holds floats, while plane and ui are copied from the matching ParamsBlock fields before
  // each push. The static_assert pins the three 16-byte rows the shader expects.
  float size[4] = {0, 0, 0, 0};  // the plane's width and height in scaled pixels
  std::int32_t plane[4] = {0, 0, 0, 0};
  std::int32_t ui[4] = {0, 0, 0, 0};
};
static_assert(sizeof(TargetBlock) == 48);

// The record fragment shaders' uniform block, std140.
struct ParamsBlock {
  // Twelve 16-byte rows (4+4+4+4+16+16 ints), 192 bytes. Per outline face, fontPlaces carries x, y
  // and index row, fontSizes carries width and height, and the fourth int of each stays zero.
  std::int32_t plane[4] = {0, 0, 0, 0};
  std::int32_t ui[4] = {0, 0, 0, 0};
  std::int32_t outline[4] = {0, 0, 0, 0};
  std::int32_t faces[4] = {0, 0, 0, 0};
  std::int32_t fontPlaces[16] = {};
  std::int32_t fontSizes[16] = {};
};
static_assert(sizeof(ParamsBlock) == 192);

// Rounds up to a multiple of 4, so 5 becomes 8 and 8 stays 8.
std::uint32_t round4(std::uint64_t v) { return static_cast<std::uint32_t>((v + 3) & ~std::uint64_t{3}); }

// Plane size in scaled pixels. For example, a 320x240 plane at scale 2 is 640x480.
present::PixelSize planeSize(const RecordRasterizer::Plane& p) { return {p.width * p.scale, p.height * p.scale}; }

RecordRect displayOf(const RecordCanvas& c) { return {c.left, c.top, c.right, c.bottom}; }

// The bounding rectangle of both; an empty one adds nothing.
RecordRect unite(const RecordRect& a, const RecordRect& b) {
  // The result is only the bounding box, so two far-apart rects also cover the gap between them.
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// Limits v to 0..margin, with a negative margin acting as 0. For example, v=12 with margin 8 gives
// 8, and v=-3 gives 0.
std::int32_t clampMargin(std::int32_t v, std::int32_t margin) { return std::clamp(v, 0, std::max(margin, 0)); }

gfx::DepthStencilState depthState(bool test, gfx::CompareOp depthCompare, bool write, bool stencil, gfx::CompareOp stencilCompare,
                                  std::uint8_t compareMask, std::uint8_t writeMask, gfx::StencilOp pass) {
  // Front and back faces get the same stencil compare and pass op. The fail ops keep the defaults
  // of DepthStencilState.
  gfx::DepthStencilState s;
  s.depthTest = test;
  s.depthCompare = depthCompare;
  s.depthWrite = write;
  s.stencilTest = stencil;
  s.front.compare = s.back.compare = stencilCompare;
  s.front.pass = s.back.pass = pass;
  s.compareMask = compareMask;
  s.writeMask = writeMask;
  return s;
}

}  // namespace

// Builds every pipeline once. Colour targets are r8g8, two bytes per texel, which hold a VRAM
// halfword, and download and the record check read them as such. Depth uses d24s8 when the device
// supports it as a target, otherwise d32 float with s8.
RecordRasterizer::RecordRasterizer(RenderDevice& device) : device_(device) {
  gfx::Device& gpu = device_.gpu();
  depthFormat_ = gpu.supportsFormat(gfx::Format::d24_unorm_s8_uint, gfx::TextureType::d2,
                                    gfx::texture_usage::depth_stencil_target)
                     ? gfx::Format::d24_unorm_s8_uint
                     : gfx::Format::d32_float_s8_uint;
  const gfx::Format colour = gfx::Format::r8g8_unorm;
  gfx::BlendState noColour;
  noColour.enableWriteMask = true;
  noColour.writeMask = 0;
  using C = gfx::CompareOp;
  using S = gfx::StencilOp;
  // Depth pipelines that must not write colour get a blend state with an empty write mask.
  auto make = [&](const ShaderCode& fragment, bool writesColour, gfx::DepthStencilState state) {
    const RenderDevice::DepthTarget target{depthFormat_, state};
    return device_.makePipeline(kRecordVertex, fragment, colour, writesColour ? nullptr : &noColour, nullptr, &target);
  };
  pipelines_[kPlain] = device_.makePipeline(kRecordVertex, kRecordFragment, colour);
  pipelines_[kPlainFill] = device_.makePipeline(kRecordVertex, kRecordFillFragment, colour);
  pipelines_[kPlainFillSkip] = device_.makePipeline(kRecordVertex, kRecordFillSkipFragment, colour);
  // shaderOf picks kTriangle or kRectangle and adds 2 for textured and 1 for reading the target,
  // so this order must match those offsets.
  const ShaderCode* narrowed[] = {&kRecordTriangleFragment,          &kRecordTriangleTargetFragment,
                                  &kRecordTriangleTexturedFragment,  &kRecordTriangleTexturedTargetFragment,
                                  &kRecordRectangleFragment,         &kRecordRectangleTargetFragment,
                                  &kRecordRectangleTexturedFragment, &kRecordRectangleTexturedTargetFragment};
  for (std::size_t i = 0; i < 8; ++i) pipelines_[kTriangle + i] = device_.makePipeline(kRecordVertex, *narrowed[i], colour);
  // Used for depth planes when no depth bits apply. The depth test always passes and nothing is
  // written, so a plane with a depth attachment still draws like kPlain.
  pipelines_[kPlainWithDepth] = make(kRecordFragment, true, depthState(true, C::always, false, false, C::always, 0xFF, 0xFF, S::keep));
  // Depth1 draws colour where depth is less or equal and stamps the stencil with the reference
  // (128). Depth2 then writes depth without colour where the stencil equals it and zeroes the
  // stencil again.
  pipelines_[kPlainDepth1] =
      make(kRecordDepthFragment, true, depthState(true, C::less_or_equal, false, true, C::always, 0xFF, 0xFF, S::replace));
  pipelines_[kPlainDepth2] =
      make(kRecordDepthBackFragment, false, depthState(true, C::always, true, true, C::equal, 0xFF, 0xFF, S::zero));
  // Draws colour and writes depth unconditionally and zeroes the stencil.
  pipelines_[kAlwaysDepth] = make(kRecordDepthFragment, true, depthState(true, C::always, true, true, C::always, 0xFF, 0xFF, S::zero));
  // The four model passes split the stencil byte: the reference is the model in the low seven bits
  // plus the top bit. Passes 1 and 2 draw colour and set the top bit, for other models that pass
  // depth or for the same model always. Pass 3 writes depth and the model bits where the top bit
  // is set. Pass 4 clears the top bit.
  pipelines_[kModelDepth1] =
      make(kRecordDepthFragment, true, depthState(true, C::less_or_equal, false, true, C::not_equal, 0x7F, 0x80, S::replace));
  pipelines_[kModelDepth2] =
      make(kRecordDepthFragment, true, depthState(true, C::always, false, true, C::equal, 0x7F, 0x80, S::replace));
  pipelines_[kModelDepth3] =
      make(kRecordDepthBackFragment, false, depthState(true, C::less_or_equal, true, true, C::equal, 0x80, 0x7F, S::replace));
  pipelines_[kModelDepth4] =
      make(kRecordDepthFragment, false, depthState(true, C::always, false, true, C::equal, 0x80, 0x80, S::zero));
  // addCanvas never holds more than two canvases, so this reservation covers them all.
  canvases_.reserve(2);
}

RecordRasterizer::~RecordRasterizer() {
  releaseImage();
  device_.release(outlineFields_);
  device_.release(outlineIndices_);
  for (Buffer* b : {&quads_, &ops_, &cluts_, &pixels_}) device_.release(b->buffer);
  device_.release(upload_);
  device_.release(download_);
  for (gfx::Pipeline*& p : pipelines_) device_.release(p);
}

void RecordRasterizer::useOutline(const psx::present::OutlineAtlas* atlas, const std::array<std::uint32_t, 4>& faces) {
  faces_ = faces;
  // Faces are stored on every call, but the textures are only rebuilt when the atlas revision
  // changes.
  if (!atlas || atlas->revision == outlineRevision_) return;
  device_.release(outlineFields_);
  device_.release(outlineIndices_);
  outlineRevision_ = atlas->revision;
  // Field texels take 4 bytes. Index texels take 8, uploaded as a texture twice as wide, so an
  // index map of 64x32 needs 16384 bytes and becomes a 128x32 texture.
  const std::uint64_t fieldBytes = std::uint64_t(std::max(atlas->fieldWidth, 0)) * std::uint64_t(std::max(atlas->fieldHeight, 0)) * 4;
  const std::uint64_t indexBytes = std::uint64_t(std::max(atlas->indexWidth, 0)) * std::uint64_t(std::max(atlas->indexHeight, 0)) * 8;
  // The old textures are already released and the revision recorded, so an atlas that fails this
  // check leaves outline text off until a new revision arrives.
  if (fieldBytes == 0 || indexBytes == 0 || atlas->fieldPixels.size() < fieldBytes || atlas->indexPixels.size() < indexBytes) {
    ostrel::warn("render", "outline atlas {} does not hold its {}x{} fields and {}x{} index map; outline text off",
                 atlas->revision, atlas->fieldWidth, atlas->fieldHeight, atlas->indexWidth, atlas->indexHeight);
    return;
  }
  outlineFields_ = device_.makeFilledTexture({atlas->fieldWidth, atlas->fieldHeight}, atlas->fieldPixels.data());
  outlineIndices_ = device_.makeFilledTexture({2 * atlas->indexWidth, atlas->indexHeight}, atlas->indexPixels.data());
  outlineScale_ = atlas->fieldScale;
  std::copy(atlas->regions.begin(), atlas->regions.begin() + 4, outlineRegions_.begin());
}

// ---- buffers -------------------------------------------------------------------

void RecordRasterizer::ensureBuffer(Buffer& b, std::uint32_t bytes) {
  // Grows by doubling, capped at the largest multiple of 4 under 2^32. For example, a capacity of
  // 1000 asked for 1500 becomes 2000. The old contents are not kept, since execute rewrites all of
  // it on each use.
  if (b.buffer && b.capacity >= bytes) return;
  const std::uint64_t grown = std::max<std::uint64_t>(2ull * b.capacity, bytes);
  const auto capacity = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, UINT32_MAX & ~3u));
  device_.release(b.buffer);
  b.buffer = device_.gpu().createBuffer(gfx::buffer_usage::graphics_storage_read, capacity);
  if (!b.buffer) creationFailed("record storage buffer", device_.gpu().error());
  b.capacity = capacity;
}

void RecordRasterizer::ensureTransfer(gfx::TransferBuffer*& buffer, std::uint32_t& capacity, gfx::TransferUsage usage,
                                      std::uint32_t bytes) {
  // Same doubling and cap as ensureBuffer. The capacity is recorded even if makeTransferBuffer
  // returns no buffer.
  if (buffer && capacity >= bytes) return;
  const std::uint64_t grown = std::max<std::uint64_t>(2ull * capacity, bytes);
  capacity = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, UINT32_MAX & ~3u));
  device_.release(buffer);
  buffer = device_.makeTransferBuffer(usage, capacity);
}

// ---- plan execution ------------------------------------------------------------

RecordRasterizer::Plane& RecordRasterizer::plane(std::size_t index) {
  // Index 0 is the VRAM image, and index i is canvas i-1; plan planes use the same numbering.
  return index == 0 ? image_ : canvases_[index - 1].plane;
}

void RecordRasterizer::execute(gfx::CommandBuffer* commands, const RecordRasterPlan& plan, bool second) {
  // A plan with no batches still runs a capture asked for at batch 0.
  if (plan.batches.empty()) {
    if (plan.capture && plan.capture->batch == 0) capture(commands, *plan.capture);
    return;
  }
  // Planes without a canvas are never drawn, but their quads still take room in the shared buffer.
  const std::size_t planes = std::min<std::size_t>(psx::gpu::kPlanes, 1 + canvases_.size());
  std::uint64_t quadCount = 0;
  std::array<std::uint32_t, psx::gpu::kPlanes> quadBase{};
  // Each plane's quads follow the previous plane's in one buffer. For example, with 10 quads in
  // plane 0 and 3 in plane 1, the bases are 0 and 10, and plane 1's second quad starts at vertex
  // 6*11 = 66.
  for (std::size_t p = 0; p < psx::gpu::kPlanes; ++p) {
    quadBase[p] = static_cast<std::uint32_t>(quadCount);
    quadCount += plan.quads[p].size();
  }
  // Each section is at least 16 bytes: quads take 32 bytes and ops 160 bytes, while the halfword
  // pools are rounded up to 4.
  const std::uint64_t quadBytes = std::max<std::uint64_t>(16, 32 * quadCount);
  const std::uint64_t opBytes = std::max<std::uint64_t>(16, 160 * plan.ops.size());
  const std::uint64_t clutBytes = std::max<std::uint32_t>(16, round4(2 * plan.clutPool.size()));
  const std::uint64_t pixelBytes = std::max<std::uint32_t>(16, round4(2 * plan.uploadPool.size()));
  const std::uint64_t total = quadBytes + opBytes + clutBytes + pixelBytes;
  // Plans over 2 GiB are dropped whole before any buffer is touched.
  if (total > (1ull << 31)) {
    ostrel::warn("render", "record plan of {} bytes is too large to draw; skipped", total);
    return;
  }
  ensureBuffer(quads_, static_cast<std::uint32_t>(quadBytes));
  ensureBuffer(ops_, static_cast<std::uint32_t>(opBytes));
  ensureBuffer(cluts_, static_cast<std::uint32_t>(clutBytes));
  ensureBuffer(pixels_, static_cast<std::uint32_t>(pixelBytes));
  ensureTransfer(upload_, uploadCapacity_, gfx::TransferUsage::upload, static_cast<std::uint32_t>(total));
  auto* bytes = static_cast<std::uint8_t*>(device_.gpu().map(upload_, true));
  if (!bytes) creationFailed("record upload map", device_.gpu().error());
  // Zeroing also fills the padding between sections.
  std::memset(bytes, 0, total);
  std::uint8_t* at = bytes;
  for (std::size_t p = 0; p < psx::gpu::kPlanes; ++p) {
    if (!plan.quads[p].empty()) std::memcpy(at, plan.quads[p].data(), plan.quads[p].size() * sizeof(RecordQuad));
    at += plan.quads[p].size() * sizeof(RecordQuad);
  }
  at = bytes + quadBytes;
  if (!plan.ops.empty()) std::memcpy(at, plan.ops.data(), plan.ops.size() * 160);
  at += opBytes;
  if (!plan.clutPool.empty()) std::memcpy(at, plan.clutPool.data(), plan.clutPool.size() * 2);
  at += clutBytes;
  if (!plan.uploadPool.empty()) std::memcpy(at, plan.uploadPool.data(), plan.uploadPool.size() * 2);
  device_.gpu().unmap(upload_);
  {
    gfx::CopyPass* copy = gfx::beginCopyPass(commands);
    std::uint32_t offset = 0;
    // The offsets advance in the same order and sizes as the packing above, so each buffer gets
    // its own section.
    for (auto [buffer, size] : {std::pair{quads_.buffer, quadBytes}, std::pair{ops_.buffer, opBytes},
                                std::pair{cluts_.buffer, clutBytes}, std::pair{pixels_.buffer, pixelBytes}}) {
      gfx::uploadToBuffer(copy, {upload_, offset}, {buffer, 0, static_cast<std::uint32_t>(size)});
      offset += static_cast<std::uint32_t>(size);
    }
    gfx::endCopyPass(copy);
  }
  work_.uploadBytes += total;

  // A depth texture is made only for planes that have a quad whose op sets depth bits. It is
  // cleared on that plane's first pass in this execute and loaded on later ones.
  std::array<bool, psx::gpu::kPlanes> depthLoaded{};
  for (std::size_t p = 0; p < planes; ++p) {
    Plane& pl = plane(p);
    const bool needs = std::any_of(plan.quads[p].begin(), plan.quads[p].end(), [&](const RecordQuad& q) {
      return q.op < plan.ops.size() && (plan.ops[q.op][0] & psx::gpu::op_bits::depthBits) != 0;
    });
    if (needs && !pl.depth) {
      pl.depth = device_.makeTexture(planeSize(pl), depthFormat_, gfx::texture_usage::depth_stencil_target);
    }
  }

  Buffer* storage[3] = {&ops_, &cluts_, &pixels_};
  gfx::Buffer* fragmentBuffers[3] = {storage[0]->buffer, storage[1]->buffer, storage[2]->buffer};
  for (std::size_t b = 0; b < plan.batches.size(); ++b) {
    // A capture asked for at batch b is taken before that batch draws.
    if (plan.capture && plan.capture->batch == b) capture(commands, *plan.capture);
    const psx::gpu::RecordBatch& batch = plan.batches[b];
    for (std::size_t p = 0; p < planes; ++p) {
      const auto& range = batch.planes[p];
      // Empty ranges, and ranges that run past the plane's quads, are skipped.
      if (range.end <= range.first || range.end > plan.quads[p].size()) continue;
      Plane& pl = plane(p);
      ParamsBlock params;
      params.plane[0] = pl.scale;
      params.plane[1] = pl.originX;
      params.plane[2] = pl.originY;
      params.plane[3] = image_.scale;
      // Only crop canvases pass their full scale and origin to the shaders; for the others, ui
      // stays zero.
      if (p > 0 && canvases_[p - 1].shape.crop()) {
        const RecordCanvas& c = canvases_[p - 1].shape;
        params.ui[0] = c.fullScale;
        params.ui[1] = c.fullOriginX;
        params.ui[2] = c.fullOriginY;
      }
      TargetBlock target;
      target.size[0] = float(pl.width * pl.scale);
      target.size[1] = float(pl.height * pl.scale);
      std::copy(params.plane, params.plane + 4, target.plane);
      std::copy(params.ui, params.ui + 4, target.ui);
      gfx::pushVertexUniform(commands, 0, &target, sizeof target);
      for (int i = 0; i < 4; ++i) params.faces[i] = static_cast<std::int32_t>(faces_[static_cast<std::size_t>(i)]);
      if (outlineFields_ && outlineIndices_) {
        params.outline[0] = outlineScale_;
        for (int f = 0; f < 4; ++f) {
          const psx::present::OutlineRegion& r = outlineRegions_[static_cast<std::size_t>(f)];
          params.fontPlaces[4 * f] = r.x;
          params.fontPlaces[4 * f + 1] = r.y;
          params.fontPlaces[4 * f + 2] = r.indexRow;
          params.fontSizes[4 * f] = r.width;
          params.fontSizes[4 * f + 1] = r.height;
        }
      }
      gfx::pushFragmentUniform(commands, 0, &params, sizeof params);
      gfx::ColorTarget colour;
      colour.texture = second ? pl.second : pl.picture;
      gfx::DepthStencilTarget depth;
      if (pl.depth) {
        depth.texture = pl.depth;
        depth.load = depth.stencilLoad = depthLoaded[p] ? gfx::LoadOp::load : gfx::LoadOp::clear;
        depthLoaded[p] = true;
      }
      gfx::RenderPass* pass = gfx::beginRenderPass(commands, {&colour, 1}, pl.depth ? &depth : nullptr);
      // Each pass starts on kPlain, or kPlainWithDepth for depth planes; drawQuads relies on that.
      gfx::bindPipeline(pass, pipelines_[pl.depth ? kPlainWithDepth : kPlain]);
      ++work_.binds;
      ++work_.passes;
      gfx::Buffer* vertexBuffers[2] = {quads_.buffer, ops_.buffer};
      gfx::bindVertexStorageBuffers(pass, 0, vertexBuffers);
      // The image's copy texture fills any sampler that has nothing of its own, so all five slots
      // are always bound.
      gfx::Texture* fallback = image_.copy;
      const gfx::TextureSamplerBinding samplers[5] = {
          {pl.copy, device_.nearestSampler},
          {image_.copy, device_.nearestSampler},
          {captureTexture_ ? captureTexture_ : fallback, device_.nearestSampler},
          {outlineFields_ ? outlineFields_ : fallback, device_.linearSampler},
          {outlineIndices_ ? outlineIndices_ : fallback, device_.nearestSampler}};
      gfx::bindFragmentSamplers(pass, 0, samplers);
      gfx::bindFragmentStorageBuffers(pass, 0, fragmentBuffers);
      drawQuads(pass, plan, std::span(plan.quads[p]).subspan(range.first, range.end - range.first),
                quadBase[p] + range.first, pl.depth != nullptr);
      gfx::endRenderPass(pass);
    }
    // After each batch, what it drew is copied into the plane's copy texture, so the next batch's
    // shaders sample the updated pixels.
    for (std::size_t p = 0; p < planes; ++p) {
      const RecordRect& bounds = batch.planes[p].bounds;
      if (bounds.empty()) continue;
      Plane& pl = plane(p);
      copyTexture(commands, {second ? pl.second : pl.picture, bounds, pl.copy, bounds.left, bounds.top, pl.scale});
    }
  }
  // A capture index equal to the batch count means after the last batch.
  if (plan.capture && plan.capture->batch == plan.batches.size()) capture(commands, *plan.capture);
}

void RecordRasterizer::drawQuads(gfx::RenderPass* pass, const RecordRasterPlan& plan, std::span<const RecordQuad> quads,
                                 std::uint32_t firstQuad, bool planeHasDepth) {
  // Counts two triangles per quad. Pixels are counted in the quad's own coordinates, and only when
  // counting is on.
  auto count = [&](std::size_t from, std::size_t n) {
    ++work_.draws;
    work_.triangles += 2 * n;
    if (countPixels_) {
      for (std::size_t i = from; i < from + n; ++i) {
        const RecordQuad& q = quads[i];
        if (q.x1 > q.x0 && q.y1 > q.y0) work_.pixels += std::uint64_t(q.x1 - q.x0) * std::uint64_t(q.y1 - q.y0);
      }
    }
  };
  if (!planeHasDepth) {
    // Runs of ops of one class take the shader narrowed to it, in order: fills,
    // with the row skip only where it applies; triangles, or rectangles and line
    // points, untextured or plainly textured, reading the target only for
    // semi-transparency or the mask check.
    auto shaderOf = [&](const RecordQuad& q) {
      if (q.op >= plan.ops.size()) return kPlain;
      const std::uint32_t w0 = static_cast<std::uint32_t>(plan.ops[q.op][0]);
      const std::uint32_t kind = w0 & 255u;
      // Kind is the low byte of the op's first word. Kind 3 is a fill, and it takes the row-skip
      // shader only on layer 0. Kinds above 3 and read-back or outline ops use kPlain. Kind 2
      // never takes the textured shader.
      if (kind == 3) return (w0 & psx::gpu::op_bits::rowSkip) != 0 && q.layer == 0 ? kPlainFillSkip : kPlainFill;
      if (kind > 2 || (w0 & (psx::gpu::op_bits::readBack | psx::gpu::op_bits::outline)) != 0) return kPlain;
      const bool textured = (w0 & psx::gpu::op_bits::textured) != 0 && kind != 2;
      const bool target = (w0 & (psx::gpu::op_bits::semi | psx::gpu::op_bits::maskCheck)) != 0;
      return static_cast<PipelineIndex>((kind == 0 ? kTriangle : kRectangle) + (textured ? 2 : 0) + (target ? 1 : 0));
    };
    std::size_t i = 0;
    while (i < quads.size()) {
      const PipelineIndex shader = shaderOf(quads[i]);
      std::size_t j = i + 1;
      while (j < quads.size() && shaderOf(quads[j]) == shader) ++j;
      // The first run skips the bind when it is kPlain, because execute already bound that
      // pipeline.
      if (shader != kPlain || i > 0) {
        gfx::bindPipeline(pass, pipelines_[shader]);
        ++work_.binds;
      }
      // Vertices are counted from the start of the shared quad buffer at 6 per quad.
      gfx::drawPrimitives(pass, static_cast<std::uint32_t>(6 * (j - i)), 1, 6 * (firstQuad + static_cast<std::uint32_t>(i)), 0);
      count(i, j - i);
      i = j;
    }
    return;
  }
  // Runs are split wherever the four depth bits or the model change. The model is word 7 of the
  // next op, taken only when bit 28 is set and a next op exists.
  auto depthBits = [&](const RecordQuad& q) { return (plan.ops[q.op][0] >> 25) & 15u; };
  auto modelOf = [&](const RecordQuad& q) {
    return ((plan.ops[q.op][0] >> 28) & 1u) && q.op + 1 < plan.ops.size() ? plan.ops[q.op + 1][7] : 0u;
  };
  std::size_t i = 0;
  while (i < quads.size()) {
    const std::uint32_t bits = depthBits(quads[i]), model = modelOf(quads[i]);
    std::size_t j = i + 1;
    while (j < quads.size() && depthBits(quads[j]) == bits && modelOf(quads[j]) == model) ++j;
    const auto n = static_cast<std::uint32_t>(j - i);
    const std::uint32_t first = 6 * (firstQuad + static_cast<std::uint32_t>(i));
    auto draw = [&](PipelineIndex p) {
      gfx::bindPipeline(pass, pipelines_[p]);
      ++work_.binds;
      gfx::drawPrimitives(pass, 6 * n, 1, first, 0);
      count(i, n);
    };
    // Bit 8 wins over 2, and 2 wins over 1. No bits set draws one plain pass.
    if (bits & 8u) {
      // The reference is the model with the top stencil bit set, and the four passes read it in
      // order.
      gfx::setStencilReference(pass, static_cast<std::uint8_t>(model | 0x80u));
      draw(kModelDepth1);
      draw(kModelDepth2);
      draw(kModelDepth3);
      draw(kModelDepth4);
    } else if (bits & 2u) {
      draw(kAlwaysDepth);
    } else if (bits & 1u) {
      gfx::setStencilReference(pass, 128);
      draw(kPlainDepth1);
      draw(kPlainDepth2);
    } else {
      draw(kPlainWithDepth);
    }
    i = j;
  }
}

void RecordRasterizer::copyTexture(gfx::CommandBuffer* commands, const TextureCopy& c) {
  // Rects are in plane pixels and scaled by s. For example, rect 10..20 at s=2 copies 20 texels
  // starting at x=20. Empty or negative-origin copies are dropped.
  if (c.rect.empty() || !c.source || !c.destination) return;
  const std::int64_t s = c.scale;
  if (c.rect.left < 0 || c.rect.top < 0 || c.x < 0 || c.y < 0) return;
  const auto w = static_cast<std::uint32_t>((c.rect.right - c.rect.left) * s);
  const auto h = static_cast<std::uint32_t>((c.rect.bottom - c.rect.top) * s);
  gfx::CopyPass* pass = gfx::beginCopyPass(commands);
  gfx::copyTextureToTexture(pass,
                            {c.source, 0, 0, static_cast<std::uint32_t>(c.rect.left * s), static_cast<std::uint32_t>(c.rect.top * s), 0},
                            {c.destination, 0, 0, static_cast<std::uint32_t>(c.x * s), static_cast<std::uint32_t>(c.y * s), 0}, w, h, 1);
  gfx::endCopyPass(pass);
  ++work_.copies;
  work_.copyPixels += std::uint64_t{w} * h;
}

void RecordRasterizer::clearTexture(gfx::CommandBuffer* commands, gfx::Texture* texture) {
  gfx::ColorTarget target;
  target.texture = texture;
  target.load = gfx::LoadOp::clear;
  // An empty pass whose load op clears the target.
  gfx::endRenderPass(gfx::beginRenderPass(commands, {&target, 1}, nullptr));
}

void RecordRasterizer::capture(gfx::CommandBuffer* commands, const psx::gpu::RecordCapture& c) {
  // c.plane counts canvases from 1, and the image plane cannot be captured.
  if (c.plane < 1 || c.plane > canvases_.size() || c.rect.empty()) return;
  const Plane& pl = canvases_[c.plane - 1].plane;
  // The capture texture is sized at the image scale and recreated only when that size changes. The
  // copy itself uses the canvas plane's scale.
  const present::PixelSize size{(c.rect.right - c.rect.left) * image_.scale, (c.rect.bottom - c.rect.top) * image_.scale};
  if (!captureTexture_ || captureSize_ != size) {
    device_.release(captureTexture_);
    captureTexture_ = device_.makeTexture(size, gfx::Format::r8g8_unorm, gfx::texture_usage::sampler);
    captureSize_ = size;
  }
  // The capture rect is in VRAM coordinates and is moved into the plane's own by its origin.
  const RecordRect rel{c.rect.left - pl.originX, c.rect.top - pl.originY, c.rect.right - pl.originX, c.rect.bottom - pl.originY};
  copyTexture(commands, {pl.picture, rel, captureTexture_, 0, 0, pl.scale});
}

MappedTransfer RecordRasterizer::download(const RecordPicture& picture) {
  if (!picture.texture || picture.source.empty() || picture.source.left < 0 || picture.source.top < 0) return {};
  const std::int64_t s = picture.scale;
  const std::int64_t w = (picture.source.right - picture.source.left) * s, h = (picture.source.bottom - picture.source.top) * s;
  // Two bytes per texel. For example, a 320x240 source at scale 2 needs 640*480*2 = 614400 bytes.
  ensureTransfer(download_, downloadCapacity_, gfx::TransferUsage::download, static_cast<std::uint32_t>(w * h * 2));
  return device_.download(picture.texture,
                          {static_cast<std::int32_t>(picture.source.left * s), static_cast<std::int32_t>(picture.source.top * s),
                           static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)},
                          download_, "record download");
}

// ---- pictures ------------------------------------------------------------------

void RecordRasterizer::ensureImage(std::int32_t scale) {
  // A scale change rebuilds everything: releaseImage also drops the canvases, and continuing_ goes
  // false, so the next advance reseeds from VRAM.
  if (image_.picture && scale_ == scale) return;
  releaseImage();
  image_.width = psx::gpu::kVramWidth;
  image_.height = psx::gpu::kVramHeight;
  image_.scale = scale;
  image_.originX = image_.originY = 0;
  const present::PixelSize size = planeSize(image_);
  image_.picture = device_.makeTexture(size, gfx::Format::r8g8_unorm, kTargetUsage);
  image_.copy = device_.makeTexture(size, gfx::Format::r8g8_unorm, gfx::texture_usage::sampler);
  image_.second = device_.makeTexture(size, gfx::Format::r8g8_unorm, kTargetUsage);
  image_.previous = device_.makeTexture(size, gfx::Format::r8g8_unorm, kTargetUsage);
  scale_ = scale;
  continuing_ = false;
  applied_ = false;
  // After a rebuild the whole previous picture counts as stale for the first apply.
  previousStale_ = {0, 0, image_.width, image_.height};
}

void RecordRasterizer::releasePlane(Plane& p) {
  device_.release(p.picture);
  device_.release(p.copy);
  device_.release(p.second);
  device_.release(p.previous);
  device_.release(p.depth);
}

void RecordRasterizer::releaseImage() {
  releasePlane(image_);
  for (Canvas& c : canvases_) releasePlane(c.plane);
  canvases_.clear();
  // Present and shown choices are emptied with their textures, so recordShot reports no picture
  // until the next show.
  present_ = {};
  shown_ = {};
  device_.release(fieldTexture_);
  fieldSize_ = {};
  device_.release(captureTexture_);
  captureSize_ = {};
  heldReadBack_.reset();
  // Scale 0 never equals a clamped scale, so the next ensureImage always rebuilds.
  scale_ = 0;
}

RecordRasterizer::Plane RecordRasterizer::makePlane(const RecordCanvas& c, std::int32_t scale) {
  Plane p;
  // A crop plane is exactly the crop rect at the band scale. A margin plane adds the margin on
  // both sides, capped at VRAM width, and starts margin pixels to the left; for example, display
  // 0..320 with margin 32 gives width 384 and originX -32.
  if (c.crop()) {
    p.width = c.right - c.left;
    p.height = c.bottom - c.top;
    p.scale = c.bandScale;
    p.originX = c.left;
    p.originY = c.top;
  } else {
    p.width = std::min(c.right - c.left + 2 * c.margin, psx::gpu::kVramWidth);
    p.height = c.bottom - c.top;
    p.scale = scale;
    p.originX = c.left - c.margin;
    p.originY = c.top;
  }
  const present::PixelSize size = planeSize(p);
  p.picture = device_.makeTexture(size, gfx::Format::r8g8_unorm, kTargetUsage);
  p.copy = device_.makeTexture(size, gfx::Format::r8g8_unorm, gfx::texture_usage::sampler);
  p.second = device_.makeTexture(size, gfx::Format::r8g8_unorm, kTargetUsage);
  p.previous = device_.makeTexture(size, gfx::Format::r8g8_unorm, kTargetUsage);
  return p;
}

RecordCanvas RecordRasterizer::viewShape(const RecordView& view) const {
  if (view.crop()) {
    // The factor rounds scale_ over the crop numerator up. For example, scale 4 with a numerator
    // of 3 gives 2.
    const std::int32_t e = (scale_ + view.cropNumerator - 1) / view.cropNumerator;
    return psx::gpu::cropCanvas(view.display, view.cropNumerator, view.cropDenominator, e);
  }
  RecordCanvas c;
  c.left = view.display.left;
  c.top = view.display.top;
  c.right = view.display.right;
  c.bottom = view.display.bottom;
  // The canvas plane stays inside the 1024-pixel written maps.
  c.margin = std::clamp(view.margin, 0, std::max(0, (psx::gpu::kVramWidth - (c.right - c.left)) / 2));
  return c;
}

RecordRasterizer::Canvas* RecordRasterizer::canvasFor(const RecordCanvas& wanted) {
  for (Canvas& c : canvases_) {
    // Crop canvases must match the whole shape. Margin canvases match on display rect and margin,
    // ignoring their stored margin columns.
    if (wanted.crop() ? c.shape == wanted
                      : (!c.shape.crop() && displayOf(c.shape) == displayOf(wanted) && c.shape.margin == wanted.margin)) {
      return &c;
    }
  }
  return nullptr;
}

bool RecordRasterizer::showCanvas(gfx::CommandBuffer* commands, const RecordView& view, const RecordWindows& windows) {
  const RecordCanvas wanted = viewShape(view);
  const std::int32_t width = view.display.right - view.display.left;
  // Walks backward so erasing does not skip an entry. Canvases that cannot serve the wanted view
  // are released.
  for (std::size_t i = canvases_.size(); i-- > 0;) {
    const RecordCanvas& c = canvases_[i].shape;
    const bool keep = view.crop() ? (c.crop() && c.bandScale == wanted.bandScale && c.fullScale == wanted.fullScale &&
                                     c.right - c.left == wanted.right - wanted.left)
                                  : psx::gpu::canvasSurvives(c, width, wanted.margin);
    if (keep) continue;
    releasePlane(canvases_[i].plane);
    canvases_.erase(canvases_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Returns false without a canvas when there is neither a margin nor a crop, or when the display
  // is empty.
  if ((wanted.margin <= 0 && !view.crop()) || width <= 0 || view.display.bottom - view.display.top <= 0) return false;
  Canvas* c = canvasFor(wanted);
  if (!c) c = &addCanvas(commands, wanted, windows);
  // The stamp marks the canvas as most recently used for addCanvas's eviction.
  c->stamp = ++stamps_;
  return true;
}

RecordRasterizer::Canvas& RecordRasterizer::addCanvas(gfx::CommandBuffer* commands, const RecordCanvas& shape,
                                                       const RecordWindows& windows) {
  // At most two canvases exist. The one with the oldest stamp is released first.
  if (canvases_.size() >= 2) {
    auto oldest = std::min_element(canvases_.begin(), canvases_.end(),
                                   [](const Canvas& a, const Canvas& b) { return a.stamp < b.stamp; });
    releasePlane(oldest->plane);
    canvases_.erase(oldest);
  }
  Canvas c;
  c.shape = shape;
  if (!shape.crop()) {
    c.shape.marginLeft = clampMargin(windows.buffer.left, shape.margin);
    c.shape.marginRight = clampMargin(windows.buffer.right, shape.margin);
    c.pictureWindow = windows.picture;
  }
  c.plane = makePlane(c.shape, image_.scale);
  canvases_.push_back(c);
  Canvas& added = canvases_.back();
  // A crop canvas is seeded by running the crop-seed plan over all canvases, then copying its
  // picture into previous. A margin canvas is seeded from the image plane.
  if (shape.crop()) {
    const RecordRasterPlan& plan = planner_.planCropSeed(image_.scale, canvasShapes(windows.buffer));
    execute(commands, plan, false);
    copyTexture(commands, {added.plane.picture, {0, 0, added.plane.width, added.plane.height}, added.plane.previous, 0, 0,
                           added.plane.scale});
  } else {
    seedCanvas(commands, added, true);
  }
  return added;
}

void RecordRasterizer::seedCanvas(gfx::CommandBuffer* commands, Canvas& c, bool clear) {
  Plane& p = c.plane;
  const RecordRect display = displayOf(c.shape);
  const std::int32_t margin = c.shape.left - p.originX;
  // A fresh canvas is cleared so its margin columns start blank, and its whole plane goes to the
  // copy texture. A reseed copies only the display columns.
  if (clear) clearTexture(commands, p.picture);
  copyTexture(commands, {image_.picture, display, p.picture, margin, 0, p.scale});
  if (clear) clearTexture(commands, p.previous);
  copyTexture(commands, {image_.previous, display, p.previous, margin, 0, p.scale});
  const RecordRect columns = clear ? RecordRect{0, 0, p.width, p.height}
                                   : RecordRect{margin, 0, margin + display.right - display.left, p.height};
  copyTexture(commands, {p.picture, columns, p.copy, columns.left, 0, p.scale});
}

std::vector<RecordCanvas> RecordRasterizer::canvasShapes(const HorizontalMargins& buffer) const {
  std::vector<RecordCanvas> out;
  for (const Canvas& c : canvases_) {
    RecordCanvas s = c.shape;
    if (!s.crop()) {
      // Each margin canvas takes the buffer window's margins, clamped to its own margin.
      s.marginLeft = clampMargin(buffer.left, s.margin);
      s.marginRight = clampMargin(buffer.right, s.margin);
    }
    out.push_back(s);
  }
  return out;
}

void RecordRasterizer::adoptWindows(const RecordRasterPlan& plan, const RecordWindows& windows) {
  for (std::size_t i = 0; i < canvases_.size(); ++i) {
    Canvas& c = canvases_[i];
    // quads[i+1] belongs to canvas i. Only canvases the plan drew into take the record's windows.
    if (c.shape.crop() || plan.quads[i + 1].empty()) continue;
    c.shape.marginLeft = clampMargin(windows.buffer.left, c.shape.margin);
    c.shape.marginRight = clampMargin(windows.buffer.right, c.shape.margin);
    c.pictureWindow = windows.picture;
  }
}

RecordRect RecordRasterizer::copiedRect(std::size_t index, const HorizontalMargins& buffer) const {
  const Canvas& c = canvases_[index - 1];
  const Plane& p = c.plane;
  if (c.shape.crop()) return {0, 0, p.width, p.height};
  const std::int32_t margin = c.shape.left - p.originX;
  // The union of the stored margins and the new buffer margins, clamped to the plane. For example,
  // margin 32, display width 320, stored left 8 and buffer left 16 give columns 16..352 plus the
  // right margin.
  const std::int32_t left = std::max(c.shape.marginLeft, clampMargin(buffer.left, c.shape.margin));
  const std::int32_t right = std::max(c.shape.marginRight, clampMargin(buffer.right, c.shape.margin));
  return {std::max(0, margin - left), 0, std::min(p.width, margin + (c.shape.right - c.shape.left) + right), p.height};
}

bool RecordRasterizer::show(gfx::CommandBuffer* commands, const FrameRecord& record, const FrameRecord* inBetween,
                            bool final, bool ahead, std::span<const std::uint16_t> vram, std::int32_t scale,
                            const RecordView& view, const psx::present::DepthTest* depth) {
  // The scale is clamped to 1..8. The return value is true only when an in-between record was
  // drawn.
  const std::int32_t e = std::clamp(scale, 1, 8);
  work_ = {};
  depthTable_ = depth;
  if (restorePending_) {
    ensureImage(e);
    redrawRestored(commands, vram, view);
  }
  if (inBetween && drawInBetween(commands, *inBetween, e, view)) {
    // A final in-between also advances the current record, so the image catches up with it.
    if (final) advance(commands, record, ahead, vram);
    return true;
  }
  ensureImage(e);
  showCanvas(commands, view, record.windows);
  advance(commands, record, ahead, vram);
  present(view, false, nullptr);
  selectField(commands, record);
  return false;
}

void RecordRasterizer::advance(gfx::CommandBuffer* commands, const FrameRecord& record, bool ahead,
                               std::span<const std::uint16_t> vram) {
  // While continuing, the same record number does nothing, and the next number applies its record
  // if it is intact. Any other case falls through to a reseed from VRAM.
  if (continuing_) {
    if (record.number == lastDrawn_) return;
    if (record.number == lastDrawn_ + 1 && record.intact) {
      lastDrawn_ = record.number;
      ++advances_;
      if (!record.entries.empty()) apply(commands, record);
      return;
    }
  }
  // When the first canvas is a crop, the upload plan also draws the canvases, with zero margins,
  // and each picture is then copied into previous. Margin canvases instead copy the display
  // columns from the image plane.
  const bool planCanvases = !canvases_.empty() && canvases_.front().shape.crop();
  std::vector<RecordCanvas> shapes;
  if (planCanvases) {
    shapes = canvasShapes({});
    for (RecordCanvas& s : shapes) s.marginLeft = s.marginRight = 0;
  }
  execute(commands, planner_.planVramUpload(vram, image_.scale, shapes), false);
  previousStale_ = {0, 0, image_.width, image_.height};
  heldReadBack_.reset();
  for (Canvas& c : canvases_) {
    Plane& p = c.plane;
    if (planCanvases) {
      copyTexture(commands, {p.picture, {0, 0, p.width, p.height}, p.previous, 0, 0, p.scale});
      continue;
    }
    const RecordRect display = displayOf(c.shape);
    const std::int32_t margin = c.shape.left - p.originX;
    copyTexture(commands, {image_.picture, display, p.picture, margin, 0, p.scale});
    copyTexture(commands, {image_.previous, display, p.previous, margin, 0, p.scale});
    copyTexture(commands, {p.picture, {margin, 0, margin + display.right - display.left, p.height}, p.copy, margin, 0, p.scale});
  }
  lastDrawn_ = record.number;
  applied_ = false;
  // A reseed taken with unsealed GPU work leaves continuing_ false, so the next advance reseeds
  // again.
  continuing_ = !ahead;
  ++reseeds_;
}

void RecordRasterizer::apply(gfx::CommandBuffer* commands, const FrameRecord& record) {
  // The picture becomes the previous picture by a swap; the old previous picture
  // is brought up to date where it was stale, which is where the last apply drew
  // (the whole image after a seed), rather than copying the whole image.
  std::swap(image_.picture, image_.previous);
  // After the swap, the new picture is the older one and is out of date only where the last apply
  // drew. Copying that region from the fresh previous makes the two equal before drawing.
  copyTexture(commands, {image_.previous, previousStale_, image_.picture, previousStale_.left, previousStale_.top,
                         image_.scale});
  // Canvases copy their whole margin-widened rect, because no stale rect is kept for them.
  for (std::size_t i = 0; i < canvases_.size(); ++i) {
    const RecordRect r = copiedRect(i + 1, record.windows.buffer);
    Plane& p = canvases_[i].plane;
    copyTexture(commands, {p.picture, r, p.previous, r.left, r.top, p.scale});
  }
  const std::vector<RecordCanvas> shapes = canvasShapes(record.windows.buffer);
  const RecordRasterPlan& plan = planner_.plan(record, image_.scale, shapes, heldReadBack_, true, depthTable_);
  execute(commands, plan, false);
  previousStale_ = {};
  // The next stale region is everything this plan drew on the image plane.
  for (const psx::gpu::RecordBatch& batch : plan.batches) previousStale_ = unite(previousStale_, batch.planes[0].bounds);
  adoptWindows(plan, record.windows);
  // The plan's read-back is held for the next record's plan.
  heldReadBack_ = plan.readBack;
  lastApplied_ = record.number;
  applied_ = true;
}

bool RecordRasterizer::drawInBetween(gfx::CommandBuffer* commands, const FrameRecord& record, std::int32_t scale,
                                     const RecordView& view) {
  // Needs the current image at this scale, a continuing run, an intact record, and any canvas the
  // view needs; otherwise the caller falls back.
  if (!image_.picture || scale_ != scale || !continuing_ || !record.intact) return false;
  const bool needsCanvas = view.margin > 0 || view.crop();
  if (needsCanvas && !canvasFor(viewShape(view))) return false;
  bool overPrevious;
  // The next record is drawn over the current picture. The record last applied is drawn over its
  // previous picture.
  if (record.number == lastDrawn_ + 1) {
    overPrevious = false;
  } else if (applied_ && record.number == lastApplied_) {
    overPrevious = true;
  } else {
    return false;
  }
  const std::vector<RecordCanvas> shapes = canvasShapes(record.windows.buffer);
  const RecordRasterPlan& plan = planner_.plan(record, scale, shapes, heldReadBack_, false, depthTable_);
  // Only parts of the record image are copied, not the whole (16 MB at scale 4): the
  // second picture is read where it is shown and where the batches draw (their
  // bounds go into the copy the shaders read); the copy, equal to the picture at
  // rest, differs from the previous picture only where the last apply drew.
  RecordRect drawn;
  for (const psx::gpu::RecordBatch& batch : plan.batches) drawn = unite(drawn, batch.planes[0].bounds);
  const RecordRect differs = overPrevious ? previousStale_ : RecordRect{};
  gfx::Texture* base = overPrevious ? image_.previous : image_.picture;
  const RecordRect shown = unite(view.display, drawn);
  copyTexture(commands, {base, shown, image_.second, shown.left, shown.top, image_.scale});
  copyTexture(commands, {base, differs, image_.copy, differs.left, differs.top, image_.scale});
  for (std::size_t i = 0; i < canvases_.size(); ++i) {
    Plane& p = canvases_[i].plane;
    const RecordRect r = copiedRect(i + 1, record.windows.buffer);
    gfx::Texture* cb = overPrevious ? p.previous : p.picture;
    copyTexture(commands, {cb, r, p.second, r.left, r.top, p.scale});
    // Copy textures equal the picture except where previous differs, so canvas copies are replaced
    // only when drawing over previous.
    if (overPrevious) copyTexture(commands, {cb, r, p.copy, r.left, r.top, p.scale});
  }
  execute(commands, plan, true);
  bool canvasDrawn = false;
  for (std::size_t i = 0; i < canvases_.size(); ++i) canvasDrawn |= !plan.quads[i + 1].empty();
  const RecordRect restored = unite(differs, drawn);
  // Afterwards the copy textures are put back to equal the pictures, over the differing and drawn
  // regions.
  copyTexture(commands, {image_.picture, restored, image_.copy, restored.left, restored.top, image_.scale});
  for (std::size_t i = 0; i < canvases_.size(); ++i) {
    Plane& p = canvases_[i].plane;
    const RecordRect r = copiedRect(i + 1, record.windows.buffer);
    copyTexture(commands, {p.picture, r, p.copy, r.left, r.top, p.scale});
  }
  // Canvas windows are taken from the record only when one of the canvases was drawn.
  present(view, true, canvasDrawn ? &record.windows : nullptr);
  selectField(commands, record);
  return true;
}

void RecordRasterizer::present(const RecordView& view, bool second, const RecordWindows* windows) {
  RecordPicture pick;
  Canvas* canvas = (view.margin > 0 || view.crop()) ? canvasFor(viewShape(view)) : nullptr;
  if (canvas && !canvas->shape.crop()) {
    const Plane& p = canvas->plane;
    const std::int32_t margin = canvas->shape.left - p.originX;
    const std::int32_t width = canvas->shape.right - canvas->shape.left;
    const HorizontalMargins pw = windows ? windows->picture : canvas->pictureWindow;
    const HorizontalMargins bw = windows ? windows->buffer
                                         : HorizontalMargins{canvas->shape.marginLeft, canvas->shape.marginRight};
    pick.texture = second ? p.second : p.picture;
    // Source columns widen by the picture window and the present columns by the buffer window,
    // each clamped to the margin. For example, margin 32, width 320 and picture right 40 give a
    // source right edge of 32+320+32 = 384.
    pick.source = {margin - clampMargin(pw.left, margin), 0, margin + width + clampMargin(pw.right, margin), p.height};
    pick.columns = {margin - clampMargin(bw.left, margin), 0, margin + width + clampMargin(bw.right, margin), p.height};
    pick.scale = image_.scale;
    firstDisplayRow_ = p.originY;
  } else if (canvas) {
    const Plane& p = canvas->plane;
    pick.texture = second ? p.second : p.picture;
    pick.source = pick.columns = {0, 0, p.width, p.height};
    pick.scale = p.scale;
    firstDisplayRow_ = p.originY;
  } else {
    pick.texture = second ? image_.second : image_.picture;
    pick.source = pick.columns = view.display;
    pick.scale = image_.scale;
    firstDisplayRow_ = view.display.top;
  }
  // Both choices start equal; selectField may later point present_ at the field texture while
  // shown_ keeps the drawn picture.
  present_ = pick;
  shown_ = pick;
}

void RecordRasterizer::selectField(gfx::CommandBuffer* commands, const FrameRecord& record) {
  const std::optional<std::int32_t> parity = record.undrawnRowParity();
  // Runs only for records with an undrawn parity and when the shown picture is at the image scale,
  // which excludes crop canvases at another band scale.
  if (!parity || !shown_.texture || shown_.scale != image_.scale || shown_.source.empty()) return;
  const RecordRect& src = shown_.source;
  const std::int32_t w = src.right - src.left, h = src.bottom - src.top;
  const present::PixelSize size{w * shown_.scale, h * shown_.scale};
  if (!fieldTexture_ || fieldSize_ != size) {
    device_.release(fieldTexture_);
    fieldTexture_ = device_.makeTexture(size, gfx::Format::r8g8_unorm, gfx::texture_usage::sampler);
    fieldSize_ = size;
  }
  copyTexture(commands, {shown_.texture, src, fieldTexture_, 0, 0, shown_.scale});
  // Undrawn rows take their drawn neighbour, read from the shown picture (the
  // neighbour row is drawn, so it is the same there).
  const std::uint32_t s = static_cast<std::uint32_t>(shown_.scale);
  gfx::CopyPass* pass = gfx::beginCopyPass(commands);
  for (std::int32_t i = 0; i < h; ++i) {
    // Parity is measured on VRAM rows through firstDisplayRow_. For example, with parity 1 and
    // first row 0, row 1 takes row 0 and row 3 takes row 2; with parity 0, rows take the row
    // below.
    if (((i + firstDisplayRow_) & 1) != (*parity & 1)) continue;
    const std::int32_t from = *parity == 0 ? i + 1 : i - 1;
    // A row whose neighbour falls outside the picture keeps its own copy.
    if (from < 0 || from >= h) continue;
    gfx::copyTextureToTexture(pass,
                              {shown_.texture, 0, 0, static_cast<std::uint32_t>(src.left) * s,
                               static_cast<std::uint32_t>(src.top + from) * s, 0},
                              {fieldTexture_, 0, 0, 0, static_cast<std::uint32_t>(i) * s, 0}, static_cast<std::uint32_t>(w) * s, s, 1);
    ++work_.copies;
    work_.copyPixels += std::uint64_t(w) * s * s;
  }
  gfx::endCopyPass(pass);
  present_.texture = fieldTexture_;
  present_.source = {0, 0, w, h};
  present_.columns = {shown_.columns.left - src.left, 0, shown_.columns.right - src.left, h};
}

// ---- save states ---------------------------------------------------------------

std::vector<CanvasWindows> RecordRasterizer::canvasWindows() const {
  std::vector<CanvasWindows> out;
  for (const Canvas& c : canvases_) {
    // Only margin canvases are saved; crop canvases are rebuilt from the view.
    if (c.shape.crop()) continue;
    out.push_back({displayOf(c.shape), c.pictureWindow, c.shape.marginLeft, c.shape.marginRight});
  }
  return out;
}

void RecordRasterizer::restore(std::vector<CanvasWindows> windows, std::vector<FrameRecord> records) {
  for (Canvas& c : canvases_) releasePlane(c.plane);
  canvases_.clear();
  continuing_ = false;
  applied_ = false;
  heldReadBack_.reset();
  restoreWindows_ = std::move(windows);
  restoreRecords_ = std::move(records);
  // The redraw is deferred to the next show, which rebuilds the image at its scale first.
  restorePending_ = true;
}

void RecordRasterizer::redrawRestored(gfx::CommandBuffer* commands, std::span<const std::uint16_t> vram,
                                      const RecordView& view) {
  restorePending_ = false;
  std::vector<CanvasWindows> windows = std::move(restoreWindows_);
  std::vector<FrameRecord> records = std::move(restoreRecords_);
  restoreWindows_.clear();
  restoreRecords_.clear();
  execute(commands, planner_.planVramUpload(vram, image_.scale, {}), false);
  previousStale_ = {0, 0, image_.width, image_.height};
  heldReadBack_.reset();
  ++reseeds_;
  // Saved margin canvases are rebuilt only when the view has a margin and they would survive it. A
  // saved canvas already present is skipped.
  if (view.margin > 0 && !view.crop()) {
    const std::int32_t width = view.display.right - view.display.left;
    const RecordCanvas shape = viewShape(view);
    for (const CanvasWindows& w : windows) {
      RecordCanvas c;
      c.left = w.display.left;
      c.top = w.display.top;
      c.right = w.display.right;
      c.bottom = w.display.bottom;
      c.margin = shape.margin;
      if (canvasFor(c) || !psx::gpu::canvasSurvives(c, width, shape.margin)) continue;
      RecordWindows rw;
      rw.picture = w.picture;
      rw.buffer = {w.marginLeft, w.marginRight};
      addCanvas(commands, c, rw).stamp = ++stamps_;
    }
  }
  if (records.empty()) return;
  const bool intact = std::all_of(records.begin(), records.end(), [](const FrameRecord& r) { return r.intact; });
  // If any restored record is broken, the planes stay as reseeded from VRAM, and the next advance
  // reseeds again.
  if (!intact) {
    continuing_ = false;
    return;
  }
  showCanvas(commands, view, records.back().windows);
  // Restored records are applied in order, and lastDrawn_ becomes the last one's number, so the
  // following record continues from it.
  for (const FrameRecord& r : records) {
    if (!r.entries.empty()) apply(commands, r);
  }
  lastDrawn_ = records.back().number;
  continuing_ = true;
}

}  // namespace psx::render
