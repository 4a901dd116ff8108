// A title plug-in that supplies only what every title must: no overrides and an
// empty debug menu. Machines built by tests run with it.
#pragma once

#include "runtime/psx/game/game_runtime.h"

namespace psx::game::test {

class NullRuntime : public GameRuntime {
 public:
  void registerOverrides(Game& /*game*/) override {}
  const TitleDebugMenu& debugMenu() const override { return menu_; }

 private:
  TitleDebugMenu menu_;
};

}  // namespace psx::game::test
