/*
 * Moves a machine's presentation choices between the title options in the settings and the plain
 * fields of Mods. init acts once: it snaps the title's integer settings held in the settings layer
 * onto their grids, then reload copies the effective options in and clamps each to its range. save
 * merges the fields back into the current options and writes the settings file. In-between frames
 * stay off for a title that does not interpolate, and save then leaves the stored fps60 choice as
 * it was.
 */
#include "runtime/psx/pacing/user_settings.h"

#include <cmath>

#include "ostrel/cvar/cvar.h"
#include "ostrel/log.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/config/title_options.h"
#include "runtime/psx/platform/watchdog.h"

namespace {

using ostrel::cvar::Layer;

// Single-precision fields: a difference, or a NaN on either side, counts as a change.
bool changed(float field, double stored) {
  // Comparing at float precision means a stored double that only rounds to the field's value does
  // not count as changed.
  const float current = static_cast<float>(stored);
  return current != field || std::isnan(current) || std::isnan(field);
}

}  // namespace

std::int64_t Mods::snapToGrid(std::int64_t v, std::int64_t min, std::int64_t max, std::int64_t step) {
  // Any value at or below min, a step that is not positive, or a max not above min answers min.
  if (step <= 0 || v <= min || max <= min) return min;
  // Wide arithmetic: the distances may not fit 64 bits for extreme limits.
  using Wide = __int128;
  // top is the highest grid point not above max: min 0, max 10 and step 3 give 9.
  const Wide top = min + (Wide{max} - min) / step * step;
  if (v >= max) return static_cast<std::int64_t>(top);
  // Adding half a step before dividing rounds to the nearest point, halves up: min 0, step 4, v 6
  // give (6 + 2) / 4 * 4 = 8. A point past max falls back to top: step 6, max 10, v 9 give 12, so
  // the answer is 6.
  const Wide snapped = min + (Wide{v} + step / 2 - min) / step * step;
  return static_cast<std::int64_t>(snapped > max ? top : snapped);
}

void Mods::init(bool titleInterpolates) {
  if (initialised) return;
  initialised = true;
  interpolates = titleInterpolates;
  // The host read the settings file once at start; a second read would warn again.
  for (const psx::game::TitleIntSetting& s : titleIntSettings) {
    if (s.setting == nullptr || !s.setting->has(Layer::settings)) continue;
    const std::int64_t v = s.setting->value(Layer::settings);
    s.setting->set(Layer::settings, static_cast<long>(snapToGrid(v, s.min, s.max, s.step)));
  }
  reload();
  const ostrel::cvar::VarBase* fps60Setting = ostrel::cvar::find("fps60");
  // The environment variable is named as the source only when the fps60 setting has a value in the
  // environment layer; otherwise the settings are named.
  const char* source = fps60Setting && fps60Setting->has(Layer::environment) ? "VARNELT_FPS60" : "settings";
  if (!interpolates && psx::config::title_options().fps60) {
    ostrel::warn("fps60", "interpolated 60fps refused: this title declares no temporal interpolation (source: {})",
                 source);
  }
  if (fps60 != 0) ostrel::info("fps60", "per-object interpolated 60fps on (source: {})", source);
}

void Mods::reload() {
  const psx::config::TitleOptions o = psx::config::title_options();
  // An aspect outside 0..3 falls back to the guest's 4:3, and ires is clamped into 0..4.
  aspect = o.aspect >= 0 && o.aspect <= 3 ? static_cast<std::uint32_t>(o.aspect) : 0;
  widescreen = o.widescreen == 1 ? 1 : 0;
  ires = o.ires < 0 ? 0 : o.ires >= 5 ? 4 : static_cast<std::uint32_t>(o.ires);
  // fps60 is forced to 0 for a title that does not interpolate, whatever the options say.
  fps60 = interpolates && o.fps60 ? 1 : 0;
  depth = o.depth ? 1 : 0;
  pickerSelectedShare = static_cast<float>(o.picker_selected_share);
  pickerSlant = static_cast<float>(o.picker_slant);
  pickerWidthResponse = static_cast<float>(o.picker_width_response);
}

bool Mods::save() const {
  // Unchanged values go back as they were read, so only changed ones are stored.
  psx::config::TitleOptions o = psx::config::title_options();
  o.aspect = aspect;
  o.widescreen = widescreen;
  o.ires = ires;
  o.depth = depth != 0;
  // For a title that does not interpolate the field is always 0, so writing it would erase the
  // player's stored choice.
  if (interpolates) o.fps60 = fps60 != 0;
  if (changed(pickerSelectedShare, o.picker_selected_share)) o.picker_selected_share = pickerSelectedShare;
  if (changed(pickerSlant, o.picker_slant)) o.picker_slant = pickerSlant;
  if (changed(pickerWidthResponse, o.picker_width_response)) o.picker_width_response = pickerWidthResponse;
  psx::config::store_title_options(o);
  // Held for the length of the save, so that the watchdog counts a slow disk write as host work
  // rather than a stuck frame.
  const psx::platform::Watchdog::HostWork work("saving settings");
  return psx::config::save_settings();
}
