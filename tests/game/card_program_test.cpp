// The program tvl on the demo disc and its memory card on disk: saves on a disk whose
// every sync takes seconds, files at the card's names that are not cards, a card
// replaced on disk while the program runs, and a second instance on the same card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/content.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/debug/server_program.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using psx::platform::test::ChildResult;
using psx::platform::test::kUnset;
using psx::test::postCommand;

constexpr std::size_t kCardBytes = 131072;
const fs::path kCard = "scratch/saves/card.mcr";

Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// As another program writes a file: a new file renamed over the name.
void replaceFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".other";
  {
    std::ofstream out(temp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  fs::rename(temp, path);
}

void sparseFile(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).put('M');
  fs::resize_file(path, size);
}

// A formatted card with one file entry in block 1, named as the console names a save:
// the XOR check byte closes frame 0 and every directory frame.
Bytes cardWithSave(const std::string& name) {
  Bytes card(kCardBytes, 0);
  auto close = [&](std::size_t frame) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < 127; ++i) x ^= card[frame * 128 + i];
    card[frame * 128 + 127] = x;
  };
  card[0] = 'M';
  card[1] = 'C';
  close(0);
  for (std::size_t b = 1; b <= 15; ++b) {
    std::uint8_t* f = card.data() + b * 128;
    f[0] = b == 1 ? 0x51 : 0xA0;
    if (b == 1) f[5] = 0x20;  // 8,192 bytes, little-endian
    f[8] = 0xFF;
    f[9] = 0xFF;
    if (b == 1) std::copy(name.begin(), name.end(), f + 10);
    close(b);
  }
  for (std::size_t i = 64 * 128 + 128; i < 64 * 128 + 256; ++i) card[i] = static_cast<std::uint8_t>(i * 7);
  return card;
}

std::string backupName(const Bytes& card) {
  return kCard.string() + "." + ostrel::content::sha256_hex(ostrel::content::sha256(card)).substr(0, 16) + ".bak";
}

std::map<std::string, std::string> programEnv(const psx::test::TempDir& dir) {
  return {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
          {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
          {"VARNELT_DISC", TVL_DEMO_DISC},
          {"VARNELT_TVL_DISC", kUnset},
          {"VARNELT_NATIVE_FRAMES", kUnset},
          {"VARNELT_SHOW_WINDOW", kUnset},
          {"VARNELT_DEBUG_SERVER", kUnset},
          {"VARNELT_REPL", kUnset},
          {"VARNELT_SETTINGS", kUnset},
          {"VARNELT_LOAD_STATE", kUnset},
          {"VARNELT_CARD", kUnset},
          {"VARNELT_WATCHDOG", kUnset},
          {"VARNELT_WATCHDOG_BOOT", kUnset},
          {"VARNELT_NOPACE", "1"}};
}

// tvl with a script piped to its console; the log and how it ended.
ChildResult runScript(const psx::test::TempDir& dir, const std::string& script,
                      const std::map<std::string, std::string>& extra = {}) {
  const fs::path scriptPath = dir.path() / "script.txt";
  std::ofstream(scriptPath) << script;
  std::map<std::string, std::string> env = programEnv(dir);
  env["VARNELT_REPL"] = "1";
  for (const auto& [key, value] : extra) env[key] = value;
  return psx::platform::test::runChild(
      {"/bin/bash", "-c",
       "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < '" + scriptPath.string() + "'"},
      env);
}

bool says(const ChildResult& r, const std::string& text) {
  return (r.out + r.err).find(text) != std::string::npos;
}

using psx::test::ServerRun;
using psx::test::startServer;

// Everything the folder of the card holds but the card, its backups and its lock:
// a temporary left by a write that was cut off.
std::vector<std::string> strayFiles(const fs::path& folder) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "card.mcr" || name == "card.mcr.lock" || name.ends_with(".bak") || name.ends_with(".state")) continue;
    stray.push_back(name);
  }
  std::sort(stray.begin(), stray.end());
  return stray;
}

// This process's sanitizer options (the test script sets them) with one more.
std::string asanOptionsWith(const std::string& option) {
  const char* own = std::getenv("ASAN_OPTIONS");
  return own != nullptr && *own != 0 ? std::string(own) + ":" + option : option;
}

// Every sync of the disk takes 5 s (a preloaded shim), far past the 3 s the watchdog
// gives a frame: saving a state, and loading one whose card replaces the card on disk
// (a backup and the card, each synced twice), complete, and the run goes on to its end.
TEST(CardProgram, AStateSaveAndACardReplacingLoadCompleteOnADiskThatSyncsSlowly) {
  psx::test::TempDir dir{"card-slow"};
  // A state of the demo with the card the program formats, made at full speed.
  const ChildResult first = runScript(dir, "step 30\nstate save scratch/a.state\nend\n");
  ASSERT_TRUE(first.exited && first.status == 0) << first.out << first.err;
  ASSERT_TRUE(says(first, "state saved scratch/a.state")) << first.out << first.err;
  const Bytes formatted = slurp(dir.path() / kCard);
  ASSERT_EQ(formatted.size(), kCardBytes);
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  replaceFile(dir.path() / kCard, players);

  const ChildResult slow = runScript(dir,
                                     "step 20\n"
                                     "state save scratch/b.state\n"
                                     "state load scratch/a.state\n"
                                     "step 20\n"
                                     "end\n",
                                     {{"LD_PRELOAD", SLOW_FSYNC_LIBRARY},
                                      // Under AddressSanitizer the shim comes first in the list.
                                      {"ASAN_OPTIONS", asanOptionsWith("verify_asan_link_order=0")},
                                      {"TVL_SLOW_FSYNC_MS", "5000"},
                                      {"VARNELT_WATCHDOG", "3"}});
  const std::string log = slow.out + slow.err;
  EXPECT_TRUE(slow.exited && slow.status == 0) << log;
  EXPECT_FALSE(says(slow, "STUCK")) << log;
  EXPECT_TRUE(says(slow, "state saved scratch/b.state")) << log;
  EXPECT_TRUE(says(slow, "state loaded scratch/a.state; the player's previous memory card is kept in " +
                             backupName(players)))
      << log;
  EXPECT_TRUE(says(slow, "frame=40 ready")) << "the run went on after the load\n" << log;
  EXPECT_EQ(slurp(dir.path() / kCard), formatted);
  EXPECT_EQ(slurp(dir.path() / backupName(players)), players);
  EXPECT_EQ(strayFiles(dir.path() / "scratch" / "saves"), std::vector<std::string>{});
  EXPECT_EQ(strayFiles(dir.path() / "scratch"), (std::vector<std::string>{"raw", "saves"}));

  // The slow save is whole: it loads, at full speed, putting the player's card back.
  const ChildResult check = runScript(dir, "state load scratch/b.state\nend\n");
  EXPECT_TRUE(says(check, "state loaded scratch/b.state")) << check.out << check.err;
  EXPECT_EQ(slurp(dir.path() / kCard), players);
}

// A card file of 1 GiB (sparse, so the test costs no disk) is refused before a byte is
// read, with its size named, and the run goes on without a card; a file of that size
// at the name a state load's backup takes refuses the load, naming it; neither is
// touched, and the program stays far below the size of the file.
TEST(CardProgram, FilesOfAGibibyteAtTheCardsNamesAreRefusedUnread) {
  psx::test::TempDir dir{"card-huge"};
  constexpr std::uintmax_t kGiB = 1ull << 30;
  sparseFile(dir.path() / kCard, kGiB);
  const ChildResult huge = runScript(dir, "step 20\nend\n");
  EXPECT_TRUE(huge.exited && huge.status == 0) << huge.out << huge.err;
  EXPECT_TRUE(says(huge, "FAILED to open/create card image: scratch/saves/card.mcr is 1073741824 bytes; a raw card "
                         "image is 131072 bytes. It is not a memory card and is left untouched"))
      << huge.out << huge.err;
  EXPECT_TRUE(says(huge, "the player is told: The memory card cannot be used")) << huge.out << huge.err;
  EXPECT_EQ(fs::file_size(dir.path() / kCard), kGiB);

  fs::remove(dir.path() / kCard);
  const ChildResult first = runScript(dir, "step 30\nstate save scratch/a.state\nend\n");
  ASSERT_TRUE(says(first, "state saved scratch/a.state")) << first.out << first.err;
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  replaceFile(dir.path() / kCard, players);
  sparseFile(dir.path() / backupName(players), kGiB);
  const ChildResult refused = runScript(dir, "state load scratch/a.state\nend\n");
  EXPECT_TRUE(says(refused, "state load REFUSED: the memory card's backup's name " + backupName(players) +
                                " is taken by a file of 1073741824 bytes, which is not a card image (131072 "
                                "bytes); move it away; the card and the machine are unchanged"))
      << refused.out << refused.err;
  EXPECT_EQ(slurp(dir.path() / kCard), players);
  EXPECT_EQ(fs::file_size(dir.path() / backupName(players)), kGiB);

  // The largest of the runs above, as the system counted it.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "kilobytes";
}

// Another program replaces the card while tvl runs: the load of a state keeps what the
// file held then (not the copy tvl read at start) in the backup its reply names.
TEST(CardProgram, ACardReplacedOnDiskIsWhatTheLoadsBackupKeeps) {
  psx::test::TempDir dir{"card-replaced"};
  const ServerRun run = startServer(dir, psx::test::freeLoopbackPort());
  ASSERT_EQ(run.token.size(), 64u);
  EXPECT_TRUE(run.post("pause").starts_with("paused at frame "));
  EXPECT_TRUE(run.post("step 30").starts_with("step +30 (frame "));
  EXPECT_EQ(run.post("state save scratch/a.state"), "state saved scratch/a.state\n");
  const Bytes formatted = slurp(dir.path() / kCard);
  ASSERT_EQ(formatted.size(), kCardBytes);

  const Bytes other = cardWithSave("BESLES-17213OTHERTOOL");
  replaceFile(dir.path() / kCard, other);
  EXPECT_EQ(run.post("state load scratch/a.state"),
            "state loaded scratch/a.state; the player's previous memory card is kept in " + backupName(other) + "\n");
  EXPECT_EQ(run.post("quit"), "quitting\n");
  const ChildResult result = run.child->finish();
  EXPECT_TRUE(result.exited && result.status == 0) << result.out << result.err;
  EXPECT_EQ(slurp(dir.path() / backupName(other)), other);
  EXPECT_EQ(slurp(dir.path() / kCard), formatted);
}

// A second instance in the same folder is told at start, in its log, that the card is
// in use, plays on a copy, and writes nothing: a state load that changes its card
// leaves the file and the folder as they were. The first keeps the card.
TEST(CardProgram, ASecondInstanceOnTheSameCardIsToldAndWritesNothing) {
  psx::test::TempDir dir{"card-second"};
  const ServerRun one = startServer(dir, psx::test::freeLoopbackPort());
  ASSERT_EQ(one.token.size(), 64u);
  EXPECT_TRUE(one.post("pause").starts_with("paused at frame "));
  EXPECT_TRUE(one.post("step 30").starts_with("step +30 (frame "));
  EXPECT_EQ(one.post("state save scratch/a.state"), "state saved scratch/a.state\n");
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  replaceFile(dir.path() / kCard, players);
  const auto folderBefore = strayFiles(dir.path() / "scratch" / "saves");

  const ChildResult two = runScript(dir, "state load scratch/a.state\nstep 10\nend\n");
  const std::string log = two.out + two.err;
  EXPECT_TRUE(two.exited && two.status == 0) << log;
  EXPECT_TRUE(says(two, "the memory card scratch/saves/card.mcr is in use by another running instance (process ")) << log;
  EXPECT_TRUE(says(two, "this run plays on a copy in memory and writes nothing to the card")) << log;
  EXPECT_TRUE(says(two, "the player is told: The memory card is in use by another copy of the game.")) << log;
  EXPECT_TRUE(says(two, "[repl] state loaded scratch/a.state\n")) << log;
  EXPECT_EQ(slurp(dir.path() / kCard), players);
  EXPECT_FALSE(fs::exists(dir.path() / backupName(players)));
  EXPECT_EQ(strayFiles(dir.path() / "scratch" / "saves"), folderBefore);

  // The first still owns it: its load keeps the card the other program put there.
  EXPECT_EQ(one.post("state load scratch/a.state"),
            "state loaded scratch/a.state; the player's previous memory card is kept in " + backupName(players) +
                "\n");
  EXPECT_EQ(one.post("quit"), "quitting\n");
  const ChildResult first = one.child->finish();
  EXPECT_TRUE(first.exited && first.status == 0) << first.out << first.err;
  EXPECT_EQ(slurp(dir.path() / backupName(players)), players);
}

// Pixels of the notice's panel (#1b1c21, nearly opaque over the demo's dark blue) in
// the bottom third of the picture, where notices are drawn.
int noticePanelPixels(const psx::test::Screenshot& shot) {
  int n = 0;
  for (int y = shot.height * 2 / 3; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const psx::test::Rgb& p = shot.rgb[static_cast<std::size_t>(y) * shot.width + x];
      if (p[0] >= 20 && p[0] <= 34 && p[1] >= 20 && p[1] <= 36 && p[2] >= 26 && p[2] <= 44) ++n;
    }
  }
  return n;
}

// The second instance in a shown window is told there too: a notice over the picture.
TEST(CardProgram, ASecondInstanceInAWindowShowsTheNotice) {
  // Larger than the 960x720 window, so the whole window is on the screen.
  psx::test::XDisplay server{"1280x800x24"};
  ASSERT_FALSE(server.name().empty()) << "no X server could be started";
  psx::test::TempDir dir{"card-window"};
  const ServerRun one = startServer(dir, psx::test::freeLoopbackPort());
  ASSERT_EQ(one.token.size(), 64u);
  const ServerRun two = startServer(dir, psx::test::freeLoopbackPort(),
                                    {{"DISPLAY", server.name()},
                                     {"WAYLAND_DISPLAY", kUnset},
                                     {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
                                     {"VARNELT_SHOW_WINDOW", "1"},
                                     {"XDG_RUNTIME_DIR", (dir.path() / "run2").string()}});
  ASSERT_EQ(two.token.size(), 64u);
  int panel = 0;
  for (int i = 0; i < 300 && panel < 20000; ++i) {
    if (const auto shot = psx::test::xwdShot(server.name(), "", dir.path() / "screen.xwd")) panel = noticePanelPixels(*shot);
    if (panel < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(panel, 20000) << "no notice in the window";
  EXPECT_EQ(two.post("quit"), "quitting\n");
  EXPECT_EQ(one.post("quit"), "quitting\n");
  const ChildResult second = two.child->finish();
  const ChildResult first = one.child->finish();
  EXPECT_TRUE(says(second, "the player is told: The memory card is in use by another copy of the game.")) << second.out << second.err;
  EXPECT_TRUE(first.exited && first.status == 0);
}

}  // namespace
