/*
 * Declares the title options as saved Var objects, each with its own VARNELT_ environment name,
 * and registers them through one static Registration. title_options takes a snapshot of every
 * effective value. store_title_options writes back only the options that differ, and its count
 * tells the caller whether anything needs saving.
 */
#include "runtime/psx/config/title_options.h"

#include "runtime/psx/config/registration.h"

namespace psx::config {
namespace {

using ostrel::cvar::Layer;
using ostrel::cvar::Options;
using ostrel::cvar::Var;

Var<long> cv_aspect("aspect", 0, Options{false, "VARNELT_ASPECT"});
Var<long> cv_widescreen("widescreen", 0, Options{false, "VARNELT_WIDESCREEN"});
Var<long> cv_ires("ires", 1, Options{false, "VARNELT_IRES"});
Var<bool> cv_fps60("fps60", false, Options{false, "VARNELT_FPS60"});
Var<bool> cv_depth("depth", true, Options{false, "VARNELT_DEPTH"});
Var<double> cv_picker_selected_share("picker_selected_share", 0.6, Options{false, "VARNELT_PICKER_SELECTED_SHARE"});
Var<double> cv_picker_slant("picker_slant", 0.1, Options{false, "VARNELT_PICKER_SLANT"});
Var<double> cv_picker_width_response("picker_width_response", 0.25, Options{false, "VARNELT_PICKER_WIDTH_RESPONSE"});

const Registration kTitleOptionsRegistration{
    cv_aspect,       cv_widescreen,           cv_ires, cv_fps60, cv_depth, cv_picker_selected_share,
    cv_picker_slant, cv_picker_width_response};

// Returns 1 when it stores a value and 0 otherwise, so the caller can sum the results.
template <typename T>
int store_if_changed(Var<T>& var, const T& value) {
  // The comparison is against the effective value, not the settings layer, and doubles must match
  // exactly.
  if (var.value() == value) return 0;
  var.set(Layer::settings, value);
  // An environment or run-time value above the file would hide the choice for
  // this run: the choice is the run's value too.
  if (!(var.value() == value)) var.set(Layer::runtime, value);
  return 1;
}

}  // namespace

namespace detail {
void link_title_options() {}
}  // namespace detail

TitleOptions title_options() {
  return TitleOptions{cv_aspect.value(),       cv_widescreen.value(),
                      cv_ires.value(),         cv_fps60.value(),
                      cv_depth.value(),        cv_picker_selected_share.value(),
                      cv_picker_slant.value(), cv_picker_width_response.value()};
}

int store_title_options(const TitleOptions& options) {
  // Using + instead of || evaluates all eight calls, so every changed option is stored, whatever
  // order they run in.
  return store_if_changed(cv_aspect, options.aspect) + store_if_changed(cv_widescreen, options.widescreen) +
         store_if_changed(cv_ires, options.ires) + store_if_changed(cv_fps60, options.fps60) +
         store_if_changed(cv_depth, options.depth) +
         store_if_changed(cv_picker_selected_share, options.picker_selected_share) +
         store_if_changed(cv_picker_slant, options.picker_slant) +
         store_if_changed(cv_picker_width_response, options.picker_width_response);
}

}  // namespace psx::config
