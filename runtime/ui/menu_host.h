// What the overlay and its menu need of the machine they belong to. The Game
// implements it; tests implement it with plain fields, so the menu builds and
// runs without a machine.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// The title's debug and about pages: their generated markup and the binding of a
// row whose attribute begins "debug:".
class TitleRows {
 public:
  virtual ~TitleRows() = default;
  virtual std::string debugMarkup() const = 0;
  virtual std::string aboutMarkup() const = 0;
  virtual std::unique_ptr<RowBinding> bind(std::string_view attribute) = 0;
};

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

  // The title's own pages, made for one menu document, which owns them; status
  // texts of their commands go to onStatus. None until the title's debug menu
  // supplies them.
  virtual std::unique_ptr<TitleRows> makeTitleRows(std::function<void(const std::string&)> /*onStatus*/) {
    return nullptr;
  }
  // The title's readouts: how many it declares, and readout i's line ("label: value").
  virtual std::size_t titleReadoutCount() { return 0; }
  virtual std::string titleReadoutText(std::size_t /*index*/) { return {}; }
};

}  // namespace psx::ui
