// The in-game overlay of one machine: one document-layer context holding the menu
// document and, while a bug report is written, the report form. The host input hands
// it events and asks whether it holds the input; the render state starts it and draws
// it on top of each shown picture; the presenter updates it once per picture.
#pragma once

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gfx/gfx.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/ui/menu_document.h"

namespace psx::render {
class OverlayLibrary;
}
namespace bug_report {
class Draft;
class Form;
}

namespace psx::ui {

class MenuHost;
class RmlUiLibrary;

class RmlOverlay : public psx::input::InputOverlay {
 public:
  RmlOverlay();
  ~RmlOverlay() override;
  RmlOverlay(const RmlOverlay&) = delete;
  RmlOverlay& operator=(const RmlOverlay&) = delete;

  // The machine stores itself here when it wires its members.
  void setHost(MenuHost* host) { host_ = host; }

  void init(RmlUiLibrary* library, std::int32_t width, std::int32_t height);
  // The render state's entry: the device's library, whatever its type.
  void init(psx::render::OverlayLibrary* library, std::int32_t width, std::int32_t height);
  void shutdown();

  void event(const SDL_Event& event) override;
  bool typingText() const override;
  bool holdsInput() const override;

  void setVisible(bool visible);
  bool visible() const;
  void newFrame();
  void recordGpu(gfx::CommandBuffer* commands, gfx::RenderPass* pass, std::uint32_t width, std::uint32_t height);
  void dumpMenu() const;

  // The report form over the draft, replacing any open one and hiding the menu; null
  // while the overlay is down. It holds the input and takes typing until closed.
  bug_report::Form* showBugReport(const bug_report::Draft& draft);
  void closeBugReport();
  bug_report::Form* bugReportForm() const { return form_.get(); }

  // What the player is told over the game: a notice across the bottom for a while
  // (zero: until cleared or replaced), and a status in the top corner until cleared.
  // While the menu is shown the notice is drawn in its panel and its time stands still,
  // so one raised behind the menu is shown its whole time once the menu closes. Both
  // go to the log as well.
  static constexpr std::chrono::milliseconds kNoticeTime{6000};
  void showNotice(const std::string& text, std::chrono::milliseconds shownFor = kNoticeTime);
  void clearNotice();
  void setStatus(const std::string& text);
  const std::string& notice() const { return noticeText_; }
  const std::string& status() const { return statusText_; }
  // The overlay's files were found: without them there are no menu and no fonts.
  bool assetsFound() const { return assetsFound_; }

  bool up() const { return up_; }
  Rml::Context* context() const { return context_; }
  MenuDocument* menu() const { return menu_.get(); }

 private:
  MenuHost* host_ = nullptr;
  bool up_ = false;
  RmlUiLibrary* library_ = nullptr;
  Rml::Context* context_ = nullptr;
  Rml::Vector2i statusSize_{0, 0};  // the machine's picture size when last taken
  std::unique_ptr<MenuDocument> menu_;
  std::unique_ptr<bug_report::Form> form_;

  void showLine(const char* id, const std::string& text);
  void placeNotice();
  Rml::ElementDocument* notices_ = nullptr;
  std::string noticeText_;
  std::string statusText_;
  std::chrono::steady_clock::time_point noticeUntil_{};
  std::chrono::milliseconds noticeFor_{0};  // its whole time, or what was left when the menu opened
  bool noticeTimed_ = false;
  bool noticeHeld_ = false;  // the menu was shown at the last frame: the notice's time stands
  bool assetsFound_ = false;
};

}  // namespace psx::ui
