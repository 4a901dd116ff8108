/*
 * Classifies what happened to a requested wide picture and logs the picture only when its aspect,
 * native width or effective render width differs from the last one announced. A widening that was
 * asked for and did not happen also gets a warning naming the reason.
 */
#include "runtime/psx/present/picture_announce.h"

#include <algorithm>

#include "ostrel/log.h"

namespace psx::picture {

// The order of the tests matters: a wider render counts as widened even in crop mode, and only
// aspect 3 on the record path with a projection is blamed on the missing wide sink.
WideOutcome classifyWide(std::uint32_t aspect, bool crop, bool hasProjection, bool recordPath,
                         std::int32_t nativeWidth, std::int32_t renderWidth) {
  if (renderWidth > nativeWidth) return WideOutcome::widened;
  if (crop) return WideOutcome::cropped;
  if (aspect == 0) return WideOutcome::notRequested;
  if (hasProjection && recordPath) return aspect == 3 ? WideOutcome::noWideSink : WideOutcome::notWider;
  return hasProjection ? WideOutcome::devicePath : WideOutcome::noProjection;
}

std::string_view wideOutcomeReason(WideOutcome outcome) {
  switch (outcome) {
    case WideOutcome::noProjection: return "this title declares no guest widescreen projection";
    case WideOutcome::devicePath: return "RenderPath::Device presents the GPU device's own 4:3 picture";
    case WideOutcome::noWideSink:
      return "aspect=3 is ASPECT_AUTO, which resolves to the SINK's aspect, and this run has no wide sink to resolve to";
    case WideOutcome::notWider:
      return "a non-4:3 aspect was requested and possible, but the render width did not exceed the native width";
    // notRequested, widened and cropped return empty, and that is what suppresses the warning.
    default: return {};
  }
}

bool PictureAnnounce::announceOnChange(const PictureFacts& facts) {
  Triple now{facts.aspect, facts.nativeWidth, facts.renderWidth};
  // With a widening plan, the larger width is announced: wide 428 and rendered 320 give 428, which
  // then classifies as widened against a native 320.
  if (facts.widePresentation) now.renderWidth = std::max(facts.wideWidth, facts.renderWidth);
  // last_ starts empty, so the first call always logs.
  if (last_ == now) return false;
  last_ = now;
  ostrel::info("wide", "native picture: aspect={} native_width={} render_width={}", now.aspect, now.nativeWidth,
               now.renderWidth);
  const std::string_view reason = wideOutcomeReason(
      classifyWide(now.aspect, facts.crop, facts.hasProjection, facts.recordPath, now.nativeWidth, now.renderWidth));
  if (!reason.empty()) {
    ostrel::warn("wide",
                 "a wide picture was REQUESTED and did not happen: render_width={} is not greater than "
                 "native_width={} because {}; any widescreen claim from this run is void",
                 now.renderWidth, now.nativeWidth, reason);
  }
  return true;
}

}  // namespace psx::picture
