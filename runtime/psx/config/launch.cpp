/*
 * Looks up launch keys in the environment and then in ./.env, recording every key name asked for
 * in a process-wide set. audit_environment() sorts each active VARNELT_ entry into registered
 * settings, recorded keys or unknown names. cvar_report_lines() builds report lines from the
 * settings and that audit. report_once() logs the report once and registers an at-exit audit that
 * reads the same set.
 */
#include "runtime/psx/config/launch.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "ostrel/config.h"
#include "ostrel/cvar/cvar.h"
#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "ostrel/text.h"
#include "runtime/psx/config/registration.h"
#include "runtime/psx/config/settings.h"

namespace psx::config {
namespace {

using ostrel::cvar::Layer;

constexpr std::string_view kLaunchChannel = "cfg";
constexpr std::string_view kVarPrefix = "VARNELT_";

struct LaunchKeys {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
  bool dotEnvSkipTold = false;  // ./.env is read per key; its skip is said once
};

// Never destroyed: the at-exit audit may run after static destruction has begun.
LaunchKeys& launch_keys() {
  static LaunchKeys* const keys = new LaunchKeys;
  return *keys;
}

// The largest ./.env read; it holds a few KEY=value lines.
constexpr std::uint64_t kMaxDotEnvBytes = 64 * 1024;

std::string from_dot_env(std::string_view key) {
  struct stat st {};
  // Only a missing file is quiet; any other stat failure still goes to the read, whose error is
  // reported once.
  if (::stat(".env", &st) != 0 && errno == ENOENT) return {};
  std::string error;
  const auto bytes = ostrel::platform::read_regular_file(".env", kMaxDotEnvBytes, error);
  if (!bytes) {
    LaunchKeys& set = launch_keys();
    std::lock_guard lock(set.mutex);
    // std::exchange sets the flag and returns its old value, so only the first failure is logged.
    if (!std::exchange(set.dotEnvSkipTold, true)) ostrel::warn(kLaunchChannel, "./.env skipped: {}", error);
    return {};
  }
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view line = ostrel::text::trim(raw);
    // Only KEY=value at the start of a trimmed line matches, key case-sensitive: "VARNELT_X = 1"
    // misses key VARNELT_X because a space follows the key.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      // The first matching line wins; an empty value returns empty, so the caller tries its next
      // key.
      return std::string(ostrel::text::trim(line.substr(key.size() + 1)));
    }
  }
  return {};
}

void at_exit_audit() {
  for (const std::string& line : cvar_report_lines(false)) ostrel::info(kLaunchChannel, "at exit: {}", line);
}

}  // namespace

std::string launch_setting(std::initializer_list<const char*> keys) {
  std::vector<std::string_view> names;
  {
    LaunchKeys& set = launch_keys();
    std::lock_guard lock(set.mutex);
    for (const char* key : keys) {
      // Names are recorded before any lookup, so a key counts as title-supplied even when it has
      // no value.
      if (key == nullptr || *key == '\0') continue;
      names.emplace_back(key);
      set.names.emplace(key);
    }
  }
  // Every key's environment value is tried before any ./.env value, so a later key's environment
  // value beats an earlier key's ./.env line.
  for (std::string_view key : names) {
    const std::string_view value = ostrel::text::trim(ostrel::config::text(key));
    if (!value.empty()) return std::string(value);
  }
  for (std::string_view key : names) {
    std::string value = from_dot_env(key);
    if (!value.empty()) return value;
  }
  return {};
}

EnvAudit audit_environment() {
  detail::link_all_settings();
  std::set<std::string, std::less<>> declared;
  ostrel::cvar::enumerate([&](ostrel::cvar::VarBase& var) { declared.insert(var.env_name()); });
  std::set<std::string, std::less<>> keys;
  {
    LaunchKeys& set = launch_keys();
    std::lock_guard lock(set.mutex);
    keys = set.names;
  }

  EnvAudit audit;
  for (std::string& entry : ostrel::config::active()) {
    if (!entry.starts_with(kVarPrefix)) continue;
    // The name is the text before the first '='; an entry without '=' is taken whole.
    const std::string name = entry.substr(0, entry.find('='));
    // Declared settings come first: a name that is both a setting and a launch key counts as
    // declared.
    if (declared.contains(name)) {
      audit.declared.push_back(name);
    } else if (keys.contains(name)) {
      audit.title_supplied.push_back(name);
    } else {
      audit.unknown.push_back(name);
    }
    audit.entries.push_back(std::move(entry));
  }
  return audit;
}

std::vector<std::string> cvar_report_lines(bool with_settings) {
  detail::link_all_settings();
  std::vector<std::string> lines;
  if (with_settings) {
    ostrel::cvar::enumerate([&](ostrel::cvar::VarBase& var) {
      const Layer effective = var.layer();
      std::string line = fmt::format("{} = {} [{}]", var.name(), var.effective_string(), layer_name(effective));
      // Each other layer holding a value is appended in parentheses as layer=value.
      for (Layer hidden : {Layer::settings, Layer::environment, Layer::runtime}) {
        if (hidden != effective && var.has(hidden)) {
          line += fmt::format(" ({}={})", layer_name(hidden), var.layer_string(hidden));
        }
      }
      lines.push_back(std::move(line));
    });
    // Sorted so the report does not depend on enumeration order.
    std::sort(lines.begin(), lines.end());
  }
  const EnvAudit audit = audit_environment();
  lines.push_back(fmt::format("env audit: {} VARNELT_* set -> {} declared, {} title-supplied, {} unknown",
                              audit.entries.size(), audit.declared.size(), audit.title_supplied.size(),
                              audit.unknown.size()));
  for (const std::string& name : audit.unknown)
    lines.push_back(fmt::format("UNKNOWN {} is set and matched nothing", name));
  return lines;
}

void report() {
  for (const std::string& line : cvar_report_lines(true)) {
    // Only UNKNOWN lines are warnings; settings and the audit summary are info.
    if (line.starts_with("UNKNOWN")) {
      ostrel::warn(kLaunchChannel, "{}", line);
    } else {
      ostrel::info(kLaunchChannel, "{}", line);
    }
  }
}

void report_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    report();
    // Inside call_once, so the exit audit is registered only once.
    std::atexit(at_exit_audit);
  });
}

}  // namespace psx::config
