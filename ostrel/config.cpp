/*
 * Caches environment lookups in a never-destroyed State guarded by one mutex, keyed by prefix
 * followed by name. The first lookup of a full name calls getenv and stores both the text (empty
 * when unset) and whether the variable existed. text, number, flag, present, channel_list and
 * log_file_path all go through lookup_locked, so a name is read from the environment once until
 * set_prefix or reset_cache clears both maps. active alone reads the live environment instead of
 * the cache.
 */
#include "ostrel/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "ostrel/log.h"

// The POSIX environment array, walked only by active().
extern char** environ;

namespace ostrel::config {
namespace {

// values and presence are keyed by the full variable name and are always cleared together.
struct State {
  std::mutex mutex;
  std::string prefix;
  // A non-empty name is used as written; an empty one makes channel_env_locked fall back to the
  // prefix plus OSTREL_DEBUG. log_file_env works the same way.
  std::string channel_env = "VARNELT_DEBUG";
  std::string log_file_env = "VARNELT_LOG_FILE";
  std::unordered_map<std::string, std::string> values;
  std::unordered_map<std::string, bool> presence;
};

State& state() {
  // Never destroyed: lookups stay usable during static destruction.
  static State* s = new State;
  return *s;
}

// Caller holds the mutex. Map nodes never move, so the reference outlives the lock.
const std::string& lookup_locked(State& s, const std::string& full) {
  auto it = s.values.find(full);
  if (it != s.values.end()) return it->second;
  const char* raw = std::getenv(full.c_str());
  // Presence is recorded only on a cache miss, so present() reports whether the variable existed
  // at its first lookup.
  s.presence[full] = raw != nullptr;
  return s.values.emplace(full, raw ? std::string(raw) : std::string()).first->second;
}

const std::string& lookup(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The prefix is read under the same lock as the cache, so a concurrent set_prefix cannot pair an
  // old prefix with a freshly cleared cache.
  std::string full = s.prefix;
  full.append(name);
  return lookup_locked(s, full);
}

std::string channel_env_locked(const State& s) {
  return s.channel_env.empty() ? s.prefix + "OSTREL_DEBUG" : s.channel_env;
}

std::string log_file_env_locked(const State& s) {
  return s.log_file_env.empty() ? s.prefix + "OSTREL_LOG_FILE" : s.log_file_env;
}

}  // namespace

const std::string& text(std::string_view name) { return lookup(name); }

bool present(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::string full = s.prefix;
  full.append(name);
  // Fills both maps on a first lookup, so presence[full] below is already set.
  lookup_locked(s, full);
  return s.presence[full];
}

long number(std::string_view name, long fallback) {
  const std::string& value = lookup(name);
  // Both an unset variable and one set to an empty string give the fallback.
  if (value.empty()) return fallback;
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. "12abc" gives 12, while "abc" converts nothing and
  // gives the fallback.
  const long parsed = std::strtol(begin, &end, 0);
  if (end == begin) return fallback;
  return parsed;  // out of range saturates, as strtol does
}

bool flag(std::string_view name) {
  // An unset name is false. A set but empty value matches none of the words below, so it counts as
  // true.
  if (!present(name)) return false;
  // Copied so that lowercasing does not alter the cached text.
  std::string value = lookup(name);
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(value == "0" || value == "no" || value == "off" || value == "false");
}

std::vector<std::string> active() {
  std::string pre = prefix();
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // With an empty prefix, every entry matches.
    if (entry.substr(0, pre.size()) == pre) out.emplace_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string prefix() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.prefix;
}

void set_prefix(std::string_view prefix) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    // An unchanged prefix keeps the cache and skips re-arming.
    if (s.prefix == prefix) return;
    s.prefix = std::string(prefix);
    s.values.clear();
    s.presence.clear();
  }
  // Runs after the lock is released, because std::mutex is not recursive and any call back into
  // these functions locks it again.
  ostrel::detail::rearm_channels_from_env();
}

std::string channel_env() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return channel_env_locked(s);
}

void set_channel_env(std::string_view name) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.channel_env == name) return;
    s.channel_env = std::string(name);
  }
  ostrel::detail::rearm_channels_from_env();
}

const std::string& channel_list() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The reference points into the cache and stays valid until the next set_prefix or reset_cache.
  return lookup_locked(s, channel_env_locked(s));
}

std::string log_file_env() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return log_file_env_locked(s);
}

void set_log_file_env(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Neither clears the cache nor re-arms channels; the next log_file_path() looks up the new name.
  s.log_file_env = std::string(name);
}

const std::string& log_file_path() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return lookup_locked(s, log_file_env_locked(s));
}

void reset_cache() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.values.clear();
    s.presence.clear();
  }
  ostrel::detail::rearm_channels_from_env();
}

}  // namespace ostrel::config
