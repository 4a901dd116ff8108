#include "runtime/cpu/report_file.h"

#include <filesystem>
#include <system_error>

#include "ostrel/platform.h"
#include "runtime/psx/platform/fs.h"

namespace psx::cpu {

bool replaceReportFile(const std::string& path, std::string_view text, std::string& error) {
  // Fs::writeFile truncates in place; a reader must never see half a report.
  if (!psx::platform::Fs::ensureParentDirs(path)) {
    error = "cannot create the directory for '" + path + "'";
    return false;
  }
  return ostrel::platform::write_file_atomically(path, text, error);
}

bool removeReportFile(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    error = "could not remove " + path + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace psx::cpu
