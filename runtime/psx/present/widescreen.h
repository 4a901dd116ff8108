// How wide the presented picture is: from the user's aspect and widescreen mode,
// the guest's display size, the title's projection and the output surface, a pure
// plan says how many columns each side gains (extend) or which share of the height
// stays (crop). The Game latches one plan; records carry its side windows.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/psx/present/picture_announce.h"
#include "runtime/psx/present/present_plan.h"
#include "runtime/psx/record/frame_record.h"

class Core;

namespace psx::present {

// The user's aspect selector: 4:3 as the guest draws it, 16:9, 21:9, or the output surface's.
enum class PresentationAspect : std::uint8_t { vanilla = 0, wide16x9 = 1, wide21x9 = 2, sink = 3 };

// The widescreen mode setting.
enum class WidescreenMode : std::uint8_t { extend = 0, crop = 1 };

// Left and right limits of the picture window, then of the buffer window; a
// negative limit allows nothing on that side.
struct PictureLimits {
  static constexpr std::int32_t kNone = 1 << 20;
  std::int32_t pictureLeft = kNone, pictureRight = kNone;
  std::int32_t bufferLeft = kNone, bufferRight = kNone;
};

// The title's crop interface layers: which primitives (by packet address) stay
// visible when the picture is cropped.
class CropUiLayers {
 public:
  virtual ~CropUiLayers() = default;
  virtual bool showsUi(std::uint32_t key) const = 0;
};

// What a title that can draw beyond the 4:3 frame declares.
class GuestWidescreenProjection {
 public:
  virtual ~GuestWidescreenProjection() = default;
  // The aspect in force; by default the user's setting (fatal above 3).
  virtual PresentationAspect presentationAspect(const Core& core, std::uint32_t setting) const;
  virtual PictureLimits pictureBeyondBuffer(Core& /*core*/) const { return {}; }
};

struct GuestProjectionInputs {
  bool offRecord = false;  // such a picture is never widened
  PresentationAspect aspect = PresentationAspect::vanilla;
  PixelSize native;      // the guest display
  PixelSize projection;  // the title's projection
  std::int32_t draw = 0;
  PixelSize sink;  // the output surface
  std::int32_t maxWidth = 1024;
  bool crop = false;
};

struct CropBand {
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
  // A band crops only when it keeps a proper share of the height.
  bool valid() const { return numerator > 0 && numerator < denominator; }
  friend bool operator==(const CropBand&, const CropBand&) = default;
};

struct GuestProjectionPlan {
  PresentationAspect aspect = PresentationAspect::vanilla;
  PixelSize native;
  PixelSize wideNative;
  PixelSize projection;
  PixelSize wideProjection;
  std::int32_t draw = 0;
  std::int32_t wideDraw = 0;
  std::int32_t extension = 0;  // columns added on each side
  std::int32_t projectionExtension = 0;
  std::int32_t projectionHalf = 0;
  std::int32_t projectionRight = 0;
  std::int32_t drawSlack = 0;
  std::int32_t drawRight = 0;
  CropBand band;

  bool wide() const { return wideNative.width > native.width; }
  friend bool operator==(const GuestProjectionPlan&, const GuestProjectionPlan&) = default;
};

GuestProjectionPlan guestProjectionPlan(const GuestProjectionInputs& in);
// The simplest fraction n/d (d from 2 to 8) nearest to share; {0, 0} outside (0, 1).
CropBand cropBandForShare(double share);
// The aspect setting as a selector; above 3 is fatal (tag "wide").
PresentationAspect presentationAspectFor(std::uint32_t setting);
// A display size with non-positive sides taken as 320 x 240.
PixelSize nativeSizeOr320x240(PixelSize display);
// The side windows of a record under the latched plan and the title's limits.
RecordWindows frameWindows(const GuestProjectionPlan& plan, const PictureLimits& limits);
// In crop mode every primitive's uiLayer says whether the title keeps it visible;
// nothing happens without a valid band or without layers.
void classifyCropLayers(const GuestProjectionPlan& plan, const CropUiLayers* layers, std::span<Entry> entries);
// Fatal (tag "wide") for non-positive geometry, before a title's projection is latched.
void requireProjectionGeometry(bool bound, PixelSize projection, std::int32_t draw);

// The Game's side of a latch: the user's settings and the output surface.
struct WideSettings {
  std::uint32_t aspect = 0;  // the aspect setting
  WidescreenMode mode = WidescreenMode::extend;
  bool cropLayers = false;  // the title supplies crop interface layers
  PixelSize sink;           // the output surface
};

// What the title publishes when its projection is set up.
struct GuestProjectionGeometry {
  PixelSize projection;
  std::int32_t draw = 0;
};

// The picture announce's facts of one display build.
psx::picture::PictureFacts pictureFacts(Core& core, const GuestProjectionPlan& plan, const WideSettings& settings,
                                        std::int32_t renderWidth);

// The plan for the title's published projection; the Game keeps it as its latched plan.
GuestProjectionPlan latchGuestProjection(Core& core, GuestProjectionGeometry geometry, const WideSettings& settings);
// The plan for a record picture of that size.
GuestProjectionPlan latchRecordDisplay(Core& core, PixelSize picture, const WideSettings& settings);
// The latched plan widens the picture (never off the record path).
bool widePresentation(const Core& core, const GuestProjectionPlan& plan);
// The display area's size, 320 x 240 where not positive.
PixelSize nativeDisplaySize(Core& core);

}  // namespace psx::present
