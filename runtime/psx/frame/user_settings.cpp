/*
 * Mirrors the user's display and picker settings between config variables and the plain fields of
 * Mods. init runs once: it loads the settings file, snaps each title integer setting in the
 * settings layer onto its grid, then reload clamps every variable into its field. save writes back
 * only fields that differ, then saves the file and returns whether that worked; fps60 is honoured
 * and written only when the title interpolates.
 */
#include "runtime/psx/frame/user_settings.h"

#include <cmath>

#include "ostrel/log.h"
#include "runtime/psx/config/registration.h"
#include "runtime/psx/config/settings.h"

namespace {

using ostrel::cvar::Layer;
using ostrel::cvar::Options;
using ostrel::cvar::Var;

Var<long> cv_aspect("aspect", 0, Options{false, "VARNELT_ASPECT"});
Var<long> cv_widescreen("widescreen", 0, Options{false, "VARNELT_WIDESCREEN"});
Var<long> cv_ires("ires", 1, Options{false, "VARNELT_IRES"});
Var<bool> cv_fps60("fps60", false, Options{false, "VARNELT_FPS60"});
Var<bool> cv_depth("depth", true, Options{false, "VARNELT_DEPTH"});
Var<double> cv_picker_selected_share("picker_selected_share", 0.6,
                                     Options{false, "VARNELT_PICKER_SELECTED_SHARE"});
Var<double> cv_picker_slant("picker_slant", 0.1, Options{false, "VARNELT_PICKER_SLANT"});
Var<double> cv_picker_width_response("picker_width_response", 0.25, Options{false, "VARNELT_PICKER_WIDTH_RESPONSE"});

const psx::config::Registration registration{cv_aspect,         cv_widescreen,           cv_ires,
                                             cv_fps60,          cv_depth,                cv_picker_selected_share,
                                             cv_picker_slant,   cv_picker_width_response};

template <typename T>
void writeIfChanged(Var<T>& var, const T& value) {
  if (var.value() != value) var.set(Layer::settings, value);
}

void writeIfChanged(Var<double>& var, float value) {
  const float current = static_cast<float>(var.value());
  if (current != value || std::isnan(current) || std::isnan(value)) var.set(Layer::settings, value);
}

}  // namespace

std::int64_t Mods::snapToGrid(std::int64_t v, std::int64_t min, std::int64_t max, std::int64_t step) {
  if (step <= 0 || v <= min || max <= min) return min;
  const std::int64_t top = min + (max - min) / step * step;
  if (v >= max) return top;
  // Rounds to the nearest grid point, halves upward: min 0, max 10, step 3 turns 4 into 3 and 5
  // into 6, and anything at or past 10 into top, which is 9.
  const std::int64_t snapped = min + (v + step / 2 - min) / step * step;
  return snapped > max ? top : snapped;
}

void Mods::init(bool titleInterpolates) {
  if (initialised) return;
  initialised = true;
  interpolates = titleInterpolates;
  psx::config::load_settings();
  for (const psx::game::TitleIntSetting& s : titleIntSettings) {
    // Only values held in the settings layer are snapped; defaults and other layers are left as
    // they are.
    if (s.setting == nullptr || !s.setting->has(Layer::settings)) continue;
    const std::int64_t v = s.setting->value(Layer::settings);
    s.setting->set(Layer::settings, static_cast<long>(snapToGrid(v, s.min, s.max, s.step)));
  }
  reload();
  const char* source = cv_fps60.has(Layer::environment) ? "VARNELT_FPS60" : "settings";
  if (!interpolates && cv_fps60.value()) {
    ostrel::warn("fps60", "interpolated 60fps refused: this title declares no temporal interpolation (source: {})",
                 source);
  }
  if (fps60 != 0) ostrel::info("fps60", "per-object interpolated 60fps on (source: {})", source);
}

void Mods::reload() {
  const long a = cv_aspect.value();
  // Aspect falls back rather than clamps, so 7 gives 0, while ires 7 gives 4 and ires -2 gives 0;
  // widescreen is on only for exactly 1.
  aspect = a >= 0 && a <= 3 ? static_cast<std::uint32_t>(a) : 0;
  widescreen = cv_widescreen.value() == 1 ? 1 : 0;
  const long r = cv_ires.value();
  ires = r < 0 ? 0 : r >= 5 ? 4 : static_cast<std::uint32_t>(r);
  fps60 = interpolates && cv_fps60.value() ? 1 : 0;
  depth = cv_depth.value() ? 1 : 0;
  pickerSelectedShare = static_cast<float>(cv_picker_selected_share.value());
  pickerSlant = static_cast<float>(cv_picker_slant.value());
  pickerWidthResponse = static_cast<float>(cv_picker_width_response.value());
}

bool Mods::save() const {
  writeIfChanged(cv_aspect, static_cast<long>(aspect));
  writeIfChanged(cv_widescreen, static_cast<long>(widescreen));
  writeIfChanged(cv_ires, static_cast<long>(ires));
  writeIfChanged(cv_depth, depth != 0);
  writeIfChanged(cv_picker_selected_share, pickerSelectedShare);
  writeIfChanged(cv_picker_slant, pickerSlant);
  writeIfChanged(cv_picker_width_response, pickerWidthResponse);
  // Without interpolation reload forces fps60 to 0, so writing it here would erase the user's
  // stored request.
  if (interpolates) writeIfChanged(cv_fps60, fps60 != 0);
  return psx::config::save_settings();
}
