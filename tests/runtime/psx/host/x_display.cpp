#include "tests/runtime/psx/host/x_display.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/xvfb.h"

extern char** environ;

namespace psx::host::test {
namespace {

namespace fs = std::filesystem;

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

XDisplay::XDisplay() {
  if (const char* d = std::getenv("DISPLAY"); d && *d) {
    name_ = d;
    return;
  }
  const psx::test::Xvfb server = psx::test::startXvfb("1280x800x24");
  server_ = server.pid;
  name_ = server.display;
}

XDisplay::~XDisplay() {
  if (server_ > 0) {
    kill(server_, SIGTERM);
    waitFor(server_);
  }
}

bool canShowWindows() {
  if (const char* d = std::getenv("DISPLAY"); d && *d) return true;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', from), dirs.size());
    if (end > from && fs::exists(fs::path(dirs.substr(from, end - from)) / "Xvfb")) return true;
    from = end + 1;
  }
  return false;
}

SDL_Surface* readXwd(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  if (b.size() < 100) return nullptr;
  const std::uint32_t header = be32(b, 0), width = be32(b, 16), height = be32(b, 20), lsb = be32(b, 28) == 0;
  const std::uint32_t bpp = be32(b, 44), line = be32(b, 48), colours = be32(b, 76);
  const std::size_t data = header + std::size_t(colours) * 12;
  const std::size_t step = bpp / 8;
  if ((bpp != 24 && bpp != 32) || line < width * step || data + std::size_t(line) * height > b.size()) return nullptr;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, int(width), int(height), 32, SDL_PIXELFORMAT_ARGB8888);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(s->pixels) + std::size_t(y) * std::size_t(s->pitch));
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &b[data + std::size_t(y) * line + std::size_t(x) * step];
      const std::uint32_t v = lsb ? std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16
                                  : std::uint32_t(p[step - 3]) << 16 | p[step - 2] << 8 | p[step - 1];
      row[x] = 0xFF000000u | (v & 0xFFFFFFu);
    }
  }
  return s;
}

SDL_Surface* screenShot(const std::string& display, const fs::path& path) {
  fs::remove(path);
  const pid_t xwd = spawn({"xwd", "-root", "-silent", "-display", display, "-out", path.string()});
  if (xwd < 0) return nullptr;
  const int status = waitFor(xwd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  return readXwd(path);
}

long countPixels(const SDL_Surface* surface, const std::function<bool(Uint32)>& test) {
  long count = 0;
  for (int y = 0; y < surface->h; ++y) {
    const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(surface->pixels) + y * surface->pitch);
    for (int x = 0; x < surface->w; ++x) count += test(row[x]);
  }
  return count;
}

}  // namespace psx::host::test
