// A notice for the player over the game's picture, menu open or closed: one line in a
// box at the top of the picture, shown for a while and then gone (this run does not
// write the memory card, ...). Set before the overlay is up, it appears when it is.
#pragma once

#include <chrono>
#include <string>

namespace Rml {
class Context;
class ElementDocument;
}  // namespace Rml

namespace psx::ui {

class NoticeLine {
 public:
  static constexpr std::chrono::seconds kShownFor{15};

  // Replaces any notice shown.
  void set(std::string text);
  const std::string& text() const { return text_; }
  // True while the notice is drawn.
  bool shown() const { return document_ != nullptr; }

  // The overlay's context came up or goes down.
  void attach(Rml::Context* context);
  void detach();
  // Once a picture: a notice past its time goes.
  void tick();

 private:
  void open();

  std::string text_;
  Rml::Context* context_ = nullptr;
  Rml::ElementDocument* document_ = nullptr;
  std::chrono::steady_clock::time_point until_{};
};

}  // namespace psx::ui
