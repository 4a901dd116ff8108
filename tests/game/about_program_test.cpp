// The program tvl on the demo disc in a shown window on an X server (Xvfb when there
// is no DISPLAY): the overlay menu's About page names the build the program was made
// from. The debug server's "menu" verb writes the menu, About page included, to the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::kUnset;
using psx::test::postCommand;

// The identity this build generated (the script itself is tested on trees of its own below).
std::string generatedIdentity() {
  // Reads the identity source that the build generated and returns the text between `return "` and
  // the next quote; the 8 skips the eight characters of `return "`, and a file without that text
  // gives an empty identity, which the pattern check in the About test then rejects.
  std::ifstream in(TVL_BUILD_IDENTITY_SOURCE);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t at = text.find("return \"");
  return at == std::string::npos ? std::string() : text.substr(at + 8, text.find('"', at + 8) - at - 8);
}

// The build identity script on trees of the test's own: a tree that is no checkout (a
// source tarball), a checkout as committed, and the same with a tracked file changed.
TEST(BuildIdentity, CommitDirtyMarkOrTarball) {
  // The tree holds a source folder and, outside it, the output file, so writing the output never
  // changes what git sees in the checkout.
  psx::test::TempDir tree{"build-identity"};
  const fs::path source = tree.path() / "src";
  const fs::path output = tree.path() / "identity.cpp";
  fs::create_directories(source);
  std::ofstream(source / "a.txt") << "one\n";
  // Runs one shell line inside the source folder, with the global and system git configuration
  // kept out so that the user's settings cannot change the commit or its identity.
  const auto sh = [&](const std::string& line) {
    return psx::platform::test::runChild({"/bin/bash", "-c", "cd '" + source.string() + "' && " + line},
                                         {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  };
  // Runs the identity script in CMake's script mode on the tree and returns its quoted identity;
  // when no `return "` is found it returns the whole output file, so a failed expectation shows
  // what was written.
  const auto identity = [&] {
    const psx::platform::test::ChildResult r = sh("'" CMAKE_COMMAND "' -DSOURCE_DIR='" + source.string() +
                                                  "' -DOUTPUT='" + output.string() + "' -P '" TVL_SOURCE_DIR
                                                  "/cmake/build_identity.cmake'");
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    std::ifstream in(output);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t at = text.find("return \"");
    return at == std::string::npos ? text : text.substr(at + 8, text.find('"', at + 8) - at - 8);
  };
  // Before `git init` the folder is no checkout at all.
  EXPECT_EQ(identity(), "source tarball (no git checkout)");

  // Name and email are given on the command line because the global configuration is disabled;
  // `--short=12` prints the commit as 12 hex digits followed by a newline.
  const psx::platform::test::ChildResult made =
      sh("git init -q . && git add a.txt && git -c user.name=t -c user.email=t@t commit -qm one && "
         "git rev-parse --short=12 HEAD");
  ASSERT_TRUE(made.exited && made.status == 0) << made.out << made.err;
  const std::string commit = made.out.substr(0, made.out.find('\n'));
  ASSERT_EQ(commit.size(), 12u) << made.out;
  EXPECT_EQ(identity(), commit);
  // An untracked file leaves the identity unchanged.
  std::ofstream(source / "untracked.txt") << "not in the checkout\n";
  EXPECT_EQ(identity(), commit) << "an untracked file is no change to the checkout";
  // Changing a tracked file adds the `-dirty` suffix to the same commit.
  std::ofstream(source / "a.txt") << "two\n";
  EXPECT_EQ(identity(), commit + "-dirty");
}

TEST(AboutProgram, TheAboutPageNamesTheBuild) {
  // A 640x480 screen with 24-bit colour.
  psx::test::XDisplay server{"640x480x24"};
  ASSERT_FALSE(server.name().empty()) << "no X server could be started";
  psx::test::TempDir home{"about-program"};
  const std::uint16_t port = psx::test::freeLoopbackPort();
  // Configuration and runtime folders sit under the temporary home, and the debug server listens
  // on the free port picked above.
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                  {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                                                  {"DISPLAY", server.name()},
                                                  {"WAYLAND_DISPLAY", kUnset},
                                                  {"VARNELT_DISC", TVL_DEMO_DISC},
                                                  {"VARNELT_ASSET_DIR", TVL_ASSET_DIR},
                                                  {"VARNELT_TVL_DISC", kUnset},
                                                  {"VARNELT_NATIVE_FRAMES", kUnset},
                                                  {"VARNELT_SETTINGS", kUnset},
                                                  {"VARNELT_LOAD_STATE", kUnset},
                                                  {"VARNELT_REPL", kUnset},
                                                  {"VARNELT_DEBUG_SERVER", std::to_string(port)},
                                                  {"VARNELT_SHOW_WINDOW", "1"},
                                                  {"VARNELT_NOPACE", "1"}};
  // `exec -a tvl` runs the program under the name tvl in place of the shell, with nothing on its
  // standard input.
  const std::string command = "cd '" + home.path().string() + "' && exec -a tvl '" TVL_PROGRAM "' < /dev/null";
  psx::platform::test::Child child({"/bin/bash", "-c", command}, env);

  // The server's token is waited for in the runtime folder and must be 64 characters long.
  const std::string token = psx::test::waitForServerToken(home.path() / "run", port);
  ASSERT_EQ(token.size(), 64u);
  std::string reply;
  // Until the menu is built, however slowly the machine starts the program.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  // `rfind(..., 0) != 0` means the reply does not start with "menu dumped"; the command is retried
  // every 100 ms until it does or 180 s pass.
  while (reply.rfind("menu dumped", 0) != 0 && std::chrono::steady_clock::now() < end) {
    reply = postCommand(port, token, "menu");
    if (reply.rfind("menu dumped", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reply, "menu dumped to the log (hidden)\n");
  EXPECT_EQ(postCommand(port, token, "quit"), "quitting\n");
  const psx::platform::test::ChildResult result = child.finish();
  // Output and error streams are joined, so a line is found whichever stream it went to.
  const std::string log = result.out + result.err;
  EXPECT_TRUE(result.exited && result.status == 0) << log;

  EXPECT_NE(log.find("[rmlui]   about: TVL: Tarvolo (QVXD_517.08)"), std::string::npos) << log;
  const std::string identity = generatedIdentity();
  // The identity must take one of the three forms the script test produces.
  ASSERT_TRUE(std::regex_match(identity, std::regex("[0-9a-f]{12}(-dirty)?|source tarball \\(no git checkout\\)")))
      << identity;
  // The trailing newline makes the match cover the whole identity, so a clean commit cannot be
  // matched by a log that shows the same commit with `-dirty`.
  EXPECT_NE(log.find("[rmlui]   about: Build " + identity + "\n"), std::string::npos)
      << "want the build " << identity << "\n" << log;
}

}  // namespace
