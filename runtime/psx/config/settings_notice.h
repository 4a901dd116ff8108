// What the player is told when a settings change cannot be saved.
#pragma once

#include <optional>
#include <string>

namespace psx::config {

// save_settings leaves a file or folder the user cannot write (a read-only file, a
// folder owned by another user) as it is: the change stays for this run, and the player
// is told why once a run for each reason; another failure to save is told the same way.
// This takes the next such text for the window; nothing when there is nothing new.
std::optional<std::string> take_settings_notice();

}  // namespace psx::config
