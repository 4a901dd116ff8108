// What a menu row does: whether it can be used, its value text, and a step or an
// activation. Each row owns its binding.
#pragma once

#include <string>

namespace psx::ui {

class RowBinding {
 public:
  virtual ~RowBinding() = default;
  virtual bool available() const { return true; }
  // Fills the row's value text; false when the row shows none.
  virtual bool text(std::string& /*out*/) const { return false; }
  // A step by +1 or -1; an action row acts on either.
  virtual void step(int direction) = 0;
  // Left and Right step the row instead of moving between tabs.
  virtual bool steps_with_arrows() const { return false; }
};

}  // namespace psx::ui
