// What the title selector offers: the panels drawn from the probed catalogue
// (PickerContent), and the selector machine's title runtime (PickerRuntime), which
// runs no guest code and records the list, pick and select requests of its debug
// menu until the selector session consumes them once per frame.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/host/executable_selection.h"

namespace psx::host {

class PickerContent {
 public:
  // Panels: every title not refused, in catalogue order; with wanted words, only
  // those whose short identifier is one of them.
  PickerContent(std::span<const TitleAvailability> titles, std::span<const std::string_view> wanted);

  // The same content with at most n panels, the first ones.
  PickerContent firstPanels(int n) const;

  std::span<const TitleAvailability> titles() const { return titles_; }
  const std::vector<int>& panels() const { return panels_; }
  int panelCount() const { return static_cast<int>(panels_.size()); }

  // Both throw std::out_of_range for an index outside the catalogue or the panels.
  const TitleAvailability& title(int i) const;
  const TitleAvailability& panelTitle(int p) const;
  // The first panel whose title has the short identifier, else -1.
  int panelOf(std::string_view word) const;
  // The first catalogue record of the short identifier when it can be started;
  // else none, with why saying so.
  const TitleAvailability* findAvailable(std::string_view word, std::string& why) const;
  // One line per catalogue record: short id, serial, available or disabled (why).
  std::string listing() const;

 private:
  std::span<const TitleAvailability> titles_;
  std::vector<int> panels_;
};

class PickerRuntime final : public psx::game::GameRuntime {
 public:
  // "Title Selection": picker (list), pick <title> and select <panel>.
  class Menu final : public psx::game::TitleDebugMenu {
   public:
    explicit Menu(PickerRuntime& runtime);
  };

  PickerRuntime() : menu_(*this) {}
  PickerRuntime(const PickerRuntime&) = delete;
  PickerRuntime& operator=(const PickerRuntime&) = delete;

  void registerOverrides(Game& /*game*/) override {}
  const psx::game::TitleDebugMenu& debugMenu() const override { return menu_; }

  int panelCount() const { return content ? content->panelCount() : 0; }
  // Empty without content or outside the panels.
  std::string panelSlug(int p) const;
  std::string listing() const;
  // Record a request and return the reply.
  std::string pick(std::string_view word);
  std::string select(std::string_view word);

  const PickerContent* content = nullptr;
  std::optional<std::string> pickRequest;
  std::optional<int> selectionRequest;
  int pendingSteps = 0;

 private:
  Menu menu_;
};

}  // namespace psx::host
