#include "runtime/psx/audio/wav_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
    dir_ = fs::temp_directory_path() / ("wav_writer_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    log_ = std::make_unique<psx::test::LogCapture>();
  }
  void TearDown() override {
    log_.reset();
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  bool logged(ostrel::Level level, const std::string& text) const { return log_->contains(level, text); }

  fs::path dir_;
  std::unique_ptr<psx::test::LogCapture> log_;
};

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

TEST_F(WavWriterTest, SizesStayZeroUntilTheFirstSync) {
  const std::string p = path("open.wav");
  WavWriter w(p, 22050);
  ASSERT_TRUE(w.isOpen());
  const std::int16_t frames[4] = {1, -1, 2, -2};
  w.append(frames, 2);
  std::fflush(nullptr);
  auto b = readFile(p);
  EXPECT_EQ(le32(b, 4), 0u);
  EXPECT_EQ(le32(b, 40), 0u);
  w.syncSizes();
  b = readFile(p);
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(le32(b, 4), 44u);
  EXPECT_EQ(le32(b, 40), 8u);
  EXPECT_EQ(le32(b, 28), 88200u);
  // Appending after a sync continues at the end, not over the header.
  w.append(frames + 2, 1);
  w.syncSizes();
  b = readFile(p);
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 44)), 1);
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 46)), -1);
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 52)), 2);
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 54)), -2);
  EXPECT_EQ(le32(b, 40), 12u);
}

TEST_F(WavWriterTest, OneSecondAtCdRate) {
  const std::string p = path("second.wav");
  {
    WavWriter w(p, 44100);
    std::vector<std::int16_t> frames(2 * 44100);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::int16_t>(i * 37);
    w.append(frames.data(), 44100);
    EXPECT_EQ(w.total(), 176400u);
  }
  const auto b = readFile(p);
  ASSERT_EQ(b.size(), 44u + 176400u);
  EXPECT_EQ(le32(b, 4), 176436u);
  EXPECT_EQ(le32(b, 40), 176400u);
  EXPECT_EQ(static_cast<std::int16_t>(le16(b, 44 + 2 * 1000)), static_cast<std::int16_t>(1000 * 37));
  EXPECT_TRUE(logged(ostrel::Level::info, p + ": 176400 PCM bytes (1.00 s @ 44100 Hz)"));
}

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
  {
    WavWriter w("/dev/full", 44100);
    ASSERT_TRUE(w.isOpen());
    EXPECT_TRUE(w.failed());
    const std::int16_t frames[4] = {1, 2, 3, 4};
    w.append(frames, 2);
    w.syncSizes();
    EXPECT_EQ(w.total(), 0u);
  }
  int errors = 0;
  for (const auto& e : log_->entries()) errors += e.level == ostrel::Level::error;
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(logged(ostrel::Level::error,
                     "/dev/full: writing the header failed (No space left on device); the capture stops at 0 PCM bytes"));
}

TEST_F(WavWriterTest, ACaptureCutShortByAFileLimitKeepsSizesThatMatchItsData) {
  // The file may grow to 1,000 bytes: the header and 956 bytes (239 whole frames) of data.
  const std::string p = path("limited.wav");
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
    return reported && total == 956 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  const auto b = readFile(p);
  ASSERT_EQ(b.size(), 1000u);
  EXPECT_EQ(le32(b, 4), 992u);
  EXPECT_EQ(le32(b, 40), 956u);
}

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
