/*
 * Plans how the guest picture is widened or cropped for a presentation aspect. `latchInputs` reads
 * the render path, the title's projection hook and the settings from the core. The two latch
 * functions then add display or record geometry and hand the inputs to `guestProjectionPlan`,
 * which computes the widened widths and derived extents from the inputs alone. `frameWindows`
 * splits a plan's added columns into picture and buffer windows, `classifyCropLayers` tags UI
 * primitives under a crop, and invalid aspect selectors or geometry stop the run.
 */
#include "runtime/psx/present/widescreen.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "runtime/psx/core/core.h"
#include "runtime/psx/platform/fatal.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/gpu/gpu_device.h"

namespace psx::present {
namespace {

// Widens one width for the aspect; the target is a fraction computed in 64 bits.
std::int32_t widen(std::int32_t w, const GuestProjectionInputs& in, PresentationAspect aspect) {
  // For 16:9 the width grows by 4/3: 320 gives 1280/3 = 426.67, which rounds up to 427 and then to
  // the even 428. For 21:9 the factor is 7/4, so 320 gives 560. A 1920x1080 sink gives
  // 3*320*1920/(4*1080), again 428.
  if (aspect == PresentationAspect::vanilla || w <= 0) return w;
  std::int64_t num = 0;
  std::int64_t den = 1;
  switch (aspect) {
    case PresentationAspect::wide16x9: num = 4 * std::int64_t{w}; den = 3; break;
    case PresentationAspect::wide21x9: num = 7 * std::int64_t{w}; den = 4; break;
    case PresentationAspect::sink:
      if (in.sink.width <= 0 || in.sink.height <= 0) return w;
      num = 3 * std::int64_t{w} * in.sink.width;
      den = 4 * std::int64_t{in.sink.height};
      break;
    default: return w;
  }
  // A target no wider than the input, such as a 4:3 sink, keeps the width.
  if (num <= std::int64_t{w} * den) return w;
  std::int64_t wide = (num + den - 1) / den;
  // An odd result is rounded up to even. A width over `maxWidth` is clamped to `maxWidth` rounded
  // down to even.
  wide += wide & 1;
  if (in.maxWidth > 0 && wide > in.maxWidth) wide = in.maxWidth & ~1;
  return static_cast<std::int32_t>(wide);
}

// The 16:9 and 21:9 bands are fixed; a sink band comes from the share 4h/3w. A 1920x1080 sink
// gives 0.75, so a band of 3/4.
CropBand bandFor(const GuestProjectionInputs& in, PresentationAspect aspect) {
  switch (aspect) {
    case PresentationAspect::wide16x9: return {3, 4};
    case PresentationAspect::wide21x9: return {4, 7};
    case PresentationAspect::sink:
      if (in.sink.width <= 0 || in.sink.height <= 0) return {};
      return cropBandForShare((4.0 * in.sink.height) / (3.0 * in.sink.width));
    default: return {};
  }
}

bool recordPath(const Core& core) { return core.renderPath == RenderPath::record; }

// Off the record path the aspect is always vanilla. On it, the title's projection hook, when
// present, picks the aspect from the setting. Cropping needs both crop mode and crop layers.
GuestProjectionInputs latchInputs(Core& core, const WideSettings& settings) {
  const GuestWidescreenProjection* projection = core.runtime().guestWidescreenProjection();
  GuestProjectionInputs in;
  in.offRecord = !recordPath(core);
  in.aspect = projection != nullptr && recordPath(core) ? projection->presentationAspect(core, settings.aspect)
                                                        : PresentationAspect::vanilla;
  in.sink = settings.sink;
  in.crop = settings.mode == WidescreenMode::crop && settings.cropLayers;
  return in;
}

}  // namespace

// A zero display size falls back to 320x240.
PixelSize nativeDisplaySize(Core& core) {
  const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
  return nativeSizeOr320x240({area.width, area.height});
}

GuestProjectionPlan latchGuestProjection(Core& core, GuestProjectionGeometry geometry, const WideSettings& settings) {
  // Invalid geometry, or a core with no owner, stops the run before any input is latched.
  requireProjectionGeometry(core.owner() != nullptr, geometry.projection, geometry.draw);
  GuestProjectionInputs in = latchInputs(core, settings);
  in.native = nativeDisplaySize(core);
  in.projection = geometry.projection;
  in.draw = geometry.draw;
  return guestProjectionPlan(in);
}

// A record display uses the picture size as native size, projection size and draw width.
GuestProjectionPlan latchRecordDisplay(Core& core, PixelSize picture, const WideSettings& settings) {
  GuestProjectionInputs in = latchInputs(core, settings);
  in.native = picture;
  in.projection = picture;
  in.draw = picture.width;
  return guestProjectionPlan(in);
}

bool widePresentation(const Core& core, const GuestProjectionPlan& plan) { return recordPath(core) && plan.wide(); }

psx::picture::PictureFacts pictureFacts(Core& core, const GuestProjectionPlan& plan, const WideSettings& settings,
                                        std::int32_t renderWidth) {
  const GuestWidescreenProjection* projection = core.runtime().guestWidescreenProjection();
  psx::picture::PictureFacts facts;
  // Without a projection hook the raw setting is decoded, which stops the run for a selector above
  // 3.
  facts.aspect = static_cast<std::uint32_t>(projection != nullptr ? projection->presentationAspect(core, settings.aspect)
                                                                  : presentationAspectFor(settings.aspect));
  facts.nativeWidth = core.gpuDevice().displayArea().width;
  facts.renderWidth = renderWidth;
  facts.widePresentation = widePresentation(core, plan);
  facts.wideWidth = plan.wideNative.width;
  facts.crop = settings.mode == WidescreenMode::crop && settings.cropLayers;
  facts.hasProjection = projection != nullptr;
  facts.recordPath = recordPath(core);
  return facts;
}

PresentationAspect GuestWidescreenProjection::presentationAspect(const Core& /*core*/, std::uint32_t setting) const {
  return presentationAspectFor(setting);
}

PresentationAspect presentationAspectFor(std::uint32_t setting) {
  // Selectors 0 to 3 are cast straight to the enum, so their order must match it.
  if (setting > 3) psx::fatalStop("wide", fmt::format("invalid aspect selector {}", setting));
  return static_cast<PresentationAspect>(setting);
}

// Searches denominators 2 to 8 for the nearest fraction n/d strictly between 0 and 1. A later d
// must beat the best error by more than epsilon, so ties keep the smallest denominator. For 0.75,
// d=2 is skipped (n=2), d=3 gives 2/3, and d=4 gives an exact 3/4, which d=8's 6/8 cannot beat.
// Shares outside (0,1) give an empty band.
CropBand cropBandForShare(double x) {
  if (!(x > 0.0 && x < 1.0)) return {};
  constexpr double kEpsilon = 1e-12;
  CropBand best;
  double bestError = 1.0;
  for (std::int32_t d = 2; d <= 8; ++d) {
    const auto n = static_cast<std::int32_t>(std::lround(x * d));
    if (!(n > 0 && n < d)) continue;
    const double error = std::fabs(x - static_cast<double>(n) / d);
    if (error < bestError - kEpsilon) {
      best = {n, d};
      bestError = error;
    }
  }
  return best;
}

GuestProjectionPlan guestProjectionPlan(const GuestProjectionInputs& in) {
  GuestProjectionPlan plan;
  plan.native = in.native;
  plan.projection = in.projection;
  plan.draw = in.draw;
  plan.wideDraw = in.draw;
  // The wide fields start equal to the native ones, so a plan that is not widened has zero
  // extensions.
  plan.aspect = in.offRecord ? PresentationAspect::vanilla : in.aspect;
  plan.wideNative = in.native;
  plan.wideProjection = in.projection;

  bool cropped = false;
  if (in.crop) {
    plan.band = bandFor(in, plan.aspect);
    cropped = plan.band.valid();  // cropping never widens
  }
  if (!cropped) {
    plan.wideNative.width = widen(in.native.width, in, plan.aspect);
    plan.wideProjection.width = widen(in.projection.width, in, plan.aspect);
  }
  // The extension is the columns added on each side: 320 widened to 428 gives 54.
  plan.extension = (plan.wideNative.width - plan.native.width) / 2;
  plan.projectionExtension = (plan.wideProjection.width - plan.projection.width) / 2;
  plan.projectionHalf = plan.projection.width / 2;
  plan.projectionRight = plan.wideProjection.width - 1;
  // `drawSlack` is how much wider the widened native width is than the draw width.
  plan.drawSlack = plan.wideNative.width - plan.draw;
  plan.drawRight = plan.draw - 1;
  return plan;
}

PixelSize nativeSizeOr320x240(PixelSize display) {
  return {display.width > 0 ? display.width : 320, display.height > 0 ? display.height : 240};
}

RecordWindows frameWindows(const GuestProjectionPlan& plan, const PictureLimits& limits) {
  if (!plan.wide()) return {};
  // Splits the 2e added columns: the right picture limit is capped so the left can keep up to e,
  // and whatever neither limit claims is shared half each. For e=54, a left limit of 30 and no
  // right limit give left 30, right 0 and rest 78, so the picture window is {69, 39}. Negative
  // limits count as 0.
  const std::int32_t e = std::max(plan.extension, 0);
  const std::int32_t total = 2 * e;
  const std::int32_t l = limits.pictureLeft < 0 ? 0 : std::min(total, limits.pictureLeft);
  const std::int32_t r = limits.pictureRight < 0 ? 0 : std::min(total, limits.pictureRight);
  const std::int32_t right = std::min(total - std::min(e, l), r);
  const std::int32_t left = std::min(total - right, l);
  const std::int32_t rest = total - left - right;
  RecordWindows windows;
  windows.picture = {left + rest / 2, right + rest - rest / 2};
  // Buffer windows never exceed the left and right shares, with the rest not included.
  windows.buffer = {limits.bufferLeft < 0 ? 0 : std::min(left, limits.bufferLeft),
                    limits.bufferRight < 0 ? 0 : std::min(right, limits.bufferRight)};
  return windows;
}

void classifyCropLayers(const GuestProjectionPlan& plan, const CropUiLayers* layers, std::span<Entry> entries) {
  // Without a valid crop band the tags are left untouched. Under one, a primitive with packet
  // address 0 is never UI.
  if (!plan.band.valid()) return;
  for (Entry& entry : entries) {
    if (auto* primitive = std::get_if<DrawPrimitive>(&entry)) {
      primitive->uiLayer = layers != nullptr && primitive->packetAddress != 0 && layers->showsUi(primitive->packetAddress);
    }
  }
}

void requireProjectionGeometry(bool bound, PixelSize projection, std::int32_t draw) {
  // Stops the run unless the geometry is bound and every dimension is positive.
  if (!bound || projection.width <= 0 || projection.height <= 0 || draw <= 0) {
    psx::fatalStop("wide", fmt::format("guest projection latch requires a bound Core/Game and positive "
                                       "projection/draw geometry ({}x{}, draw={})",
                                       projection.width, projection.height, draw));
  }
}

}  // namespace psx::present
