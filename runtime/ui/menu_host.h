// What the overlay and its menu need of the machine they belong to. The Game
// implements it; tests implement it with plain fields, so the menu builds and
// runs without a machine.
#pragma once

#include <span>

#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/ui/title_debug_rows.h"

class Mods;
namespace psx::input {
class GlyphSet;
}

namespace psx::ui {

class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // The user's presentation settings; null when the machine keeps none.
  virtual Mods* mods() = 0;
  virtual psx::render::VideoStatus videoStatus() = 0;
  // The host input's button glyphs; null without a host input.
  virtual const psx::input::GlyphSet* glyphs() = 0;
  virtual std::span<const psx::game::TitleIntSetting> titleIntSettings() = 0;
  // The title was started from the title selector, which it can return to.
  virtual bool underSelector() = 0;
  // Raises the return request; false when the title was not started from the selector.
  virtual bool requestReturnToSelector() = 0;
  // Ends the title session through its normal end path with the quit end code.
  virtual void requestQuit() = 0;

  // The machine's Core (its title runtime holds the title's debug menu) and what
  // the about page tells of the title; null and empty without a machine.
  virtual Core* core() { return nullptr; }
  virtual TitleFacts titleFacts() { return {}; }
};

}  // namespace psx::ui
