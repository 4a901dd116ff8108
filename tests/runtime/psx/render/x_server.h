// An X server for tests that open windows (the one in DISPLAY, or an Xvfb the test
// starts), the X server's own screenshot tool (xwd) and a reader of its files.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/xvfb.h"

extern char** environ;

namespace psx::render::test {

// An Xvfb started for the test (none when a display is already there).
class XServer {
 public:
  XServer() {
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
      display_ = d;
      return;
    }
    const psx::test::Xvfb server = psx::test::startXvfb("640x480x24");
    pid_ = server.pid;
    display_ = server.display;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Screenshot {
  std::int32_t width = 0, height = 0;
  std::vector<std::array<std::uint8_t, 3>> rgb;
};

// Reads xwd's file: a big-endian header of 25 words, the window name, the colour
// map, then rows of pixels split by the channel masks.
inline std::optional<Screenshot> readXwd(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 100) return std::nullopt;
  auto word = [&](std::size_t i) {
    return std::uint32_t(b[i * 4]) << 24 | std::uint32_t(b[i * 4 + 1]) << 16 | std::uint32_t(b[i * 4 + 2]) << 8 |
           b[i * 4 + 3];
  };
  const std::uint32_t headerSize = word(0), version = word(1), width = word(4), height = word(5),
                      byteOrder = word(7), bitsPerPixel = word(11), bytesPerLine = word(12), ncolors = word(19);
  const std::uint32_t masks[3] = {word(14), word(15), word(16)};
  if (version != 7 || bitsPerPixel != 32) return std::nullopt;
  const std::size_t data = headerSize + std::size_t{ncolors} * 12;
  if (b.size() < data + std::size_t{bytesPerLine} * height) return std::nullopt;
  Screenshot shot;
  shot.width = static_cast<std::int32_t>(width);
  shot.height = static_cast<std::int32_t>(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &b[data + std::size_t{y} * bytesPerLine + x * 4];
      const std::uint32_t v = byteOrder == 0 ? (p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24)
                                             : (std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
      std::array<std::uint8_t, 3> px{};
      for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>((v & masks[k]) >> __builtin_ctz(masks[k]));
      shot.rgb.push_back(px);
    }
  }
  return shot;
}

inline int runProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The named window as the X server sees it, by xwd into the file at path; none
// when xwd fails or its file does not read.
inline std::optional<Screenshot> windowShot(const std::string& display, const std::string& name,
                                            const std::string& path) {
  if (runProgram({"xwd", "-silent", "-display", display, "-name", name, "-out", path}) != 0) return std::nullopt;
  return readXwd(path);
}

}  // namespace psx::render::test
