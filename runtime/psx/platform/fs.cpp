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

// Which file a name leads to.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

Identity identityOf(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

// The path with every link above its last component resolved (the last is not
// followed: a writer replaces a link there), as far as the path exists.
stdfs::path besideCanonical(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(path, ec);
  if (ec) return path;
  stdfs::path parent = stdfs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) parent = absolute.parent_path();
  return parent / absolute.filename();
}

// Whether the entry at `at` (canonical beside, with the identity of what stands there
// now, when anything does) is the held file.
bool isHeld(const HeldFile& file, const stdfs::path& at, const std::optional<Identity>& standing) {
  if (file.path.empty()) return false;
  const stdfs::path held = besideCanonical(file.path);
  if (!file.family.empty()) {
    const std::string prefix = held.filename().string() + ".";
    const auto member = [&](const std::string& name) {
      return name.size() >= prefix.size() + file.family.size() && name.starts_with(prefix) &&
             name.ends_with(file.family);
    };
    if (at.parent_path() == held.parent_path() && member(at.filename().string())) return true;
    if (!standing) return false;
    // Another name of one of them (a hard link elsewhere) is the same file.
    std::error_code ec;
    for (stdfs::directory_iterator it(held.parent_path(), ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (member(it->path().filename().string()) && ::lstat(it->path().c_str(), &st) == 0 &&
          identityOf(st) == standing)
        return true;
    }
    return false;
  }
  if (standing) {
    // The name itself (a link there is what a writer would replace) or what it leads to.
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) == 0 && identityOf(st) == standing) return true;
    if (::stat(file.path.c_str(), &st) == 0 && identityOf(st) == standing) return true;
  }
  std::error_code ec;
  return at == held || at == stdfs::weakly_canonical(stdfs::absolute(file.path, ec), ec);
}

}  // namespace

namespace {

// Why the destination may not be written: a special file at its name (when asked), or
// a held file there.
std::optional<std::string> refusal(const Destination& to, const std::vector<HeldFile>& held, bool kinds) {
  // The directory the file goes in, and its name there.
  int directory = -1;
  int opened = -1;
  std::string name = to.name();
  stdfs::path at;
  if (to.directory() != nullptr) {
    directory = to.directory()->fd();
    std::error_code ec;
    const stdfs::path where = stdfs::read_symlink("/proc/self/fd/" + std::to_string(directory), ec);
    at = (ec ? stdfs::path(to.shown()).parent_path() : where) / name;
  } else {
    const stdfs::path path(to.shown());
    name = path.filename().string();
    stdfs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    opened = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    directory = opened;
    at = besideCanonical(path);
  }
  std::optional<Identity> standing;
  std::optional<std::string> refused;
  if (directory >= 0 && !name.empty()) {
    if (kinds) {
      if (std::optional<std::string> kind = ostrel::platform::refuse_replacing_at(directory, name))
        refused = "'" + to.shown() + "' is " + *kind + ", not a regular file";
    }
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) standing = identityOf(st);
  }
  if (opened >= 0) ::close(opened);
  if (refused) return refused;
  for (const HeldFile& file : held) {
    if (isHeld(file, at, standing))
      return "'" + to.shown() + "' is " + file.what + " " + file.path + ", which this run holds";
  }
  return std::nullopt;
}

std::optional<std::string> worded(std::string_view who, const std::optional<std::string>& why) {
  if (!why) return std::nullopt;
  return std::string(who) + " FAILED: " + *why + "; nothing written";
}

}  // namespace

std::optional<std::string> refuseTarget(const Destination& to, const std::vector<HeldFile>& held) {
  return refusal(to, held, true);
}

std::optional<std::string> refuseWrite(std::string_view who, const Destination& to,
                                       const std::vector<HeldFile>& held) {
  return worded(who, refusal(to, held, true));
}

std::optional<std::string> refuseWrite(std::string_view who, const Destination& to, const HeldFiles& held) {
  return refuseWrite(who, to, held ? held() : std::vector<HeldFile>{});
}

std::optional<std::string> refuseHeld(std::string_view who, const Destination& to,
                                      const std::vector<HeldFile>& held) {
  return worded(who, refusal(to, held, false));
}

std::optional<std::string> refuseHeld(std::string_view who, const Destination& to, const HeldFiles& held) {
  return refuseHeld(who, to, held ? held() : std::vector<HeldFile>{});
}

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
