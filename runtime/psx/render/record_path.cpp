// The render state's record path: each field on the "record" render path hands
// the frame presenter's records to the record rasteriser, submits its work and
// points the present pass at the rasteriser's picture at the internal scale. Also
// the record check against guest VRAM, the record screenshot and the save-state
// side of the rasteriser's canvases.
#include <algorithm>

#include "ostrel/log.h"
#include "runtime/psx/platform/image_write.h"
#include "runtime/psx/render/render_state.h"

namespace psx::render {

namespace {

// The check's debug lines go to this channel, and presentRecord also tests the literal name
// "recordcheck" before running checkRecord, so the two names must stay equal or the check stops
// running.
const ostrel::Channel kCheckChannel("recordcheck");

}  // namespace

// Returns false whenever the display area is in 24-bit colour, so latchDisplay and presentRecord
// do nothing for such fields.
bool RenderState::recordPresents() {
  return owner.renderPath() == present::RenderPath::record && !owner.gpuDevice().displayArea().colour24;
}

void RenderState::latchDisplay(psx::gpu::VramRect rect) {
  if (!recordPresents()) return;
  const psx::gpu::RecordRect r = psx::gpu::clampedVramRect(rect);
  // The latched size is the clamped display's width and height. For example, a rect of 320x240 at
  // 0,0 is latched as {320, 240}.
  owner.latchRecordDisplay({r.right - r.left, r.bottom - r.top});
}

void RenderState::presentRecord(present::PresentInputs& in) {
  // Cleared before any early return, so the flag is true only for fields where the rasteriser was
  // handed a command buffer.
  recordDrew = false;
  if (!recordPresents()) return;
  const RenderOwner::RecordFrames frames = owner.recordFrames();
  // No record yet (the first fields of a run): the device path builds the field.
  if (!frames.current) return;
  const std::int32_t scale = videoStatus().scale;
  // The rasteriser is built on the first field that has a record, not with the render state.
  if (!rasterizer) rasterizer = std::make_unique<RecordRasterizer>(device);
  // A save state restored before the rasteriser existed was parked by restoreRecords. It is handed
  // over once here and then dropped, so it is never restored twice.
  if (restoredPicture) {
    rasterizer->restore(std::move(restoredPicture->windows), std::move(restoredPicture->records));
    restoredPicture.reset();
  }
  RecordView view;
  view.display = psx::gpu::clampedVramRect({in.srcX, in.srcY, in.nativeWidth, in.srcHeight});
  const RenderOwner::RecordWidening wide = owner.recordWidening();
  // A negative margin from the owner is treated as no margin.
  view.margin = std::max(wide.margin, 0);
  view.cropNumerator = wide.cropNumerator;
  view.cropDenominator = wide.cropDenominator;
  psx::gpu::GpuDevice& gpu = owner.gpuDevice();
  // Passed through to advance. A reseed taken while this is true leaves continuing_ false, so the
  // next field reseeds again instead of applying its record.
  const bool ahead = gpu.hasUnsealedWork();
  const psx::present::DepthTest* depth = owner.depthTable();
  owner.trackVertexPlaces(scale >= 2 || depth != nullptr);

  const RenderOwner::OutlineUse outline = owner.outline();
  // Without an atlas the faces are zeroed rather than left at the owner's values.
  rasterizer->useOutline(outline.atlas, outline.atlas ? outline.faces : std::array<std::uint32_t, 4>{});

  gfx::CommandBuffer* commands = device.acquire();
  recordDrew = true;
  // The four fade values are kept for recordShot, which applies them to the downloaded picture
  // because the present pass is not part of that download.
  std::copy(in.fade, in.fade + 4, recordFade);
  rasterizer->setPixelCounting(owner.costMeterActive());
  const bool drawn = rasterizer->show(commands, *frames.current, frames.inBetween, frames.inBetweenIsFinal, ahead,
                                      gpu.vram(), scale, view, depth);
  owner.presentWork(rasterizer->work());

  // The present inputs are rewritten from the rasteriser's choice. For example, source
  // {10,0,330,240} with columns {14,0,326,240} gives srcX 10, srcWidth 320, colsOffset 4 and
  // colsWidth 312.
  const RecordPicture& pick = rasterizer->presentChoice();
  in.srcX = pick.source.left;
  in.srcY = pick.source.top;
  in.srcWidth = pick.source.right - pick.source.left;
  in.srcHeight = pick.source.bottom - pick.source.top;
  in.colsOffset = pick.columns.left - pick.source.left;
  in.colsWidth = pick.columns.right - pick.columns.left;
  in.narrowWidth = 0;
  // A scale of 1 is passed as 0.
  in.srcScale = pick.scale >= 2 ? pick.scale : 0;
  // A crop canvas keeps its own band scale, so its picture differs from the internal scale. The
  // aspect is then forced to 4:3 of the display height. For example, 240 display rows over a
  // 240-row source gives 960:720, and scan lines are turned off.
  if (view.crop() && pick.scale != scale) {
    in.aspectWidth = 4 * (view.display.bottom - view.display.top);
    in.aspectHeight = 3 * in.srcHeight;
    in.scanLines = in.scanTop = 0;
  }
  ostrel::debug(kCheckChannel, "composed seq={} over current seq={} final={} drawn={}",
                frames.inBetween ? frames.inBetween->number : 0, frames.current->number, frames.inBetweenIsFinal, drawn);
  device.submit(commands, drawn ? "record composed" : "record");
  // The check runs only when nothing was composed, or when a final in-between was drawn with no
  // margin, and only while the channel is on.
  if ((!drawn || (frames.inBetweenIsFinal && view.margin == 0)) && ostrel::channel_on("recordcheck")) {
    checkRecord(*frames.current, drawn, ahead, scale);
  }
}

// Downloads the shown picture over the display area and compares one texel per VRAM pixel, the
// top-left of each s-by-s block, with guest VRAM. It counts the mismatches and logs the first one.
// It needs a rasteriser and a picture.
void RenderState::checkRecord(const psx::present::FrameRecord& record, bool composed, bool ahead, std::int32_t scale) {
  if (!rasterizer) return;
  psx::gpu::GpuDevice& gpu = owner.gpuDevice();
  const psx::gpu::DisplayArea area = gpu.displayArea();
  const psx::gpu::RecordRect rect = psx::gpu::clampedVramRect({area.originX, area.originY, area.width, area.height});
  const std::int32_t s = rasterizer->image().scale;
  // Composed fields read the texture last shown, otherwise the image plane's picture. Both are
  // addressed in VRAM coordinates at the image scale.
  RecordPicture picture{composed ? rasterizer->shownChoice().texture : rasterizer->image().picture, rect, rect, s};
  if (rect.empty() || !picture.texture) return;
  MappedTransfer mapped = rasterizer->download(picture);
  if (!mapped) return;
  const std::span<const std::uint16_t> vram = gpu.vram();
  // Two bytes per texel, row-major. For example, with a width of 320 and s=2, rowPixels is 640,
  // and VRAM pixel (left+1, top+1) sits at byte ((1*2*640)+(1*2))*2 = 2564.
  const std::int64_t rowPixels = std::int64_t{rect.right - rect.left} * s;
  std::uint64_t mismatched = 0;
  std::int32_t fx = -1, fy = -1;
  std::uint32_t fr = 0, fd = 0;
  for (std::int32_t y = rect.top; y < rect.bottom; ++y) {
    for (std::int32_t x = rect.left; x < rect.right; ++x) {
      const std::size_t at = static_cast<std::size_t>((std::int64_t{y - rect.top} * s * rowPixels + std::int64_t{x - rect.left} * s) * 2);
      // The two r8g8 bytes are joined little-endian into the 16-bit VRAM halfword they hold.
      const std::uint32_t got = mapped.data()[at] | (std::uint32_t{mapped.data()[at + 1]} << 8);
      const std::uint32_t want = vram[static_cast<std::size_t>(y) * psx::gpu::kVramWidth + static_cast<std::size_t>(x)];
      if (got == want) continue;
      // Only the first mismatch is kept. fx and fy stay -1 when every pixel matched.
      if (mismatched++ == 0) {
        fx = x, fy = y, fr = got, fd = want;
      }
    }
  }
  // Logged as -1 when the record has no undrawn row parity.
  const std::optional<std::int32_t> undrawn = record.undrawnRowParity();
  ostrel::debug(kCheckChannel,
                "seq={} composed={} complete={} entries={} ahead={} replayed={} resynced={} scale={} undrawn={} display "
                "{}x{}@{},{} mismatched={} first=({},{}) record={:#06x} device={:#06x}",
                record.number, composed, record.intact, record.entries.size(), ahead, rasterizer->advances(),
                rasterizer->reseeds(), scale, undrawn ? *undrawn : -1, rect.right - rect.left, rect.bottom - rect.top,
                rect.left, rect.top, mismatched, fx, fy, fr, fd);
}

std::vector<CanvasWindows> RenderState::canvasWindows() const {
  // Restored windows that have not yet been handed to a rasteriser are returned as they are, so
  // saving again before the next present keeps them.
  if (restoredPicture) return restoredPicture->windows;
  if (rasterizer) return rasterizer->canvasWindows();
  return {};
}

void RenderState::restoreRecords(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records) {
  // With a rasteriser the restore is passed on now; otherwise it waits in restoredPicture until
  // presentRecord builds one.
  if (rasterizer) {
    rasterizer->restore(std::move(windows), std::move(records));
    return;
  }
  restoredPicture = RestoredPicture{std::move(windows), std::move(records)};
}

// Downloads the last presented record picture at its own scale and writes it as 24-bit RGB. Only
// the columns between c0 and c1 get colour, and every other column stays black.
bool RenderState::recordShot(const psx::platform::Destination& to) {
  const std::string& path = to.shown();
  if (!rasterizer || !rasterizer->presentChoice().texture) {
    ostrel::error("shot", "no record picture has been presented, nothing written to {}", path);
    return false;
  }
  const RecordPicture pick = rasterizer->presentChoice();
  MappedTransfer mapped = rasterizer->download(pick);
  if (!mapped) return false;
  const std::int64_t k = pick.scale;
  // Sizes are in scaled pixels. For example, a source of 320x240 at k=2 gives 640x480, and columns
  // starting 8 pixels right of the source give c0 = 16.
  const std::int64_t W = (pick.source.right - pick.source.left) * k, H = (pick.source.bottom - pick.source.top) * k;
  const std::int64_t c0 = k * (pick.columns.left - pick.source.left), c1 = k * (pick.columns.right - pick.source.left);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(W * H * 3), 0);
  // Widens 5 bits to 8 by repeating the top bits: 31 becomes 248|7 = 255, and 16 becomes 128|4 =
  // 132.
  auto expand = [](std::uint32_t c) { return (c << 3) | (c >> 2); };
  for (std::int64_t y = 0; y < H; ++y) {
    for (std::int64_t x = std::max<std::int64_t>(c0, 0); x < std::min(c1, W); ++x) {
      const std::size_t at = static_cast<std::size_t>((y * W + x) * 2);
      const std::uint32_t p = mapped.data()[at] | (std::uint32_t{mapped.data()[at + 1]} << 8);
      // Red is in the low five bits, then green, then blue.
      std::int32_t c[3] = {static_cast<std::int32_t>(expand(p & 31)), static_cast<std::int32_t>(expand((p >> 5) & 31)),
                           static_cast<std::int32_t>(expand((p >> 10) & 31))};
      for (int i = 0; i < 3; ++i) {
        // Fade mode 1 adds and mode 2 subtracts the per-channel amount, clamped to 0..255. For
        // example, 250 plus 10 gives 255.
        if (recordFade[0] == 1) c[i] = std::min(c[i] + recordFade[1 + i], 255);
        if (recordFade[0] == 2) c[i] = std::max(c[i] - recordFade[1 + i], 0);
        rgb[static_cast<std::size_t>((y * W + x) * 3 + i)] = static_cast<std::uint8_t>(c[i]);
      }
    }
  }
  const bool ok = psx::debug::writeImageRgb24(to, rgb.data(), static_cast<int>(W), static_cast<int>(H));
  if (ok) {
    ostrel::info("shot", "record picture -> {} ({}x{} at {}x, from {},{})", path, W, H, k, pick.source.left,
                 pick.source.top);
  } else {
    ostrel::error("shot", "record picture not written to {}", path);
  }
  return ok;
}

}  // namespace psx::render
