// The program tvl on the demo disc in a shown window on an X server (Xvfb when there
// is no DISPLAY), driven through its debug server: what the in-between tests and the
// settings tests of the program share.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace tvl::test {

// A picture the program presented, as preseq writes it (binary PPM, 8-bit RGB).
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;

  const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
  static Picture read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    Picture p;
    in >> magic >> p.width >> p.height >> max;
    in.get();
    if (magic != "P6" || p.width <= 0 || p.height <= 0 || max != 255) return {};
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
    if (!in) return {};
    return p;
  }
};

class DemoProgram {
 public:
  explicit DemoProgram(std::map<std::string, std::string> extra = {}) {
    if (server_.name().empty()) return;
    port_ = psx::test::freeLoopbackPort();
    std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                              {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
                                              {"DISPLAY", server_.name()},
                                              {"WAYLAND_DISPLAY", psx::platform::test::kUnset},
                                              {"VARNELT_DISC", TVL_DEMO_DISC},
                                              {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
                                              {"VARNELT_TVL_DISC", psx::platform::test::kUnset},
                                              {"VARNELT_NATIVE_FRAMES", psx::platform::test::kUnset},
                                              {"VARNELT_SETTINGS", psx::platform::test::kUnset},
                                              {"VARNELT_LOAD_STATE", psx::platform::test::kUnset},
                                              {"VARNELT_FPS60", psx::platform::test::kUnset},
                                              {"VARNELT_REPL", psx::platform::test::kUnset},
                                              {"VARNELT_DEBUG_SERVER", std::to_string(port_)},
                                              {"VARNELT_SHOW_WINDOW", "1"},
                                              {"VARNELT_NOPACE", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    const std::string command = "cd '" + home_.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < /dev/null";
    child_ = std::make_unique<psx::platform::test::Child>(std::vector<std::string>{"/bin/bash", "-c", command}, env);
    token_ = psx::test::waitForServerToken(home_.path() / "run", port_);
  }
  bool up() const { return token_.size() == 64; }
  std::string post(const std::string& line) { return psx::test::postCommand(port_, token_, line); }
  // The guest's own frame counter (the demo's status word), once it answers.
  std::uint32_t demoFrames() {
    const std::string reply = post("rw 80010000 1");
    const std::size_t colon = reply.find(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(reply.substr(colon + 1), nullptr, 16));
  }
  // Waits (generously: a busy machine runs the demo slowly) until the demo has run a frame count.
  bool waitForFrame(std::uint32_t frame) {
    for (int i = 0; i < 1200; ++i) {
      if (demoFrames() >= frame) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Arms preseq for n pictures, posts then (when given: "play" after a pause, say)
  // and waits until all of them are written.
  std::vector<Picture> presents(int n, const std::string& then = {}) {
    const std::string dir = "scratch/preseq-" + std::to_string(++sequences_);
    post("preseq " + std::to_string(n) + " " + dir);
    if (!then.empty()) post(then);
    std::vector<Picture> out;
    for (int i = 0; i < 1200 && out.size() < static_cast<std::size_t>(n); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%04zu.ppm", out.size());
      const std::filesystem::path path = home_.path() / dir / name;
      // A picture is whole once the next one exists or the count is reached and it reads.
      Picture p = std::filesystem::exists(path) ? Picture::read(path) : Picture{};
      if (p.width > 0) {
        out.push_back(std::move(p));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  std::string finish() {
    if (!child_) return {};
    post("quit");
    const psx::platform::test::ChildResult result = child_->finish();
    child_.reset();
    return result.out + result.err;
  }
  ~DemoProgram() { finish(); }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::string& display() const { return server_.name(); }

 private:
  psx::test::XDisplay server_{"640x480x24"};
  psx::test::TempDir home_{"inbetween-program"};
  std::uint16_t port_ = 0;
  std::unique_ptr<psx::platform::test::Child> child_;
  std::string token_;
  int sequences_ = 0;
};

}  // namespace tvl::test
