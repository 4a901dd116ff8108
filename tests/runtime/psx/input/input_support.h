// Helpers of the input tests: a fresh working directory per test (session files
// are relative to it), the captured log, and recordings built from frame lists.
#pragma once

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/input/pad_recording.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace psx::input::test {

// Runs the test inside a new temporary directory, removed afterwards.
class TempCwd {
 public:
  TempCwd() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~TempCwd() { std::filesystem::current_path(old_); }
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;

 private:
  psx::test::TempDir dir_{"tvl-input"};
  std::filesystem::path old_;
};

// SDL with the dummy video driver, for the suites that push events and attach
// virtual joysticks: start it in SetUpTestSuite, stop it in TearDownTestSuite.
inline void startSdlDummyVideo() {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
}
inline void stopSdl() { SDL_Quit(); }
// Drops the events a test left in SDL's queue.
inline void flushSdlEvents() {
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

inline std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path().empty()
                                          ? std::filesystem::path(".")
                                          : std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends `count` frames of one mask in one phase.
inline void appendFrames(PadRecording& recording, std::uint64_t phase, std::uint16_t mask, int count) {
  for (int i = 0; i < count; ++i) recording.append({phase, mask});
}

class CapturedLog {
 public:
  std::size_t count(std::string_view text) const {
    const auto entries = capture_.entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
      return e.text.find(text) != std::string::npos;
    }));
  }
  bool has(std::string_view text) const { return count(text) > 0; }
  std::string all() const {
    std::string text;
    for (const auto& e : capture_.entries()) text += e.text;
    return text;
  }

 private:
  psx::test::LogCapture capture_;
};

}  // namespace psx::input::test
