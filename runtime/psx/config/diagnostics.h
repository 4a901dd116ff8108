// Run-only diagnostic settings (store watch, snapshots, dumps, screenshots, forced
// input, guest pokes, SPU backtraces, WAV capture, copy census) turned into
// validated records; a malformed value is reported here and treated as unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace psx::config {

using FrameList = std::vector<std::uint32_t>;

struct StoreWatchSettings {
  std::string range_text;                                        // VARNELT_CW unchanged
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;  // low, high
  std::int32_t hit_limit = 0;
  bool registers = false;
  bool backtrace = false;
};

struct SnapshotSchedule {
  FrameList frames;
  std::int32_t period = 0;
  std::int32_t maximum = 0;
};

struct ForcedInput {
  std::optional<std::uint16_t> buttons;
  std::optional<std::uint16_t> hold;
  std::int32_t hold_start_frame = 0;
  std::int64_t stop_frame = -1;
};

struct GuestPoke {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::uint32_t width = 1;  // bytes: 1, 2 or 4
};

long present_dump_first_fence();
std::string gpu_dump_dir();
long gpu_scene_dump_frame();
bool gpu_validation();
std::string present_sink();
std::string movie_fps();
long movie_max_frames();
bool movie_dc_only();
bool movie_dump_codes();
std::string wav_capture_path();
std::string guest_poke_text();
bool no_host_pads();
bool memory_census();
std::string memory_census_path();

FrameList present_shot_frames();
FrameList gpu_shot_frames();
FrameList pad_shot_frames();
FrameList pad_dump_frames();

StoreWatchSettings store_watch();
SnapshotSchedule snapshot_schedule();
// The three snapshot settings' raw values in one text, without parsing or logging:
// a cheap test of whether the schedule was changed at run time.
std::string snapshot_settings_text();
ForcedInput forced_input();
// Present and empty when unset; absent when any item is malformed (nothing is poked).
std::optional<std::vector<GuestPoke>> guest_poke();
std::optional<std::uint32_t> spu_write_backtrace();

}  // namespace psx::config
