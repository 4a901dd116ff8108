/*
 * Writes and removes report files and renders JSON values on a single line. replaceReportFile
 * creates the parent directories, then writes the whole text through an atomic platform write,
 * marked to the watchdog as host work. removeReportFile deletes a report, and jsonLine prints
 * objects and arrays recursively so every separator is uniform.
 */
#include "runtime/cpu/report_file.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ostrel/platform.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::cpu {

bool replaceReportFile(const std::string& path, std::string_view text, std::string& error) {
  // Fs::writeFile truncates in place; a reader must never see half a report.
  if (!psx::platform::Fs::ensureParentDirs(path)) {
    error = "cannot create the directory for '" + path + "'";
    return false;
  }
  const psx::platform::Watchdog::HostWork work("writing a report");
  return ostrel::platform::write_file_atomically(path, text, error);
}

bool removeReportFile(const std::string& path, std::string& error) {
  // An empty path means no report was configured, which counts as success; std::filesystem::remove
  // on a file that does not exist reports no error either.
  if (path.empty()) return true;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    error = "could not remove " + path + ": " + ec.message();
    return false;
  }
  return true;
}

std::string jsonLine(const nlohmann::ordered_json& value) {
  // Names come from guest data: a byte that is not UTF-8 becomes U+FFFD instead of an exception.
  const auto dump = [](const nlohmann::ordered_json& v) {
    // The indent of -1 gives compact output. Keys go through dump as well, so they are quoted and
    // escaped like any other string.
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // Containers are rebuilt by hand to get ", " and ": " separators; e.g. {"a":[1,2]} becomes {"a":
  // [1, 2]}. Scalars fall through to dump.
  if (value.is_object()) {
    std::string out = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      out += dump(it.key());
      out += ": ";
      out += jsonLine(it.value());
    }
    return out + '}';
  }
  if (value.is_array()) {
    std::string out = "[";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      out += jsonLine(*it);
    }
    return out + ']';
  }
  return dump(value);
}

}  // namespace psx::cpu
