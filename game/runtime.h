// The title plug-in of Tarvolo. For now it runs the title with the plug-in's
// defaults and no overrides; its debug menu offers the level warp.
#pragma once

#include "game/debug/debug_menu.h"
#include "runtime/psx/game/game_runtime.h"

namespace tvl {

class Runtime final : public psx::game::GameRuntime {
 public:
  // No frame driver of this runtime holds a level warp yet, so every warp is refused.
  Runtime() : menu_([](Core&) -> LevelWarp* { return nullptr; }) {}
  void registerOverrides(Game& game) override;
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu_; }

 private:
  DebugMenu menu_;
};

}  // namespace tvl
