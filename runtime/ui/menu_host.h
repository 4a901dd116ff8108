// What the overlay and its menu need of the machine they belong to. The Game
// implements it; tests implement it with plain fields, so the menu builds and
// runs without a machine.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/ui/menu_rows.h"

class Mods;
namespace Rml {
class Element;
}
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
  virtual void requestReturnToSelector() = 0;
  // Ends the title session through its normal end path with the quit end code.
  virtual void requestQuit() = 0;

  // The title's debug rows: markup for the debug and about panes and the binding of
  // a "debug:" row. Empty and null until the title's debug menu supplies them.
  virtual std::string debugMarkup() { return {}; }
  virtual std::string aboutMarkup() { return {}; }
  virtual std::unique_ptr<RowBinding> bindDebugRow(const std::string& /*text*/) { return nullptr; }
  // The title's readouts: how many it declares, and readout i's line ("label: value").
  virtual std::size_t titleReadoutCount() { return 0; }
  virtual std::string titleReadoutText(std::size_t /*index*/) { return {}; }
  // The debug rows' status texts go to the readouts' status line through this.
  virtual void setDebugStatusSink(std::function<void(const std::string&)> /*sink*/) {}
};

}  // namespace psx::ui
