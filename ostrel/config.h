// Cached view of the process environment: each variable is read once and then
// served from the cache, so the whole run sees one stable value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::config {

// The cached value; empty when absent. Valid until the caches are cleared.
const std::string& text(std::string_view name);
// Whether the variable existed at its first lookup.
bool present(std::string_view name);
// Base-0 text-to-long of the cached value; the fallback when nothing converts.
long number(std::string_view name, long fallback);
// False when absent or "0", "no", "off", "false" (any ASCII case); true otherwise.
bool flag(std::string_view name);
// Live environment entries ("NAME=value") that begin with the prefix, sorted.
std::vector<std::string> active();

std::string prefix();
void set_prefix(std::string_view prefix);

std::string channel_env();
void set_channel_env(std::string_view name);
const std::string& channel_list();

std::string log_file_env();
void set_log_file_env(std::string_view name);
const std::string& log_file_path();

// Clears both caches, then re-reads the debug-channel list.
void reset_cache();

}  // namespace ostrel::config
