/*
 * Checks and opens paths named by debug commands. Console paths pass after the empty-path and NUL
 * checks. Other callers are held to relative paths under scratch/ with no ".." and no symbolic
 * link on the way. For those, open reopens each directory by descriptor from the working directory
 * with O_NOFOLLOW, creating missing ones for writes. It returns a /proc/self/fd target, so writes
 * land in the held directory, and tell maps that target back to the shown path in messages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "runtime/psx/debug/debug_commands.h"

namespace psx::debug {

std::optional<std::string> refuseVerbPath(Caller caller, std::string_view path, PathUse use) {
  if (path.empty()) return std::string("refused: an empty path");
  if (path.find('\0') != std::string_view::npos) return fmt::format("refused: path '{}' holds a NUL byte", path);
  if (caller == Caller::console) return std::nullopt;
  constexpr std::string_view kRoot = "scratch/";
  // The wording for an absolute path depends on the use: loads come from under scratch/, and every
  // other use writes under it.
  if (path.front() == '/') {
    const std::string_view only =
        use == PathUse::loadState ? "loads states only from under" : "writes only under";
    return fmt::format("refused: '{}' is absolute; the debug server {} {}", path, only, kRoot);
  }
  // "scratch/" alone is refused, so at least one character must follow the root.
  if (!path.starts_with(kRoot) || path.size() == kRoot.size()) {
    return fmt::format("refused: '{}' is not a file under {}", path, kRoot);
  }
  // Every component is checked: no "..", and no existing component may be a link.
  std::string prefix;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view component = rest.substr(0, cut);
    if (component == "..") return fmt::format("refused: '{}' climbs out with '..'", path);
    if (!prefix.empty()) prefix += '/';
    prefix += component;
    struct stat st {};
    // Empty components from doubled slashes, and ".", skip the link test. A component that does
    // not exist yet passes, because lstat fails on it.
    if (!component.empty() && component != "." && ::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fmt::format("refused: '{}' passes through the symbolic link '{}'", path, prefix);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // A trailing slash leaves an empty last component, which the walk accepts, so it is refused
  // here.
  if (path.back() == '/') return fmt::format("refused: '{}' names a directory", path);
  return std::nullopt;
}

std::variant<VerbPath, std::string> VerbPath::open(Caller caller, std::string_view path, PathUse use) {
  if (std::optional<std::string> refusal = refuseVerbPath(caller, path, use)) return *std::move(refusal);
  if (caller == Caller::console) return VerbPath(std::string(path), std::string(path), nullptr);
  // Each directory is opened from the one before, never through a link, so the checked
  // chain is the one written into.
  int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return fmt::format("refused: the working directory cannot be opened: {}", std::strerror(errno));
  const std::size_t lastSlash = path.rfind('/');
  // Only the directories before the last slash are walked; the leaf is named relative to the final
  // descriptor. lastSlash cannot be npos here, since the path begins "scratch/".
  std::string_view rest = path.substr(0, lastSlash);
  std::string prefix;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string component(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (component.empty() || component == ".") continue;
    if (!prefix.empty()) prefix += '/';
    prefix += component;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW makes the open fail on a link, even one put in place after refuseVerbPath's
    // check.
    int next = ::openat(directory, component.c_str(), kFlags);
    // Only writes create missing directories. EEXIST counts as success, so a directory made by
    // another creator at the same moment still gets reopened.
    if (next < 0 && errno == ENOENT && use == PathUse::write &&
        (::mkdirat(directory, component.c_str(), 0777) == 0 || errno == EEXIST))
      next = ::openat(directory, component.c_str(), kFlags);
    // errno is saved before close, which could overwrite it.
    const int code = errno;
    ::close(directory);
    if (next < 0) {
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fmt::format("refused: '{}' passes through the symbolic link '{}'", path, prefix);
      return fmt::format("refused: '{}' cannot be opened as a directory: {}", prefix, std::strerror(code));
    }
    directory = next;
  }
  // Every earlier descriptor was closed on the way; the last one goes to the HeldDirectory that
  // the returned path keeps.
  auto held = std::make_shared<const psx::platform::HeldDirectory>(directory);
  const std::string leaf(path.substr(lastSlash + 1));
  struct stat st {};
  // A leaf that is a link is refused; a leaf that does not exist yet passes.
  if (::fstatat(directory, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return fmt::format("refused: '{}' passes through the symbolic link '{}'", path, path);
  }
  // For example, with descriptor 7, "scratch/a/b.bin" is written through "/proc/self/fd/7/b.bin",
  // while "scratch/a/b.bin" stays the name shown.
  return VerbPath(std::string(path), fmt::format("/proc/self/fd/{}/{}", directory, leaf), std::move(held));
}

std::variant<VerbPath::Directory, std::string> VerbPath::openDirectory(Caller caller, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (caller == Caller::console) {
    if (std::optional<std::string> refusal = refuseVerbPath(caller, path)) return *std::move(refusal);
    // The console's own path, links and all; only the files in it are written fresh.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
    const std::string name(path);
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fmt::format("'{}' cannot be opened as a directory: {}", path, std::strerror(errno));
    return std::make_shared<const psx::platform::HeldDirectory>(fd);
  }
  // The directory itself goes through open as a file to write would: its parent chain is checked
  // and held, then it is opened or created as the leaf.
  std::variant<VerbPath, std::string> parent = open(caller, path);
  if (auto* refusal = std::get_if<std::string>(&parent)) return *std::move(refusal);
  const VerbPath& above = std::get<VerbPath>(parent);
  const int directory = above.directory_->fd();
  const std::string leaf(path.substr(path.rfind('/') + 1));
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(directory, leaf.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && (::mkdirat(directory, leaf.c_str(), 0777) == 0 || errno == EEXIST))
    fd = ::openat(directory, leaf.c_str(), kFlags);
  if (fd < 0) {
    const int code = errno;
    struct stat st {};
    if (::fstatat(directory, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fmt::format("refused: '{}' passes through the symbolic link '{}'", path, path);
    return fmt::format("refused: '{}' cannot be opened as a directory: {}", path, std::strerror(code));
  }
  return std::make_shared<const psx::platform::HeldDirectory>(fd);
}

psx::platform::Destination VerbPath::destination() const {
  // Console paths carry no held directory and write to the shown name.
  if (!directory_) return psx::platform::Destination(shown_);
  return psx::platform::Destination(directory_, target_.substr(target_.rfind('/') + 1), shown_);
}

std::string VerbPath::tell(std::string text) const {
  if (!directory_) return text;
  const std::string held = target_.substr(0, target_.rfind('/') + 1);
  const std::string as = shown_.substr(0, shown_.rfind('/') + 1);
  // Each occurrence of the /proc/self/fd directory prefix becomes the shown directory prefix. The
  // search resumes after the replacement text, so that text is not scanned again.
  for (std::size_t at = text.find(held); at != std::string::npos; at = text.find(held, at + as.size()))
    text.replace(at, held.size(), as);
  return text;
}

}  // namespace psx::debug
