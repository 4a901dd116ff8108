#include "runtime/psx/host/first_run_setup.h"

#include <SDL.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/text.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/host/executable_selection.h"
#include "runtime/psx/host/file_dialog.h"
#include "runtime/psx/host/title_disc.h"
#include "runtime/psx/platform/watchdog.h"
#include "setup-ui/session.h"
#include "setup-ui/view.h"

namespace psx::host {
namespace {

constexpr const char* kChannel = "setup";
constexpr Uint32 kDialogPollMs = 10;
constexpr const char* kNoDialog =
    "The file dialog is unavailable (zenity is not installed): type the disc image's path in the field and "
    "press Enter, or drop the file on this window.";

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

const char* discVariable(const TitleIdentity& title) {
  return title.discVariable && *title.discVariable ? title.discVariable : "VARNELT_DISC";
}

setup_ui::Config setupConfig(const TitleIdentity& title) {
  setup_ui::Config config;
  config.title = fmt::format("{} setup", title.title);
  config.message = fmt::format("{} needs your {} disc image.", title.title, title.serial);
  config.hint = "A .chd image of the original disc. It is checked before anything is saved.";
  config.footer = "The original game is not included.";
  config.files = {setup_ui::FileSpec{"disc", "", "Game disc"}};
  config.accept_archive = false;
  config.use_in_place = true;
  config.browse_label = "Choose disc image";
  config.accepted_message = "Disc accepted.";
  return config;
}

// Holds SDL's video subsystem for the length of the setup, or says why there is none.
class VideoCheck {
 public:
  VideoCheck() : ok_(SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
    if (!ok_) reason_ = SDL_GetError();
  }
  ~VideoCheck() {
    if (ok_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }

 private:
  bool ok_;
  std::string reason_;
};

// A stop by signal ends the screen as it ends a run: with one line saying so.
std::optional<FirstRunSetup::Outcome> stoppedBySignal(const TitleIdentity& title) {
  if (psx::platform::Watchdog::stopRequested()) {
    ostrel::info(kChannel, "{} setup was interrupted ({}) without a disc", title.title,
                 psx::platform::Watchdog::stopSignal() == SIGTERM ? "SIGTERM" : "SIGINT");
    return FirstRunSetup::Outcome::interrupted;
  }
  if (psx::platform::Watchdog::hungUp()) {
    ostrel::info(kChannel, "{} setup ended on a hang-up signal (SIGHUP) without a disc", title.title);
    return FirstRunSetup::Outcome::hungUp;
  }
  return std::nullopt;
}

}  // namespace

std::optional<NamedDisc> namedDisc(const TitleIdentity& title) {
  const char* keys[] = {title.discVariable, "VARNELT_DISC"};
  for (const char* key : keys) {
    if (!key || !*key) continue;
    const std::string_view value = ostrel::text::trim(ostrel::config::text(key));
    if (!value.empty()) return NamedDisc{key, std::string(value)};
  }
  // Neither is set in the environment, so each key alone now reads ./.env only.
  for (const char* key : keys) {
    if (!key || !*key) continue;
    std::string value = psx::config::launch_setting({key});
    if (!value.empty()) return NamedDisc{fmt::format("{} in ./.env", key), std::move(value)};
  }
  return std::nullopt;
}

std::string FirstRunSetup::judge(const std::string& path) const {
  if (const std::optional<std::string> problem = discImageProblem(path)) return fmt::format("{} {}", fileName(path), *problem);
  TitleDisc disc(path);
  if (!disc.opened()) return fmt::format("{} is not a CHD disc image", fileName(path));
  const SelectionResult selected = selectDiscExecutable(disc.disc(), title_);
  if (selected.kind != SelectionResult::selected) {
    return fmt::format("{} is not {} ({}): {}", fileName(path), title_.title, title_.serial, selected.text);
  }
  return {};
}

FirstRunSetup::Outcome FirstRunSetup::run(bool show_window, const std::string& reason) {
  // A disc variable wins over anything remembered, so a choice made here could never be
  // used while it names another image: say so instead of asking again and again.
  if (const std::optional<NamedDisc> named = namedDisc(title_)) {
    const std::string refusal = judge(named->path);
    if (!refusal.empty()) {
      ostrel::error(kChannel, "{} names {}, which {} cannot use: {}; correct or unset it", named->variable,
                    named->path, title_.title, refusal);
      return Outcome::failed;
    }
  }

  const VideoCheck video;
  if (show_window && !video.ok()) {
    ostrel::error(kChannel, "{} has no disc: set {} or VARNELT_DISC (there is no display for the setup screen: {})",
                  title_.title, discVariable(title_), video.reason());
    return Outcome::failed;
  }

  std::optional<std::string> accepted;
  setup_ui::Session session(setupConfig(title_), setup_ui::SessionOptions{},
                            [&](const std::vector<setup_ui::StagedFile>& staged) -> std::string {
                              accepted.reset();
                              if (staged.size() != 1) return "choose one disc image";
                              std::string answer = judge(staged.front().path.string());
                              if (answer.empty()) accepted = staged.front().path.string();
                              return answer;
                            });

  const std::optional<std::filesystem::path> dialog = show_window ? FileDialog::find() : std::nullopt;
  setup_ui::ViewOptions options;
  options.window_title = session.config().title;
  options.resizable = true;
  options.offscreen = !show_window;
  options.path_entry = show_window && !dialog;
  setup_ui::View view(session, options);
  if (!view.open()) {
    ostrel::error(kChannel, "the {} setup screen could not open: {}", title_.title, view.last_error());
    return Outcome::failed;
  }
  if (!show_window) {
    view.frame();
    view.close();
    ostrel::error(kChannel, "{} has no disc: set {} or VARNELT_DISC, or set VARNELT_SHOW_WINDOW=1 to choose one",
                  title_.title, discVariable(title_));
    return Outcome::failed;
  }

  // Bare names and relative paths mean the folder the player started the program from.
  const auto fromStart = [&](const std::string& path) {
    const std::filesystem::path given(path);
    if (given.is_absolute() || startDirectory_.empty()) return path;
    return (startDirectory_ / given).lexically_normal().string();
  };
  if (!reason.empty()) session.set_message(reason);
  std::string shown;
  // Set once the accepted disc could not be remembered: the screen says why and waits
  // for Start, which plays it this time.
  bool unsaved = false;
  for (;;) {
    if (const std::optional<Outcome> stopped = stoppedBySignal(title_)) {
      view.close();
      return *stopped;
    }
    if (!view.running()) {
      view.close();
      ostrel::info(kChannel, "{} setup was closed without a disc", title_.title);
      return Outcome::closed;
    }
    for (const setup_ui::Request request : view.poll()) {
      std::string ignored;
      switch (request) {
        case setup_ui::Request::close: view.finish(); break;
        case setup_ui::Request::start:
          if (unsaved && accepted) {
            view.close();
            chosen_ = *accepted;
            ostrel::info(kChannel, "{} plays {} this time without remembering it", title_.title, chosen_);
            return Outcome::chosenForThisRun;
          }
          break;
        case setup_ui::Request::chosen: {
          // One disc is wanted: of several files dropped at once, the last one counts.
          for (const std::string& path : view.take_chosen()) session.add_selected({fromStart(path)}, ignored);
          unsaved = false;
          break;
        }
        case setup_ui::Request::browse: {
          if (!dialog) {
            // The view's path field stands in for the dialog and has the focus now.
            session.set_message(kNoDialog);
            break;
          }
          FileDialog picker;
          const char* home = std::getenv("HOME");
          if (!picker.start(*dialog, session.config().browse_label,
                            {{"Disc image (CHD)", "chd"}, {"All files", "*"}}, home ? home : "")) {
            ostrel::warn(kChannel, "the file picker failed: {}", picker.error());
            break;
          }
          FileDialog::State state;
          // A stop signal leaves the dialog to the picker's end and the loop's next turn.
          while ((state = picker.poll()) == FileDialog::State::running && !psx::platform::Watchdog::stopRequested() &&
                 !psx::platform::Watchdog::hungUp()) {
            SDL_PumpEvents();
            SDL_Delay(kDialogPollMs);
          }
          if (state == FileDialog::State::failed) ostrel::warn(kChannel, "the file picker failed: {}", picker.error());
          if (state == FileDialog::State::chosen) {
            session.add_selected({fromStart(picker.chosen())}, ignored);
            unsaved = false;
          }
          break;
        }
      }
    }
    session.validate_if_ready();
    // What the screen tells the player goes to the log as well, once per change.
    if (session.message() != shown) {
      shown = session.message();
      if (!shown.empty()) ostrel::info(kChannel, "the setup screen says: {}", shown);
    }
    if (session.status() == setup_ui::SessionStatus::accepted && accepted && !unsaved) {
      std::string why;
      if (SavedDisc(title_).save(*accepted, &why)) {
        view.frame();
        view.close();
        chosen_ = *accepted;
        return Outcome::chosen;
      }
      // The disc is good; only remembering it failed. The player may still play it now.
      unsaved = true;
      session.set_message(fmt::format("Disc accepted, but {} cannot remember it: {}. Press Start to play it this "
                                      "time; the next start will ask for it again.",
                                      title_.title, why),
                          setup_ui::MessageTone::warning);
      continue;
    }
    view.frame();
  }
}

}  // namespace psx::host
