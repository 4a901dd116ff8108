// The program tvl on the demo disc and its memory card on disk: saves on a disk whose
// every sync takes seconds, files at the card's names that are not cards, a card
// replaced on disk while the program runs, and a second instance on the same card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ostrel/content.h"
#include "tests/game/program_launch.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/debug/server_program.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/demo_symbol.h"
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

// tvl with a script piped to its console; the log and how it ended. `wrapper` runs
// before it (a program that starts it with fewer privileges).
ChildResult runScript(const psx::test::TempDir& dir, const std::string& script,
                      const std::map<std::string, std::string>& extra = {},
                      const std::vector<std::string>& wrapper = {}) {
  const fs::path scriptPath = dir.path() / "script.txt";
  std::ofstream(scriptPath) << script;
  std::map<std::string, std::string> env = tvl::test::consoleEnv(dir.path());
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> argv = wrapper;
  for (std::string& word : tvl::test::consoleCommand(dir.path(), scriptPath)) argv.push_back(std::move(word));
  return psx::platform::test::runChild(argv, env);
}

// As root the program would write any file whatever its permissions: run it without
// that override, as a user is. Nothing when no program here can drop it.
std::optional<std::vector<std::string>> asAUser() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(setpriv, X_OK) != 0) continue;
    return std::vector<std::string>{setpriv, "--inh-caps=-dac_override,-dac_read_search",
                                    "--bounding-set=-dac_override,-dac_read_search", "--"};
  }
  return std::nullopt;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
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

// Every sync of the disk takes 3 s (a preloaded shim), past the 2 s the watchdog gives
// a frame here: saving a state, and loading one whose card replaces the card on disk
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

  std::map<std::string, std::string> slowDisk = tvl::test::slowDiskEnv("3000");
  slowDisk["VARNELT_WATCHDOG"] = "2";
  const ChildResult slow =
      runScript(dir, "step 20\nstate save scratch/b.state\nstate load scratch/a.state\nstep 20\nend\n", slowDisk);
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
// at the name a state load's backup takes is kept and the backup takes the next name,
// both named; neither is touched, and the program stays far below the size of the file.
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
  // The file at the backup's name is kept, unread; the backup takes the next name.
  const ChildResult kept = runScript(dir, "state load scratch/a.state\nend\n");
  const std::string numbered = backupName(players).substr(0, backupName(players).size() - 4) + ".1.bak";
  EXPECT_TRUE(says(kept, "state loaded scratch/a.state; the player's previous memory card is kept in " + numbered))
      << kept.out << kept.err;
  EXPECT_TRUE(says(kept, backupName(players) + " holds other bytes and is kept as it is; the backup is " + numbered))
      << kept.out << kept.err;
  EXPECT_EQ(slurp(dir.path() / numbered), players);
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

// The backups in the card's folder.
std::vector<std::string> backups(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().ends_with(".bak")) found.push_back(entry.path().filename().string());
  }
  return found;
}

// An address of the demo from its symbol table, as 8 upper-case hex digits; empty
// where the table cannot be read.
std::string demoSymbol(const std::string& name) {
#ifdef MIPS_NM
  return psx::test::symbolAddress(MIPS_NM, DEMO_ELF, name);
#else
  (void)name;
  return {};
#endif
}

// The 128 bytes the frame writer takes from 0x80180000.
std::uint8_t sourceByte(std::size_t i) { return static_cast<std::uint8_t>(0xC3 ^ (i * 29)); }

constexpr std::array<std::uint32_t, 3> kReturn = {0x01600008, 0x00000000, 0x00000000};  // jr t3
constexpr std::array<std::uint32_t, 3> kFault = {0x240A0001, 0x01400008, 0x00000000};   // li t2,1; jr t2

// Console lines that put, over the demo's main (run once at boot), guest code that
// writes card frame a1 from a2 through the BIOS's B0:4Eh, as a title writes its card,
// and then ends with `last`; and the frame's bytes at 0x80180000.
std::string frameWriter(const std::string& main, const std::array<std::uint32_t, 3>& last) {
  const std::uint32_t at = static_cast<std::uint32_t>(std::stoul(main, nullptr, 16));
  const std::uint32_t words[] = {
      0x03E05825,  // or t3, ra, zero
      0x240A00B0,  // li t2, 0xB0
      0x2409004E,  // li t1, 0x4E
      0x0140F809,  // jalr t2
      0x00000000,  last[0], last[1], last[2],
  };
  std::string text;
  for (std::size_t i = 0; i < std::size(words); ++i) text += fmt::format("w32 {:08X} {:08X}\n", at + 4 * i, words[i]);
  for (std::size_t i = 0; i < 128; i += 4) {
    const std::uint32_t word = sourceByte(i) | sourceByte(i + 1) << 8 | sourceByte(i + 2) << 16 |
                               std::uint32_t{sourceByte(i + 3)} << 24;
    text += fmt::format("w32 {:08X} {:08X}\n", 0x80180000 + i, word);
  }
  return text;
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

// A card file the player made read-only (0444; its missing owner write bit protects it
// from root too) is a write-protected card. The player is told once, at start; the
// title's raw frame writes fail (v0 0, as a write the card did not take) and leave the
// file as it is; a state load keeps the file, says so and plays on the state's card.
TEST(CardProgram, AWriteProtectedCardRefusesTheTitlesWritesAndAStateLoadKeepsIt) {
  const std::string main = demoSymbol("main");
  if (main.size() != 8) GTEST_SKIP() << "the demo's symbols cannot be read here";
  psx::test::TempDir dir{"card-protected"};
  const ChildResult first = runScript(dir, "step 30\nstate save scratch/a.state\nend\n");
  ASSERT_TRUE(says(first, "state saved scratch/a.state")) << first.out << first.err;
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  replaceFile(dir.path() / kCard, players);
  fs::permissions(dir.path() / kCard, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const ChildResult run = runScript(dir, "step 40\n" + frameWriter(main, kReturn) + "call " + main +
                                             " 0 3E8 80180000\ncall " + main +
                                             " 0 3E8 80180000\nstate load scratch/a.state\nstep 10\nend\n");
  const std::string log = run.out + run.err;
  EXPECT_TRUE(run.exited && run.status == 0) << log;
  EXPECT_EQ(count(log, fmt::format("[repl] call {}(a0=00000000,a1=000003E8,a2=80180000,a3=00000000) -> v0=00000000 ",
                                   main)),
            2u)
      << log;
  EXPECT_EQ(count(log, "the player is told: The memory card scratch/saves/card.mcr is write-protected, so saves "
                       "cannot be written to it. Make the file writable to save."),
            1u)
      << log;
  EXPECT_TRUE(says(run, "[repl] state loaded scratch/a.state; warning: the memory card scratch/saves/card.mcr is "
                        "write-protected (its file's mode is 0444): the file is kept as it is, and this run plays on "
                        "the state's card in memory, which the title cannot save to\n"))
      << log;
  EXPECT_TRUE(says(run, "frame=50 ready")) << log;
  EXPECT_EQ(slurp(dir.path() / kCard), players);
  EXPECT_EQ(fs::status(dir.path() / kCard).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(backups(dir.path() / "scratch" / "saves"), std::vector<std::string>{});
}

// A call whose guest code wrote a frame of the card and then faulted is undone: the
// card file is rewritten with the card as it was, what the call wrote is kept in a
// backup, and the reply and the log say both.
TEST(CardProgram, AFailedCallThatWroteTheCardSaysTheCardWasPutBackAndWhereItsWriteIsKept) {
  const std::string main = demoSymbol("main");
  if (main.size() != 8) GTEST_SKIP() << "the demo's symbols cannot be read here";
  psx::test::TempDir dir{"card-call"};
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  replaceFile(dir.path() / kCard, players);
  Bytes written = players;
  for (std::size_t i = 0; i < 128; ++i) written[1000 * 128 + i] = sourceByte(i);
  const ChildResult run =
      runScript(dir, "step 40\n" + frameWriter(main, kFault) + "call " + main + " 0 3E8 80180000\nstep 10\nend\n");
  const std::string log = run.out + run.err;
  EXPECT_TRUE(run.exited && run.status == 0) << log;
  const std::string told = "; the memory card file was rewritten to hold the card as it was before the call, and "
                           "what the call wrote to it is kept in " +
                           backupName(written);
  EXPECT_TRUE(says(run, "; the machine is as it was before the call" + told + "\n")) << log;
  EXPECT_TRUE(says(run, "call " + main + " wrote the memory card and failed" + told)) << log;
  EXPECT_EQ(slurp(dir.path() / kCard), players);
  EXPECT_EQ(slurp(dir.path() / backupName(written)), written);
}

// What stands at the card's lock and cannot serve as one (a hard link to another file, a
// symbolic link, a directory) is refused and left untouched; the run plays on a copy of
// the card in memory, which a state load changes without writing the card, and the
// player is told why.
TEST(CardProgram, ALockThatCannotBeTakenLeavesTheCardInMemoryAndSaysWhy) {
  psx::test::TempDir dir{"card-nolock"};
  const ChildResult first = runScript(dir, "step 30\nstate save scratch/a.state\nend\n");
  ASSERT_TRUE(says(first, "state saved scratch/a.state")) << first.out << first.err;
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  const fs::path lock = dir.path() / (kCard.string() + ".lock");
  const fs::path outside = dir.path() / "outside.txt";
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* why;
  } cases[] = {
      {"a hard link", [&] { fs::create_hard_link(outside, lock); }, "it is a hard link (2 names share the file)"},
      {"a symbolic link", [&] { fs::create_symlink(outside, lock); }, "it is a symbolic link"},
      {"a directory", [&] { fs::create_directory(lock); }, "it is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lock);
    std::ofstream(outside) << "another file\n";
    replaceFile(dir.path() / kCard, players);
    c.plant();
    const ChildResult run = runScript(dir, "state load scratch/a.state\nstep 10\nend\n");
    const std::string log = run.out + run.err;
    EXPECT_TRUE(run.exited && run.status == 0) << log;
    EXPECT_TRUE(says(run, fmt::format("the memory card scratch/saves/card.mcr's lock scratch/saves/card.mcr.lock "
                                      "cannot be taken ({}); this run plays on a copy in memory and writes nothing "
                                      "to the card",
                                      c.why)))
        << log;
    EXPECT_TRUE(says(run, fmt::format("the player is told: The memory card's lock file scratch/saves/card.mcr.lock "
                                      "cannot be used ({}). You can play, but saves made now are not written to the "
                                      "card.",
                                      c.why)))
        << log;
    EXPECT_TRUE(says(run, "[repl] state loaded scratch/a.state\n")) << log;
    EXPECT_EQ(slurp(dir.path() / kCard), players);
    EXPECT_EQ(slurp(outside), (Bytes{'a', 'n', 'o', 't', 'h', 'e', 'r', ' ', 'f', 'i', 'l', 'e', '\n'}));
    EXPECT_EQ(backups(dir.path() / "scratch" / "saves"), std::vector<std::string>{});
  }
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
}

// A lock file this user may only read still locks: the first copy holds it, a second
// copy started as a user (the lock's write permission withheld) opens it read-only,
// finds it held, is told and plays in memory. Neither writes into the lock file.
TEST(CardProgram, AReadOnlyLockFileStillLocksTheCardAgainstASecondCopy) {
  const auto user = asAUser();
  if (!user) GTEST_SKIP() << "running as root without setpriv, a lock's permissions cannot be withheld";
  psx::test::TempDir dir{"card-rolock"};
  const fs::path lock = dir.path() / (kCard.string() + ".lock");
  fs::create_directories(lock.parent_path());
  std::ofstream(lock) << "kept\n";
  fs::permissions(lock, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const ServerRun one = startServer(dir, psx::test::freeLoopbackPort());
  ASSERT_EQ(one.token.size(), 64u);
  EXPECT_TRUE(one.post("pause").starts_with("paused at frame "));
  EXPECT_TRUE(one.post("step 30").starts_with("step +30 (frame "));
  EXPECT_EQ(one.post("state save scratch/a.state"), "state saved scratch/a.state\n");
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  replaceFile(dir.path() / kCard, players);

  const ChildResult two = runScript(dir, "state load scratch/a.state\nstep 10\nend\n", {}, *user);
  const std::string log = two.out + two.err;
  EXPECT_TRUE(two.exited && two.status == 0) << log;
  EXPECT_TRUE(says(two, "the memory card scratch/saves/card.mcr is in use by another running instance (process "))
      << log;
  EXPECT_TRUE(says(two, "the player is told: The memory card is in use by another copy of the game.")) << log;
  EXPECT_TRUE(says(two, "[repl] state loaded scratch/a.state\n")) << log;
  EXPECT_EQ(slurp(dir.path() / kCard), players);
  EXPECT_EQ(one.post("quit"), "quitting\n");
  const ChildResult result = one.child->finish();
  EXPECT_TRUE(result.exited && result.status == 0) << result.out << result.err;
  EXPECT_EQ(slurp(lock), (Bytes{'k', 'e', 'p', 't', '\n'}));
}

// A run of tvl whose syncs of the files with `part` in their names wait for the test (the
// slow-fsync shim's hold), every sync taking 1 s as well: the test acts while such a file
// is synced, as another program would, then lets the run go on. The output goes to a
// file, read once the run ends.
class HeldRun {
 public:
  HeldRun(const psx::test::TempDir& dir, const std::string& part, const std::string& script,
          const std::vector<std::string>& wrapper = {})
      : hold_(dir.path() / "hold"), output_(dir.path() / "output.txt") {
    const fs::path scriptPath = dir.path() / "script.txt";
    std::ofstream(scriptPath) << script;
    std::map<std::string, std::string> env = tvl::test::consoleEnv(dir.path());
    env.merge(tvl::test::slowDiskEnv("1000"));
    env["TVL_SLOW_FSYNC_HOLD"] = hold_.string();
    env["TVL_SLOW_FSYNC_HOLD_NAME"] = part;
    std::vector<std::string> argv = wrapper;
    for (std::string& word : tvl::test::consoleCommand(dir.path(), scriptPath, " > '" + output_.string() + "' 2>&1"))
      argv.push_back(std::move(word));
    child_ = std::make_unique<psx::platform::test::Child>(argv, env);
  }
  // Waits (generously) until such a file is being synced; false when the run never gets there.
  bool waitUntilHeld() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!fs::exists(hold_.string() + ".held")) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void release() const { std::ofstream(hold_.string() + ".go") << "go\n"; }
  // Lets the run go on (if it was not let go) and waits for its end: how it ended and its log.
  ChildResult finish() {
    release();
    ChildResult result = child_->finish();
    const Bytes log = slurp(output_);
    result.out.assign(log.begin(), log.end());
    return result;
  }

 private:
  fs::path hold_;
  fs::path output_;
  std::unique_ptr<psx::platform::test::Child> child_;
};

// Another program replaces the card (a new file renamed over it) while this run's write
// of the card is being synced: just before its rename the write finds the other card,
// keeps it in a backup and says so, as for a card replaced before the write began. Both
// a state load (whose reply names the backup of the card it replaced) and a title's save.
TEST(CardProgram, ACardReplacedWhileTheCardIsBeingWrittenIsKeptInABackup) {
  const std::string main = demoSymbol("main");
  struct Case {
    const char* what;
    bool titleSave;
  };
  for (const Case c : {Case{"a state load", false}, Case{"a title's save", true}}) {
    SCOPED_TRACE(c.what);
    if (c.titleSave && main.size() != 8) {
      std::printf("the demo's symbols cannot be read here: the title's save is not tried\n");
      continue;
    }
    psx::test::TempDir dir{"card-during"};
    const ChildResult first = runScript(dir, "step 30\nstate save scratch/a.state\nend\n");
    ASSERT_TRUE(says(first, "state saved scratch/a.state")) << first.out << first.err;
    const Bytes formatted = slurp(dir.path() / kCard);
    const Bytes players = cardWithSave("BESLES-17213TARVOLO");
    const Bytes other = cardWithSave("BESLES-17213OTHERTOOL");
    replaceFile(dir.path() / kCard, players);
    const std::string script = c.titleSave ? "step 40\n" + frameWriter(main, kReturn) + "call " + main +
                                                 " 0 3E8 80180000\nstep 10\nend\n"
                                           : "state load scratch/a.state\nstep 10\nend\n";
    HeldRun run(dir, ".card.mcr.tvl-write.", script);
    ASSERT_TRUE(run.waitUntilHeld()) << run.finish().out;
    replaceFile(dir.path() / kCard, other);
    const ChildResult r = run.finish();
    const std::string& log = r.out;
    EXPECT_TRUE(r.exited && r.status == 0) << log;
    std::string told = "card image scratch/saves/card.mcr was changed by another program while this run wrote it; "
                       "what it held is kept in " + backupName(other);
    if (!c.titleSave) told += " (what it held before is kept in " + backupName(players) + ")";
    EXPECT_TRUE(log.find(told) != std::string::npos) << log;
    EXPECT_EQ(slurp(dir.path() / backupName(other)), other);
    if (c.titleSave) {
      Bytes saved = players;
      for (std::size_t i = 0; i < 128; ++i) saved[1000 * 128 + i] = sourceByte(i);
      EXPECT_EQ(count(log, fmt::format("[repl] call {}(a0=00000000,a1=000003E8,a2=80180000,a3=00000000) -> "
                                       "v0=00000001 ", main)), 1u) << log;
      EXPECT_EQ(slurp(dir.path() / kCard), saved);
      EXPECT_EQ(backups(dir.path() / "scratch" / "saves"), std::vector<std::string>{fs::path(backupName(other)).filename().string()});
    } else {
      EXPECT_TRUE(log.find("[repl] state loaded scratch/a.state; the player's previous memory card is kept in " +
                           backupName(other) + "\n") != std::string::npos)
          << log;
      EXPECT_EQ(slurp(dir.path() / kCard), formatted);
      EXPECT_EQ(slurp(dir.path() / backupName(players)), players);
    }
    EXPECT_EQ(strayFiles(dir.path() / "scratch" / "saves"), std::vector<std::string>{});
  }
}

// A file another program makes at a backup's name while the backup is being synced (its
// name was free when it was chosen) is never replaced: the backup takes the next name.
TEST(CardProgram, ABackupNameTakenWhileTheBackupIsBeingWrittenIsPassedOver) {
  psx::test::TempDir dir{"card-backup-race"};
  const ChildResult first = runScript(dir, "step 30\nstate save scratch/a.state\nend\n");
  ASSERT_TRUE(says(first, "state saved scratch/a.state")) << first.out << first.err;
  const Bytes formatted = slurp(dir.path() / kCard);
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  replaceFile(dir.path() / kCard, players);
  const fs::path named = dir.path() / backupName(players);
  HeldRun run(dir, "." + named.filename().string() + ".tvl-write.", "state load scratch/a.state\nend\n");
  ASSERT_TRUE(run.waitUntilHeld()) << run.finish().out;
  ASSERT_FALSE(fs::exists(named));
  const std::string note = "the player's note\n";
  std::ofstream(named) << note;
  const ChildResult r = run.finish();
  const std::string& log = r.out;
  EXPECT_TRUE(r.exited && r.status == 0) << log;
  const std::string numbered = backupName(players).substr(0, backupName(players).size() - 4) + ".1.bak";
  EXPECT_TRUE(log.find("[repl] state loaded scratch/a.state; the player's previous memory card is kept in " +
                       numbered + "\n") != std::string::npos)
      << log;
  EXPECT_TRUE(log.find(backupName(players) + " holds other bytes and is kept as it is; the backup is " + numbered) !=
              std::string::npos)
      << log;
  EXPECT_EQ(slurp(named), Bytes(note.begin(), note.end()));
  EXPECT_EQ(slurp(dir.path() / numbered), players);
  EXPECT_EQ(slurp(dir.path() / kCard), formatted);
  EXPECT_EQ(strayFiles(dir.path() / "scratch" / "saves"), std::vector<std::string>{});
}

// A writable card (0644) in a folder this user may not make files in (0555) is played
// as a write-protected card: the player is told once why (the folder), the title's saves
// fail without a word of temporaries, and a state load plays its card in memory, the
// file and the folder kept as they are.
TEST(CardProgram, ACardInAFolderThisUserCannotWriteIsToldOnceAndAStateLoadPlaysInMemory) {
  const auto user = asAUser();
  if (!user) GTEST_SKIP() << "running as root without setpriv, the folder's permissions cannot be held to";
  const std::string main = demoSymbol("main");
  psx::test::TempDir dir{"card-folder"};
  const ChildResult first = runScript(dir, "step 30\nstate save scratch/a.state\nend\n");
  ASSERT_TRUE(says(first, "state saved scratch/a.state")) << first.out << first.err;
  const Bytes players = cardWithSave("BESLES-17213TARVOLO");
  replaceFile(dir.path() / kCard, players);
  const fs::path saves = dir.path() / "scratch" / "saves";
  const auto before = strayFiles(saves);
  const fs::perms sealed = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(saves, sealed);

  std::string script = "step 40\n";
  if (main.size() == 8) {
    script += frameWriter(main, kReturn) + "call " + main + " 0 3E8 80180000\ncall " + main + " 0 3E8 80180000\n";
  }
  const ChildResult run = runScript(dir, script + "state load scratch/a.state\nstep 10\nend\n", {}, *user);
  fs::permissions(saves, fs::perms::owner_all, fs::perm_options::add);
  const std::string log = run.out + run.err;
  EXPECT_TRUE(run.exited && run.status == 0) << log;
  EXPECT_EQ(count(log, "the player is told: The memory card scratch/saves/card.mcr cannot be saved to: you may not "
                       "make files in its folder scratch/saves. Make the folder writable to save."),
            1u)
      << log;
  EXPECT_EQ(count(log, "the player is told: "), 1u) << log;
  if (main.size() == 8) {
    EXPECT_EQ(count(log, fmt::format("[repl] call {}(a0=00000000,a1=000003E8,a2=80180000,a3=00000000) -> "
                                     "v0=00000000 ", main)),
              2u)
        << log;
  }
  EXPECT_EQ(log.find("could not create"), std::string::npos) << log;
  EXPECT_TRUE(says(run, "[repl] state loaded scratch/a.state; warning: the memory card scratch/saves/card.mcr cannot "
                        "be written: this user may not make files in its folder scratch/saves (its mode is 0555): "
                        "the file is kept as it is, and this run plays on the state's card in memory, which the "
                        "title cannot save to\n"))
      << log;
  EXPECT_TRUE(says(run, "frame=50 ready")) << log;
  EXPECT_EQ(slurp(dir.path() / kCard), players);
  EXPECT_EQ(strayFiles(saves), before);
  EXPECT_EQ(backups(saves), std::vector<std::string>{});
}

}  // namespace
