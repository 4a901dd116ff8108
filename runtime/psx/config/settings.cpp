/*
 * Declares the program's general settings as file-local Var objects, registers them through a
 * single static Registration, and provides accessors that read each Var's effective value on every
 * call. Several accessors interpret the raw value: the debug port mapping, the hex store list, the
 * render path name and the fallback policy. settings_path decides where the settings file lives,
 * and load_settings and save_settings read and rewrite it through the cvar library. Each failure
 * to save is warned once per distinct text into a process-wide queue, which take_settings_notice
 * drains. set_runtime and clear_runtime change the run-time layer of one setting looked up by its
 * registry name.
 */
#include "runtime/psx/config/settings.h"
#include "runtime/psx/config/settings_notice.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>

#include "ostrel/config.h"
#include "ostrel/cvar/settings_file.h"
#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "ostrel/text.h"
#include "runtime/psx/config/number_text.h"
#include "runtime/psx/config/registration.h"

namespace psx::config {
namespace {

using ostrel::cvar::Layer;
using ostrel::cvar::Var;

// The log channel used by every message in this file.
constexpr std::string_view kChannel = "cfg";

Var<bool> cv_no_audio("VARNELT_NOAUDIO", false, kRunOnly);
// 1 is the default port; 2 and above name one.
Var<long> cv_debug_server("VARNELT_DEBUG_SERVER", 0, {.run_only = true, .min = 0, .max = 65535});
Var<std::string> cv_store_observe("VARNELT_STORE_OBSERVE", "", kRunOnly);
Var<std::string> cv_ramdump("VARNELT_RAMDUMP", "", kRunOnly);
Var<std::string> cv_load_state("VARNELT_LOAD_STATE", "", kRunOnly);
Var<std::string> cv_bug_report_dir("VARNELT_BUG_REPORT_DIR", "", kRunOnly);
Var<std::string> cv_pad_record("VARNELT_PAD_RECORD", "", kRunOnly);
Var<std::string> cv_pad_replay("VARNELT_PAD_REPLAY", "", kRunOnly);
Var<std::string> cv_pad_resume("VARNELT_PAD_RESUME", "", kRunOnly);
Var<long> cv_watchdog("VARNELT_WATCHDOG", 3, kRunOnly);
Var<long> cv_spin_ticks("VARNELT_SPIN_TICKS", 8000000, kRunOnly);
Var<long> cv_spin_runs("VARNELT_SPIN_RUNS", 48, kRunOnly);
Var<long> cv_watchdog_boot("VARNELT_WATCHDOG_BOOT", -1, kRunOnly);
Var<long> cv_native_frames("VARNELT_NATIVE_FRAMES", 0, kRunOnly);
Var<std::string> cv_asset_dir("VARNELT_ASSET_DIR", "", kRunOnly);
Var<bool> cv_show_window("VARNELT_SHOW_WINDOW", false, kRunOnly);
Var<std::string> cv_settings("VARNELT_SETTINGS", "", kRunOnly);
Var<std::string> cv_render_path("VARNELT_RENDER_PATH", "record", kSaved);
Var<long> cv_fallback_block_limit("VARNELT_DYNAREC_FALLBACK_BLOCK_LIMIT", 1, {.run_only = true, .min = 0});
Var<std::string> cv_override_diff("VARNELT_OVERRIDE_DIFF", "", kRunOnly);
Var<long> cv_override_diff_first("VARNELT_OVERRIDE_DIFF_FIRST", 16, kRunOnly);
Var<long> cv_override_diff_every("VARNELT_OVERRIDE_DIFF_EVERY", 64, kRunOnly);
Var<long> cv_override_diff_dead_stack("VARNELT_OVERRIDE_DIFF_DEAD_STACK", 8192, kRunOnly);
Var<std::string> cv_override_diff_report("VARNELT_OVERRIDE_DIFF_REPORT", "scratch/override_differential.json",
                                         kRunOnly);
Var<std::string> cv_reach_report("VARNELT_REACH_REPORT", "", kRunOnly);
Var<std::string> cv_owners_dir("VARNELT_OWNERS_DIR", "scratch/owners", kRunOnly);
Var<std::string> cv_card("VARNELT_CARD", "", kRunOnly);
Var<bool> cv_bug_report_clip("VARNELT_BUG_REPORT_CLIP", true, kSaved);
// Registered under the name "fullscreen" and saved in the settings file, but its environment value
// comes from VARNELT_FULLSCREEN.
Var<bool> cv_fullscreen("fullscreen", false, ostrel::cvar::Options{false, "VARNELT_FULLSCREEN"});
Var<std::string> cv_picker_titles("VARNELT_PICKER_TITLES", "", kRunOnly);
Var<bool> cv_nopace("VARNELT_NOPACE", false, kRunOnly);
Var<bool> cv_repl("VARNELT_REPL", false, kRunOnly);
Var<std::string> cv_debug("VARNELT_DEBUG", "", kRunOnly);
Var<std::string> cv_log_file("VARNELT_LOG_FILE", "", kRunOnly);

// A Var declared above must also be listed here. Nothing else in this file registers it, and
// set_runtime, clear_runtime and the settings file work through the registry.
const Registration kSettingsRegistration{
    cv_no_audio,
    cv_debug_server,
    cv_store_observe,
    cv_ramdump,
    cv_load_state,
    cv_bug_report_dir,
    cv_pad_record,
    cv_pad_replay,
    cv_pad_resume,
    cv_watchdog,
    cv_spin_ticks,
    cv_spin_runs,
    cv_watchdog_boot,
    cv_native_frames,
    cv_asset_dir,
    cv_show_window,
    cv_settings,
    cv_render_path,
    cv_fallback_block_limit,
    cv_override_diff,
    cv_override_diff_first,
    cv_override_diff_every,
    cv_override_diff_dead_stack,
    cv_override_diff_report,
    cv_reach_report,
    cv_owners_dir,
    cv_card,
    cv_bug_report_clip,
    cv_fullscreen,
    cv_picker_titles,
    cv_nopace,
    cv_repl,
    cv_debug,
    cv_log_file,
};

// The "?" after the switch covers values outside the two enumerators, for example one produced by
// a cast.
std::string_view render_path_name(present::RenderPath path) {
  switch (path) {
    case present::RenderPath::record:
      return "record";
    case present::RenderPath::device:
      return "device";
  }
  return "?";
}

// Case folding is ASCII-only and independent of the locale. The size check comes first because the
// three-iterator std::equal reads as many characters of b as a has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

namespace detail {
// Deliberately empty, because only the call from link_all_settings matters.
void link_program_settings() {}
}  // namespace detail

// The cases follow the order in which the layers stack. As store_if_changed and setFullscreen rely
// on, the environment and run-time layers sit above the settings layer.
std::string_view layer_name(ostrel::cvar::Layer layer) {
  switch (layer) {
    case Layer::default_:
      return "default";
    case Layer::settings:
      return "settings";
    case Layer::environment:
      return "env";
    case Layer::runtime:
      return "runtime";
  }
  return "?";
}

bool no_audio() { return cv_no_audio.value(); }

std::uint16_t debug_server_port() {
  const long port = cv_debug_server.value();
  if (port == 1) return 5959;
  if (port >= 2 && port <= 65535) return static_cast<std::uint16_t>(port);
  return 0;
}

// Base 16 accepts items with or without "0x": "80010000, 0x8001F000" yields two values. An unset
// setting gives an empty vector.
std::optional<std::vector<std::uint32_t>> store_observe_pcs() {
  return parseUnsignedList(cv_store_observe.value(), 16);
}
std::string ramdump_path() { return cv_ramdump.value(); }
std::string load_state_path() { return cv_load_state.value(); }
std::string bug_report_dir() { return cv_bug_report_dir.value(); }
std::string pad_record_path() { return cv_pad_record.value(); }
std::string pad_replay_path() { return cv_pad_replay.value(); }
std::string pad_resume_path() { return cv_pad_resume.value(); }
long watchdog_seconds() { return cv_watchdog.value(); }
long spin_ticks() { return cv_spin_ticks.value(); }
long spin_runs() { return cv_spin_runs.value(); }
long watchdog_boot_seconds() { return cv_watchdog_boot.value(); }
long native_frames() { return cv_native_frames.value(); }
std::string asset_dir() { return cv_asset_dir.value(); }
bool show_window() { return cv_show_window.value(); }

// Because the value is reread on every call, a bad name logs the warning on every call too.
present::RenderPath render_path(present::RenderPath fallback) {
  const std::string& text = cv_render_path.value();
  if (equals_ignoring_case(text, "record")) return present::RenderPath::record;
  if (equals_ignoring_case(text, "device")) return present::RenderPath::device;
  ostrel::warn(kChannel, "VARNELT_RENDER_PATH='{}' matched no render path, using '{}'. Valid: record | device.", text,
               render_path_name(fallback));
  return fallback;
}

// Setting -1 gives {valid false, blocks 0, raw -1}, while 5 gives {true, 5, 5}. The blocks field
// is never set from a negative value.
cpu::FallbackPolicy dynarec_fallback_policy() {
  const long raw = cv_fallback_block_limit.value();
  return cpu::FallbackPolicy{raw >= 0, raw >= 0 ? static_cast<std::uint64_t>(raw) : 0, raw};
}

// The fields are filled positionally as selectors, first, every, dead_stack, report_path, so this
// order must match OverrideDifferentialSettings.
OverrideDifferentialSettings override_differential_config() {
  return OverrideDifferentialSettings{cv_override_diff.value(), cv_override_diff_first.value(),
                                      cv_override_diff_every.value(), cv_override_diff_dead_stack.value(),
                                      cv_override_diff_report.value()};
}

std::string function_reach_report_path() { return cv_reach_report.value(); }
std::string owners_dir() { return cv_owners_dir.value(); }
std::string card_path() { return std::string(ostrel::text::trim(cv_card.value())); }
bool bug_report_clip() { return cv_bug_report_clip.value(); }
bool fullscreen() { return cv_fullscreen.value(); }
std::string picker_titles() { return cv_picker_titles.value(); }

// Only an APPDIR with a root directory makes this a packaged run. An empty or relative value
// leaves package unset.
Config Config::fromEnvironment() {
  Config config;
  config.nopace = cv_nopace.value();
  config.repl = cv_repl.value();
  const std::filesystem::path appdir(ostrel::config::text("APPDIR"));
  if (appdir.has_root_directory()) config.package = Package{appdir, appdir / "usr" / "share" / "varnelt"};
  return config;
}

std::string Config::describe() const {
  return fmt::format("nopace={} repl={} package={}", nopace ? "on" : "off", repl ? "on" : "off",
                     package ? package->root.string() : std::string("none"));
}

// Setting show_window at the default layer also changes settings_path. A packaged run without
// VARNELT_SETTINGS then uses the user-data settings.ini instead of none.
void applyPackagedDefaults(const std::filesystem::path& data_dir) {
  cv_show_window.set(Layer::default_, true);
  cv_fullscreen.set(Layer::default_, true);
  cv_asset_dir.set(Layer::default_, data_dir.string());
}

// The explicit path wins even in a hidden run. Otherwise the file name depends on the executable's
// stem: an executable "/opt/a/runner" gives settings.ini in the user-data directory for "runner".
// If either platform call fails, there is no file.
std::optional<std::filesystem::path> settings_path() {
  const std::string& explicit_path = cv_settings.value();
  if (!explicit_path.empty()) return std::filesystem::path(explicit_path);
  if (!show_window()) return std::nullopt;
  const auto exe = ostrel::platform::executable_path();
  if (!exe) return std::nullopt;
  const auto dir = ostrel::platform::user_data_directory(std::filesystem::path(*exe).stem().string());
  if (!dir) return std::nullopt;
  return std::filesystem::path(*dir) / "settings.ini";
}

bool load_settings() {
  // Links in all three settings sources, and so their Registrations, before the file's entries are
  // read.
  detail::link_all_settings();
  const auto path = settings_path();
  if (!path) {
    ostrel::info(kChannel, "settings: none; a hidden run without VARNELT_SETTINGS keeps its settings in memory");
    return false;
  }
  ostrel::info(kChannel, "settings: {}", path->string());
  ostrel::cvar::load_file(*path);
  return true;
}

namespace {

// What the player is told about the settings file not being written: each reason once
// a run, however many changes follow. Process-wide, as the settings file is.
struct UnsavedNotices {
  // Every full notice text already warned this run; a text is added once and never removed.
  std::set<std::string> told;
  // Warned texts not yet taken by take_settings_notice, in the order they were warned.
  std::deque<std::string> pending;
};

// A function-local static, created on first use and shared by every caller in the process.
UnsavedNotices& unsaved_notices() {
  static UnsavedNotices notices;
  return notices;
}

// The change stays in the settings layer; the file is not written this time.
bool not_saved(const std::string& why) {
  // The key is the whole text, including any path it names. The same reason is therefore told
  // once, while reasons that differ in path or error are each told once.
  const std::string text = why + "; changes last for this run only.";
  UnsavedNotices& notices = unsaved_notices();
  // insert().second is true only the first time, so a repeat goes only to the info log and is not
  // queued again.
  if (notices.told.insert(text).second) {
    ostrel::warn(kChannel, "{}", text);
    notices.pending.push_back(text);
  } else {
    ostrel::info(kChannel, "settings kept in memory: {}", why);
  }
  // Always returns false, so that save_settings can return this call directly as its own result.
  return false;
}

}  // namespace

bool save_settings() {
  const auto path = settings_path();
  if (!path) {
    ostrel::info(kChannel, "settings not saved: this run has no settings file");
    return false;
  }
  // The permission check and directory creation happen only for the user-data location. With an
  // explicit VARNELT_SETTINGS path, its folder is used as it stands.
  if (cv_settings.value().empty()) {
    const std::filesystem::path dir = path->parent_path();
    // A folder the user cannot write is neither made private nor written.
    std::error_code ec;
    // The write-protection check needs an existing folder. A missing folder goes straight to
    // ensure_user_data_directory below.
    if (std::filesystem::is_directory(dir, ec)) {
      if (const std::string why = ostrel::cvar::write_protection(*path); !why.empty()) return not_saved(why);
    }
    std::string error;
    if (!ostrel::platform::ensure_user_data_directory(dir, error)) {
      ostrel::error(kChannel, "could not make the settings directory {}: {}", dir.string(), error);
      return not_saved("Settings are not saved: the folder " + dir.string() + " could not be made (" + error + ")");
    }
  }
  // A write-protected failure passes the library's own reason through unchanged. Any other failure
  // logs an error and wraps the reason with the path.
  const ostrel::cvar::SaveResult saved = ostrel::cvar::rewrite_file(*path);
  if (saved) return true;
  if (saved.write_protected) return not_saved(saved.reason);
  ostrel::error(kChannel, "could not write settings file {}", path->string());
  return not_saved("Settings could not be saved in " + path->string() + " (" + saved.reason + ")");
}

// Hands out one queued text per call, oldest first. A caller that wants every text calls it until
// it returns nothing.
std::optional<std::string> take_settings_notice() {
  UnsavedNotices& notices = unsaved_notices();
  if (notices.pending.empty()) return std::nullopt;
  std::string text = std::move(notices.pending.front());
  notices.pending.pop_front();
  return text;
}

bool setFullscreen(bool on) {
  // Dropping the environment value first lets the settings-layer value become effective. Without
  // this, a VARNELT_FULLSCREEN value would keep overriding the choice.
  cv_fullscreen.clear(Layer::environment);
  cv_fullscreen.set(Layer::settings, on);
  return save_settings();
}

bool set_runtime(std::string_view name, std::string_view value) {
  detail::link_all_settings();
  ostrel::cvar::VarBase* var = ostrel::cvar::find(name);
  // These two settings are refused here. cv_debug's run-time layer is written only through
  // note_runtime_debug_channels.
  if (var == nullptr || var == &cv_debug || var == &cv_log_file) {
    ostrel::warn(kChannel, "runtime: {} is not a knob this registry resolves; ignored", name);
    return false;
  }
  // A text that apply rejects is logged together with the setting's range text, and the call
  // returns false.
  if (!var->apply(value, Layer::runtime)) {
    ostrel::warn(kChannel, "runtime: \"{}\" is not a valid value for {}{}; ignored", value, name, var->range_text());
    return false;
  }
  ostrel::info(kChannel, "runtime: {} = {} (this run only)", name, var->effective_string());
  return true;
}

// Unlike set_runtime, this refuses only unknown names, so cv_debug and cv_log_file can be cleared.
// The log shows the value now in effect and the layer that supplies it.
bool clear_runtime(std::string_view name) {
  detail::link_all_settings();
  ostrel::cvar::VarBase* var = ostrel::cvar::find(name);
  if (var == nullptr) {
    ostrel::warn(kChannel, "runtime: {} is not a knob; ignored", name);
    return false;
  }
  var->clear(Layer::runtime);
  ostrel::info(kChannel, "runtime: {} cleared -> {} [{}]", name, var->effective_string(), layer_name(var->layer()));
  return true;
}

// Stores the list as given at the run-time layer, without set_runtime's lookup or validation.
void note_runtime_debug_channels(std::string_view list) { cv_debug.set(Layer::runtime, std::string(list)); }

}  // namespace psx::config
