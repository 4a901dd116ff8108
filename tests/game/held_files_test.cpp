// The files a run holds (its memory card, the card's lock and backups, the settings
// file, the state it loads, the recording it makes, the capture it writes) against
// every writer of the run: an output setting that names one ends the start with the
// refusal and writes nothing; a console verb or a picture sequence aimed at one is
// refused by name, and the file keeps its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/game/program_launch.h"

namespace tvl::test {
namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A card image's size, of bytes no run writes (a run that wrote it would change them).
std::string cardBytes(char seed) {
  std::string bytes(131072, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class HeldFiles : public Program {
 protected:
  // The program with its console reading the script, its replies in the log.
  Outcome console(const std::string& script, std::map<std::string, std::string> env) {
    std::ofstream(dir.file("script.txt")) << script;
    std::map<std::string, std::string> full = consoleEnv(dir.path());
    for (auto& [key, value] : env) full[key] = value;
    Outcome r;
    r.result = psx::platform::test::runChild(consoleCommand(dir.path(), dir.file("script.txt")), full);
    r.log = r.result.out + r.result.err;
    return r;
  }
};

// Each setting that names a file the run writes, pointed at each file the run holds
// (the card, a hard link to it, a backup of it, the settings file, the state it loads):
// the start ends with status 2 and the refusal naming the setting and the held file,
// and every held file keeps its bytes.
TEST_F(HeldFiles, AnOutputSettingNamingAHeldFileEndsTheStartAndWritesNothing) {
  const std::string card = "scratch/saves/card.mcr";
  const std::string backup = card + ".0123456789abcdef.bak";
  const std::string link = "elsewhere/copy.mcr";
  const std::string state = "scratch/start.state";
  const fs::path settings = dir.file("settings.ini");
  const std::map<std::string, std::string> before = {
      {card, cardBytes(1)}, {backup, cardBytes(2)}, {state, "a state this test never loads\n"},
      {"settings.ini", "# mine\naspect = 1\n"}};
  for (const auto& [path, bytes] : before) put(dir.file(path), bytes);
  fs::create_directories(dir.file("elsewhere"));
  fs::create_hard_link(dir.file(card), dir.file(link));

  struct Setting {
    std::string name;
    std::map<std::string, std::string> with;  // what arms the output
  };
  const Setting settingsNamingOutputs[] = {
      {"VARNELT_PAD_RECORD", {}},
      {"VARNELT_WAV", {}},
      {"VARNELT_REACH_REPORT", {}},
      {"VARNELT_OVERRIDE_DIFF_REPORT", {{"VARNELT_OVERRIDE_DIFF", "0x80010000"}}},
      {"VARNELT_RAMDUMP", {}},
      {"VARNELT_MEMCENSUS_OUT", {{"VARNELT_MEMCENSUS", "1"}}},
      {"VARNELT_LOG_FILE", {}},
  };
  struct Target {
    std::string path;
    std::string held;  // what the refusal says it is
  };
  const Target targets[] = {
      {card, "the memory card " + card},
      {link, "the memory card " + card},
      {backup, "a backup of the memory card " + card},
      {settings.string(), "the settings file " + settings.string()},
      {state, "the state this run loads " + state},
  };
  for (const Setting& setting : settingsNamingOutputs) {
    for (const Target& target : targets) {
      SCOPED_TRACE(setting.name + " = " + target.path);
      std::map<std::string, std::string> env = {{"VARNELT_DISC", TVL_DEMO_DISC},
                                                {"VARNELT_NATIVE_FRAMES", "2"},
                                                {"VARNELT_CARD", kUnset},
                                                {"VARNELT_SETTINGS", settings.string()},
                                                {"VARNELT_LOAD_STATE", state},
                                                {setting.name, target.path}};
      env.insert(setting.with.begin(), setting.with.end());
      const Outcome r = launch({}, env);
      ASSERT_TRUE(r.result.exited) << r.log;
      EXPECT_EQ(r.result.status, 2) << r.log;
      EXPECT_TRUE(r.says(setting.name + " FAILED: '" + target.path + "' is " + target.held +
                         ", which this run holds; nothing written; the run does not start"))
          << r.log;
      EXPECT_FALSE(r.says("run complete")) << r.log;
      for (const auto& [path, bytes] : before) EXPECT_EQ(slurp(dir.file(path)), bytes) << path;
      EXPECT_EQ(fs::hard_link_count(dir.file(card)), 2u);
    }
  }
  // Aimed elsewhere, the same outputs are written and the run goes on.
  const Outcome written = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                      {"VARNELT_NATIVE_FRAMES", "2"},
                                      {"VARNELT_CARD", kUnset},
                                      {"VARNELT_SETTINGS", settings.string()},
                                      {"VARNELT_PAD_RECORD", "scratch/mine.pad"},
                                      {"VARNELT_WAV", "scratch/mine.wav"},
                                      {"VARNELT_RAMDUMP", "scratch/ram.bin"}});
  EXPECT_EQ(written.result.status, 0) << written.log;
  EXPECT_EQ(slurp(dir.file("scratch/mine.pad")).substr(0, 8), "PSXPADPH") << written.log;
  EXPECT_EQ(slurp(dir.file("scratch/mine.wav")).substr(0, 4), "RIFF") << written.log;
  EXPECT_EQ(fs::file_size(dir.file("scratch/ram.bin")), 2u * 1024 * 1024) << written.log;
  for (const auto& [path, bytes] : before) EXPECT_EQ(slurp(dir.file(path)), bytes) << path;
}

// Two outputs at one name would replace each other: the second is refused at start.
TEST_F(HeldFiles, TwoOutputsAtOneNameEndTheStart) {
  const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                {"VARNELT_NATIVE_FRAMES", "2"},
                                {"VARNELT_PAD_RECORD", "scratch/out.bin"},
                                {"VARNELT_WAV", "scratch/../scratch/out.bin"}});
  EXPECT_EQ(r.result.status, 2) << r.log;
  EXPECT_TRUE(r.says("VARNELT_WAV FAILED: 'scratch/../scratch/out.bin' is the pad recording this run makes "
                     "scratch/out.bin, which this run holds; nothing written"))
      << r.log;
  EXPECT_FALSE(fs::exists(dir.file("scratch/out.bin")));
}

// The live WAV capture and the recording being made, under every writing verb: each is
// refused by name, and both files are still what they were being written as.
TEST_F(HeldFiles, VerbsNeverWriteOverTheCaptureOrTheRecordingBeingMade) {
  const std::string wav = "scratch/cap.wav";
  const std::string pad = "scratch/rec.pad";
  const std::string ofWav = "'" + wav + "' is the WAV capture this run writes " + wav;
  const std::string ofPad = "'" + pad + "' is the pad recording this run makes " + pad;
  const std::string held = ", which this run holds; nothing written";
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"shot " + wav, "shot FAILED: " + ofWav + held},
      {"state save " + wav, "state save FAILED: " + ofWav + held},
      {"vramraw " + wav, "vramraw FAILED: " + ofWav + held},
      {"xadump 1 23 " + wav, "xadump 1 23 FAILED: " + ofWav + held},
      {"wav " + wav, "wav FAILED: " + ofWav + held},
      {"state save " + pad, "state save FAILED: " + ofPad + held},
      {"padrec save " + pad, "padrec save FAILED: " + ofPad + held},
      {"spu " + pad, "spu FAILED: " + ofPad + held},
      {"dumpram " + pad, "dumpram FAILED: " + ofPad + held},
      {"wav " + pad, "wav FAILED: " + ofPad + held},
      {"state save scratch/other.state", "state saved scratch/other.state"},
  };
  std::string script = "wav " + wav + "\nstep 10\n";
  for (const Case& c : cases) script += c.line + "\n";
  const Outcome r = console(script + "step 4\nend\n", {{"VARNELT_PAD_RECORD", pad}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  EXPECT_TRUE(r.says("wav -> " + wav)) << r.log;
  for (const Case& c : cases) EXPECT_TRUE(r.says("[repl] " + c.reply)) << c.line << "\n" << r.log;
  EXPECT_EQ(slurp(dir.file(wav)).substr(0, 4), "RIFF");
  EXPECT_EQ(slurp(dir.file(pad)).substr(0, 8), "PSXPADPH");
  EXPECT_GT(fs::file_size(dir.file("scratch/other.state")), 131072u);
}

// Writers whose names are set while the run goes (a snapshot schedule, a RAM dump set
// from the console) check when they write: with the card at their name, each refuses
// and the card keeps its bytes.
TEST_F(HeldFiles, DumpsNamedDuringTheRunNeverReplaceTheCard) {
  const std::string card = "scratch/raw/snap_3.bin";
  put(dir.file(card), cardBytes(4));
  const std::string held = "'" + card + "' is the memory card " + card + ", which this run holds; nothing written";
  const Outcome r = console("cvar VARNELT_RAMDUMP " + card + "\nstep 6\nend\n",
                            {{"VARNELT_CARD", card}, {"VARNELT_SNAP_AT", "3"}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  EXPECT_TRUE(r.says("snapshot FAILED: " + held)) << r.log;
  EXPECT_TRUE(r.says("VARNELT_RAMDUMP FAILED: " + held)) << r.log;
  EXPECT_TRUE(r.says("run complete")) << r.log;
  EXPECT_EQ(slurp(dir.file(card)), cardBytes(4));
  EXPECT_FALSE(fs::exists(dir.file(card + ".spad")));
}

// The diagnostic dumps and shots the settings schedule, with the card at one of their
// numbered names: that one is refused by name when its turn comes, the card keeps its
// bytes, and the run goes on (the next GPU dump is written).
TEST_F(HeldFiles, ScheduledDumpsAndShotsPassOverTheCard) {
  struct Case {
    std::string setting;
    std::string value;
    std::string card;  // the name the schedule reaches
    std::string who;
    std::string next;  // a later file of the same schedule, written; empty: none
  };
  const Case cases[] = {
      {"VARNELT_GPU_DUMP", "gd", "gd/f00003.ppm", "VARNELT_GPU_DUMP", "gd/f00004.ppm"},
      {"VARNELT_SHOT_AT", "4", "scratch/screenshots/shot_4.ppm", "VARNELT_SHOT_AT", ""},
      {"VARNELT_PRESENT_SHOT_AT", "4", "scratch/screenshots/present_4.png", "VARNELT_PRESENT_SHOT_AT", ""},
      {"VARNELT_SNAP_AT", "3", "scratch/raw/snap_3.bin", "snapshot", ""},
      {"VARNELT_PAD_DUMP_AT", "3", "scratch/bin/padram_3.bin", "VARNELT_PAD_DUMP_AT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    fs::remove_all(dir.file("scratch"));
    fs::remove_all(dir.file("gd"));
    put(dir.file(c.card), cardBytes(5));
    const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                  {"VARNELT_NATIVE_FRAMES", "10"},
                                  {"VARNELT_CARD", c.card},
                                  {c.setting, c.value}});
    ASSERT_TRUE(r.result.exited) << r.log;
    EXPECT_EQ(r.result.status, 0) << r.log;
    EXPECT_TRUE(r.says(c.who + " FAILED: '" + c.card + "' is the memory card " + c.card +
                       ", which this run holds; nothing written"))
        << r.log;
    EXPECT_EQ(slurp(dir.file(c.card)), cardBytes(5));
    if (!c.next.empty()) {
      EXPECT_TRUE(fs::exists(dir.file(c.next))) << r.log;
    }
  }
}

// preseq checks every numbered name before it arms: with the card at one of them, the
// settings file at another, or a hard link to the card, nothing is armed and the held
// files keep their bytes; a sequence short of the held names is armed.
TEST_F(HeldFiles, APictureSequenceIsNotArmedOverAHeldFile) {
  const std::string card = "scratch/seq/p0001.ppm";
  const std::string settings = "scratch/seq/p0002.ppm";
  put(dir.file(card), cardBytes(3));
  put(dir.file(settings), "# mine\n");
  fs::create_directories(dir.file("scratch/linked"));
  fs::create_hard_link(dir.file(card), dir.file("scratch/linked/p0000.ppm"));
  const fs::path settingsPath = dir.file(settings);
  const std::string held = ", which this run holds; nothing written";
  const Outcome r = console("step 4\npreseq 3 scratch/seq\npreseq 5 scratch/seq/\npreseq 2 scratch/linked\n"
                            "preseq 1 scratch/seq\nstep 4\nend\n",
                            {{"VARNELT_CARD", card}, {"VARNELT_SETTINGS", settingsPath.string()}});
  ASSERT_TRUE(r.result.exited) << r.log;
  EXPECT_EQ(r.result.status, 0) << r.log;
  EXPECT_TRUE(r.says("[repl] preseq 3 FAILED: 'scratch/seq/p0001.ppm' is the memory card " + card + held)) << r.log;
  EXPECT_TRUE(r.says("[repl] preseq 5 FAILED: 'scratch/seq/p0001.ppm' is the memory card " + card + held)) << r.log;
  EXPECT_TRUE(r.says("[repl] preseq 2 FAILED: 'scratch/linked/p0000.ppm' is the memory card " + card + held))
      << r.log;
  EXPECT_TRUE(r.says("[repl] preseq armed: next 1 presents -> scratch/seq/p%04d.ppm")) << r.log;
  EXPECT_EQ(slurp(dir.file(card)), cardBytes(3));
  EXPECT_EQ(slurp(dir.file("scratch/linked/p0000.ppm")), cardBytes(3));
  EXPECT_EQ(slurp(settingsPath).substr(0, 7), "# mine\n");
}

}  // namespace
}  // namespace tvl::test
