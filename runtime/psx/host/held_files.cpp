/*
 * Builds the list of files a run holds from its start and checks the file-writing settings against
 * it through Fs::refuseHeld. Both checks take the card path from Memcard::resolvePath({}) and
 * build a fresh held list on each call. refusedOutputSetting walks its outputs in a fixed order
 * and stops at the first refusal. Each output it accepts joins the held list, so later outputs are
 * also checked against earlier ones. refusedLogFile checks only against the files held from the
 * start.
 */
#include "runtime/psx/host/held_files.h"

#include <filesystem>
#include <system_error>

#include "ostrel/config.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/platform/memory_census.h"

namespace psx::host {

using psx::platform::HeldFile;

std::vector<HeldFile> heldFromStart(const std::string& card) {
  // The backup entry has the card's own path and differs only in its third member, ".bak".
  std::vector<HeldFile> held = {
      {card, "the memory card", ""},
      {card + ".lock", "the lock of the memory card", ""},
      {card, "a backup of the memory card", ".bak"},
  };
  // A link at the card's name: its lock stands beside the file the link leads to.
  std::error_code ec;
  // weakly_canonical follows links through the part of the path that exists and does not need the
  // file to exist. With the error_code overload, a failure adds no entry instead of throwing. When
  // the card is no link, this entry names the card's own lock in canonical form.
  const std::filesystem::path target = std::filesystem::weakly_canonical(card, ec);
  if (!ec) held.push_back({target.string() + ".lock", "the lock of the memory card", ""});
  // There is no settings entry when settings_path gives none.
  if (const std::optional<std::filesystem::path> settings = psx::config::settings_path())
    held.push_back({settings->string(), "the settings file", ""});
  held.push_back({psx::config::load_state_path(), "the state this run loads", ""});
  held.push_back({psx::config::pad_replay_path(), "the pad recording this run replays", ""});
  held.push_back({psx::config::pad_resume_path(), "the pad recording this run resumes", ""});
  return held;
}

std::optional<std::string> refusedOutputSetting() {
  struct Output {
    const char* setting;
    std::string path;
    const char* what;
  };
  const std::string record = psx::config::pad_record_path();
  const std::string ramdump = psx::config::ramdump_path();
  const psx::config::OverrideDifferentialSettings differential = psx::config::override_differential_config();
  const std::string census = psx::config::memory_census_path();
  // An empty path marks an output as off. A pad record setting of "0" counts as no recording. The
  // RAM dump gives two outputs under one setting: the dump and its ".spad" companion. The census
  // is off unless memory_census() is set, and then it falls back to the default path.
  const std::vector<Output> outputs = {
      {"VARNELT_PAD_RECORD", record == "0" ? std::string() : record, "the pad recording this run makes"},
      {"VARNELT_WAV", psx::config::wav_capture_path(), "the WAV capture this run writes"},
      // Armed or refused, the differential first clears its report.
      {"VARNELT_OVERRIDE_DIFF_REPORT", differential.selectors.empty() ? std::string() : differential.report_path,
       "the override-differential report this run writes"},
      {"VARNELT_REACH_REPORT", psx::config::function_reach_report_path(), "the function-reach report this run writes"},
      {"VARNELT_RAMDUMP", ramdump, "the RAM dump this run writes"},
      {"VARNELT_RAMDUMP", ramdump.empty() ? std::string() : ramdump + ".spad", "the scratchpad dump this run writes"},
      {"VARNELT_MEMCENSUS_OUT",
       !psx::config::memory_census() ? std::string() : census.empty() ? psx::debug::census::kDefaultPath : census,
       "the memory census this run writes"},
  };
  std::vector<HeldFile> held = heldFromStart(Memcard::resolvePath({}));
  for (const Output& output : outputs) {
    if (output.path.empty()) continue;
    // The first output refused ends the check, and the outputs after it are not looked at.
    if (std::optional<std::string> refusal = psx::platform::Fs::refuseHeld(output.setting, output.path, held))
      return refusal;
    // Two outputs at one name would replace each other.
    held.push_back({output.path, output.what, ""});
  }
  return std::nullopt;
}

std::optional<std::string> refusedLogFile() {
  const std::string& path = ostrel::config::log_file_path();
  if (path.empty()) return std::nullopt;
  return psx::platform::Fs::refuseHeld(ostrel::config::log_file_env(), path, heldFromStart(Memcard::resolvePath({})));
}

}  // namespace psx::host
