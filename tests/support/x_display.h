// An X display for tests that open windows: the one in DISPLAY, or an Xvfb of the
// test's own (the server picks a free display number itself and writes it to a pipe,
// so tests running side by side never share one); and pictures of it through the X
// server's screenshot tool, xwd.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace psx::test {

struct Xvfb {
  pid_t pid = -1;       // -1 when it did not start
  std::string display;  // ":N", empty when it did not start
};

// Starts Xvfb with one screen of the given geometry ("640x480x24"); the caller stops it.
inline Xvfb startXvfb(const std::string& screen) {
  Xvfb server;
  int fds[2];
  if (pipe(fds) != 0) return server;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Not the test's output: a server left behind by a test that died must not hold
  // the test runner's pipe open.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                "-nolisten", "tcp"};
  // The server ends with the test even when the test dies without stopping it.
  if (access("/usr/bin/setpriv", X_OK) == 0) {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&server.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) server.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  char c = 0;
  while (server.pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) server.display = ":" + number;
  return server;
}

// A program run with the test's environment; -1 when it could not start.
inline pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// The wait status of a spawned program.
inline int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The display in DISPLAY, or an Xvfb of the given screen geometry started for the test
// and stopped with it.
class XDisplay {
 public:
  explicit XDisplay(const std::string& screen = "1280x800x24") {
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
      name_ = d;
      return;
    }
    const Xvfb server = startXvfb(screen);
    server_ = server.pid;
    name_ = server.display;
  }
  ~XDisplay() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitFor(server_);
    }
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  // Empty when there is no display and no Xvfb could start.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t server_ = -1;
};

// True when a display is there or Xvfb can make one.
inline bool canShowWindows() {
  if (const char* d = std::getenv("DISPLAY"); d && *d) return true;
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', from), dirs.size());
    if (end > from && std::filesystem::exists(std::filesystem::path(dirs.substr(from, end - from)) / "Xvfb")) {
      return true;
    }
    from = end + 1;
  }
  return false;
}

using Rgb = std::array<std::uint8_t, 3>;

struct Screenshot {
  std::int32_t width = 0, height = 0;
  std::vector<Rgb> rgb;  // rows top to bottom
};

// Reads xwd's file: a big-endian header of 25 words, the window name, the colour map,
// then rows of TrueColor pixels of 24 or 32 bits, split by the channel masks. None when
// the file is not such a picture or is cut short.
inline std::optional<Screenshot> readXwd(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  if (b.size() < 100) return std::nullopt;
  auto word = [&](std::size_t i) {
    return std::uint32_t(b[i * 4]) << 24 | std::uint32_t(b[i * 4 + 1]) << 16 | std::uint32_t(b[i * 4 + 2]) << 8 |
           b[i * 4 + 3];
  };
  const std::uint32_t headerSize = word(0), version = word(1), width = word(4), height = word(5),
                      lsbFirst = word(7) == 0, bitsPerPixel = word(11), bytesPerLine = word(12), ncolors = word(19);
  const std::uint32_t masks[3] = {word(14), word(15), word(16)};
  const std::size_t step = bitsPerPixel / 8;
  if (version != 7 || (bitsPerPixel != 24 && bitsPerPixel != 32) || masks[0] == 0 || masks[1] == 0 || masks[2] == 0) {
    return std::nullopt;
  }
  const std::size_t data = headerSize + std::size_t{ncolors} * 12;
  if (bytesPerLine < width * step || b.size() < data + std::size_t{bytesPerLine} * height) return std::nullopt;
  Screenshot shot;
  shot.width = static_cast<std::int32_t>(width);
  shot.height = static_cast<std::int32_t>(height);
  shot.rgb.reserve(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &b[data + std::size_t{y} * bytesPerLine + x * step];
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < step; ++k) v |= std::uint32_t{p[k]} << (8 * (lsbFirst ? k : step - 1 - k));
      Rgb px{};
      for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>((v & masks[k]) >> __builtin_ctz(masks[k]));
      shot.rgb.push_back(px);
    }
  }
  return shot;
}

// xwd's picture of the named window, or of the whole screen when the name is empty,
// written to path and read back; none when xwd is missing or fails.
inline std::optional<Screenshot> xwdShot(const std::string& display, const std::string& window,
                                         const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::vector<std::string> args{"xwd", "-silent", "-display", display, "-out", path.string()};
  if (window.empty()) {
    args.push_back("-root");
  } else {
    args.insert(args.end(), {"-name", window});
  }
  const pid_t xwd = spawn(std::move(args));
  if (xwd < 0) return std::nullopt;
  const int status = waitFor(xwd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return readXwd(path);
}

}  // namespace psx::test
