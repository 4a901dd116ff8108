/*
 * Declares the run-only VARNELT_ diagnostic variables, registers them together, and exposes each
 * through an accessor. Plain values are returned as stored. Frame lists, pad masks, counts, the
 * store-watch range, guest pokes and the SPU offset are parsed on every call, and a malformed
 * value is logged and replaced by an empty or unset result. Each accessor reads its variable when
 * called, so nothing is cached here.
 */
#include "runtime/psx/config/diagnostics.h"

#include <algorithm>
#include <limits>

#include "ostrel/log.h"
#include "runtime/psx/config/number_text.h"
#include "runtime/psx/config/registration.h"

namespace psx::config {
namespace {

using ostrel::cvar::Var;

Var<std::string> cv_cw("VARNELT_CW", "", kRunOnly);
Var<long> cv_cw_max("VARNELT_CW_MAX", 64, kRunOnly);
Var<bool> cv_cw_gpr("VARNELT_CW_GPR", false, kRunOnly);
Var<bool> cv_cw_bt("VARNELT_CW_BT", false, kRunOnly);
Var<std::string> cv_snap_at("VARNELT_SNAP_AT", "", kRunOnly);
Var<long> cv_snap_every("VARNELT_SNAP_EVERY", 0, kRunOnly);
Var<long> cv_snap_max("VARNELT_SNAP_MAX", 8, kRunOnly);
Var<long> cv_fps60_dump_from("VARNELT_FPS60_DUMP_FROM", 0, kRunOnly);
Var<std::string> cv_present_shot_at("VARNELT_PRESENT_SHOT_AT", "", kRunOnly);
Var<std::string> cv_gpu_dump("VARNELT_GPU_DUMP", "", kRunOnly);
Var<std::string> cv_shot_at("VARNELT_SHOT_AT", "", kRunOnly);
Var<long> cv_scenedump("VARNELT_SCENEDUMP", -1, kRunOnly);
Var<bool> cv_gpu_debug("VARNELT_GPU_DEBUG", false, kRunOnly);
Var<std::string> cv_present_sink("VARNELT_PRESENT_SINK", "", kRunOnly);
Var<std::string> cv_fmv_fps("VARNELT_FMV_FPS", "", kRunOnly);
Var<long> cv_fmv_maxframes("VARNELT_FMV_MAXFRAMES", 0, kRunOnly);
Var<bool> cv_fmv_dconly("VARNELT_FMV_DCONLY", false, kRunOnly);
Var<bool> cv_fmv_dumpcodes("VARNELT_FMV_DUMPCODES", false, kRunOnly);
Var<std::string> cv_wav("VARNELT_WAV", "", kRunOnly);
Var<std::string> cv_spubt("VARNELT_SPUBT", "", kRunOnly);
Var<std::string> cv_guest_poke("VARNELT_GUEST_POKE", "", kRunOnly);
Var<std::string> cv_force_buttons("VARNELT_FORCE_BUTTONS", "", kRunOnly);
Var<std::string> cv_force_hold("VARNELT_FORCE_HOLD", "", kRunOnly);
Var<long> cv_force_hold_at("VARNELT_FORCE_HOLD_AT", 0, kRunOnly);
Var<long> cv_force_stop_at("VARNELT_FORCE_STOP_AT", -1, kRunOnly);
Var<std::string> cv_pad_shot_at("VARNELT_PAD_SHOT_AT", "", kRunOnly);
Var<std::string> cv_pad_dump_at("VARNELT_PAD_DUMP_AT", "", kRunOnly);
Var<bool> cv_pad_nopad("VARNELT_PAD_NOPAD", false, kRunOnly);
Var<bool> cv_memcensus("VARNELT_MEMCENSUS", false, kRunOnly);
Var<std::string> cv_memcensus_out("VARNELT_MEMCENSUS_OUT", "", kRunOnly);

const Registration kDiagnosticsRegistration{
    cv_cw,
    cv_cw_max,
    cv_cw_gpr,
    cv_cw_bt,
    cv_snap_at,
    cv_snap_every,
    cv_snap_max,
    cv_fps60_dump_from,
    cv_present_shot_at,
    cv_gpu_dump,
    cv_shot_at,
    cv_scenedump,
    cv_gpu_debug,
    cv_present_sink,
    cv_fmv_fps,
    cv_fmv_maxframes,
    cv_fmv_dconly,
    cv_fmv_dumpcodes,
    cv_wav,
    cv_spubt,
    cv_guest_poke,
    cv_force_buttons,
    cv_force_hold,
    cv_force_hold_at,
    cv_force_stop_at,
    cv_pad_shot_at,
    cv_pad_dump_at,
    cv_pad_nopad,
    cv_memcensus,
    cv_memcensus_out,
};

// Counts and frame numbers above 0, else 0; a value beyond 32 bits is held at the
// largest one (and said so) rather than wrapped to a small or negative number.
std::int32_t positive_count(const Var<long>& var) {
  // Compared as long: where long is 64 bits, 5,000,000,000 is caught here rather than truncated by
  // the cast.
  constexpr long kLargest = std::numeric_limits<std::int32_t>::max();
  const long value = var.value();
  if (value <= 0) return 0;
  if (value > kLargest) {
    ostrel::warn("cfg", "{}={} is above the largest count {}; using {}", var.name(), value, kLargest, kLargest);
    return static_cast<std::int32_t>(kLargest);
  }
  return static_cast<std::int32_t>(value);
}

FrameList frame_list(const Var<std::string>& var) {
  const std::string& text = var.value();
  auto frames = parseUnsignedList(text, 0);
  // A malformed list schedules nothing at all, not even the entries before the bad one.
  if (!frames) {
    ostrel::error("cfg", "{}='{}' is not a list of frame numbers; nothing is scheduled", var.name(), text);
    return {};
  }
  return *frames;
}

std::optional<std::uint16_t> pad_mask(const Var<std::string>& var) {
  const std::string& text = var.value();
  // Unset is quiet; only a non-empty malformed value is logged.
  if (text.empty()) return std::nullopt;
  auto mask = parseUnsigned(text, 16);
  // A parsed value above 0xFFFF, such as 1FFFF, is refused rather than cut to 16 bits.
  if (!mask || *mask > 0xFFFF) {
    ostrel::error("cfg", "{}='{}' is not a hex pad mask; ignored", var.name(), text);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*mask);
}

// Every field between colons, empty ones included (they then fail to parse).
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    // "80:1F" gives two fields, "80::4" gives "80", "" and "4", and a trailing colon adds an empty
    // last field.
    fields.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return fields;
    start = colon + 1;
  }
}

}  // namespace

namespace detail {
void link_diagnostic_settings() {}
}  // namespace detail

long present_dump_first_fence() { return cv_fps60_dump_from.value(); }
std::string gpu_dump_dir() { return cv_gpu_dump.value(); }
long gpu_scene_dump_frame() { return cv_scenedump.value(); }
bool gpu_validation() { return cv_gpu_debug.value(); }
std::string present_sink() { return cv_present_sink.value(); }
std::string movie_fps() { return cv_fmv_fps.value(); }
long movie_max_frames() { return cv_fmv_maxframes.value(); }
bool movie_dc_only() { return cv_fmv_dconly.value(); }
bool movie_dump_codes() { return cv_fmv_dumpcodes.value(); }
std::string wav_capture_path() { return cv_wav.value(); }
std::string guest_poke_text() { return cv_guest_poke.value(); }
bool no_host_pads() { return cv_pad_nopad.value(); }
bool memory_census() { return cv_memcensus.value(); }
std::string memory_census_path() { return cv_memcensus_out.value(); }

FrameList present_shot_frames() { return frame_list(cv_present_shot_at); }
FrameList gpu_shot_frames() { return frame_list(cv_shot_at); }
FrameList pad_shot_frames() { return frame_list(cv_pad_shot_at); }
FrameList pad_dump_frames() { return frame_list(cv_pad_dump_at); }

StoreWatchSettings store_watch() {
  StoreWatchSettings watch;
  watch.range_text = cv_cw.value();
  // Two hex numbers split by a comma give the low and high addresses; range_text keeps the raw
  // value whether or not it parses.
  watch.range = parsePair(watch.range_text, PairFormat{',', 16});
  // Unset gives the default 64; zero or a negative value gives 0.
  watch.hit_limit = positive_count(cv_cw_max);
  watch.registers = cv_cw_gpr.value();
  watch.backtrace = cv_cw_bt.value();
  return watch;
}

SnapshotSchedule snapshot_schedule() {
  // Frames, period and maximum are checked separately, so a bad frame list still leaves period and
  // maximum in effect.
  return SnapshotSchedule{frame_list(cv_snap_at), positive_count(cv_snap_every), positive_count(cv_snap_max)};
}

std::string snapshot_settings_text() {
  // Raw values joined by '|'; with the defaults this is "|0|8".
  return cv_snap_at.value() + '|' + std::to_string(cv_snap_every.value()) + '|' + std::to_string(cv_snap_max.value());
}

ForcedInput forced_input() {
  // The stop frame is passed on as given, so the default -1 and other negatives reach ForcedInput,
  // while the hold start goes through positive_count.
  return ForcedInput{pad_mask(cv_force_buttons), pad_mask(cv_force_hold), positive_count(cv_force_hold_at),
                     cv_force_stop_at.value()};
}

std::optional<std::vector<GuestPoke>> guest_poke() {
  std::vector<GuestPoke> pokes;
  // Items are split on commas; each is ADDRESS:VALUE or ADDRESS:VALUE:WIDTH, address and value in
  // hex, width in decimal.
  for (std::string_view piece : splitList(cv_guest_poke.value(), ",")) {
    const auto parts = split_fields(piece);
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    auto address = parseUnsigned(parts[0], 16);
    auto value = parseUnsigned(parts[1], 16);
    // Width is 1 byte when the third field is omitted.
    std::optional<std::uint32_t> width = 1;
    if (parts.size() == 3) width = parseUnsigned(parts[2], 10);
    if (!address || !value || !width || (*width != 1 && *width != 2 && *width != 4)) return std::nullopt;
    // A value wider than its poke would be cut silently; refuse the list instead.
    if (*width < 4 && *value >> (*width * 8) != 0) return std::nullopt;
    pokes.push_back(GuestPoke{*address, *value, *width});
  }
  return pokes;
}

std::optional<std::uint32_t> spu_write_backtrace() {
  const std::string& text = cv_spubt.value();
  if (text.empty()) return std::nullopt;
  // Read as hex, so "1C0" gives 0x1C0; no range is checked.
  auto offset = parseUnsigned(text, 16);
  if (!offset) {
    ostrel::error("config", "VARNELT_SPUBT={} is not a hex SPU register offset; ignored", text);
    return std::nullopt;
  }
  return offset;
}

}  // namespace psx::config
