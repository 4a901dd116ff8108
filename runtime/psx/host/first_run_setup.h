// First-run setup: when a title has no disc, a setup screen asks the player for the
// disc image (through the desktop's file dialog, or a typed or dropped path where
// there is none), checks it as the title's disc and remembers the accepted path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/psx/catalog/title_identity.h"

namespace psx::host {

class FirstRunSetup {
 public:
  // chosen: a disc was accepted and remembered; closed: the player left without one.
  enum class Outcome : std::uint8_t { chosen = 0, closed = 1, failed = 2 };

  explicit FirstRunSetup(const TitleIdentity& title) : title_(title) {}
  // Empty when the image is the title's disc; otherwise why not.
  std::string judge(const std::string& path) const;
  Outcome run(bool show_window);

 private:
  const TitleIdentity& title_;
};

// A disc image named by the title's disc variable or VARNELT_DISC (environment first,
// then ./.env), with the key that named it as the player would write it.
struct NamedDisc {
  std::string variable;  // "VARNELT_DISC", or "VARNELT_DISC in ./.env"
  std::string path;
};
std::optional<NamedDisc> namedDisc(const TitleIdentity& title);

}  // namespace psx::host
