// The title's debug menu: a warp catalogue whose places are the title's 18 levels
// (its tracks). Arriving at a track arms the level warp of the machine's title
// frame driver.
#pragma once

#include <functional>

#include "game/debug/level_warp.h"
#include "runtime/psx/game/debug_menu.h"

namespace tvl {

class DebugMenu final : public psx::game::TitleDebugMenu {
 public:
  // The level warp of the machine's frame driver, or null when the machine's frame
  // driver is not the title's own.
  using TitleWarp = std::function<LevelWarp*(Core&)>;

  static constexpr const char* kRefusal = "a warp is legal only during a race with no load pending";

  explicit DebugMenu(TitleWarp titleWarp);
  ~DebugMenu() override = default;

 private:
  TitleWarp titleWarp_;
};

}  // namespace tvl
