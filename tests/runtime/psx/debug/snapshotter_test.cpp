#include "runtime/psx/debug/snapshotter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/runtime/psx/core/fixture.h"
#include "tests/support/scoped_settings.h"
#include "tests/support/temp_dir.h"

namespace psx::test {
namespace {

namespace fs = std::filesystem;
using psx::debug::Snapshotter;

std::vector<std::uint8_t> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs in a fresh working directory, since the dumps go to "scratch/raw/" below it.
class SnapshotterTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    before_ = fs::current_path();
    fs::current_path(dir_.path());
    // Every RAM and scratchpad byte differs from its neighbours, so a shifted or
    // truncated dump shows.
    for (std::uint32_t i = 0; i < Core::kRamSize; ++i) core->ram()[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    for (std::uint32_t i = 0; i < Core::kScratchpadSize; ++i) core->scratchpad()[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  }
  void TearDown() override {
    fs::current_path(before_);
    CoreFixture::TearDown();
  }

  // The step numbers of the RAM files under scratch/raw, and that each has its scratchpad file.
  std::set<std::uint64_t> dumpedSteps() const {
    std::set<std::uint64_t> steps;
    const fs::path raw = dir_.path() / "scratch/raw";
    if (!fs::exists(raw)) return steps;
    for (const auto& entry : fs::directory_iterator(raw)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".bin.spad")) continue;
      EXPECT_TRUE(name.starts_with("snap_") && name.ends_with(".bin")) << name;
      EXPECT_TRUE(fs::exists(entry.path().string() + ".spad")) << name;
      steps.insert(std::stoull(name.substr(5, name.size() - 9)));
    }
    return steps;
  }

  // Runs steps 1..last through one Snapshotter.
  Snapshotter run(std::uint64_t last) {
    Snapshotter snap;
    for (std::uint64_t step = 1; step <= last; ++step) snap.tick(*core, step);
    return snap;
  }

  TempDir dir_{"tvl-snap"};
  fs::path before_;
};

TEST_F(SnapshotterTest, DumpsAreExactRamAndScratchpadImages) {
  ASSERT_TRUE(Snapshotter::writeRam(*core, "scratch/raw/snap_3.bin"));
  const auto ram = readAll(dir_.file("scratch/raw/snap_3.bin"));
  const auto spad = readAll(dir_.file("scratch/raw/snap_3.bin.spad"));
  ASSERT_EQ(ram.size(), 2097152u);
  ASSERT_EQ(spad.size(), 1024u);
  for (std::uint32_t i : {0u, 1u, 255u, 256u, 0x12345u, 0x1FFFFFu})
    EXPECT_EQ(ram[i], static_cast<std::uint8_t>(i * 7 + (i >> 8))) << i;
  for (std::uint32_t i : {0u, 1u, 0x3FFu}) EXPECT_EQ(spad[i], static_cast<std::uint8_t>(0xA5 ^ i)) << i;
  EXPECT_TRUE(logged("guest RAM -> scratch/raw/snap_3.bin (+ .spad)"));
  EXPECT_EQ(Snapshotter::snapPath(900), "scratch/raw/snap_900.bin");
}

TEST_F(SnapshotterTest, SchedulesFromTheSettings) {
  struct Case {
    const char* at;
    const char* every;
    const char* max;  // nullptr keeps the default of 8
    std::uint64_t steps;
    std::set<std::uint64_t> dumped;
    int warnings;
  };
  const Case cases[] = {
      // Every 100th step up to the maximum of 8, then a warning each hundredth step.
      {"", "100", nullptr, 1000, {100, 200, 300, 400, 500, 600, 700, 800}, 2},
      // Listed out of order; 30 is listed and a multiple of the period: one dump.
      {"30,7", "15", nullptr, 40, {7, 15, 30}, 0},
      // No dump allowed: each occasion warns, nothing is written.
      {"5", "", "0", 10, {}, 1},
      {"5", "4", "-3", 10, {}, 3},
      // A malformed list schedules nothing; a period of 0 or less is off.
      {"5,x", "0", nullptr, 20, {}, 0},
      {"", "-10", nullptr, 20, {}, 0},
      // The maximum counts dumps of both kinds together.
      {"2,3", "5", "3", 20, {2, 3, 5}, 3},  // 10, 15 and 20 warn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at) + " / " + c.every);
    std::error_code ec;
    fs::remove_all(dir_.path() / "scratch", ec);
    ScopedSetting at("VARNELT_SNAP_AT", c.at);
    std::optional<ScopedSetting> every, max;
    if (*c.every != '\0') every.emplace("VARNELT_SNAP_EVERY", c.every);
    if (c.max != nullptr) max.emplace("VARNELT_SNAP_MAX", c.max);
    const int warnedBefore = static_cast<int>(countLogged("reached; frame"));
    const Snapshotter snap = run(c.steps);
    EXPECT_EQ(dumpedSteps(), c.dumped);
    EXPECT_EQ(snap.written(), static_cast<std::int32_t>(c.dumped.size()));
    EXPECT_EQ(static_cast<int>(countLogged("reached; frame")) - warnedBefore, c.warnings);
  }
  EXPECT_TRUE(logged("VARNELT_SNAP_MAX=8 reached; frame 900 (scheduled) not written"));
  EXPECT_TRUE(logged("VARNELT_SNAP_MAX=8 reached; frame 1000 (scheduled) not written"));
  EXPECT_TRUE(logged("VARNELT_SNAP_MAX=0 reached; frame 5 (scheduled) not written"));
}

TEST_F(SnapshotterTest, SignalTakesTheStepInsteadOfItsSchedule) {
  ScopedSetting at("VARNELT_SNAP_AT", "3");
  ScopedSetting max("VARNELT_SNAP_MAX", "1");
  Snapshotter snap;
  snap.tick(*core, 1);  // installs the handler
  ASSERT_TRUE(snap.configured());
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_TRUE(Snapshotter::requested());
  snap.tick(*core, 3);  // listed, but the request is taken instead
  EXPECT_FALSE(Snapshotter::requested());
  EXPECT_EQ(dumpedSteps(), (std::set<std::uint64_t>{3}));
  EXPECT_EQ(snap.written(), 1);
  EXPECT_FALSE(logged("(scheduled)"));

  // Over the maximum, the warning names the signal; a second machine does not see
  // a request the first one took.
  ASSERT_EQ(raise(SIGUSR1), 0);
  snap.tick(*core, 8);
  EXPECT_TRUE(logged("VARNELT_SNAP_MAX=1 reached; frame 8 (SIGUSR1) not written"));
  Snapshotter other;
  other.tick(*core, 9);
  EXPECT_EQ(other.written(), 0);
  EXPECT_EQ(dumpedSteps(), (std::set<std::uint64_t>{3}));
}

TEST_F(SnapshotterTest, FailedDumpsAreNamedAndNotCounted) {
  ScopedSetting at("VARNELT_SNAP_AT", "4,6");
  ScopedSetting max("VARNELT_SNAP_MAX", "1");
  // The scratchpad file of step 4 cannot be written: the dump fails and is not counted.
  fs::create_directories(dir_.path() / "scratch/raw/snap_4.bin.spad");
  Snapshotter snap;
  snap.tick(*core, 4);
  EXPECT_EQ(snap.written(), 0);
  EXPECT_TRUE(logged("cannot open 'scratch/raw/snap_4.bin.spad' for writing"));
  snap.tick(*core, 6);
  EXPECT_EQ(snap.written(), 1);
  EXPECT_TRUE(fs::exists(dir_.file("scratch/raw/snap_6.bin.spad")));

  // A RAM file that cannot be written: no scratchpad file is attempted.
  std::ofstream(dir_.file("blocker")) << "x";
  EXPECT_FALSE(Snapshotter::writeRam(*core, "blocker/ram.bin"));
  EXPECT_TRUE(logged("cannot create the directory for 'blocker/ram.bin'"));
  fs::create_directories(dir_.path() / "dir.bin");
  EXPECT_FALSE(Snapshotter::writeRam(*core, "dir.bin"));
  EXPECT_TRUE(logged("cannot open 'dir.bin' for writing"));
  EXPECT_FALSE(fs::exists(dir_.file("dir.bin.spad")));
}

TEST_F(SnapshotterTest, ADumpReplacesAnOlderFileWhole) {
  // A longer file from an earlier run is replaced, not overwritten in place, and no
  // temporary is left beside it.
  fs::create_directories(dir_.path() / "out");
  std::ofstream(dir_.file("out/ram.bin"), std::ios::binary) << std::string(3 * 1024 * 1024, 'z');
  std::ofstream(dir_.file("out/ram.bin.spad"), std::ios::binary) << std::string(5000, 'z');
  ASSERT_TRUE(Snapshotter::writeRam(*core, "out/ram.bin"));
  EXPECT_EQ(fs::file_size(dir_.file("out/ram.bin")), 2097152u);
  EXPECT_EQ(fs::file_size(dir_.file("out/ram.bin.spad")), 1024u);
  EXPECT_EQ(readAll(dir_.file("out/ram.bin")).back(), static_cast<std::uint8_t>(0x1FFFFFu * 7 + (0x1FFFFFu >> 8)));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "out")) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace psx::test
