// The title options (aspect, widescreen, resolution, 60 fps, depth, selector
// layout): saved settings that the title runtime's option record reads and writes back.
#pragma once

namespace psx::config {

// Raw stored values; mapping them to modes (aspect, resolution) is the reader's job.
struct TitleOptions {
  long aspect = 0;
  long widescreen = 0;
  long ires = 1;
  bool fps60 = false;
  bool depth = true;
  double picker_selected_share = 0.6;
  double picker_slant = 0.1;
  double picker_width_response = 0.25;
};

// The effective value of every option.
TitleOptions title_options();
// Stores into the settings layer every option that differs from its effective
// value and returns how many it stored; the caller then saves the settings file.
int store_title_options(const TitleOptions& options);

}  // namespace psx::config
