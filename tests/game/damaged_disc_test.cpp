// The program on a copy of the demo disc whose stored hunk under one file's sectors is
// damaged: the run meets it mid-way, tells the player where the disc is damaged, writes
// its run-end report and ends with status 4, whichever read path met it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "chd/chd.h"
#include "demo/skeleton_overlays.h"
#include "runtime/psx/cd/disc.h"
#include "tests/game/program_launch.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/support/x_display.h"

namespace tvl::test {
namespace {

// The sector's place as a player reads it: minutes, seconds and frames from the start
// of the program area, which lies 150 frames (two seconds) before sector 0.
std::string position(std::uint32_t lba) {
  const std::uint32_t absolute = lba + 150;
  return fmt::format("minute {}, second {}, frame {} (sector {})", absolute / 4500, absolute / 75 % 60,
                     absolute % 75, lba);
}

// A copy of the demo disc at `image` whose hunk holding the sector (one data track
// stored from sector 0) has its stored bytes inverted in the middle, so it no longer
// decodes or checks.
void writeDamagedCopy(const fs::path& image, std::uint32_t lba, std::uint32_t framesPerHunk) {
  std::ifstream in(TVL_DEMO_DISC, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::uint32_t hunk = lba / framesPerHunk;
  {
    chd_file* raw = nullptr;
    ASSERT_EQ(chd_open(TVL_DEMO_DISC, CHD_OPEN_READ, nullptr, &raw), CHDERR_NONE);
    chd_handle chd(raw);
    chd_hunk_info info;
    ASSERT_EQ(chd_get_hunk_info(chd.get(), hunk, &info), CHDERR_NONE);
    ASSERT_LE(info.kind, 4) << "the hunk is stored, not a copy";
    ASSERT_GE(info.length, 64u);
    for (std::uint64_t i = info.offset + info.length / 2 - 16; i < info.offset + info.length / 2 + 16; ++i)
      bytes[i] = static_cast<char>(~bytes[i]);
  }
  fs::create_directories(image.parent_path());
  std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(image.string()));
  std::uint8_t sector[2048];
  ASSERT_FALSE(disc.readSector(lba, sector)) << "the copy is damaged where it should be";
}

// The first sector of the demo's first overlay, read through the title's native CdRead
// once the demo has booted, and the disc's frames per hunk.
void overlaySector(std::uint32_t& lba, std::uint32_t& framesPerHunk) {
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
  const auto archive = disc.findFile("HOARDPK.DAT");
  ASSERT_TRUE(archive);
  lba = archive->lba + 53416;
  framesPerHunk = disc.framesPerHunk();
}

TEST_F(Program, ADamagedSectorMetMidRunEndsTheRunWithItsPosition) {
  std::uint32_t overlayLba = 0, musicLba = 0, framesPerHunk = 0;
  {
    psx::cd::Disc disc;
    ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
    const auto archive = disc.findFile("HOARDPK.DAT");
    const auto music = disc.findFile("DATA/MUSIC.XA");
    ASSERT_TRUE(archive && music);
    // Image 2 of the archive (entry 226, 44,216 bytes at sector 53,416): the first one
    // the demo loads, through the title's native CdRead.
    overlayLba = archive->lba + 53416;
    musicLba = music->lba;
    framesPerHunk = disc.framesPerHunk();
    std::uint8_t sector[2048];
    ASSERT_TRUE(disc.readSector(overlayLba, sector));
    for (std::uint32_t i = 0; i < 8; ++i) ASSERT_EQ(sector[i], skeleton::overlayByte(226, i)) << i;
  }
  ASSERT_GT(framesPerHunk, 0u);
  struct Case {
    const char* what;
    std::uint32_t lba;  // a sector the demo reads after it has booted
  };
  const Case cases[] = {
      {"an overlay read by the native CdRead", overlayLba},
      // The first sector of a hunk the stream reaches in order, so the first it meets.
      {"the XA stream read by the drive", (musicLba / framesPerHunk + 2) * framesPerHunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = dir.file("damaged.chd");
    writeDamagedCopy(image, c.lba, framesPerHunk);
    if (HasFatalFailure()) return;
    fs::remove_all(dir.file("scratch"));
    const Outcome r = launch({}, {{"VARNELT_DISC", image.string()}, {"VARNELT_NATIVE_FRAMES", "600"}});
    ASSERT_TRUE(r.result.exited) << "signal " << r.result.status << "\n" << r.log;
    EXPECT_EQ(r.result.status, 4) << r.log;
    const std::string where = position(c.lba);
    EXPECT_TRUE(r.says("the disc has a damaged sector at " + where)) << r.log;
    EXPECT_TRUE(r.says("The disc has a damaged sector at " + where + ", so the game cannot go on.")) << r.log;
    EXPECT_TRUE(r.says("[runtime] run complete: product_steps=")) << r.log;
    EXPECT_FALSE(r.says("reached its run budget")) << r.log;
  }
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A damaged disc chosen on the setup screen: the run that meets the damage notes it
// beside the remembered path, and from then on the disc is asked for again with the
// reason (without a window the start ends, naming it). The same path holding a good
// image again is played: the note is checked against the image, not believed.
TEST_F(Program, ADamagedRememberedDiscIsNotedAndAskedForAgain) {
  std::uint32_t lba = 0, framesPerHunk = 0;
  overlaySector(lba, framesPerHunk);
  ASSERT_GT(framesPerHunk, 0u);
  const fs::path image = dir.file("discs/chosen.chd");
  writeDamagedCopy(image, lba, framesPerHunk);
  if (HasFatalFailure()) return;
  const fs::path remembered = dir.file("config/tvl/disc-path");
  fs::create_directories(remembered.parent_path());
  std::ofstream(remembered) << image.string() << "\n";

  const Outcome met = launch({}, {{"VARNELT_NATIVE_FRAMES", "600"}});
  ASSERT_TRUE(met.result.exited) << met.log;
  EXPECT_EQ(met.result.status, 4) << met.log;
  EXPECT_TRUE(met.says("The next start will ask for another image of the disc.")) << met.log;
  EXPECT_EQ(readAll(remembered), image.string() + "\ndamaged-sector " + std::to_string(lba) + "\n");

  const Outcome next = launch({}, {{"VARNELT_NATIVE_FRAMES", "600"}});
  ASSERT_TRUE(next.result.exited) << next.log;
  EXPECT_EQ(next.result.status, 2) << next.log;
  EXPECT_TRUE(next.says("[disc:warn] the disc image " + image.string() +
                        " (from the disc chosen on the setup screen) has a damaged sector at " + position(lba)))
      << next.log;
  EXPECT_TRUE(next.says("TVL: Tarvolo has no disc: set VARNELT_TVL_DISC or VARNELT_DISC, or set VARNELT_SHOW_WINDOW=1"))
      << next.log;
  EXPECT_FALSE(next.says("booted")) << next.log;

  fs::copy_file(TVL_DEMO_DISC, image, fs::copy_options::overwrite_existing);
  const Outcome good = launch({}, {{"VARNELT_NATIVE_FRAMES", "5"}});
  ASSERT_TRUE(good.result.exited) << good.log;
  EXPECT_EQ(good.result.status, 0) << good.log;
  EXPECT_TRUE(good.says("run complete: product_steps=5")) << good.log;
}

// The program in a window on an X server, logging to a file.
class WindowProgram : public Program {
 protected:
  std::map<std::string, std::string> windowEnv(const std::string& display) const {
    return {{"DISPLAY", display},
            {"WAYLAND_DISPLAY", kUnset},
            {"SDL_VIDEODRIVER", "x11"},
            {"PATH", "/usr/bin:/bin"},  // no zenity: the setup screen takes typed paths
            {"HOME", dir.path().string()},
            {"XDG_CONFIG_HOME", dir.file("config").string()},
            {"XDG_RUNTIME_DIR", dir.file("run").string()},
            {"VARNELT_LOG_FILE", logFile.string()},
            {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
            {"VARNELT_SHOW_WINDOW", "1"},
            {"VARNELT_NO_AUDIO", "1"},
            {"VARNELT_DISC", kUnset},
            {"VARNELT_TVL_DISC", kUnset},
            {"VARNELT_NATIVE_FRAMES", kUnset},
            {"VARNELT_NOPACE", kUnset},
            {"VARNELT_REPL", kUnset},
            {"VARNELT_DEBUG_SERVER", kUnset},
            {"VARNELT_SETTINGS", kUnset},
            {"VARNELT_LOAD_STATE", kUnset}};
  }
  std::string command() const {
    return "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < /dev/null";
  }
  bool waitForLog(const std::string& text, std::chrono::seconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (readAll(logFile).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  const fs::path logFile = dir.file("tvl.log");
};

// A remembered disc that is damaged, or gone, brings the setup screen back at the next
// start with a window, saying why, instead of a blank screen or a run that fails again.
TEST_F(WindowProgram, ADamagedOrMissingRememberedDiscOpensTheSetupScreenWithTheReason) {
  if (!psx::test::canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  psx::test::XDisplay display{"1280x800x24"};
  ASSERT_FALSE(display.name().empty());
  std::uint32_t lba = 0, framesPerHunk = 0;
  overlaySector(lba, framesPerHunk);
  ASSERT_GT(framesPerHunk, 0u);
  const fs::path damaged = dir.file("discs/damaged.chd"), gone = dir.file("discs/gone.chd");
  writeDamagedCopy(damaged, lba, framesPerHunk);
  if (HasFatalFailure()) return;
  struct Case {
    fs::path image;
    std::string note;
    std::string why;
  };
  const Case cases[] = {
      {damaged, "damaged-sector " + std::to_string(lba) + "\n", "has a damaged sector at " + position(lba)},
      {gone, "", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::create_directories(dir.file("config/tvl"));
    std::ofstream(dir.file("config/tvl/disc-path")) << c.image.string() << "\n" << c.note;
    fs::remove(logFile);
    psx::platform::test::Child tvl({"/bin/bash", "-c", command()}, windowEnv(display.name()));
    const std::string says = "the setup screen says: The disc image chosen before, " + c.image.string() + ", " +
                             c.why + ". Choose an image of the disc.";
    EXPECT_TRUE(waitForLog(says, std::chrono::seconds(60))) << readAll(logFile);
    tvl.signal(SIGTERM);
    tvl.finish();
  }
}

// A damaged sector met while playing in a window is told in the window, over the last
// picture, until the player presses a key: then the run ends with status 4 and its
// run-end report. A notice that went on a timer could go while the player looked away.
TEST_F(WindowProgram, ADamagedSectorMetInTheWindowIsToldThereUntilAKey) {
  if (!psx::test::canShowWindows()) GTEST_SKIP() << "no X display and no Xvfb";
  if (!fs::exists("/usr/bin/xwd")) GTEST_SKIP() << "no xwd to look at the window with";
  psx::test::XDisplay display{"1280x800x24"};
  ASSERT_FALSE(display.name().empty());
  std::uint32_t lba = 0, framesPerHunk = 0;
  overlaySector(lba, framesPerHunk);
  ASSERT_GT(framesPerHunk, 0u);
  const fs::path image = dir.file("discs/damaged.chd");
  writeDamagedCopy(image, lba, framesPerHunk);
  if (HasFatalFailure()) return;
  const auto port = psx::test::freeLoopbackPort();
  std::map<std::string, std::string> env = windowEnv(display.name());
  env["VARNELT_DISC"] = image.string();
  env["VARNELT_DEBUG_SERVER"] = std::to_string(port);
  psx::platform::test::Child tvl({"/bin/bash", "-c", command()}, env);
  const std::string token = psx::test::waitForServerToken(dir.file("run"), port);
  ASSERT_EQ(token.size(), 64u) << readAll(logFile);
  ASSERT_TRUE(waitForLog("waiting for a key before closing", std::chrono::seconds(120))) << readAll(logFile);

  // The notice's panel (#1b1c21, nearly opaque) with light text across the bottom of
  // the window, over the demo's dark blue picture; pictures until it has drawn.
  const auto panel = [](const psx::test::Rgb& p) {
    return p[0] >= 20 && p[0] <= 34 && p[1] >= 20 && p[1] <= 36 && p[2] >= 26 && p[2] <= 44;
  };
  long panelPixels = 0, textPixels = 0;
  for (int attempt = 0; attempt < 50 && (panelPixels < 20000 || textPixels < 300); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto shot = psx::test::xwdShot(display.name(), "TVL: Tarvolo", dir.file("window.xwd"));
    if (!shot) continue;
    panelPixels = textPixels = 0;
    for (std::int32_t y = shot->height * 2 / 3; y < shot->height; ++y) {
      for (std::int32_t x = 0; x < shot->width; ++x) {
        const psx::test::Rgb& p = shot->rgb[static_cast<std::size_t>(y) * shot->width + x];
        if (panel(p)) ++panelPixels;
        if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++textPixels;
      }
    }
  }
  EXPECT_GE(panelPixels, 20000) << "the notice's panel";
  EXPECT_GE(textPixels, 300) << "the notice's text";
  const std::string before = readAll(logFile);
  EXPECT_EQ(before.find("run complete"), std::string::npos) << "the run waits for the player\n" << before;

  EXPECT_NE(psx::test::postCommand(port, token, "key space tap").find("key"), std::string::npos);
  const psx::platform::test::ChildResult ended = tvl.finish();
  const std::string log = readAll(logFile);
  ASSERT_TRUE(ended.exited) << "signal " << ended.status << "\n" << log;
  EXPECT_EQ(ended.status, 4) << log;
  const std::vector<std::string> order = {
      "the disc has a damaged sector at " + position(lba),
      "the player is told: The disc has a damaged sector at " + position(lba) + ", so the game cannot go on.",
      "waiting for a key before closing",
      "[runtime] run complete: product_steps=",
  };
  const std::vector<long> at = inOrder(log, order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i] << "\n" << log;
  EXPECT_EQ(log.find("error box"), std::string::npos) << "no message box is tried\n" << log;
}

}  // namespace
}  // namespace tvl::test
