/*
 * Drives the selector's preview machines. TitleSessionMachine adapts a TitleSession to
 * PanelMachine, answering none or zero for anything that needs a booted game. PanelSessions makes
 * one paused machine per panel up front and loads each panel's saved logo. It keeps the focused
 * machine resumed and audible, and pauses and mutes the one it leaves. advance boots the focused
 * machine on its first focused call, then steps it once per call and captures a logo the title
 * offers. confirm discards every preview and returns a fresh primary machine for the focused
 * title.
 */
#include "runtime/psx/host/picker_panels.h"

#include "ostrel/log.h"
#include "runtime/cpu/dynarec_executor.h"
#include "runtime/psx/host/game.h"

namespace psx::host {
namespace {

constexpr const char* kChannel = "picker";

}  // namespace

PanelMachineFactory TitleSessionMachine::factory(const TitleCatalog& catalog, SessionServices& services) {
  // catalog and services are captured by reference, so both must outlive every machine the factory
  // makes.
  return [&catalog, &services](const TitleAvailability& title, TitleSession::Role role) {
    return std::make_unique<TitleSessionMachine>(
        std::make_unique<TitleSession>(catalog, title, role, true, services));
  };
}

std::uint64_t TitleSessionMachine::executedInstructions() const {
  // The executor counters exist only after boot, so an unbooted machine reports 0.
  if (!session_->booted()) return 0;
  const auto& counters = session_->game()->core.dynarecExecutor().counters();
  // The total counts instructions the executor ran plus those counted as fallback.
  return counters.executedInstructions + counters.fallbackInstructions;
}

void TitleSessionMachine::reloadSettings() {
  // Before boot there is no game and nothing to reload.
  if (Game* game = session_->game()) game->mods.reload();
}

std::optional<LogoImage> TitleSessionMachine::offeredLogo() {
  if (!session_->booted()) return std::nullopt;
  Game& game = *session_->game();
  return game.runtime.panelLogo(game.core);
}

bool TitleSessionMachine::showsOwnLogo() {
  if (!session_->booted()) return false;
  Game& game = *session_->game();
  return game.runtime.showsOwnLogo(game.core);
}

Core* TitleSessionMachine::core() { return session_->booted() ? &session_->game()->core : nullptr; }

psx::debug::DebugCommands* TitleSessionMachine::debugCommands() {
  return session_->booted() ? &session_->game()->debugCommands : nullptr;
}

PanelSessions::PanelSessions(const PickerContent& content, PanelMachineFactory factory)
    : content_(content), factory_(std::move(factory)) {
  // Panels and machines are created in panel order, so index i names the same title in both
  // vectors.
  const int n = content.panelCount();
  panels_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const TitleAvailability& title = content.panelTitle(i);
    if (title.title) {
      // A logo kept from an earlier run shows at once, before the preview ever boots.
      if (std::optional<LogoImage> saved = SavedLogo(*title.title).load()) {
        panels_[static_cast<std::size_t>(i)].logo = std::make_unique<PanelLogo>(std::move(*saved));
      }
    }
    sessions_.push_back(factory_(title, TitleSession::Role::panel));
    // Every machine starts paused; only the focused one is resumed below.
    sessions_.back()->pause();
  }
  if (n == 0) {
    ostrel::warn(kChannel, "no provisioned title: the selector has no panels");
    return;
  }
  // focused_ starts at 0, so panel 0 is the running, audible preview until focus moves.
  sessions_[0]->resume();
  sessions_[0]->setAudible(true);
  ostrel::info(kChannel, "{} title panel(s) over the probed catalog", n);
}

PanelSessions::~PanelSessions() {
  panels_.clear();
  sessions_.clear();
}

PanelMachine* PanelSessions::session(int i) {
  // Out-of-range indices yield none, including every index after confirm has cleared the machines.
  if (i < 0 || static_cast<std::size_t>(i) >= sessions_.size()) return nullptr;
  return sessions_[static_cast<std::size_t>(i)].get();
}

const PanelMachine* PanelSessions::session(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= sessions_.size()) return nullptr;
  return sessions_[static_cast<std::size_t>(i)].get();
}

bool PanelSessions::panelReady(int i) const {
  const PanelMachine* machine = session(i);
  // A panel is ready only once its machine has presented a first picture.
  return machine && machine->firstPicture();
}

TitleSession::Picture PanelSessions::picture(int i) const {
  if (!panelReady(i)) return {};
  return session(i)->presentedPicture();
}

PanelLogo* PanelSessions::logo(int i) {
  if (i < 0 || i >= static_cast<int>(panels_.size())) return nullptr;
  PanelLogo* logo = panels_[static_cast<std::size_t>(i)].logo.get();
  if (!logo) return nullptr;
  PanelMachine* machine = session(i);
  // While the booted title shows its own logo, the panel's logo is hidden.
  if (machine && machine->booted() && machine->showsOwnLogo()) return nullptr;
  return logo;
}

std::string_view PanelSessions::titleText(int i) const {
  const TitleAvailability& title = content_.panelTitle(i);
  return title.title ? title.title->title : std::string_view();
}

void PanelSessions::focus(int i) {
  // An out-of-range index and a refocus of the current panel are ignored, so repeated requests do
  // not pause and resume the same machine.
  if (i < 0 || i >= static_cast<int>(sessions_.size()) || i == focused_) return;
  if (PanelMachine* old = session(focused_)) {
    old->pause();
    old->setAudible(false);
  }
  focused_ = i;
  PanelMachine& now = *sessions_[static_cast<std::size_t>(i)];
  now.setAudible(true);
  now.resume();
  ostrel::info(kChannel, "focused panel {}: {}", i, titleText(i));
}

void PanelSessions::step(int delta) {
  const int n = static_cast<int>(sessions_.size());
  if (n == 0) return;
  // Wraps in both directions: with 3 panels, focus 0 and delta -1 give ((0-1)%3+3)%3 = 2; the
  // inner % keeps large deltas in range.
  focus(((focused_ + delta) % n + n) % n);
}

Core* PanelSessions::focusedMachine() {
  PanelMachine* machine = session(focused_);
  return machine ? machine->core() : nullptr;
}

psx::debug::DebugCommands* PanelSessions::focusedCommands() {
  PanelMachine* machine = session(focused_);
  return machine ? machine->debugCommands() : nullptr;
}

std::uint64_t PanelSessions::advance() {
  PanelMachine* s = session(focused_);
  if (!s) return 0;
  Panel& panel = panels_[static_cast<std::size_t>(focused_)];
  // Boot is tried once per panel; a failure is not retried, and that panel stays without a
  // picture.
  if (!panel.bootTried) {
    panel.bootTried = true;
    if (!s->boot()) {
      ostrel::error(kChannel, "{} could not be booted: its panel stays empty", titleText(focused_));
      return 0;
    }
    ostrel::info(kChannel, "booted panel {}: {}", focused_, titleText(focused_));
  }
  // A machine that failed to boot, has ended or asked to return is no longer stepped, so it keeps
  // its last picture.
  if (!s->booted() || s->ended() || s->returnRequested()) return 0;
  // Settings are reloaded before every step, so changes made elsewhere apply from the next field.
  s->reloadSettings();
  s->step();
  // Logo capture runs after the step, so it sees what the step produced.
  takeLogo(focused_, *s);
  if (s->ended()) {
    ostrel::info(kChannel, "panel {} ({}) ended its run; its panel keeps the picture it last presented", focused_,
                 titleText(focused_));
  }
  return s->lastStepFields();
}

void PanelSessions::takeLogo(int i, PanelMachine& machine) {
  Panel& panel = panels_[static_cast<std::size_t>(i)];
  // Once a logo is taken, that panel's logo stays fixed for the life of these sessions.
  if (panel.logoTaken) return;
  std::optional<LogoImage> offered = machine.offeredLogo();
  // Losing the offer resets the streak, so a logo must be offered at two consecutive steps.
  if (!offered) {
    panel.logoSeen = false;
    return;
  }
  // The first step with an offer only marks it, and the next one takes it: offered, none, offered,
  // offered takes the logo at the fourth step.
  if (!panel.logoSeen) {
    panel.logoSeen = true;
    return;
  }
  ostrel::info(kChannel, "{}: its own logo read from its title screen, {}x{}", titleText(i), offered->size.width,
               offered->size.height);
  panel.logoTaken = true;
  const TitleAvailability& title = content_.panelTitle(i);
  // The logo is saved only when the title has an identity; the panel takes it either way,
  // replacing any logo loaded from file.
  if (title.title) SavedLogo(*title.title).save(*offered);
  panel.logo = std::make_unique<PanelLogo>(std::move(*offered));
}

std::unique_ptr<PanelMachine> PanelSessions::confirm() {
  if (content_.panelCount() == 0) return nullptr;
  // The title is looked up before the machines are destroyed.
  const TitleAvailability& title = content_.panelTitle(focused_);
  // After this, session returns none for every index, so focus, step and advance do nothing.
  sessions_.clear();
  for (Panel& panel : panels_) panel.bootTried = false;
  // The primary is made fresh from the title; no preview state carries over.
  std::unique_ptr<PanelMachine> primary = factory_(title, TitleSession::Role::primary);
  primary->presentToWindow();
  primary->setPlayerInput(true);
  primary->setAudible(true);
  ostrel::info(kChannel, "confirmed panel {}: {} boots fresh into the window (its preview demo is discarded)",
               focused_, titleText(focused_));
  return primary;
}

std::uint64_t PanelSessions::executedInstructions(int i) const {
  const PanelMachine* machine = session(i);
  return machine ? machine->executedInstructions() : 0;
}

std::string PanelSessions::summary() const {
  std::string text = "panels:";
  for (int i = 0; i < content_.panelCount(); ++i) {
    const PanelMachine* machine = session(i);
    // A machine with a picture is also booted, so the picture check must come first.
    const char* state = "cold";
    if (machine && machine->firstPicture()) {
      state = "picture";
    } else if (machine && machine->booted()) {
      state = "booting";
    }
    const TitleAvailability& title = content_.panelTitle(i);
    text += fmt::format(" [{}]{}{} {} steps={} insns={}", i, i == focused_ ? "*" : " ",
                        title.title ? title.title->shortId : std::string_view(), state,
                        machine ? machine->steps() : 0, executedInstructions(i));
  }
  return text;
}

void PanelSessions::report() const {
  // The summary string is built only when the channel is on.
  if (!ostrel::channel_on(kChannel)) return;
  ostrel::debug(kChannel, "{}", summary());
}

}  // namespace psx::host
