/*
 * Exercises the memory census through its public calls: the armed memcpy and memmove wrappers,
 * direct count() calls that fill its fixed table of call sites, concurrent counting, the text
 * dump, the maps line parser and the dump a helper process writes at exit. The census keeps
 * process-wide state, so CensusTest resets it before and after every test. Tests that call count()
 * directly rely on it recording whether or not the census is armed. The totals include dropped
 * calls and bytes as well as those kept in a slot.
 */
#include "runtime/psx/platform/memory_census.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace psx::debug::census {
namespace {

namespace stdfs = std::filesystem;

// A multiplicative hash that keeps the top 12 bits, so the result is a slot in 0..4095; the probe
// and table-full tests depend on the census picking a site's home slot the same way.
int homeSlot(std::uint64_t site) { return static_cast<int>((site * 0x9E3779B97F4A7C15ull) >> 52); }

// Addresses whose home slot is the given one.
std::vector<std::uint64_t> sitesHashingTo(int slot, std::size_t count) {
  std::vector<std::uint64_t> sites;
  // Scans upward from 0x400000 in 4-byte steps until count addresses share the slot.
  for (std::uint64_t r = 0x400000; sites.size() < count; r += 4) {
    if (homeSlot(r) == slot) sites.push_back(r);
  }
  return sites;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CensusTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
};

// Both copies sit in this one function, so repeated memcpy calls share one call site while memmove
// has its own; noipa keeps it out of the test body, where inlining would move those sites.
[[gnu::noipa]] void copyThrough(void* dst, const void* src, std::size_t n, bool move) {
  volatile std::size_t size = n;  // an unknown size keeps the library call
  if (move) {
    std::memmove(dst, src, size);
  } else {
    std::memcpy(dst, src, size);
  }
  asm volatile("" ::: "memory");  // no tail call: the return address stays in here
}

TEST_F(CensusTest, ArmedWrappersCountEachCallSiteAndStillCopy) {
  char src[256];
  for (int i = 0; i < 256; ++i) src[i] = static_cast<char>(i);
  char dst[256] = {};
  copyThrough(dst, src, 5, false);  // disarmed: not counted
  arm();
  copyThrough(dst, src, 100, false);
  copyThrough(dst, src, 100, false);
  // Overlapping copy one byte up: dst already holds src[0..99], so afterwards dst[1..50] must
  // equal src[0..49].
  copyThrough(dst + 1, dst, 50, true);
  // Expected: 3 calls and 100 + 100 + 50 = 250 bytes; the 5-byte copy made before arm() is not
  // counted.
  const Totals t = totals();
  const int sites = siteCount();
  reset();
  EXPECT_EQ(t.calls, 3u);
  EXPECT_EQ(t.bytes, 250u);
  EXPECT_EQ(sites, 2) << "one site in memcpy's caller, one in memmove's";
  EXPECT_EQ(t.droppedCalls, 0u);
  EXPECT_EQ(std::memcmp(dst + 1, src, 50), 0) << "memmove copied overlapping bytes";
}

TEST_F(CensusTest, DisarmedWrappersOnlyCopy) {
  char src[64] = "payload";
  char dst[64] = {};
  copyThrough(dst, src, sizeof src, false);
  EXPECT_STREQ(dst, "payload");
  EXPECT_EQ(totals().calls, 0u);
  EXPECT_EQ(siteCount(), 0);
}

// 33 sites share home slot 100; the first 32 find a slot within the probe limit, and the 33rd is
// dropped yet still adds its call and 10 bytes to the totals, giving 33 calls and 330 bytes.
TEST_F(CensusTest, ASiteWhose32ProbesAreTakenIsDropped) {
  const auto sites = sitesHashingTo(100, 33);
  for (std::uint64_t s : sites) count(s, 10);
  Site found;
  EXPECT_TRUE(site(sites[31], found));
  EXPECT_FALSE(site(sites[32], found));
  const Totals t = totals();
  EXPECT_EQ(t.calls, 33u);
  EXPECT_EQ(t.bytes, 330u);
  EXPECT_EQ(t.droppedCalls, 1u);
  EXPECT_EQ(t.droppedBytes, 10u);
  EXPECT_EQ(siteCount(), 32);
}

TEST_F(CensusTest, The4097thSiteIsDropped) {
  // One site for every home slot fills the table exactly.
  std::vector<std::uint64_t> byHome(kSlots, 0);
  int filled = 0;
  for (std::uint64_t r = 0x400000; filled < kSlots; r += 4) {
    std::uint64_t& slot = byHome[homeSlot(r)];
    // 0 marks an empty entry; the scan starts at 0x400000, so no real site is 0.
    if (slot == 0) {
      slot = r;
      ++filled;
    }
  }
  for (std::uint64_t s : byHome) count(s, 1);
  EXPECT_EQ(siteCount(), kSlots);
  EXPECT_EQ(totals().droppedCalls, 0u);
  // Every slot is taken, so 0x10 finds none whatever its home and is dropped with its 7 bytes.
  count(0x10, 7);
  EXPECT_EQ(totals().droppedCalls, 1u);
  EXPECT_EQ(totals().droppedBytes, 7u);
}

// 8 threads each count 0x5000 2000 times with 3 bytes, giving 16000 calls and 48000 bytes, all of
// which must land in one slot even when threads race to insert it first.
TEST_F(CensusTest, OneSiteFromManyThreadsHasOneSlot) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 2000; ++n) count(0x5000, 3);
    });
  }
  for (auto& t : threads) t.join();
  Site found;
  ASSERT_TRUE(site(0x5000, found));
  EXPECT_EQ(found.calls, 16000u);
  EXPECT_EQ(found.bytes, 48000u);
  EXPECT_EQ(siteCount(), 1);
}

TEST_F(CensusTest, DumpWritesTotalsSitesAndExecutableMappingsOnce) {
  char dir[] = "/tmp/psx_census_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/census.txt";
  const std::string missing = std::string(dir) + "/no/such/dir/census.txt";
  // Counted before arming: 0xABC0 twice with 8 bytes and 0x1234 once with 4 give calls=3,
  // bytes=20, sites=2.
  count(0xABC0, 8);
  count(0xABC0, 8);
  count(0x1234, 4);
  arm();
  dump(path.c_str());
  EXPECT_FALSE(armed()) << "dumping stops the counting";

  const std::string text = readText(path);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "# memcensus calls=3 bytes=20 sites=2/4096 dropped_calls=0 dropped_bytes=0");
  std::getline(lines, line);
  EXPECT_EQ(line, "# BLIND TO: compiler-inlined copies (no call to wrap), copies made INSIDE a shared object");
  std::getline(lines, line);
  EXPECT_EQ(line, "# (--wrap only rewrites references from this link), and anything outside the armed window.");
  std::set<std::string> siteLines;
  // The next two lines are the sites, each a 16-digit hex address, calls and bytes, compared as a
  // set so their order does not matter.
  for (int i = 0; i < 2 && std::getline(lines, line); ++i) siteLines.insert(line);
  EXPECT_EQ(siteLines, (std::set<std::string>{"000000000000abc0 2 16", "0000000000001234 1 4"}));
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  // A map line ends with its path, so the test executable's own path must appear followed by a
  // newline.
  EXPECT_NE(text.find(" " + self + "\n"), std::string::npos) << text;
  while (std::getline(lines, line)) EXPECT_EQ(line.rfind("# map ", 0), 0u) << line;

  // Once per process: a second dump writes nothing even when re-armed.
  stdfs::remove(path);
  arm();
  dump(path.c_str());
  EXPECT_FALSE(stdfs::exists(path));

  reset();
  arm();
  // A path inside a directory that does not exist must leave no file behind.
  dump(missing.c_str());
  EXPECT_FALSE(stdfs::exists(missing));
  stdfs::remove_all(dir);
}

TEST(CensusMaps, ExecutableMappingsWithAPath) {
  struct Case {
    const char* line;
    bool listed;
    std::uint64_t start;
    std::uint64_t end;
    const char* path;
  };
  // Only executable (r-xp) mappings with a named path are listed. Anonymous ones, with or without
  // a trailing space, are rejected, as are read-only ones and lines with a malformed range or
  // permission field. Spaces inside a path are kept and trailing ones dropped.
  const Case cases[] = {
      {"00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon\n", true, 0x400000, 0x452000,
       "/usr/bin/dbus-daemon"},
      {"7f2c4e9d1000-7f2c4e9d3000 r-xp 00000000 00:00 0 \n", false, 0, 0, ""},
      {"7f2c4e9d1000-7f2c4e9d3000 r-xp 00000000 00:00 0\n", false, 0, 0, ""},
      {"00400000-00452000 r--p 00000000 08:02 173521 /usr/bin/dbus-daemon\n", false, 0, 0, ""},
      {"7ffd1000-7ffd3000 r-xp 00000000 00:00 0                  [vdso]\n", true, 0x7ffd1000, 0x7ffd3000, "[vdso]"},
      {"1000-2000 r-xp 00000000 08:02 9 /tmp/my file.so  \n", true, 0x1000, 0x2000, "/tmp/my file.so"},
      {"10002000 r-xp 00000000 08:02 9 /lib/x.so\n", false, 0, 0, ""},
      {"zz00-2000 r-xp 00000000 08:02 9 /lib/x.so\n", false, 0, 0, ""},
      {"1000- r-xp 00000000 08:02 9 /lib/x.so\n", false, 0, 0, ""},
      {"1000-2000 rx 00000000 08:02 9 /lib/x.so\n", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    MapLine map;
    ASSERT_EQ(parseMapsLine(c.line, map), c.listed) << c.line;
    if (!c.listed) continue;
    EXPECT_EQ(map.start, c.start) << c.line;
    EXPECT_EQ(map.end, c.end) << c.line;
    EXPECT_EQ(std::string(map.path, static_cast<std::size_t>(map.pathLength)), c.path) << c.line;
  }
}

TEST(CensusAtExit, WrittenOnlyWhenSwitchedOn) {
  char dir[] = "/tmp/psx_census_exit_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/census.txt";
  using psx::platform::test::kUnset;
  using psx::platform::test::runChild;

  // kUnset removes the variable from the child's environment, so the census stays off and no file
  // may appear.
  auto off = runChild({PSX_SIGNAL_VICTIM, "census"}, {{"VARNELT_MEMCENSUS", kUnset}, {"VARNELT_MEMCENSUS_OUT", out}});
  EXPECT_TRUE(off.exited && off.status == 0) << off.err;
  EXPECT_FALSE(stdfs::exists(out));

  auto on = runChild({PSX_SIGNAL_VICTIM, "census"}, {{"VARNELT_MEMCENSUS", "1"}, {"VARNELT_MEMCENSUS_OUT", out}});
  EXPECT_TRUE(on.exited && on.status == 0) << on.err;
  const std::string text = readText(out);
  EXPECT_EQ(text.rfind("# memcensus calls=", 0), 0u) << text;
  EXPECT_EQ(text.find("sites=0/4096"), std::string::npos) << "the helper's copy was counted\n" << text;
  EXPECT_NE(text.find("psx_platform_signal_victim\n"), std::string::npos) << text;
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace psx::debug::census
