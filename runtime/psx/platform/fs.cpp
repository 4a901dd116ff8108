#include "runtime/psx/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>

#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::platform {

Destination Destination::withSuffix(std::string_view suffix) const {
  return Destination(directory_, name_ + std::string(suffix), shown_ + std::string(suffix));
}

}  // namespace psx::platform

namespace psx::platform::Fs {

namespace stdfs = std::filesystem;

namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::path(path), ec) && !ec;
}

bool ensureParentDirs(const std::string& path) {
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  return !ec;
}

bool writeFile(const Destination& to, const void* data, std::size_t size, std::string& error) {
  // Synced to the disk, which may be slow: not a stuck frame.
  const Watchdog::HostWork work("writing a file");
  const std::string& path = to.shown();
  if (to.directory() == nullptr) {
    if (!ensureParentDirs(path)) {
      error = "cannot create the directory for '" + path + "'";
      return false;
    }
    std::error_code ec;
    if (stdfs::is_directory(stdfs::path(path), ec)) {
      error = "cannot open '" + path + "' for writing: it is a directory";
      return false;
    }
  }
  // Replaced whole through a synced temporary: a save state is never seen half-written,
  // and a failed write leaves the old file as it was.
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), data ? size : 0);
  std::string why;
  const bool written =
      to.directory() != nullptr
          ? ostrel::platform::write_file_atomically_at(to.directory()->fd(), to.name(), bytes, path, why)
          : ostrel::platform::write_file_atomically(path, bytes, why);
  if (written) {
    error = why;  // empty, or a warning that the directory could not be synced
    return true;
  }
  // The system's reason ends the writer's message.
  const std::size_t cut = why.rfind(": ");
  const std::string reason = cut == std::string::npos ? std::string() : why.substr(cut);
  if (why.rfind("could not create ", 0) == 0 || why.rfind("could not replace ", 0) == 0)
    error = "cannot open '" + path + "' for writing" + reason;
  else
    error = "writing " + std::to_string(size) + " bytes to '" + path + "' failed" + reason;
  return false;
}

int createFresh(const Destination& to, std::string& error) {
  if (to.directory() != nullptr) {
    return ostrel::platform::create_fresh_at(to.directory()->fd(), to.name(), to.shown(), error);
  }
  return ostrel::platform::create_fresh(to.shown(), error);
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error, std::uint64_t limit) {
  return ostrel::platform::read_regular_file(path, limit, error);
}

std::string findFirstWithExtension(const std::string& directory, const std::string& extension) {
  const std::string wanted = lowerAscii(extension);
  std::vector<std::string> found;
  std::error_code ec;
  stdfs::directory_iterator it(stdfs::path(directory), ec);
  if (ec) return {};
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || typeError) continue;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || lowerAscii(name.substr(dot)) != wanted) continue;
    found.push_back(it->path().string());
  }
  if (found.empty()) return {};
  // Directory order is the file system's; name order is the same on every run.
  std::sort(found.begin(), found.end());
  if (found.size() > 1) ostrel::warn("fs", "multiple {} candidates in {}; using {}", extension, directory, found[0]);
  return found[0];
}

}  // namespace psx::platform::Fs
