// The files a run holds from its start, which none of its writers may write over, and
// the output settings checked against them before anything is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/platform/fs.h"

namespace psx::host {

// The memory card at `card`, its lock (beside the card, and beside the file a link at
// the card leads to) and its backups, the settings file, the state the run loads and
// the pad recording it replays or resumes.
std::vector<psx::platform::HeldFile> heldFromStart(const std::string& card);

// Every setting that names a file the run writes (VARNELT_PAD_RECORD, VARNELT_WAV, the
// reports, the RAM dump, the memory census, the log file), checked in turn against the
// files held from the start and the outputs before it: the refusal of the first that
// names one ("VARNELT_WAV FAILED: '<path>' is the memory card ...; nothing written"), or
// nothing. The settings that name folders (owners journal, GPU dumps, bug reports) name
// their files only when they write them, and are checked there.
std::optional<std::string> refusedOutputSetting();

// VARNELT_LOG_FILE checked the same way, before the log first opens it: a log line
// appended to the card would make it no card.
std::optional<std::string> refusedLogFile();

}  // namespace psx::host
