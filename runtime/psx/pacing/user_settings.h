// The player's presentation choices for one machine (aspect, widescreen mode,
// internal resolution, in-between frames, depth, the title selector's layout and
// the title's own integer settings). They live in saved settings; Mods copies
// their effective values, clamped, into plain fields that are read every frame
// and writes changed fields back when the menu saves.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/psx/game/game_runtime.h"

class Mods {
 public:
  std::uint32_t aspect = 0;      // 0 the guest's 4:3, 1 16:9, 2 21:9, 3 the output surface's
  std::uint32_t widescreen = 0;  // 0 extend, 1 crop
  std::uint32_t ires = 1;        // internal resolution scale, 0..4
  std::uint32_t fps60 = 0;       // in-between frames, only for a title that interpolates
  std::uint32_t depth = 0;
  float pickerSelectedShare = 0.6f;
  float pickerSlant = 0.1f;
  float pickerWidthResponse = 0.25f;
  std::span<const psx::game::TitleIntSetting> titleIntSettings;
  bool initialised = false;
  bool interpolates = false;
  bool depthAvailable = false;
  bool widescreenAvailable = false;

  // Once per Mods: snaps the title's settings read from the settings file onto their
  // grids, reloads and says whether in-between frames are on. The file itself is read
  // once per program start, by the host (psx::config::load_settings).
  void init(bool titleInterpolates);
  void reload();
  // Writes changed fields to the settings layer and saves the settings file.
  bool save() const;

  // The grid point of min + k * step nearest to v (halves up), within [min, max].
  static std::int64_t snapToGrid(std::int64_t v, std::int64_t min, std::int64_t max, std::int64_t step);
};
