/*
 * Tests WavWriter end to end by reading its output back as raw bytes. They check the 44-byte
 * stereo 16-bit PCM header and that its size fields track the data after every append. They also
 * cover how a link or device at the target name is handled, and the errors logged when opening or
 * writing fails. Two tests run the writer under a file-size limit, fold their checks into a 0 or 1
 * result, and expect 0. Each test gets its own scratch directory and a log capture that TearDown
 * drops before deleting the directory.
 */
#include "runtime/psx/audio/wav_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/log.h"
#include "tests/runtime/psx/audio/wav_test_util.h"
#include "tests/runtime/psx/platform/file_limit.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using psx::audio::WavWriter;
using wav_test::le16;
using wav_test::le32;
using wav_test::readFile;

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and sibling tests out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("wav_writer_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    log_ = std::make_unique<psx::test::LogCapture>();
  }
  void TearDown() override {
    log_.reset();
    fs::remove_all(dir_);
  }
  // Builds a path inside this test's scratch directory; the file itself is not created.
  std::string path(const char* name) const { return (dir_ / name).string(); }
  bool logged(ostrel::Level level, const std::string& text) const { return log_->contains(level, text); }

  fs::path dir_;
  std::unique_ptr<psx::test::LogCapture> log_;
};

// Closing a writer that got no samples still leaves a complete header. The RIFF size is 36 (44 −
// 8), the byte rate is 44,100 × 4 = 176,400, the block align is 4 (two 16-bit channels), and the
// data size is 0.
TEST_F(WavWriterTest, EmptyCaptureIsAValidHeaderOnly) {
  const std::string p = path("empty.wav");
  { WavWriter w(p, 44100); }
  const auto b = readFile(p);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(le32(b, 4), 36u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1);
  EXPECT_EQ(le16(b, 22), 2);
  EXPECT_EQ(le32(b, 24), 44100u);
  EXPECT_EQ(le32(b, 28), 176400u);
  EXPECT_EQ(le16(b, 32), 4);
  EXPECT_EQ(le16(b, 34), 16);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(le32(b, 40), 0u);
}

// The header's sizes cover the data after every append, with no close: a run killed
// mid-capture leaves a file that plays to its end.
TEST_F(WavWriterTest, SizesFollowEveryAppend) {
  const std::string p = path("open.wav");
  WavWriter w(p, 22050);
  ASSERT_TRUE(w.isOpen());
  auto b = readFile(p);
  ASSERT_EQ(b.size(), 44u);
  // Before any append both size fields still read 0; the empty-capture test shows that closing
  // then sets the RIFF size to 36.
  EXPECT_EQ(le32(b, 4), 0u);
  EXPECT_EQ(le32(b, 40), 0u);
  const std::int16_t frames[4] = {1, -1, 2, -2};
  // Two frames of two 16-bit samples add 8 bytes, so the file is 52 bytes and the RIFF size is 52
  // − 8 = 44.
  w.append(frames, 2);
  b = readFile(p);
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(le32(b, 4), 44u);
  EXPECT_EQ(le32(b, 40), 8u);
  // The byte rate follows the rate passed in: 22,050 × 4 = 88,200.
  EXPECT_EQ(le32(b, 28), 88200u);
  // Appending after a size update continues at the end, not over the header.
  w.append(frames + 2, 1);
  b = readFile(p);
  ASSERT_EQ(b.size(), 56u);
  // Data starts at byte 44: the first append fills 44..51, and the one-frame append {2, −2} lands
  // at 52 and 54.
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 44)), 1);
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 46)), -1);
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 52)), 2);
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 54)), -2);
  EXPECT_EQ(le32(b, 4), 48u);
  EXPECT_EQ(le32(b, 40), 12u);
}

// A hard or symbolic link planted at the name is replaced by the capture; the file it
// led to keeps its bytes. A device at the name is refused, never replaced.
TEST_F(WavWriterTest, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  // The same check runs for a symbolic link and for a hard link; the capture from the previous
  // pass is removed first so the link can be made.
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const std::string outside = path("outside.bin"), p = path("capture.wav");
    fs::remove(p);
    { std::ofstream(outside) << "keep"; }
    if (hard)
      fs::create_hard_link(outside, p);
    else
      fs::create_symlink(outside, p);
    {
      WavWriter w(p, 44100);
      ASSERT_TRUE(w.isOpen());
      const std::int16_t frames[2] = {3, 3};
      w.append(frames, 1);
    }
    EXPECT_EQ(readFile(outside), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    // symlink_status does not follow a link, so a regular file here means the name no longer
    // points at outside.bin.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    // 44 header bytes plus one 4-byte frame.
    EXPECT_EQ(readFile(p).size(), 48u);
  }
  {
    // A character device is refused outright. The stat below confirms /dev/null is still a
    // character device afterwards.
    WavWriter w("/dev/null", 44100);
    EXPECT_FALSE(w.isOpen());
  }
  EXPECT_TRUE(
      logged(ostrel::Level::error, "cannot open /dev/null: '/dev/null' is a character device, not a regular file"));
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(WavWriterTest, OneSecondAtCdRate) {
  const std::string p = path("second.wav");
  {
    WavWriter w(p, 44100);
    std::vector<std::int16_t> frames(2 * 44100);
    // The product i × 37 is cast to int16 and wraps, and the expectation below applies the same
    // cast.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::int16_t>(i * 37);
    w.append(frames.data(), 44100);
    EXPECT_EQ(w.total(), 176400u);
  }
  const auto b = readFile(p);
  ASSERT_EQ(b.size(), 44u + 176400u);
  // 176,400 data bytes + 36 = 176,436.
  EXPECT_EQ(le32(b, 4), 176436u);
  EXPECT_EQ(le32(b, 40), 176400u);
  // Each sample is 2 bytes, so offset 44 + 2,000 is sample 1,000 (frame 500, left). Its value
  // 37,000 wraps to −28,536 in both the file and the expectation.
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 44 + 2 * 1000)), static_cast<std::int16_t>(1000 * 37));
  // The summary logged on close gives the seconds as bytes / (rate × 4), here 176,400 / 176,400 =
  // 1.00.
  EXPECT_TRUE(logged(ostrel::Level::info, p + ": 176400 PCM bytes (1.00 s @ 44100 Hz)"));
}

// A writer that failed to open ignores append and syncSizes, reports a total of 0, creates no
// file, and logs no summary.
TEST_F(WavWriterTest, MissingDirectoryLogsAndWritesNothing) {
  const std::string p = path("no/such/dir/x.wav");
  {
    WavWriter w(p, 44100);
    EXPECT_FALSE(w.isOpen());
    const std::int16_t frames[2] = {5, 5};
    w.append(frames, 1);
    w.syncSizes();
    EXPECT_EQ(w.total(), 0u);
  }
  EXPECT_TRUE(logged(ostrel::Level::error, "cannot open " + p));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(logged(ostrel::Level::info, "PCM bytes"));
}

TEST_F(WavWriterTest, AFullDeviceIsReportedOnce) {
  // The file may hold ten bytes: the header's write fails, and the one error says so.
  const std::string p = path("full.wav");
  // A 44-byte header cannot fit in 10 bytes, so the failure comes from the constructor itself.
  const int status = psx::platform::test::exitStatusUnderFileLimit(10, [&] {
    int errors = 0;
    bool named = false;
    // The sink counts every error line and looks for the one that names the file, the cause and
    // the zero bytes kept.
    ostrel::set_sink([&](ostrel::Level level, std::string_view line) {
      errors += level == ostrel::Level::error;
      named |= line.find(p + ": writing the header failed (File too large); the capture stops at 0 PCM bytes") !=
               std::string_view::npos;
    });
    // total starts at 1 so that reading 0 proves total() was actually consulted.
    std::uint32_t total = 1;
    bool failed = false;
    {
      WavWriter w(p, 44100);
      failed = w.failed();
      const std::int16_t frames[4] = {1, 2, 3, 4};
      w.append(frames, 2);
      w.syncSizes();
      total = w.total();
    }
    // Passes only if exactly one error was logged even though append and syncSizes were called
    // after the failure.
    return failed && named && errors == 1 && total == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(WavWriterTest, ACaptureCutShortByAFileLimitKeepsSizesThatMatchItsData) {
  // The file may grow to 1,000 bytes: the header and 956 bytes (239 whole frames) of data.
  const std::string p = path("limited.wav");
  // 1,000 − 44 = 956 data bytes, which is exactly 239 frames of 4 bytes.
  const int status = psx::platform::test::exitStatusUnderFileLimit(1000, [&] {
    bool reported = false;
    ostrel::set_sink([&](ostrel::Level level, std::string_view line) {
      reported |= level == ostrel::Level::error && line.find("writing samples failed") != std::string_view::npos;
    });
    std::uint32_t total = 0;
    {
      WavWriter w(p, 44100);
      std::vector<std::int16_t> frames(2 * 1000, 7);
      w.append(frames.data(), 1000);
      w.append(frames.data(), 1000);  // nothing more once a write failed
      total = w.total();
    }
    // The reported total is the bytes actually written, not the 8,000 bytes requested across both
    // appends.
    return reported && total == 956 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // The file is read after the limited run returns, so the byte sizes it holds are the ones the
  // writer left on disk.
  const auto b = readFile(p);
  ASSERT_EQ(b.size(), 1000u);
  // The RIFF size 992 = 1,000 − 8 and the data size 956 both describe the truncated data, not the
  // bytes requested.
  EXPECT_EQ(le32(b, 4), 992u);
  EXPECT_EQ(le32(b, 40), 956u);
}

// The first writer leaves 44 + 16 bytes. A second writer on the same name with no appends leaves
// only a header, so the old data is gone.
TEST_F(WavWriterTest, ReopeningTruncates) {
  const std::string p = path("again.wav");
  {
    WavWriter w(p, 44100);
    const std::int16_t frames[8] = {};
    w.append(frames, 4);
  }
  { WavWriter w(p, 44100); }
  EXPECT_EQ(fs::file_size(p), 44u);
}

}  // namespace
