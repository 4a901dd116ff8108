// The title plug-in of Tarvolo. For now it runs the title with the plug-in's
// defaults: no overrides, an empty debug menu.
#pragma once

#include "runtime/psx/game/game_runtime.h"

namespace tvl {

class DebugMenu final : public psx::game::TitleDebugMenu {};

class Runtime final : public psx::game::GameRuntime {
 public:
  void registerOverrides(Game& game) override;
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu_; }

 private:
  DebugMenu menu_;
};

}  // namespace tvl
