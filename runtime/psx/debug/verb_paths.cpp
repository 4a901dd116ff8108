#include <sys/stat.h>

#include <fmt/format.h>

#include "runtime/psx/debug/debug_commands.h"

namespace psx::debug {

std::optional<std::string> refuseVerbPath(Caller caller, std::string_view path) {
  if (path.empty()) return std::string("refused: an empty path");
  if (path.find('\0') != std::string_view::npos) return fmt::format("refused: path '{}' holds a NUL byte", path);
  if (caller == Caller::console) return std::nullopt;
  constexpr std::string_view kRoot = "scratch/";
  if (path.front() == '/') {
    return fmt::format("refused: '{}' is absolute; the debug server writes only under {}", path, kRoot);
  }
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
    if (!component.empty() && component != "." && ::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fmt::format("refused: '{}' passes through the symbolic link '{}'", path, prefix);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (path.back() == '/') return fmt::format("refused: '{}' names a directory", path);
  return std::nullopt;
}

}  // namespace psx::debug
