// Whole-file replacement of the diagnostic JSON reports: parent directories are
// created and the file is swapped in atomically, so a reader never sees half a report.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace psx::cpu {

bool replaceReportFile(const std::string& path, std::string_view text, std::string& error);
// Removes a report left by an earlier run; a missing file is no error.
bool removeReportFile(const std::string& path, std::string& error);

// `value` as JSON on one line with a space after each ':' and ',': one row of a
// report, which lays its rows out a line each so that reports diff and grep by row.
std::string jsonLine(const nlohmann::ordered_json& value);

}  // namespace psx::cpu
