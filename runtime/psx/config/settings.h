// The program's general settings (VARNELT_*): typed accessors that read the
// effective layer on every call, the settings file, the process configuration
// record and the run-time set and clear operations of the debug commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/cvar/cvar.h"

namespace psx::present {
// The renderer of a machine: re-render the frame records, or show the GPU core's own picture.
enum class RenderPath : std::uint8_t { record = 0, device = 1 };
}  // namespace psx::present

namespace psx::cpu {
// How many interpreter-fallback blocks one execution admits.
struct FallbackPolicy {
  bool valid = true;         // the configured value is not negative
  std::uint64_t blocks = 1;  // the configured value, 0 when negative
  std::int64_t raw = 1;      // the configured value as read
};
}  // namespace psx::cpu

namespace psx::config {

// The raw override-differential settings; the recompiler side turns them into its
// configuration with psx::cpu::overrideDifferentialConfigFrom.
struct OverrideDifferentialSettings {
  std::string selectors;
  std::int64_t first = 16;
  std::int64_t every = 64;
  std::int64_t dead_stack = 8192;
  std::string report_path;
};

struct Package {
  std::filesystem::path root;      // the APPDIR directory
  std::filesystem::path data_dir;  // root/usr/share/varnelt
};

// The process configuration, copied into the host shell.
struct Config {
  bool nopace = false;
  bool repl = false;
  std::optional<Package> package;

  static Config fromEnvironment();
  // "nopace={} repl={} package={}".
  std::string describe() const;
};

// "default", "settings", "env", "runtime"; "?" for any other value.
std::string_view layer_name(ostrel::cvar::Layer layer);

bool no_audio();
// 2..65535 as given, 1 means 5959, anything else 0 (no server).
std::uint16_t debug_server_port();
// Hexadecimal store PCs; empty when unset, absent when an item is malformed.
std::optional<std::vector<std::uint32_t>> store_observe_pcs();
std::string ramdump_path();
std::string load_state_path();
std::string bug_report_dir();
std::string pad_record_path();
std::string pad_replay_path();
std::string pad_resume_path();
long watchdog_seconds();
long spin_ticks();
long spin_runs();
long watchdog_boot_seconds();
long native_frames();
std::string asset_dir();
bool show_window();
// "record" or "device" in any case; anything else gives the fallback and a warning.
present::RenderPath render_path(present::RenderPath fallback);
cpu::FallbackPolicy dynarec_fallback_policy();
OverrideDifferentialSettings override_differential_config();
std::string function_reach_report_path();
std::string owners_dir();
// Trimmed of white space.
std::string card_path();
bool bug_report_clip();
bool fullscreen();
std::string picker_titles();

// Packaged run: show the window, go fullscreen and use the package's assets,
// as defaults that the environment and the settings file still override.
void applyPackagedDefaults(const std::filesystem::path& data_dir);

// VARNELT_SETTINGS; else, in a shown run, settings.ini in the user-data directory
// named after the executable; else none.
std::optional<std::filesystem::path> settings_path();
// Reads the settings file; false when this run has none. The program calls it once at
// start, before the configuration report; in-process tests call it to (re)read a file.
bool load_settings();
// Writes the settings file; false (and logged) when there is none or it failed.
bool save_settings();
// Stores the choice in the settings layer (dropping an environment value) and saves.
bool setFullscreen(bool on);

// Debug commands: a run-time value for one setting, by its registry name.
bool set_runtime(std::string_view name, std::string_view value);
bool clear_runtime(std::string_view name);
// Records a channel list changed at run time, for the configuration report.
void note_runtime_debug_channels(std::string_view list);

}  // namespace psx::config
