// The title's debug menu: a warp catalogue whose places are the title's 18 levels
// (its tracks). Arriving at a track arms the level warp of the machine's title
// frame driver.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "game/debug/level_warp.h"
#include "runtime/psx/game/debug_menu.h"

namespace tvl {

class DebugMenu final : public psx::game::TitleDebugMenu {
 public:
  // The level warp of the machine's frame driver, or null when the machine's frame
  // driver is not the title's own.
  using TitleWarp = std::function<LevelWarp*(Core&)>;

  // The boot executable's image of the machine's title, or none.
  using MainImage = std::function<std::optional<psx::game::DecompImage>(Core&)>;

  static constexpr const char* kRefusal = "a warp is legal only during a race with no load pending";

  DebugMenu(TitleWarp titleWarp, MainImage mainImage);
  ~DebugMenu() override = default;

  // The title loads no code image of its own besides the boot executable.
  std::optional<psx::game::DecompImage> decompImage(Core& core, std::string_view image, bool main) const override;

 private:
  TitleWarp titleWarp_;
  MainImage mainImage_;
};

}  // namespace tvl
