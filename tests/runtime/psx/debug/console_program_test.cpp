// The program tvl on the demo disc with a piped stdin script: the console's steps,
// and the memory, register, guest-call, watch, pad, state, settings, scene and
// ordering-table verbs with their replies in the log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/psx/cd/disc.h"
#include "runtime/psx/cd/iso9660.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/debug/server_program.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/demo_symbol.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

using psx::platform::test::kUnset;

// The demo's memset, from its symbol table.
std::string demoSymbol(const std::string& name) {
  return psx::test::symbolAddress(MIPS_NM, DEMO_ELF, name);
}

struct ScriptRun {
  psx::platform::test::ChildResult result;
  std::vector<std::string> replies;  // the text of each "[repl]" log line, in order
};

ScriptRun runScript(const psx::test::TempDir& dir, const std::string& script,
                    const std::map<std::string, std::string>& extra = {}) {
  const std::string scriptPath = (dir.path() / "script.txt").string();
  if (std::FILE* f = std::fopen(scriptPath.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  const std::string command =
      "cd '" + dir.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < '" + scriptPath + "'";
  std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
      {"VARNELT_DISC", TVL_DEMO_DISC},
      {"VARNELT_TVL_DISC", kUnset},
      {"VARNELT_NATIVE_FRAMES", kUnset},
      {"VARNELT_SHOW_WINDOW", kUnset},
      {"VARNELT_DEBUG_SERVER", kUnset},
      {"VARNELT_SETTINGS", kUnset},
      {"VARNELT_LOAD_STATE", kUnset},
      {"VARNELT_REPL", "1"},
      {"VARNELT_NOPACE", "1"},
  };
  for (const auto& [key, value] : extra) env[key] = value;
  ScriptRun run;
  run.result = psx::platform::test::runChild({"/bin/bash", "-c", command}, env);
  const std::string log = run.result.out + run.result.err;
  constexpr std::string_view kTag = "[repl] ";
  std::size_t at = 0;
  while ((at = log.find(kTag, at)) != std::string::npos) {
    const std::size_t end = log.find('\n', at);
    run.replies.push_back(log.substr(at + kTag.size(), end - at - kTag.size()));
    at = end;
  }
  return run;
}

bool has(const ScriptRun& run, const std::string& line) {
  for (const std::string& r : run.replies) {
    if (r == line) return true;
  }
  return false;
}

bool contains(const ScriptRun& run, const std::string& prefix, const std::string& inner) {
  for (const std::string& r : run.replies) {
    if (r.starts_with(prefix) && r.find(inner) != std::string::npos) return true;
  }
  return false;
}

bool hasPrefix(const ScriptRun& run, const std::string& prefix) {
  for (const std::string& r : run.replies) {
    if (r.starts_with(prefix)) return true;
  }
  return false;
}

TEST(ConsoleProgram, APipedScriptDrivesTheDemo) {
  const std::string memset = demoSymbol("memset");
  ASSERT_EQ(memset.size(), 8u) << "no memset in " << DEMO_ELF;
  psx::test::TempDir dir{"console-program"};
  const std::string script = fmt::format(
      "r 80180000 0\n"
      "step 40\n"
      "regs\n"
      "renderpath\n"
      "shot\n"
      "call {0} 80180000 AB 4\n"
      "r 80180000 4\n"
      "w32 80180004 DEADBEEF\n"
      "rw 80180004 1\n"
      "watch 80180000 80180004\n"
      "w8 80180001 5\n"
      "w8 80180004 5\n"
      "hits\n"
      "hold FFBF\n"
      "step 3\n"
      "rw 80010004 1\n"
      "hold FFFF\n"
      "run 3\n"
      "rw 80010004 1\n"
      "state save scratch/demo.state\n"
      "state load scratch/missing.state\n"
      "state restore scratch/demo.state\n"
      "spu scratch/spu/chip.bin\n"
      "dumpram scratch/ram/main.bin\n"
      "spu\n"
      "cvar VARNELT_NOPACE 1\n"
      "cvar VARNELT_NOPE 1\n"
      "scene\n"
      "otattr watch 80180000 8\n"
      "otattr who 80180000 8\n"
      "otattr packets\n"
      "bogus 1\n"
      "\n"
      "end\n",
      memset);
  const ScriptRun run = runScript(dir, script);
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  const std::vector<std::string> expected = {
      "frame=0 ready",
      "80180000:",
      "frame=40 ready",
      "80180000: AB AB AB AB",
      "render path = record",
      // The demo shows 240 lines (vertical display range 24 to 264).
      "shot -> scratch/screenshots/dbg.png [render path = record] guest_scan=240",
      "[80180004] <- DEADBEEF",
      "80180004: DEADBEEF",
      "watch [80180000,80180004)",
      "[80180001] <- 05",
      "[80180004] <- 05",
      "watch hits=1",
      // The skeleton reads the pad into its status block once its boot is done.
      "frame=43 ready",
      "80010004: 0000FFBF",
      "frame=46 ready",
      "80010004: 0000FFFF",
      "state saved scratch/demo.state",
      "usage: state save <path> | state load <path>",
      "cvar VARNELT_NOPACE refused: read once at start; set it in the environment for the next run",
      "dumpram -> scratch/ram/main.bin (+ .spad)",
      "cvar VARNELT_NOPE = 1 -> REJECTED",
      "watch[0] = [0x80180000,0x80180008) (2 words) \xE2\x80\x94 slots 1/8, 2/16384 words used",
      "who 0x80180000..0x80180008 (word-granular, coalesced runs):",
      "  [0x00180000,0x00180008) NEVER WRITTEN since watch registered",
      "? bogus",
  };
  for (const std::string& line : expected) EXPECT_TRUE(has(run, line)) << line;
  EXPECT_TRUE(hasPrefix(run, fmt::format("call {}(a0=80180000,a1=000000AB,a2=00000004,a3=00000000) -> v0=80180000 v1=",
                                         memset)));
  EXPECT_TRUE(hasPrefix(run, " r0 =00000000 r1 ="));
  EXPECT_TRUE(hasPrefix(run, " hi="));
  EXPECT_TRUE(hasPrefix(run, "state load REFUSED: "));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "scratch" / "demo.state"));
  // The frame is the display presenter's count of built pictures.
  EXPECT_TRUE(contains(run, "[scene] f", " OT@0x8"));
  EXPECT_TRUE(contains(run, "[scene] f", " totals: poly="));
  EXPECT_TRUE(hasPrefix(run, "GTE RTPS/RTPT calls this frame by fn ("));
  // The SPU core's state stream, with the size the reply names.
  std::uint64_t spuBytes = 0;
  for (const std::string& r : run.replies) {
    const std::string prefix = "spu -> scratch/spu/chip.bin bytes=";
    if (r.starts_with(prefix)) spuBytes = std::stoull(r.substr(prefix.size()));
  }
  EXPECT_GT(spuBytes, 0u);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "scratch" / "spu" / "chip.bin", ec), spuBytes);
  EXPECT_TRUE(has(run, "usage: spu <path>"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "scratch" / "ram" / "main.bin", ec), 2u * 1024 * 1024);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "scratch" / "ram" / "main.bin.spad", ec), 1024u);
  // The script's end ends the session after 46 steps.
  const std::string log = run.result.out + run.result.err;
  EXPECT_NE(log.find("was ended from the console after 46 step(s)"), std::string::npos);
}

TEST(ConsoleProgram, TheEndOfInputEndsTheRunLikeQuit) {
  psx::test::TempDir dir{"console-program"};
  const ScriptRun run = runScript(dir, "step 2\n");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_TRUE(has(run, "frame=2 ready"));
  const std::string log = run.result.out + run.result.err;
  EXPECT_NE(log.find("was ended from the console after 2 step(s)"), std::string::npos);
}

// A hidden run has no report form: B ends its report at once and the console prompts
// again. A title option set from the console reaches the Game's copy: with fps60 on,
// the demo drawing every second field gets in-betweens; a setting read only at start
// is refused with its reason.
TEST(ConsoleProgram, RunTimeSettingsTakeEffectAndBInAHiddenRunReturnsToThePrompt) {
  psx::test::TempDir dir{"console-program"};
  const ScriptRun run = runScript(dir,
                                  "step 4\n"
                                  "key b tap\n"
                                  "step 12\n"
                                  "w16 8001004C 2\n"
                                  "cvar fps60 true\n"
                                  "step 30\n"
                                  "cvar VARNELT_WATCHDOG 9\n"
                                  "cvar ires 3\n"
                                  "key escape tap\n"
                                  "step 2\n"
                                  "menu\n"
                                  "end\n",
                                  {{"VARNELT_ASSET_DIR", TVL_ASSET_DIR}});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  const std::string log = run.result.out + run.result.err;
  EXPECT_NE(log.find("the overlay cannot show the report form; nothing saved"), std::string::npos) << log;
  EXPECT_TRUE(has(run, "frame=16 ready")) << log;
  EXPECT_TRUE(has(run, "cvar fps60 = true -> ok"));
  EXPECT_NE(log.find("toggle=\"fps60\" \"60 frames per second\" = \"On\""), std::string::npos) << log;
  EXPECT_TRUE(has(run, "cvar VARNELT_WATCHDOG refused: read once at start; set it in the environment for the next run"));
  EXPECT_NE(log.find("toggle=\"ires\" \"Internal resolution\" = \"X3\""), std::string::npos) << log;
  EXPECT_TRUE(has(run, "frame=46 ready"));
  // The run-end line of the in-between replay: some were shown.
  const std::size_t at = log.find("in-between(s) shown");
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t semi = log.rfind("; ", at);
  ASSERT_NE(semi, std::string::npos);
  EXPECT_GT(std::stoul(log.substr(semi + 2)), 0u) << log.substr(semi, at - semi);
  EXPECT_EQ(log.find("fps60 refused"), std::string::npos);
}

// The width and height a PNG file's header gives; 0x0 when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[24] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h) || h[1] != 'P' || h[12] != 'I') return {0, 0};
  const auto word = [&](int at) {
    return std::uint32_t{h[at]} << 24 | std::uint32_t{h[at + 1]} << 16 | std::uint32_t{h[at + 2]} << 8 | h[at + 3];
  };
  return {word(16), word(20)};
}

// F11 on an X server without a window manager (Xvfb, 1280x800): fullscreen is asked
// for and then turned off again, and the window's picture is the windowed size once
// more, in the log and in the picture the player sees.
TEST(ConsoleProgram, FullscreenOffWithoutAWindowManagerGivesTheWindowedSizeBack) {
  psx::test::XDisplay server{"1280x800x24"};
  ASSERT_FALSE(server.name().empty()) << "no X server could be started";
  psx::test::TempDir dir{"console-program"};
  const std::string before = (dir.path() / "before.png").string(), after = (dir.path() / "after.png").string();
  const ScriptRun run = runScript(dir,
                                  "step 4\n"
                                  "pshot " + before + "\n"
                                  "key F11 tap\n"
                                  "step 10\n"
                                  "key F11 tap\n"
                                  "step 10\n"
                                  "pshot " + after + "\n"
                                  "step 2\n"
                                  "end\n",
                                  {{"DISPLAY", server.name()},
                                   {"WAYLAND_DISPLAY", kUnset},
                                   {"VARNELT_SHOW_WINDOW", "1"},
                                   {"VARNELT_NO_AUDIO", "1"},
                                   {"VARNELT_SETTINGS", (dir.path() / "settings.ini").string()},
                                   {"VARNELT_ASSET_DIR", TVL_ASSET_DIR}});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  const std::string log = run.result.out + run.result.err;
  EXPECT_NE(log.find("[render] window 960x720 pixels shown"), std::string::npos) << log;
  EXPECT_NE(log.find("[render] fullscreen on: "), std::string::npos) << log;
  EXPECT_NE(log.find("[render] fullscreen off: window 960x720, 960x720 pixels"), std::string::npos) << log;
  EXPECT_EQ(pngSize(before), (std::pair<std::uint32_t, std::uint32_t>{960, 720})) << log;
  EXPECT_EQ(pngSize(after), (std::pair<std::uint32_t, std::uint32_t>{960, 720})) << log;
}

// Keys typed from the console in a hidden run act as the keyboard's: Enter and Space
// each advance the menu's focused toggle (the aspect ratio, first on the Display page).
// On the Game page, which has no rows, Enter leaves the Display page's row alone.
TEST(ConsoleProgram, EnterAndSpaceFromTheConsoleChangeTheFocusedMenuRowInAHiddenRun) {
  psx::test::TempDir dir{"console-program"};
  const ScriptRun run = runScript(dir,
                                  "step 4\n"
                                  "key escape tap\n"
                                  "step 8\n"
                                  "key return tap\n"
                                  "step 8\n"
                                  "menu\n"
                                  "key space tap\n"
                                  "step 8\n"
                                  "menu\n"
                                  "key right tap\n"
                                  "step 8\n"
                                  "key return tap\n"
                                  "step 8\n"
                                  "menu\n"
                                  "end\n",
                                  {{"VARNELT_ASSET_DIR", TVL_ASSET_DIR}});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  const std::string log = run.result.out + run.result.err;
  const std::size_t wide = log.find("toggle=\"aspect\" \"Aspect ratio\" = \"16:9\"");
  ASSERT_NE(wide, std::string::npos) << log;
  const std::string narrow = "toggle=\"aspect\" \"Aspect ratio\" = \"21:9\"";
  const std::size_t first = log.find(narrow, wide);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(narrow, first + 1), std::string::npos) << "Enter on the Game page changed a hidden row\n" << log;
  EXPECT_NE(log.find("pane 1 [SELECTED] [shown]: 0 row(s)"), std::string::npos) << log;
}

TEST(ConsoleProgram, PadFrameProbesPokeEveryFrameAndDumpTheScene) {
  psx::test::TempDir dir{"console-program"};
  const ScriptRun run = runScript(dir, "step 3\nw16 80180000 0\nr 80180000 2\nstep\nr 80180000 2\nend\n",
                                  {{"VARNELT_GUEST_POKE", "80180000:1234:2"}, {"VARNELT_PAD_DUMP_AT", "0"}});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  const std::vector<std::string> expected = {"frame=0 ready", "frame=3 ready", "[80180000] <- 0000", "80180000: 00 00", "frame=4 ready",
                                             "80180000: 34 12"};
  std::vector<std::string> got;
  for (const std::string& r : run.replies) got.push_back(r);
  EXPECT_EQ(got, expected);
  std::ifstream scene(dir.path() / "scratch" / "bin" / "padscene_0.txt");
  std::string first;
  std::getline(scene, first);
  EXPECT_TRUE(first.starts_with("[scene] f") && first.find(" OT@0x8") != std::string::npos) << first;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "scratch" / "bin" / "padram_0.bin", ec), 2u * 1024 * 1024);
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(ConsoleProgram, AnXaChannelIsDumpedToAWavFromTheChdImage) {
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(TVL_DEMO_DISC));
  const auto music = psx::cd::iso9660::find(
      [&](std::uint32_t lba, std::uint8_t* out) { return disc.readSector(lba, out); }, "\\DATA\\MUSIC.XA;1");
  ASSERT_TRUE(music.has_value());
  psx::test::TempDir dir{"console-program"};
  const std::string script = fmt::format("xadump 0 {0} scratch/xa/music.wav 1\nxadump 0 {0} scratch/x.wav 121\n"
                                         "xadump 0 {0}\nend\n",
                                         music->lba);
  const ScriptRun run = runScript(dir, script);
  ASSERT_TRUE(run.result.exited);
  EXPECT_TRUE(has(run, "xadump: 121 seconds is more than the limit of 120"));
  EXPECT_TRUE(has(run, "usage: xadump <channel> <lba> <path> [seconds]"));
  std::uint32_t frames = 0;
  for (const std::string& r : run.replies) {
    if (r.starts_with("xadump -> scratch/xa/music.wav (") && r.ends_with(" frames @ 44100 Hz)")) {
      frames = static_cast<std::uint32_t>(std::stoul(r.substr(std::string("xadump -> scratch/xa/music.wav (").size())));
    }
  }
  ASSERT_GT(frames, 0u);
  EXPECT_LE(frames, 44100u);  // one second at most
  std::ifstream in(dir.path() / "scratch" / "xa" / "music.wav", std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(wav.size(), 44u + frames * 4u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(wav, 4), 36u + frames * 4u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 24), 44100u);
  EXPECT_EQ(le32(wav, 28), 44100u * 4u);
  EXPECT_EQ(le32(wav, 40), frames * 4u);
  EXPECT_NE(wav.find_first_not_of('\0', 44), std::string::npos);  // not silence
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "scratch" / "x.wav"));
}

using psx::test::postCommand;

using psx::test::ServerRun;
using psx::test::startServer;

// Steps a paused run by n fields and waits until they ran (a frame is built per field),
// however slowly the machine runs them.
bool stepAndWait(std::uint16_t port, const std::string& token, long n) {
  const std::string reply = postCommand(port, token, "step " + std::to_string(n));
  const std::string head = "step +" + std::to_string(n) + " (frame ";
  if (!reply.starts_with(head)) return false;
  return psx::test::waitForFrame(port, token, std::stol(reply.substr(head.size())) + n);
}

TEST(ServerProgram, TheRunningDemoIsDrivenOverLoopbackUntilItIsToldToQuit) {
  psx::test::TempDir dir{"server-program"};
  const std::uint16_t port = psx::test::freeLoopbackPort();
  ServerRun server = startServer(dir, port);
  ASSERT_EQ(server.token.size(), 64u);
  psx::platform::test::Child& child = *server.child;
  const std::string& token = server.token;
  const std::filesystem::path& tokenFile = server.tokenFile;
  EXPECT_TRUE(postCommand(port, token, "pause").starts_with("paused at frame "));
  // Past the skeleton's boot, which does not read the pad yet.
  EXPECT_TRUE(stepAndWait(port, token, 45));
  const std::string frame = postCommand(port, token, "frame");
  EXPECT_TRUE(frame.starts_with("frame=") && frame.find(" paused=1 disp=(") != std::string::npos) << frame;
  EXPECT_EQ(postCommand(port, token, "hold FFBF").find("refused"), std::string::npos);
  EXPECT_TRUE(stepAndWait(port, token, 3));
  EXPECT_EQ(postCommand(port, token, "rw 80010004 1"), "80010004: 0000FFBF\n");
  EXPECT_EQ(postCommand(port, token, "state save /etc/x"),
            "refused: '/etc/x' is absolute; the debug server writes only under scratch/\n");
  EXPECT_EQ(postCommand(port, token, "state load /etc/passwd"),
            "refused: '/etc/passwd' is absolute; the debug server loads states only from under scratch/\n");
  EXPECT_EQ(postCommand(port, (token[0] == '0' ? "1" : "0") + token.substr(1), "rw 80010004 1").substr(0, 9), "refused: ");
  EXPECT_EQ(postCommand(port, token, "quit"), "quitting\n");
  const psx::platform::test::ChildResult result = child.finish();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE((result.out + result.err).find("was asked to quit"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
}

// Two runs with the debug server side by side: each keeps its own token in its own
// file, each answers its own token only, and each file goes with its run (the second
// ends on SIGTERM).
TEST(ServerProgram, TwoInstancesKeepTheirOwnTokens) {
  psx::test::TempDir dir{"server-two"};
  const std::uint16_t first = psx::test::freeLoopbackPort();
  std::uint16_t second = psx::test::freeLoopbackPort();
  while (second == first) second = psx::test::freeLoopbackPort();
  ServerRun one = startServer(dir, first);
  const std::string& tokenOne = one.token;
  ASSERT_EQ(tokenOne.size(), 64u);
  ServerRun two = startServer(dir, second);
  const std::string& tokenTwo = two.token;
  ASSERT_EQ(tokenTwo.size(), 64u);
  EXPECT_NE(tokenOne, tokenTwo);
  EXPECT_TRUE(postCommand(first, tokenOne, "pause").starts_with("paused at frame "));
  EXPECT_TRUE(postCommand(second, tokenTwo, "pause").starts_with("paused at frame "));
  EXPECT_EQ(postCommand(first, tokenTwo, "pause").substr(0, 9), "refused: ");
  EXPECT_EQ(postCommand(second, tokenOne, "pause").substr(0, 9), "refused: ");

  two.child->signal(SIGTERM);
  const psx::platform::test::ChildResult ended = two.child->finish();
  EXPECT_FALSE(std::filesystem::exists(two.tokenFile));
  EXPECT_TRUE(std::filesystem::exists(one.tokenFile));
  EXPECT_TRUE(postCommand(first, tokenOne, "frame").starts_with("frame="));
  EXPECT_EQ(postCommand(first, tokenOne, "quit"), "quitting\n");
  const psx::platform::test::ChildResult result = one.child->finish();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(std::filesystem::exists(one.tokenFile));
}

}  // namespace

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Links planted in scratch/ by someone else: the server's verbs refuse a symbolic link
// and replace a hard link with a file of their own, and what the links led to keeps its
// bytes. A capture ended by SIGTERM keeps a header whose sizes cover its data.
TEST(ServerProgram, PlantedLinksInScratchAreRefusedOrReplacedAndACaptureSurvivesSigterm) {
  psx::test::TempDir dir{"server-links"};
  namespace fs = std::filesystem;
  const std::uint16_t port = psx::test::freeLoopbackPort();
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir.path() / "scratch");
  for (const char* name : {"wav.bin", "state.bin", "ram.bin", "sym.bin"}) std::ofstream(outside / name) << "keep";
  fs::create_hard_link(outside / "wav.bin", dir.path() / "scratch" / "hard.wav");
  fs::create_hard_link(outside / "state.bin", dir.path() / "scratch" / "hard.state");
  fs::create_hard_link(outside / "ram.bin", dir.path() / "scratch" / "hard.bin");
  fs::create_symlink(outside / "sym.bin", dir.path() / "scratch" / "sym.wav");
  fs::create_directory_symlink(outside, dir.path() / "scratch" / "out");
  ServerRun server = startServer(dir, port);
  ASSERT_EQ(server.token.size(), 64u);
  psx::platform::test::Child& child = *server.child;
  const std::string& token = server.token;
  const std::filesystem::path& tokenFile = server.tokenFile;
  EXPECT_EQ(postCommand(port, token, "wav scratch/sym.wav"),
            "refused: 'scratch/sym.wav' passes through the symbolic link 'scratch/sym.wav'\n");
  EXPECT_EQ(postCommand(port, token, "dumpram scratch/out/ram.bin"),
            "refused: 'scratch/out/ram.bin' passes through the symbolic link 'scratch/out'\n");
  EXPECT_EQ(postCommand(port, token, "dumpram scratch/hard.bin"), "dumpram -> scratch/hard.bin (+ .spad)\n");
  EXPECT_EQ(postCommand(port, token, "state save scratch/hard.state"), "state saved scratch/hard.state\n");
  EXPECT_EQ(postCommand(port, token, "wav scratch/hard.wav"), "wav -> scratch/hard.wav\n");
  // Some fields of sound in, however fast or slowly this build and machine run the demo.
  const fs::path capture = dir.path() / "scratch" / "hard.wav";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (std::error_code ec; !(fs::file_size(capture, ec) > 44 + 16384 && !ec);) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no sound captured";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child.signal(SIGTERM);
  const psx::platform::test::ChildResult result = child.finish();
  for (const char* name : {"wav.bin", "state.bin", "ram.bin", "sym.bin"}) EXPECT_EQ(slurp(outside / name), "keep") << name;
  EXPECT_EQ(fs::file_size(dir.path() / "scratch" / "hard.bin"), 2u * 1024 * 1024);
  EXPECT_GT(fs::file_size(dir.path() / "scratch" / "hard.state"), 4u);
  // The capture: a header whose sizes cover the data, short by at most one field's
  // append (the signal may fall between a write and its size update).
  const std::string wav = slurp(dir.path() / "scratch" / "hard.wav");
  ASSERT_GT(wav.size(), 44u) << result.out << result.err;
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  const std::uint32_t data = le32(wav, 40);
  EXPECT_EQ(le32(wav, 4), data + 36);
  EXPECT_GT(data, 0u);
  EXPECT_LE(data, wav.size() - 44);
  EXPECT_LE(wav.size() - 44 - data, 4u * 2048);
  EXPECT_FALSE(fs::exists(tokenFile));
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Files outside scratch/ that links in scratch/ lead to, each holding "keep".
void plantOutside(const fs::path& outside, std::initializer_list<const char*> names) {
  fs::create_directories(outside);
  for (const char* name : names) std::ofstream(outside / name) << "keep";
}

// The picture verbs, the VRAM and SPU dumps and a picture sequence armed now and
// written at later presents: a hard link at the name is replaced by a file of the
// verb's own, a symbolic link at the name or on the way is refused, and a sequence
// directory swapped for a link after arming gets its pictures in the directory that was
// held, never through the link.
TEST(ServerProgram, PictureVerbsAndAnArmedSequenceWriteFreshFilesIntoTheDirectoriesTheyHeld) {
  psx::test::TempDir dir{"server-pictures"};
  const std::uint16_t port = psx::test::freeLoopbackPort();
  const fs::path outside = dir.path() / "outside";
  const fs::path scratch = dir.path() / "scratch";
  plantOutside(outside, {"shot.bin", "vram.bin", "raw.bin", "spu.bin", "seq.bin", "sym.bin"});
  fs::create_directories(scratch / "seq");
  fs::create_hard_link(outside / "shot.bin", scratch / "hard.png");
  fs::create_hard_link(outside / "vram.bin", scratch / "hard.ppm");
  fs::create_hard_link(outside / "raw.bin", scratch / "hard.raw");
  fs::create_hard_link(outside / "spu.bin", scratch / "hard.spu");
  fs::create_hard_link(outside / "seq.bin", scratch / "seq" / "p0000.ppm");
  fs::create_symlink(outside / "sym.bin", scratch / "sym.png");
  fs::create_directory_symlink(outside, scratch / "out");
  ServerRun server = startServer(dir, port);
  ASSERT_EQ(server.token.size(), 64u);
  psx::platform::test::Child& child = *server.child;
  const std::string& token = server.token;
  EXPECT_TRUE(postCommand(port, token, "pause").starts_with("paused at frame "));
  // A few fields in, so that a record picture has been presented.
  ASSERT_TRUE(stepAndWait(port, token, 40));
  const auto waitFor = [](const fs::path& file) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(file);
  };

  const struct {
    const char* command;
    const char* reply;
  } refused[] = {
      {"shot scratch/sym.png", "refused: 'scratch/sym.png' passes through the symbolic link 'scratch/sym.png'\n"},
      {"vramraw scratch/sym.png", "refused: 'scratch/sym.png' passes through the symbolic link 'scratch/sym.png'\n"},
      {"shot scratch/out/shot.png", "refused: 'scratch/out/shot.png' passes through the symbolic link 'scratch/out'\n"},
      {"preseq 2 scratch/out", "refused: 'scratch/out' passes through the symbolic link 'scratch/out'\n"},
      {"preseq 2 scratch/out/seq", "refused: 'scratch/out/seq' passes through the symbolic link 'scratch/out'\n"},
      {"preseq 2 /tmp/seq", "refused: '/tmp/seq' is absolute; the debug server writes only under scratch/\n"},
  };
  for (const auto& c : refused) EXPECT_EQ(postCommand(port, token, c.command), c.reply) << c.command;

  // The demo shows 240 lines; a 16x8 VRAM region is a 12-byte PPM header and 384 bytes.
  EXPECT_EQ(postCommand(port, token, "shot scratch/hard.png"),
            "shot -> scratch/hard.png [render path = record] guest_scan=240\n");
  EXPECT_EQ(postCommand(port, token, "vram scratch/hard.ppm 0 0 16 8"), "vram (0,0 16x8) -> scratch/hard.ppm\n");
  EXPECT_EQ(postCommand(port, token, "vramraw scratch/hard.raw"), "vramraw -> scratch/hard.raw\n");
  EXPECT_TRUE(postCommand(port, token, "spu scratch/hard.spu").starts_with("spu -> scratch/hard.spu bytes="));

  // Armed, then the directory's name is taken by a link to the outside.
  EXPECT_EQ(postCommand(port, token, "preseq 2 scratch/seq"),
            "preseq armed: next 2 presents -> scratch/seq/p%04d.ppm\n");
  fs::rename(scratch / "seq", scratch / "held");
  fs::create_directory_symlink(outside, scratch / "seq");
  EXPECT_TRUE(postCommand(port, token, "step 4").starts_with("step +4 (frame "));
  EXPECT_TRUE(waitFor(scratch / "held" / "p0001.ppm"));
  EXPECT_EQ(postCommand(port, token, "quit"), "quitting\n");
  const psx::platform::test::ChildResult result = child.finish();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.out << result.err;

  for (const char* name : {"shot.bin", "vram.bin", "raw.bin", "spu.bin", "seq.bin", "sym.bin"}) {
    EXPECT_EQ(slurp(outside / name), "keep") << name;
    EXPECT_EQ(fs::hard_link_count(outside / name), 1u) << name;
  }
  EXPECT_FALSE(fs::exists(outside / "p0000.ppm"));
  EXPECT_FALSE(fs::exists(outside / "p0001.ppm"));
  EXPECT_TRUE(fs::is_symlink(scratch / "sym.png"));
  EXPECT_EQ(slurp(scratch / "hard.png").substr(0, 4), "\x89PNG");
  const std::string region = slurp(scratch / "hard.ppm");
  EXPECT_EQ(region.substr(0, 12), "P6\n16 8\n255\n");
  EXPECT_EQ(region.size(), 12u + 16u * 8u * 3u);
  EXPECT_EQ(fs::file_size(scratch / "hard.raw"), 1024u * 512u * 2u);
  EXPECT_GT(fs::file_size(scratch / "hard.spu"), 4u);
  // Whole pictures of the 320x240 display, the planted link replaced by the first.
  for (const char* name : {"p0000.ppm", "p0001.ppm"}) {
    const std::string picture = slurp(scratch / "held" / name);
    EXPECT_EQ(picture.substr(0, 15), "P6\n320 240\n255\n") << name;
    EXPECT_EQ(picture.size(), 15u + 320u * 240u * 3u) << name;
  }
  EXPECT_FALSE(fs::exists(scratch / "held" / "p0002.ppm"));
}

// The console takes any path, links on the way included, and still writes every file
// fresh: a hard link or a symbolic link at the name is replaced, never written through.
TEST(ConsoleProgram, TheConsoleTakesAnyPathButReplacesLinksAtTheName) {
  psx::test::TempDir dir{"console-links"};
  const fs::path outside = dir.path() / "outside";
  const fs::path scratch = dir.path() / "scratch";
  plantOutside(outside, {"shot.bin", "sym.bin", "seq.bin"});
  fs::create_directories(scratch / "seq");
  fs::create_hard_link(outside / "shot.bin", scratch / "hard.png");
  fs::create_hard_link(outside / "seq.bin", scratch / "seq" / "p0000.ppm");
  fs::create_symlink(outside / "sym.bin", scratch / "sym.raw");
  fs::create_directory_symlink(outside, scratch / "out");
  const ScriptRun run = runScript(dir,
                                  "step 40\n"
                                  "shot scratch/hard.png\n"
                                  "vramraw scratch/sym.raw\n"
                                  "vramraw scratch/out/through.raw\n"
                                  "preseq 1 scratch/seq\n"
                                  "step 2\n"
                                  "end\n");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  for (const char* line : {"shot -> scratch/hard.png [render path = record] guest_scan=240",
                           "vramraw -> scratch/sym.raw", "vramraw -> scratch/out/through.raw",
                           "preseq armed: next 1 presents -> scratch/seq/p%04d.ppm"}) {
    EXPECT_TRUE(has(run, line)) << line;
  }
  for (const char* name : {"shot.bin", "sym.bin", "seq.bin"}) {
    EXPECT_EQ(slurp(outside / name), "keep") << name;
    EXPECT_EQ(fs::hard_link_count(outside / name), 1u) << name;
  }
  EXPECT_EQ(slurp(scratch / "hard.png").substr(0, 4), "\x89PNG");
  EXPECT_FALSE(fs::is_symlink(scratch / "sym.raw"));
  EXPECT_EQ(fs::file_size(scratch / "sym.raw"), 1024u * 512u * 2u);
  EXPECT_EQ(fs::file_size(outside / "through.raw"), 1024u * 512u * 2u);
  EXPECT_EQ(slurp(scratch / "seq" / "p0000.ppm").substr(0, 15), "P6\n320 240\n255\n");
}

// Every verb that writes a file refuses a FIFO or a device node at its path, says what
// stands there, and leaves it as it was; none is replaced by a file.
TEST(ConsoleProgram, WritingVerbsRefuseAFifoOrADeviceNodeNamingIt) {
  psx::test::TempDir dir{"console-special"};
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "ram.bin.spad").c_str(), 0600), 0);
  const bool node = ::mknod((dir.path() / "fakenull").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (!node) std::printf("no device node here (%s): the FIFO rows run alone\n", std::strerror(errno));
  struct Case {
    std::string line;
    std::string verb;  // the words of the reply before "FAILED"
    std::string target;
    std::string what;
  };
  std::vector<Case> cases = {
      {"state save pipe", "state save", "pipe", "a FIFO"},
      {"shot pipe", "shot", "pipe", "a FIFO"},
      {"vkshot pipe", "vkshot", "pipe", "a FIFO"},
      {"pshot pipe", "pshot", "pipe", "a FIFO"},
      {"vram pipe 0 0 16 8", "vram", "pipe", "a FIFO"},
      {"vramraw pipe", "vramraw", "pipe", "a FIFO"},
      {"dumpram pipe", "dumpram", "pipe", "a FIFO"},
      // The scratchpad's file beside the RAM's: neither is written.
      {"dumpram ram.bin", "dumpram", "ram.bin.spad", "a FIFO"},
      {"spu pipe", "spu", "pipe", "a FIFO"},
      {"padrec save pipe", "padrec save", "pipe", "a FIFO"},
      {"wav pipe", "wav", "pipe", "a FIFO"},
      {"xadump 1 0 pipe", "xadump 1 0", "pipe", "a FIFO"},
  };
  if (node) {
    for (const char* verb : {"state save", "shot", "dumpram", "vramraw", "spu", "padrec save"})
      cases.push_back({std::string(verb) + " fakenull", verb, "fakenull", "a character device"});
  }
  std::string script = "step 10\n";
  for (const Case& c : cases) script += c.line + "\n";
  const ScriptRun run = runScript(dir, script + "end\n");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  for (const Case& c : cases) {
    EXPECT_TRUE(has(run, c.verb + " FAILED: '" + c.target + "' is " + c.what + ", not a regular file; nothing written"))
        << c.line;
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path() / "pipe")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path() / "ram.bin.spad")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "ram.bin")));
  if (node) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() / "fakenull").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }
}

// A verb never writes over a file the running program holds: its memory card, the card's
// lock and backups, the settings file, the state it loaded at start. Each refusal names
// the file; the files keep their bytes, and a state saved elsewhere is written.
TEST(ConsoleProgram, VerbsRefuseToWriteOverTheFilesTheRunHolds) {
  psx::test::TempDir dir{"console-held"};
  const ScriptRun first = runScript(dir, "step 10\nstate save scratch/start.state\nend\n");
  ASSERT_TRUE(has(first, "state saved scratch/start.state")) << first.result.out << first.result.err;
  const fs::path card = dir.path() / "scratch" / "saves" / "card.mcr";
  const std::string cardBefore = slurp(card);
  ASSERT_EQ(cardBefore.size(), 131072u);
  const std::string stateBefore = slurp(dir.path() / "scratch" / "start.state");
  const fs::path settings = dir.path() / "settings.ini";
  std::ofstream(settings) << "# keep me\n";

  const std::string c = "scratch/saves/card.mcr";
  const std::string held = ", which this run holds; nothing written";
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"state save " + c, "state save FAILED: '" + c + "' is the memory card " + c + held},
      {"state save scratch/saves/../saves/card.mcr",
       "state save FAILED: 'scratch/saves/../saves/card.mcr' is the memory card " + c + held},
      {"dumpram " + c + ".lock",
       "dumpram FAILED: '" + c + ".lock' is the lock of the memory card " + c + ".lock" + held},
      {"shot " + c + ".0123456789abcdef.bak",
       "shot FAILED: '" + c + ".0123456789abcdef.bak' is a backup of the memory card " + c + held},
      {"vramraw " + c + ".0123456789abcdef.1.bak",
       "vramraw FAILED: '" + c + ".0123456789abcdef.1.bak' is a backup of the memory card " + c + held},
      {"spu settings.ini", "spu FAILED: 'settings.ini' is the settings file " + settings.string() + held},
      {"state save scratch/start.state",
       "state save FAILED: 'scratch/start.state' is the state this run loads scratch/start.state" + held},
      {"state save scratch/other.state", "state saved scratch/other.state"},
  };
  std::string script = "step 10\n";
  for (const Case& k : cases) script += k.line + "\n";
  const ScriptRun run = runScript(
      dir, script + "end\n",
      {{"VARNELT_SETTINGS", settings.string()}, {"VARNELT_LOAD_STATE", "scratch/start.state"}});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  for (const Case& k : cases) EXPECT_TRUE(has(run, k.reply)) << k.line << "\n" << run.result.out << run.result.err;
  EXPECT_EQ(slurp(card), cardBefore);
  EXPECT_EQ(slurp(dir.path() / "scratch" / "start.state"), stateBefore);
  EXPECT_EQ(slurp(settings).substr(0, 10), "# keep me\n");
  EXPECT_LT(fs::file_size(card.string() + ".lock"), 32u);
  EXPECT_FALSE(fs::exists(card.string() + ".0123456789abcdef.bak"));
  EXPECT_FALSE(fs::exists(card.string() + ".0123456789abcdef.1.bak"));
  EXPECT_GT(fs::file_size(dir.path() / "scratch" / "other.state"), 131072u);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Addresses whose code faults or runs away: data, an odd pc, the BIOS ROM the program
// has none of, and the last word of RAM.
constexpr const char* kFaultingCalls[] = {"80010000", "1", "bfc00000", "801ffffc"};

// The "regs" block: eight rows of general registers, then hi and lo.
std::vector<std::vector<std::string>> registerBlocks(const std::vector<std::string>& replies) {
  std::vector<std::vector<std::string>> blocks;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i].starts_with(" r0 =")) continue;
    if (i + 9 > replies.size()) break;
    blocks.emplace_back(replies.begin() + static_cast<std::ptrdiff_t>(i),
                        replies.begin() + static_cast<std::ptrdiff_t>(i + 9));
  }
  return blocks;
}

// The call's reply names how it ended and that the machine was put back.
bool namesTheFault(const std::string& reply, const char* address) {
  return reply.starts_with(fmt::format("call {:08X} exited ", std::stoul(address, nullptr, 16))) &&
         reply.find(" cycles: ") != std::string::npos &&
         reply.ends_with("; the machine is as it was before the call");
}

// A guest call that faults is reported and undone: the registers and RAM as they were,
// no pending fault, and the run goes on for 60 more fields to a normal end.
TEST(ConsoleProgram, AFaultingCallIsReportedAndLeavesTheMachineAsItWas) {
  psx::test::TempDir dir{"console-call"};
  std::string script = "step 40\ndumpram scratch/before.bin\nregs\n";
  for (std::size_t i = 0; i < std::size(kFaultingCalls); ++i) {
    script += fmt::format("call {}\nregs\ndumpram scratch/after{}.bin\n", kFaultingCalls[i], i);
  }
  script += "step 60\nend\n";
  const ScriptRun run = runScript(dir, script);
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const std::string log = run.result.out + run.result.err;
  EXPECT_TRUE(has(run, "frame=100 ready")) << log;
  for (const char* address : kFaultingCalls) {
    EXPECT_TRUE(std::any_of(run.replies.begin(), run.replies.end(),
                            [&](const std::string& r) { return namesTheFault(r, address); }))
        << "call " << address << "\n" << log;
  }
  const std::vector<std::vector<std::string>> blocks = registerBlocks(run.replies);
  ASSERT_EQ(blocks.size(), std::size(kFaultingCalls) + 1) << log;
  for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], blocks[0]) << "after call " << kFaultingCalls[i - 1];
  const std::string ram = slurp(dir.path() / "scratch" / "before.bin");
  const std::string spad = slurp(dir.path() / "scratch" / "before.bin.spad");
  ASSERT_EQ(ram.size(), 2u * 1024 * 1024);
  for (std::size_t i = 0; i < std::size(kFaultingCalls); ++i) {
    const fs::path after = dir.path() / "scratch" / fmt::format("after{}.bin", i);
    EXPECT_TRUE(slurp(after) == ram) << "RAM after call " << kFaultingCalls[i];
    EXPECT_TRUE(slurp(after.string() + ".spad") == spad) << "scratchpad after call " << kFaultingCalls[i];
  }
}

// A call that reaches a device before it faults leaves the device as it was too. The
// demo's main, run once at boot, is overwritten with code that sets the display start to
// (4,10) through GP1(05h) and then jumps to an odd address; `disp` reads the display
// start before and after. The same code ending in a return shows the device did change.
TEST(ConsoleProgram, AFaultingCallLeavesTheDevicesAsTheyWere) {
  const std::string main = demoSymbol("main");
  ASSERT_EQ(main.size(), 8u) << "no main in " << DEMO_ELF;
  const std::uint32_t at = static_cast<std::uint32_t>(std::stoul(main, nullptr, 16));
  const auto program = [&](std::uint32_t last) {
    const std::uint32_t words[] = {
        0x3C081F80,  // lui t0, 0x1F80
        0x3C090500,  // lui t1, 0x0500: GP1(05h), display start
        0x35292804,  // ori t1, t1, 10 << 10 | 4
        0xAD091814,  // sw t1, 0x1814(t0)
        0x240A0001,  // li t2, 1
        last,        // jr t2 (faults) or jr ra (returns)
        0x00000000,
    };
    std::string text;
    for (std::size_t i = 0; i < std::size(words); ++i) text += fmt::format("w32 {:08X} {:08X}\n", at + 4 * i, words[i]);
    return text;
  };
  const auto displayStart = [](const ScriptRun& run) {
    std::vector<std::string> starts;
    for (const std::string& r : run.replies) {
      const std::size_t p = r.find("display VRAM rect = (");
      if (p != std::string::npos) starts.push_back(r.substr(p + 21, r.find(')', p) - p - 21));
    }
    return starts;
  };
  psx::test::TempDir dir{"console-call-devices"};
  const ScriptRun faulting = runScript(dir, "step 40\n" + program(0x01400008) + "disp\ncall " + main + "\ndisp\nend\n");
  ASSERT_TRUE(faulting.result.exited);
  EXPECT_EQ(faulting.result.status, 0) << faulting.result.err;
  const std::vector<std::string> kept = displayStart(faulting);
  ASSERT_EQ(kept.size(), 2u) << faulting.result.err;
  EXPECT_EQ(kept[1], kept[0]);
  EXPECT_TRUE(std::any_of(faulting.replies.begin(), faulting.replies.end(),
                          [&](const std::string& r) { return namesTheFault(r, main.c_str()); }))
      << faulting.result.err;

  psx::test::TempDir again{"console-call-devices-return"};
  const ScriptRun returning = runScript(again, "step 40\n" + program(0x03E00008) + "disp\ncall " + main + "\ndisp\nend\n");
  const std::vector<std::string> changed = displayStart(returning);
  ASSERT_EQ(changed.size(), 2u) << returning.result.err;
  EXPECT_EQ(changed[1], "4,10");
  EXPECT_NE(changed[0], "4,10");
}

// The same over the debug server, with the run paused between the calls.
TEST(ServerProgram, AFaultingCallIsReportedAndLeavesTheMachineAsItWas) {
  psx::test::TempDir dir{"server-call"};
  const auto port = psx::test::freeLoopbackPort();
  ServerRun server = startServer(dir, port);
  ASSERT_EQ(server.token.size(), 64u);
  const std::string& token = server.token;
  EXPECT_TRUE(postCommand(port, token, "pause").starts_with("paused at frame "));
  // The whole step is waited for: a dump taken before its last field would differ by it.
  ASSERT_TRUE(stepAndWait(port, token, 40));
  EXPECT_EQ(postCommand(port, token, "dumpram scratch/before.bin"), "dumpram -> scratch/before.bin (+ .spad)\n");
  const std::string regs = postCommand(port, token, "regs");
  for (std::size_t i = 0; i < std::size(kFaultingCalls); ++i) {
    const char* address = kFaultingCalls[i];
    std::string reply = postCommand(port, token, fmt::format("call {}", address));
    ASSERT_TRUE(reply.ends_with("\n")) << reply;
    reply.pop_back();
    EXPECT_TRUE(namesTheFault(reply, address)) << reply;
    EXPECT_EQ(postCommand(port, token, "regs"), regs) << "after call " << address;
    const std::string after = fmt::format("scratch/after{}.bin", i);
    EXPECT_EQ(postCommand(port, token, "dumpram " + after), "dumpram -> " + after + " (+ .spad)\n");
  }
  EXPECT_TRUE(stepAndWait(port, token, 60));
  EXPECT_EQ(postCommand(port, token, "quit"), "quitting\n");
  const psx::platform::test::ChildResult result = server.child->finish();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string ram = slurp(dir.path() / "scratch" / "before.bin");
  ASSERT_EQ(ram.size(), 2u * 1024 * 1024);
  for (std::size_t i = 0; i < std::size(kFaultingCalls); ++i) {
    EXPECT_TRUE(slurp(dir.path() / "scratch" / fmt::format("after{}.bin", i)) == ram)
        << "RAM after call " << kFaultingCalls[i];
  }
}

// A store observer setting that cannot be honoured is refused with its reason and the
// run goes on: a pc the demo runs every field that holds no store, one outside RAM, an
// unaligned one.
TEST(ConsoleProgram, AStoreObserverPcWithoutAStoreIsRefusedAndTheRunGoesOn) {
  const std::string isin = demoSymbol("isin");
  ASSERT_EQ(isin.size(), 8u) << "no isin in " << DEMO_ELF;
  const struct {
    std::string pcs;
    std::string warning;
  } cases[] = {
      {isin, fmt::format("store PC 0x{} holds 0x", isin)},
      {"80010000," + isin, fmt::format("store PC 0x80010000 holds 0x")},
      {"BFC00000", "store PC 0xBFC00000 is not in guest RAM or the scratchpad"},
      {"80010002", "store PC 0x80010002 is not word-aligned"},
  };
  for (const auto& c : cases) {
    psx::test::TempDir dir{"console-observe"};
    const ScriptRun run = runScript(dir, "step 30\nend\n", {{"VARNELT_STORE_OBSERVE", c.pcs}});
    const std::string log = run.result.out + run.result.err;
    ASSERT_TRUE(run.result.exited) << c.pcs;
    EXPECT_EQ(run.result.status, 0) << c.pcs << "\n" << log;
    EXPECT_TRUE(has(run, "frame=30 ready")) << c.pcs << "\n" << log;
    const std::size_t at = log.find("refusing VARNELT_STORE_OBSERVE: " + c.warning);
    EXPECT_NE(at, std::string::npos) << c.pcs << "\n" << log;
    if (at != std::string::npos && c.warning.ends_with("0x")) {
      EXPECT_NE(log.find(", not a word store (sw); nothing is observed", at), std::string::npos) << log;
    }
  }
}

// A word store in a branch's delay slot passes the setting's check but cannot be watched
// by the recompiler: when the demo's field code reaches it, watching stops with a warning
// and the run goes on to its end. The store is found in the demo's per-field routine as
// the running program shows its words.
TEST(ConsoleProgram, AWatchedStoreInADelaySlotStopsTheWatchNotTheRun) {
  const std::string logic = demoSymbol("frame_logic");
  ASSERT_EQ(logic.size(), 8u) << "no frame_logic in " << DEMO_ELF;
  psx::test::TempDir look{"console-observe-look"};
  const ScriptRun words = runScript(look, "rw " + logic + " 64\nend\n");
  std::vector<std::uint32_t> code;
  for (const std::string& reply : words.replies) {
    if (!reply.starts_with(logic + ":")) continue;
    std::istringstream in(reply.substr(logic.size() + 1));
    std::string word;
    while (in >> word) code.push_back(static_cast<std::uint32_t>(std::stoul(word, nullptr, 16)));
  }
  ASSERT_EQ(code.size(), 64u) << words.result.err;
  const auto isBranch = [](std::uint32_t w) {
    const std::uint32_t op = w >> 26;
    return (op >= 1 && op <= 7) || (op == 0 && ((w & 0x3F) == 8 || (w & 0x3F) == 9));
  };
  std::optional<std::uint32_t> slot;
  for (std::size_t i = 1; i < code.size() && !slot; ++i) {
    if ((code[i] >> 26) == 0x2B && isBranch(code[i - 1])) {
      slot = static_cast<std::uint32_t>(std::stoul(logic, nullptr, 16) + 4 * i);
    }
  }
  ASSERT_TRUE(slot) << "no store in a delay slot among frame_logic's first 64 words";

  psx::test::TempDir dir{"console-observe-slot"};
  const ScriptRun run = runScript(dir, "step 30\nend\n", {{"VARNELT_STORE_OBSERVE", fmt::format("{:08X}", *slot)}});
  const std::string log = run.result.out + run.result.err;
  ASSERT_TRUE(run.result.exited) << log;
  EXPECT_EQ(run.result.status, 0) << log;
  EXPECT_TRUE(has(run, "frame=30 ready")) << log;
  EXPECT_NE(log.find("watching 1 store-instruction PC(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped watching VARNELT_STORE_OBSERVE: the code at 0x"), std::string::npos) << log;
}

// Counts a tap cannot take are refused with the value and the limit, and nothing is
// held: the demo reads Down (the Down arrow) as 0xFFBF only once it is really pressed.
TEST(ConsoleProgram, AnOutOfRangeTapCountIsRefusedAndHoldsNothing) {
  psx::test::TempDir dir{"console-tap"};
  const ScriptRun run = runScript(dir,
                                  "step 45\n"
                                  "key down tap -1\n"
                                  "key down down 3601\n"
                                  "tap down 4294967295\n"
                                  "step 4\n"
                                  "rw 80010004 1\n"
                                  "key down down\n"
                                  "step 3\n"
                                  "rw 80010004 1\n"
                                  "end\n");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  const std::vector<std::string> expected = {
      "frame=0 ready",
      "frame=45 ready",
      "refused: tap count '-1' is not a whole number from 0 to 3600; nothing pressed",
      "refused: tap count '3601' is not a whole number from 0 to 3600; nothing pressed",
      "refused: tap count '4294967295' is not a whole number from 0 to 3600; nothing pressed",
      "frame=49 ready",
      "80010004: 0000FFFF",
      "key Down down",
      "frame=52 ready",
      "80010004: 0000FFBF",
  };
  EXPECT_EQ(run.replies, expected) << run.result.out << run.result.err;
}

// A picture sequence directory name over the limit is refused before anything is made;
// one at the limit is armed. A shot that wrote nothing says so.
TEST(ConsoleProgram, AnOverlongSequenceDirectoryIsRefusedBeforeItIsMadeAndAFailedShotSaysSo) {
  psx::test::TempDir dir{"console-preseq"};
  fs::create_directories(dir.path() / "scratch");
  std::ofstream(dir.path() / "scratch" / "file") << "keep";
  const std::string atLimit = "scratch/" + std::string(127 - 8, 'a');
  const std::string over = "scratch/" + std::string(128 - 8, 'b');
  const ScriptRun run = runScript(dir, "step 40\npreseq 3 " + over + "\npreseq 1 " + atLimit +
                                           "\nshot scratch/file/x.png\nshot scratch/ok.png\nstep 2\nend\n");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_TRUE(has(run, "preseq: the directory name is 128 characters, more than the limit of 127; nothing armed"));
  EXPECT_FALSE(fs::exists(dir.path() / over));
  EXPECT_TRUE(has(run, "preseq armed: next 1 presents -> " + atLimit + "/p%04d.ppm"));
  EXPECT_TRUE(fs::exists(dir.path() / atLimit / "p0000.ppm"));
  EXPECT_TRUE(has(run, "shot -> scratch/file/x.png FAILED [render path = record] guest_scan=240"))
      << run.result.out << run.result.err;
  EXPECT_TRUE(has(run, "shot -> scratch/ok.png [render path = record] guest_scan=240"));
  EXPECT_EQ(slurp(dir.path() / "scratch" / "file"), "keep");
}

// The same refusals over the debug server.
TEST(ServerProgram, AnOverlongSequenceDirectoryAndAFailedShotAreRefused) {
  psx::test::TempDir dir{"server-preseq"};
  const auto port = psx::test::freeLoopbackPort();
  // A directory holds the picture's name: nothing can be renamed over it.
  fs::create_directories(dir.path() / "scratch" / "taken");
  std::ofstream(dir.path() / "scratch" / "taken" / "file") << "keep";
  ServerRun server = startServer(dir, port);
  ASSERT_EQ(server.token.size(), 64u);
  const std::string& token = server.token;
  const std::string over = "scratch/" + std::string(200, 'b');
  EXPECT_EQ(postCommand(port, token, "preseq 3 " + over),
            "preseq: the directory name is 208 characters, more than the limit of 127; nothing armed\n");
  EXPECT_FALSE(fs::exists(dir.path() / over));
  EXPECT_EQ(postCommand(port, token, "key down tap -1"),
            "refused: tap count '-1' is not a whole number from 0 to 3600; nothing pressed\n");
  EXPECT_EQ(postCommand(port, token, "shot scratch/taken"),
            "shot FAILED: 'scratch/taken' is a directory, not a regular file; nothing written\n");
  EXPECT_EQ(postCommand(port, token, "quit"), "quitting\n");
  const psx::platform::test::ChildResult result = server.child->finish();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(slurp(dir.path() / "scratch" / "taken" / "file"), "keep");
}

}  // namespace
