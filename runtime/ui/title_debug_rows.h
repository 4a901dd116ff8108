// The running title's debug menu inside the overlay menu: the markup of its
// title-debug and about pages, the bindings of the generated rows, the current
// choice of every row, and the command lines those choices compose and run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/game/debug_menu.h"
#include "runtime/ui/row_binding.h"

class Core;

namespace psx::host {
struct TitleIdentity;
}

namespace psx::ui {

// What the about page tells of the machine's title and of this program.
struct TitleFacts {
  const psx::host::TitleIdentity* title = nullptr;  // null before a title is bound
  std::string_view productName;
  std::string_view buildId;
};

class TitleDebugRows {
 public:
  using ReplySink = std::function<void(const std::string&)>;
  struct Selection {
    std::int64_t value = 0;
    bool set = false;  // unset: this optional parameter is left out
  };

  // Without a machine (core null) the rows show nothing and bind nothing.
  TitleDebugRows(Core* core, TitleFacts facts, ReplySink onReply);

  // The machine's title menu; null without a machine.
  const psx::game::TitleDebugMenu* menu() const;
  static std::string readoutId(std::size_t index);
  std::string debugMarkup() const;
  struct AboutParagraph {
    bool hint = false;
    std::string text;
  };
  // The about page's paragraphs in order; none without a machine.
  std::vector<AboutParagraph> aboutParagraphs() const;
  std::string aboutMarkup() const;
  // The binding for a row's "debug:" attribute value, or null.
  std::unique_ptr<RowBinding> bind(std::string_view attribute);

  std::string valueText(std::size_t verb, std::size_t param) const;
  std::string line(std::size_t verb) const;
  void step(std::size_t verb, std::size_t param, int direction);
  bool available(std::size_t verb) const;
  void run(std::size_t verb) { send(line(verb)); }
  const Selection& selection(std::size_t verb, std::size_t param) const { return selections_[verb][param]; }

  std::string warpText(std::size_t depth) const;
  void warpStep(std::size_t depth, int direction);
  bool warpAvailable() const;
  void warpGo();
  // The places at a depth along the current choices; empty when a choice is out of range.
  std::span<const psx::game::WarpPlace> warpChoices(std::size_t depth) const;
  const std::vector<std::size_t>& warpChoice() const { return warpChoice_; }

  // Runs a line through the title menu and hands the reply on.
  void send(std::string_view line);

 private:
  Core* core_;
  TitleFacts facts_;
  ReplySink onReply_;
  std::vector<std::array<Selection, psx::game::kMaxDebugParams>> selections_;
  std::vector<std::size_t> warpChoice_;
};

}  // namespace psx::ui
