// The selector's preview machines: one title machine per panel, booted when its
// panel is first focused and stepped one field per selector frame while focused;
// the panels' logos, with a logo captured from a preview that offers it at two
// steps in a row; and, on confirmation, the fresh primary session that replaces
// every preview.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/host/picker_content.h"
#include "runtime/psx/host/picker_layout.h"
#include "runtime/psx/host/picker_logo.h"
#include "runtime/psx/host/title_session.h"

namespace psx::debug {
class DebugCommands;
}

namespace psx::host {

// What the selector uses of one title machine. TitleSessionMachine is the real one.
class PanelMachine {
 public:
  virtual ~PanelMachine() = default;
  virtual bool boot() = 0;
  virtual bool booted() const = 0;
  virtual void step() = 0;
  virtual bool ended() const = 0;
  virtual bool returnRequested() const = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void setAudible(bool audible) = 0;
  virtual void setPlayerInput(bool playerInput) = 0;
  virtual void presentToPane(psx::present::PixelSize size) = 0;
  virtual void presentToWindow() = 0;
  virtual void setPaneHost(psx::render::PaneHost host) = 0;
  virtual TitleSession::Picture presentedPicture() const = 0;
  virtual bool firstPicture() const = 0;
  virtual std::uint64_t steps() const = 0;
  // Fields the machine's pacer paced during its last step.
  virtual std::uint64_t lastStepFields() const = 0;
  virtual std::uint64_t executedInstructions() const = 0;
  // Reloads the machine's user settings, so that changes made elsewhere apply.
  virtual void reloadSettings() = 0;
  // The logo its title offers now; none before boot.
  virtual std::optional<LogoImage> offeredLogo() = 0;
  virtual bool showsOwnLogo() = 0;
  // The booted machine's Core, else none.
  virtual Core* core() = 0;
  // The debug command table of the booted machine, else none.
  virtual psx::debug::DebugCommands* debugCommands() = 0;
};

// Makes the machine of a title in a role; every machine is attached to the selector.
using PanelMachineFactory =
    std::function<std::unique_ptr<PanelMachine>(const TitleAvailability& title, TitleSession::Role role)>;

class TitleSessionMachine final : public PanelMachine {
 public:
  explicit TitleSessionMachine(std::unique_ptr<TitleSession> session) : session_(std::move(session)) {}
  // The factory over a catalogue and the process services.
  static PanelMachineFactory factory(const TitleCatalog& catalog, SessionServices& services);

  bool boot() override { return session_->boot(); }
  bool booted() const override { return session_->booted(); }
  void step() override { session_->step(); }
  bool ended() const override { return session_->endCode() != EndCode::running; }
  bool returnRequested() const override { return session_->returnRequested(); }
  void pause() override { session_->pause(); }
  void resume() override { session_->resume(); }
  void setAudible(bool audible) override { session_->setAudible(audible); }
  void setPlayerInput(bool playerInput) override { session_->setPlayerInput(playerInput); }
  void presentToPane(psx::present::PixelSize size) override { session_->presentToPane(size); }
  void presentToWindow() override { session_->presentToWindow(); }
  void setPaneHost(psx::render::PaneHost host) override { session_->setPaneHost(std::move(host)); }
  TitleSession::Picture presentedPicture() const override { return session_->presentedPicture(); }
  bool firstPicture() const override { return session_->firstPicture(); }
  std::uint64_t steps() const override { return session_->steps(); }
  std::uint64_t lastStepFields() const override { return session_->lastStepFields(); }
  std::uint64_t executedInstructions() const override;
  void reloadSettings() override;
  std::optional<LogoImage> offeredLogo() override;
  bool showsOwnLogo() override;
  Core* core() override;
  psx::debug::DebugCommands* debugCommands() override;

  // Hands the session over (the machine is empty afterwards).
  std::unique_ptr<TitleSession> release() { return std::move(session_); }

 private:
  std::unique_ptr<TitleSession> session_;
};

class PanelSessions {
 public:
  PanelSessions(const PickerContent& content, PanelMachineFactory factory);
  ~PanelSessions();
  PanelSessions(const PanelSessions&) = delete;
  PanelSessions& operator=(const PanelSessions&) = delete;

  int count() const { return content_.panelCount(); }
  int focused() const { return focused_; }
  PanelMachine* session(int i);
  const PanelMachine* session(int i) const;
  bool panelReady(int i) const;
  TitleSession::Picture picture(int i) const;
  PanelLogo* logo(int i);
  void focus(int i);
  void step(int delta);
  Core* focusedMachine();
  // The focused preview's debug commands; none while it has not booted.
  psx::debug::DebugCommands* focusedCommands();
  // Boots or steps the focused preview; the fields its pacer paced, 0 when none ran.
  std::uint64_t advance();
  // Ends every preview and makes the focused title's primary machine; none without panels.
  std::unique_ptr<PanelMachine> confirm();
  std::uint64_t executedInstructions(int i) const;
  std::string summary() const;
  void report() const;

 private:
  struct Panel {
    std::unique_ptr<PanelLogo> logo;
    bool bootTried = false;
    bool logoTaken = false;
    bool logoSeen = false;
  };
  void takeLogo(int i, PanelMachine& machine);
  std::string_view titleText(int i) const;

  const PickerContent& content_;
  PanelMachineFactory factory_;
  std::vector<std::unique_ptr<PanelMachine>> sessions_;
  std::vector<Panel> panels_;
  int focused_ = 0;
};

}  // namespace psx::host
