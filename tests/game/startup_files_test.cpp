// The program's start-up files (the settings file, ./.env and the remembered disc path)
// when each is a FIFO, a directory, /dev/zero or a link loop: start-up neither waits on
// nor reads them, says what it skipped, and the run goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "tests/game/program_launch.h"

namespace tvl::test {
namespace {

TEST_F(Program, StartUpFilesThatAreNotPlainFilesAreSkippedWithoutWaiting) {
  struct Kind {
    const char* what;
    std::string before;  // the reason said, around the path in quotes
    std::string after;
  };
  const Kind kinds[] = {
      {"fifo", "", " is not a regular file"},
      {"directory", "", " is a directory"},
      {"zero", "", " is not a regular file"},
      {"loop", "cannot open ", " for reading: Too many levels of symbolic links"},
  };
  // Puts the kind at the path: a FIFO nobody writes, a directory, a link to /dev/zero
  // (so the device is never at risk), a link to itself.
  const auto plant = [](const std::string& kind, const fs::path& path) {
    fs::remove_all(path);
    fs::create_directories(path.parent_path());
    if (kind == "fifo") ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    if (kind == "directory") fs::create_directory(path);
    if (kind == "zero") fs::create_symlink("/dev/zero", path);
    if (kind == "loop") fs::create_symlink(path, path);
  };
  const fs::path settings = dir.file("settings.ini");
  const fs::path dotEnv = dir.file(".env");
  const fs::path discPath = dir.path() / "config" / "tvl" / "disc-path";
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    plant(k.what, settings);
    plant(k.what, dotEnv);
    plant(k.what, discPath);
    const auto began = std::chrono::steady_clock::now();
    const Outcome r = launch({}, {{"VARNELT_DISC", TVL_DEMO_DISC},
                                  {"VARNELT_NATIVE_FRAMES", "1"},
                                  {"VARNELT_SETTINGS", settings.string()}});
    ASSERT_TRUE(r.result.exited) << r.log;
    EXPECT_EQ(r.result.status, 0) << r.log;
    const auto said = [&](const fs::path& p) { return k.before + "'" + p.string() + "'" + k.after; };
    EXPECT_TRUE(r.says("[cvar:warn] settings file skipped: " + said(settings))) << r.log;
    EXPECT_TRUE(r.says("[disc:warn] the saved disc path is skipped: " + said(discPath))) << r.log;
    EXPECT_TRUE(r.says("run complete: product_steps=1")) << r.log;
    // ./.env is read only when the environment names no disc: then there is none at all
    // (nor the executable the first run provisioned).
    fs::remove_all(dir.file("scratch"));
    const Outcome none = launch({}, {{"VARNELT_NATIVE_FRAMES", "1"}, {"VARNELT_SETTINGS", settings.string()}});
    ASSERT_TRUE(none.result.exited) << none.log;
    EXPECT_EQ(none.result.status, 2) << none.log;
    EXPECT_TRUE(none.says("[cfg:warn] ./.env skipped: " + said(".env"))) << none.log;
    EXPECT_TRUE(none.says("TVL: Tarvolo has no disc")) << none.log;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  }
  // What was planted is still there as it was planted.
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_TRUE(fs::is_symlink(discPath));
}

}  // namespace
}  // namespace tvl::test
