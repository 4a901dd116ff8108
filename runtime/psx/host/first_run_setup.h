// First-run setup: when a title has no disc, a setup screen asks the player for the
// disc image (through the desktop's file dialog, or a typed or dropped path where
// there is none), checks it as the title's disc and remembers the accepted path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/psx/catalog/title_identity.h"

namespace psx::host {

class FirstRunSetup {
 public:
  // chosen: a disc was accepted and remembered; closed: the player left without one;
  // chosenForThisRun: accepted, but it could not be remembered (chosen() names it);
  // interrupted: SIGINT or SIGTERM, hungUp: SIGHUP, taken while the caller listens for
  // stop signals (psx::platform::Watchdog::listenForStop).
  enum class Outcome : std::uint8_t {
    chosen = 0,
    closed = 1,
    failed = 2,
    chosenForThisRun = 3,
    interrupted = 4,
    hungUp = 5,
  };

  // A relative path typed on the screen is taken from the start directory, the folder
  // the program was started from (a packaged run works elsewhere); empty: the working one.
  explicit FirstRunSetup(const TitleIdentity& title, std::filesystem::path startDirectory = {})
      : title_(title), startDirectory_(std::move(startDirectory)) {}
  // Empty when the image is the title's disc; otherwise why not.
  std::string judge(const std::string& path) const;
  // `reason` is shown when the screen opens: why a disc is asked for again.
  Outcome run(bool show_window, const std::string& reason = {});
  const std::string& chosen() const { return chosen_; }

 private:
  const TitleIdentity& title_;
  std::filesystem::path startDirectory_;
  std::string chosen_;
};

// A disc image named by the title's disc variable or VARNELT_DISC (environment first,
// then ./.env), with the key that named it as the player would write it.
struct NamedDisc {
  std::string variable;  // "VARNELT_DISC", or "VARNELT_DISC in ./.env"
  std::string path;
};
std::optional<NamedDisc> namedDisc(const TitleIdentity& title);

}  // namespace psx::host
