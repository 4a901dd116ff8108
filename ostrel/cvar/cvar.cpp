#include "ostrel/cvar/cvar.h"
#include "ostrel/cvar/settings_file.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <vector>
#include <mutex>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "ostrel/text.h"

namespace ostrel::cvar {
namespace {

constexpr std::string_view kChannel = "cvar";

struct Registry {
  std::mutex mutex;
  std::string prefix;
  std::map<std::string, VarBase*, std::less<>> vars;
  std::map<std::string, std::string, std::less<>> pending_file;
  std::map<std::string, std::string, std::less<>> pending_set;
  std::map<std::string, std::string, std::less<>> kept;
  // The formatted settings-layer value each saved setting had once the file was read:
  // a value still the same at save time keeps its line as the user wrote it.
  std::map<std::string, std::string, std::less<>> loaded;
  // Settings files that exist but could not be read, with the reason: never rewritten
  // this run, since a rewrite would hold only this run's values.
  std::map<std::string, std::string, std::less<>> unreadable;
};

// Never destroyed: settings are static objects that may leave the registry
// during static destruction, after a function-local static would be gone.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

std::string derived_env_name(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out.reserve(prefix.size() + name.size());
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-' || c == '.') c = '_';
    out.push_back(c);
  }
  return out;
}

// One line of a settings file, as views into it.
struct LineParts {
  std::string_view key;      // trimmed; empty unless the line is "name = value"
  std::string_view value;    // trimmed, without a comment after it
  std::string_view comment;  // the blanks before a comment after the value and the comment
  bool assignment = false;   // not blank, not a comment line, and has an "="
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A "#" after a blank starts a comment, once the value has begun: "a#b" and a value
// that starts with "#" stay values, as they always read.
LineParts parse_line(std::string_view raw) {
  LineParts parts;
  const std::string_view line = ostrel::text::trim(raw);
  if (line.empty() || line.front() == '#') return parts;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return parts;
  parts.assignment = true;
  parts.key = ostrel::text::trim(line.substr(0, eq));
  std::string_view value = ostrel::text::trim(line.substr(eq + 1));
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] != '#' || !is_blank(value[i - 1])) continue;
    std::size_t start = i;
    while (start > 0 && is_blank(value[start - 1])) --start;
    parts.comment = value.substr(start);
    value = value.substr(0, start);
    break;
  }
  parts.value = value;
  return parts;
}

void apply_with_report(VarBase& var, std::string_view text, Layer layer, std::string_view source) {
  if (!var.apply(text, layer)) {
    ostrel::warn(kChannel, "{}: \"{}\" is not a valid value for {}{}; ignored", source, text, var.name(),
                 var.range_text());
  }
}

[[noreturn]] void unregistered_name(const char* name) {
  ostrel::error(kChannel, "'{}' is not a registered CVar", name ? name : "(null)");
  std::abort();
}

VarBase& require(const char* name) {
  if (name == nullptr) unregistered_name(name);
  VarBase* var = find(name);
  if (var == nullptr) unregistered_name(name);
  return *var;
}

}  // namespace

VarBase::VarBase(std::string_view name, Options options)
    : name_(name), run_only_(options.run_only), env_alias_(options.env_alias), min_(options.min), max_(options.max) {}

VarBase::~VarBase() = default;

std::string VarBase::range_text() const {
  constexpr long kLowest = std::numeric_limits<long>::min();
  constexpr long kHighest = std::numeric_limits<long>::max();
  if (min_ == kLowest && max_ == kHighest) return {};
  if (max_ == kHighest) return fmt::format(" (allowed {} or more)", min_);
  if (min_ == kLowest) return fmt::format(" (allowed {} or less)", max_);
  return fmt::format(" (allowed {}..{})", min_, max_);
}

Layer VarBase::layer() const noexcept {
  if (has_value_[3]) return Layer::runtime;
  if (has_value_[2]) return Layer::environment;
  if (has_value_[1]) return Layer::settings;
  return Layer::default_;
}

void VarBase::clear(Layer layer) noexcept {
  if (layer == Layer::default_) return;
  const auto i = index(layer);
  if (i < kLayerCount) has_value_[i] = false;
}

namespace detail {

bool parse(std::string_view text, bool& value) {
  std::string lowered(ostrel::text::trim(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true") {
    value = true;
    return true;
  }
  if (lowered.empty() || lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false") {
    value = false;
    return true;
  }
  return false;
}

// A number that does not fit a long is refused rather than saturated.
bool parse(std::string_view text, long& value) {
  const std::string trimmed(ostrel::text::trim(text));
  if (trimmed.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(trimmed.c_str(), &end, 0);
  if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE) return false;
  value = parsed;
  return true;
}

// Infinities, not-a-number and overflowing numbers are refused: a setting holds a finite number.
bool parse(std::string_view text, double& value) {
  const std::string trimmed(ostrel::text::trim(text));
  if (trimmed.empty()) return false;
  char* end = nullptr;
  const double parsed = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

bool parse(std::string_view text, std::string& value) {
  value = std::string(ostrel::text::trim(text));
  return true;
}

std::string format(bool value) { return value ? "true" : "false"; }

std::string format(long value) { return fmt::format("{}", value); }

std::string format(double value) {
  std::string out = fmt::format("{:.6f}", value);
  if (out.find('.') != std::string::npos) {
    while (out.size() > 1 && out.back() == '0') out.pop_back();
    if (out.size() > 1 && out.back() == '.') out.pop_back();
  }
  return out;
}

std::string format(const std::string& value) { return value; }

}  // namespace detail

template <VarValue T>
Var<T>::~Var() {
  if (registered()) unregister_var(*this);
}

template class Var<bool>;
template class Var<long>;
template class Var<double>;
template class Var<std::string>;

void register_var(VarBase& var) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto [it, inserted] = r.vars.try_emplace(var.name_, &var);
  if (!inserted && it->second != &var) {
    ostrel::error(kChannel, "two CVars are both named '{}'", var.name_);
    std::abort();
  }
  var.registered_ = true;
  var.env_name_ = var.env_alias_.empty() ? derived_env_name(r.prefix, var.name_) : var.env_alias_;

  if (auto pending = r.pending_file.find(var.name_); pending != r.pending_file.end()) {
    if (!var.run_only_) {
      apply_with_report(var, pending->second, Layer::settings, "config file");
      if (var.has(Layer::settings)) r.loaded.insert_or_assign(var.name_, var.layer_string(Layer::settings));
    }
    r.pending_file.erase(pending);
  }
  if (auto kept = r.kept.find(var.name_); kept != r.kept.end()) r.kept.erase(kept);

  if (ostrel::config::present(var.env_name_)) {
    apply_with_report(var, ostrel::config::text(var.env_name_), Layer::environment, var.env_name_);
  }

  if (auto pending = r.pending_set.find(var.name_); pending != r.pending_set.end()) {
    apply_with_report(var, pending->second, Layer::environment, "--set");
    r.pending_set.erase(pending);
  }
}

void unregister_var(VarBase& var) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.vars.find(var.name_);
  if (it != r.vars.end() && it->second == &var) {
    if (!var.run_only_ && var.has(Layer::settings)) {
      r.pending_file[var.name_] = var.layer_string(Layer::settings);
    }
    r.vars.erase(it);
  }
  var.registered_ = false;
}

VarBase* find(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.vars.find(name);
  return it == r.vars.end() ? nullptr : it->second;
}

void enumerate(const std::function<void(VarBase&)>& callback) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, var] : r.vars) callback(*var);
}

bool load_file(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string source = path.string();
  struct stat st {};
  // No file yet is the first run's normal state.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::string error;
  const auto bytes = ostrel::platform::read_regular_file(path, kMaxSettingsFileBytes, error);
  if (!bytes) {
    ostrel::warn(kChannel, "settings file skipped: {}; this run's setting changes will not be saved to it", error);
    r.unreadable.insert_or_assign(source, error);
    return false;
  }
  r.unreadable.erase(source);
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  std::string raw;
  while (std::getline(in, raw)) {
    const LineParts parts = parse_line(raw);
    if (!parts.assignment) {
      const std::string_view line = ostrel::text::trim(raw);
      if (!line.empty() && line.front() != '#') {
        ostrel::warn(kChannel, "{}: ignoring line without '=': {}", source, line);
      }
      continue;
    }
    const std::string_view key = parts.key;
    const std::string_view value = parts.value;
    if (key.empty()) continue;
    if (auto it = r.vars.find(key); it != r.vars.end()) {
      VarBase& var = *it->second;
      if (var.run_only()) {
        ostrel::warn(kChannel, "{}: {} is run-only; ignored", source, key);
      } else {
        apply_with_report(var, value, Layer::settings, source);
        if (var.has(Layer::settings)) r.loaded.insert_or_assign(std::string(key), var.layer_string(Layer::settings));
      }
      continue;
    }
    r.pending_file.insert_or_assign(std::string(key), std::string(value));
    r.kept.insert_or_assign(std::string(key), std::string(value));
  }
  return true;
}

namespace {

constexpr std::string_view kFileHeader =
    "# ostrel::cvar runtime configuration. Layers: default < this file < environment < --set.\n";

// Where a settings file really lives: a link at the path (a dotfiles folder) is followed
// to its target, relative targets from the link's folder, so the file is replaced there
// and the link stays. Nothing, with the reason, for a loop or an unreadable link.
std::optional<std::filesystem::path> settings_target(const std::filesystem::path& path, std::string& error) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) {
      error = "cannot read the link " + at.string() + ": " + ec.message();
      return std::nullopt;
    }
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  error = path.string() + " is a chain of more than 40 links";
  return std::nullopt;
}

struct FileLine {
  std::string text;  // as it was, without its line end (a CRLF line keeps its "\r" here)
  std::string key;   // the trimmed name of a "name = value" line, else empty
  std::string value;
  std::string comment;  // blanks and a comment after the value, as written
};

std::vector<FileLine> split_lines(std::string_view text) {
  std::vector<FileLine> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    FileLine line;
    line.text = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const LineParts parts = parse_line(line.text);
    if (parts.assignment) {
      line.key = std::string(parts.key);
      line.value = std::string(parts.value);
      line.comment = std::string(parts.comment);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool ends_in_cr(std::string_view text) { return !text.empty() && text.back() == '\r'; }

// Why this user may not write the file or folder, or nothing, by the platform's one
// rule (for root the owner's write bit decides: a mode a user set to keep a file as it
// is holds under sudo as well).
std::optional<std::string> refusal(const std::filesystem::path& at, const struct stat& st, std::string_view what) {
  const std::string named = std::string(what) + " " + at.string();
  const ostrel::platform::WriteDenial denial = ostrel::platform::write_denial(at);
  if (denial == ostrel::platform::WriteDenial::none) return std::nullopt;  // a failing write itself will say
  if (denial == ostrel::platform::WriteDenial::read_only_file_system) return named + " is on a read-only file system";
  if (st.st_uid != ::geteuid()) return named + " cannot be written: it belongs to " + ostrel::platform::user_name(st.st_uid);
  return named + " is read-only";
}

// What a settings file held when it was read: which file it was and its bytes.
struct FileSeen {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const FileSeen&) const = default;
};

// The file at the path now; nothing, with the reason, when it is there but cannot be read.
std::optional<FileSeen> look_at(const std::filesystem::path& target, std::string& error) {
  FileSeen seen;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) return seen;
  auto bytes = ostrel::platform::read_regular_file(target, kMaxSettingsFileBytes, error);
  if (!bytes) return std::nullopt;
  // Identity of the file that was read, not of whatever the name held a moment before.
  if (::stat(target.c_str(), &st) != 0) {
    error = "cannot look at '" + target.string() + "': " + std::strerror(errno);
    return std::nullopt;
  }
  seen.exists = true;
  seen.device = st.st_dev;
  seen.inode = st.st_ino;
  seen.bytes = std::move(*bytes);
  return seen;
}

// The file's text with this run's saved settings in it: every line of the file stays as
// it is (comments, blank lines, unknown names, the user's spelling of a value this run
// did not change); lines of saved settings whose value this run changed are rewritten,
// and settings the file lacks are appended.
std::string merged_text(Registry& r, const std::vector<std::uint8_t>& bytes) {
  std::vector<FileLine> lines = split_lines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (lines.empty()) lines.push_back({std::string(kFileHeader.substr(0, kFileHeader.size() - 1)), {}, {}, {}});
  // Added lines end as the file's last line does, so a CRLF file stays CRLF.
  const std::string_view cr = ends_in_cr(lines.back().text) ? "\r" : "";

  std::map<std::string, std::size_t, std::less<>> last;  // the line of each name that wins at load
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].key.empty()) last[lines[i].key] = i;
  }
  std::vector<std::string> added;
  const auto put = [&](const std::string& name, const std::string& value, bool owned_value_unchanged) {
    const auto at = last.find(name);
    if (at == last.end()) {
      added.push_back(name + " = " + value);
      return;
    }
    FileLine& line = lines[at->second];
    // A value this run left as it was read keeps the user's spelling ("yes", "0x10").
    if (line.value == value || owned_value_unchanged) return;
    line.text = name + " = " + value + line.comment + (ends_in_cr(line.text) ? "\r" : "");
  };
  for (auto& [name, var] : r.vars) {
    if (var->run_only() || !var->has(Layer::settings)) continue;
    const std::string value = var->layer_string(Layer::settings);
    const auto loaded = r.loaded.find(name);
    put(name, value, loaded != r.loaded.end() && loaded->second == value);
  }
  for (auto& [name, value] : r.kept) {
    if (last.find(name) == last.end()) added.push_back(name + " = " + value);
  }

  std::string text;
  for (const FileLine& line : lines) {
    text += line.text;
    text += '\n';
  }
  for (const std::string& line : added) {
    text += line;
    text += cr;
    text += '\n';
  }
  return text;
}

}  // namespace

std::string write_protection(const std::filesystem::path& path) {
  std::string error;
  const std::optional<std::filesystem::path> target = settings_target(path, error);
  if (!target) return {};  // the save names what is wrong with the link
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto why = refusal(*target, st, "Settings file")) return *why;
  }
  // The file is replaced by a new one made beside it.
  const std::filesystem::path folder = target->has_parent_path() ? target->parent_path() : ".";
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto why = refusal(folder, st, "Settings folder")) return *why;
  }
  return {};
}

SaveResult rewrite_file(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  SaveResult result;
  if (auto it = r.unreadable.find(path.string()); it != r.unreadable.end()) {
    result.reason = it->first + " could not be read at start (" + it->second + ")";
    ostrel::error(kChannel, "{} is not rewritten: it could not be read at start ({})", it->first, it->second);
    return result;
  }
  std::string error;
  const std::optional<std::filesystem::path> target = settings_target(path, error);
  if (!target) {
    result.reason = error;
    ostrel::error(kChannel, "{} is not rewritten: {}", path.string(), error);
    return result;
  }
  // A save that finds the file changed by another program just before its rename (an
  // editor's save, a line appended) does its change again on the file as it then is.
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // A rename would replace a file its owner made read-only: such a file is left alone.
    if (std::string why = write_protection(*target); !why.empty()) {
      result.write_protected = true;
      result.reason = std::move(why);
      return result;
    }
    // The file as it is now: the user's lines stay where they are, with any edits made
    // while the program ran; only lines of the program's own settings change.
    const std::optional<FileSeen> seen = look_at(*target, error);
    if (!seen) {
      result.reason = error;
      ostrel::error(kChannel, "{} is not rewritten: {}", path.string(), error);
      return result;
    }
    bool changed = false;
    const auto unchanged = [&](std::string& why) {
      std::string problem;
      const std::optional<FileSeen> now = look_at(*target, problem);
      if (!now) {
        why = target->string() + " could not be read again before it was replaced: " + problem;
        return false;
      }
      if (*now == *seen) return true;
      changed = true;
      why = target->string() + " was changed by another program while it was saved";
      return false;
    };
    if (ostrel::platform::write_file_atomically(*target, merged_text(r, seen->bytes), error, unchanged)) {
      if (!error.empty()) ostrel::warn(kChannel, "{}", error);
      result.saved = true;
      return result;
    }
    if (!changed) {
      result.reason = error;
      ostrel::error(kChannel, "{}", error);
      return result;
    }
    ostrel::info(kChannel, "{}; {}", error,
                 attempt < kAttempts ? "this run's changes are made again over what it holds now" : "giving up");
  }
  result.reason = fmt::format("{} kept being changed by another program while it was saved ({} tries); it is "
                              "left as that program wrote it",
                              target->string(), kAttempts);
  ostrel::error(kChannel, "{}", result.reason);
  return result;
}

bool save_file(const std::filesystem::path& path) { return rewrite_file(path).saved; }

void set_arg(std::string_view name, std::string_view value) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.vars.find(name); it != r.vars.end()) {
    apply_with_report(*it->second, value, Layer::environment, "--set");
    return;
  }
  r.pending_set.insert_or_assign(std::string(name), std::string(value));
}

void set_prefix(std::string_view prefix) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.prefix = std::string(prefix);
}

std::string prefix() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.prefix;
}

void reset_for_test() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, var] : r.vars) var->registered_ = false;
  r.prefix.clear();
  r.vars.clear();
  r.pending_file.clear();
  r.pending_set.clear();
  r.kept.clear();
  r.loaded.clear();
  r.unreadable.clear();
}

}  // namespace ostrel::cvar

extern "C" {

bool ostrel_cvar_flag(const char* name, bool fallback) {
  bool value = fallback;
  if (!ostrel::cvar::detail::parse(ostrel::cvar::require(name).effective_string(), value)) return fallback;
  return value;
}

long ostrel_cvar_number(const char* name, long fallback) {
  long value = fallback;
  if (!ostrel::cvar::detail::parse(ostrel::cvar::require(name).effective_string(), value)) return fallback;
  return value;
}

const char* ostrel_cvar_text(const char* name) { return ostrel::cvar::require(name).effective_string().c_str(); }

}  // extern "C"
