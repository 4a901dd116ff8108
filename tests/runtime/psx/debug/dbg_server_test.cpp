// The loopback debug server with a real listener: the token, Origin and Host checks,
// the command path and its refusals, the mailbox between connection threads and the
// game thread, slow clients and timeouts.
#include "runtime/psx/debug/dbg_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "runtime/psx/debug/request_gate.h"
#include "runtime/psx/platform/watchdog.h"
#include "tests/runtime/psx/core/fixture.h"
#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace psx::test {
namespace {

using namespace std::chrono_literals;
using psx::debug::DbgServer;
using psx::debug::DebugChannel;
using psx::debug::debugTokenFile;

struct Reply {
  int status = 0;
  std::string body;
  bool closed = false;
};

Reply readReply(int fd) {
  const std::string raw = readUntilClosed(fd);
  Reply reply;
  reply.closed = true;
  if (raw.size() > 12 && raw.starts_with("HTTP/1.")) reply.status = std::stoi(raw.substr(9, 3));
  const std::size_t cut = raw.find("\r\n\r\n");
  if (cut != std::string::npos) reply.body = raw.substr(cut + 4);
  return reply;
}

class DbgServerTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_TRUE(channel.listen(0, tokenDirectory));
    port = channel.port();
    tokenFile = debugTokenFile(tokenDirectory, port);
    token = channel.token();
    ASSERT_TRUE(server.claimEndpoint());
    game = std::thread([this] {
      while (!stop.load()) {
        if (serving.load()) server.service(*core);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void TearDown() override {
    stop = true;
    game.join();
    CoreFixture::TearDown();
  }

  struct Request {
    std::string method = "POST";
    std::string target = "/command";
    std::string host;  // empty: 127.0.0.1 and the port
    std::string authorization = "token";  // "token": this run's
    std::string origin;
    std::string body;
  };
  std::string wire(const Request& r) const {
    std::string text = r.method + " " + r.target + " HTTP/1.1\r\n";
    text += "Host: " + (r.host.empty() ? "127.0.0.1:" + std::to_string(port) : r.host) + "\r\n";
    if (r.authorization == "token") {
      text += "Authorization: Bearer " + token + "\r\n";
    } else if (!r.authorization.empty()) {
      text += "Authorization: " + r.authorization + "\r\n";
    }
    if (!r.origin.empty()) text += "Origin: " + r.origin + "\r\n";
    text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    return text;
  }
  Reply send(const Request& r) const {
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    const std::string text = wire(r);
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return readReply(fd);
  }
  Reply command(const std::string& body) const {
    Request r;
    r.body = body;
    return send(r);
  }

  psx::test::TempDir dir{"dbg-server"};
  std::filesystem::path tokenDirectory = dir.path() / "run" / "tvl";
  std::filesystem::path tokenFile;
  DebugChannel channel{DebugChannel::Limits{400ms, 300}};
  psx::debug::DebugCommands commands;
  DbgServer server{commands, {}, channel};
  std::uint16_t port = 0;
  std::string token;
  std::atomic<bool> stop{false};
  std::atomic<bool> serving{true};
  std::thread game;
};

TEST_F(DbgServerTest, TheTokenFileIsPrivateAndHoldsTheToken) {
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(tokenFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, token);
  EXPECT_EQ(token.size(), 64u);
}

// The token's directory is refused when it is a symbolic link (its target keeps its
// mode and gets no token) or belongs to another user; the server then stays off.
TEST(DebugTokenDirectory, ALinkedOrForeignDirectoryIsRefused) {
  psx::test::TempDir dir{"dbg-token-dir"};
  const std::filesystem::path elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "run" / "tvl");
  {
    psx::test::LogCapture log;
    DebugChannel channel{DebugChannel::Limits{400ms, 300}};
    EXPECT_FALSE(channel.listen(0, dir.path() / "run" / "tvl"));
    EXPECT_TRUE(log.contains(ostrel::Level::error, (dir.path() / "run" / "tvl").string() + " is a symbolic link"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const std::filesystem::path foreign = dir.path() / "foreign";
  std::filesystem::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  psx::test::LogCapture log;
  DebugChannel channel{DebugChannel::Limits{400ms, 300}};
  EXPECT_FALSE(channel.listen(0, foreign));
  EXPECT_TRUE(log.contains(ostrel::Level::error, foreign.string() + " belongs to user 65534, not to this user (0)"));
  EXPECT_TRUE(std::filesystem::is_empty(foreign));
}

// Eight clients without a token that send a byte now and then leave the server free
// for a client with the token.
TEST_F(DbgServerTest, SlowClientsWithoutTheTokenDoNotStopAnAuthenticatedRequest) {
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ::send(fd, "P", 1, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  core->mem_w8(0x80010000, 0x3C, {});
  const Reply r = command("r 80010000 1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "80010000: 3C\n");
  for (const int fd : slow) ::close(fd);
}

TEST_F(DbgServerTest, AGoodRequestRunsOnTheGameThread) {
  core->mem_w8(0x80010000, 0x5A, {});
  const Reply r = command("r 80010000 2\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "80010000: 5A 00\n");
  // Inner line feeds only separate words.
  EXPECT_EQ(command("r\n80010000\n1\n").body, "80010000: 5A\n");
  EXPECT_EQ(command("\r\n").body, "");
  EXPECT_EQ(command("nosuchverb 1").body, "? nosuchverb 1  (try 'help')\n");
  EXPECT_EQ(command(" quit").body, "?  quit  (try 'help')\n");
}

TEST_F(DbgServerTest, RequestsWithoutTheTokenFromPagesOrForOtherHostsAreRefused) {
  struct Case {
    const char* name;
    Request request;
    int status;
  };
  Request noToken;
  noToken.authorization = "";
  Request wrongToken;
  wrongToken.authorization = "Bearer 0000000000000000000000000000000000000000000000000000000000000000";
  Request basic;
  basic.authorization = "Basic dXNlcjpwYXNz";
  Request origin;
  origin.origin = "http://example.com";
  Request nullOrigin;
  nullOrigin.origin = "null";
  Request foreignHost;
  foreignHost.host = "attacker.example:80";
  Request otherPort;
  otherPort.host = "127.0.0.1:1";
  Request bareHost;
  bareHost.host = "localhost";
  const Case cases[] = {
      {"no token", noToken, 401},          {"wrong token", wrongToken, 401}, {"other scheme", basic, 401},
      {"origin", origin, 403},             {"null origin", nullOrigin, 403}, {"foreign host", foreignHost, 403},
      {"other port", otherPort, 403},      {"host without port", bareHost, 403},
  };
  for (Case c : cases) {
    c.request.body = "w8 80010000 77";
    const Reply r = send(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.starts_with("refused: ")) << c.name;
  }
  EXPECT_EQ(core->mem_r8(0x80010000), 0);  // none of them wrote
  Request localhost;
  localhost.host = "localhost:" + std::to_string(port);
  localhost.body = "w8 80010000 77";
  EXPECT_EQ(send(localhost).body, "[80010000] <- 77\n");
}

TEST_F(DbgServerTest, OnlyPostToCommandIsServed) {
  Request get;
  get.method = "GET";
  EXPECT_EQ(send(get).status, 404);
  EXPECT_EQ(send(get).body, "POST one command line to /command\n");
  Request slash;
  slash.target = "/command/";
  EXPECT_EQ(send(slash).status, 404);
  Request query;
  query.target = "/command?x=1";
  query.body = "hits";
  EXPECT_EQ(send(query).body, "watch hits=0\n");
}

TEST_F(DbgServerTest, PathsFromTheServerStayUnderScratch) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"state save /tmp/x.state", "refused: '/tmp/x.state' is absolute; the debug server writes only under scratch/\n"},
      {"state save scratch/../x.state", "refused: 'scratch/../x.state' climbs out with '..'\n"},
      {"state load ../x.state", "refused: '../x.state' is not a file under scratch/\n"},
      {"state load /etc/passwd",
       "refused: '/etc/passwd' is absolute; the debug server loads states only from under scratch/\n"},
      {"state save scratch/ok.state", "state save REFUSED: this machine has no save states\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(command(c.line).body, c.reply) << c.line;
}

TEST_F(DbgServerTest, QuitIsAnsweredOnTheConnectionThread) {
  serving = false;  // the game thread is not needed for it
  EXPECT_EQ(command("quit\r\n").body, "quitting\n");
  EXPECT_TRUE(server.quitRequested.exchange(false));
  EXPECT_EQ(command("q").body, "quitting\n");
  EXPECT_TRUE(server.quitRequested.load());
}

TEST_F(DbgServerTest, PauseStepAndResumeGrantFields) {
  EXPECT_EQ(command("pause").body, "paused at frame 0\n");
  EXPECT_EQ(command("pause").body, "paused at frame 0\n");
  EXPECT_EQ(command("step 0").body, "step +1 (frame 0)\n");
  EXPECT_EQ(server.stepCredits, 1);
  EXPECT_EQ(command("step 3").body, "step +3 (frame 0)\n");
  EXPECT_EQ(server.stepCredits, 4);
  EXPECT_EQ(command("frame").body, "frame=0 interp=0 total=0 paused=1 disp=(0,0)\n");
  EXPECT_EQ(command("resume").body, "resumed\n");
  EXPECT_FALSE(server.paused);
  EXPECT_EQ(server.stepCredits, 0);
}

TEST_F(DbgServerTest, ASlowClientIsCutOffAndOthersAreStillServed) {
  const int slow = connectLoopback(port);
  ASSERT_GE(slow, 0);
  const std::string partial = "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  ::send(slow, partial.data(), partial.size(), MSG_NOSIGNAL);
  const auto before = std::chrono::steady_clock::now();
  const Reply cut = readReply(slow);  // the server closes it after its 300 ms
  EXPECT_TRUE(cut.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 120s);  // cut, not left hanging (generous: a busy machine)
  EXPECT_EQ(command("hits").body, "watch hits=0\n");
}

TEST_F(DbgServerTest, TwoClientsInTurnEachGetTheirOwnReply) {
  core->mem_w8(0x80010000, 0x11, {});
  core->mem_w8(0x80020000, 0x22, {});
  auto first = std::async(std::launch::async, [&] { return command("r 80010000 1").body; });
  auto second = std::async(std::launch::async, [&] { return command("r 80020000 1").body; });
  EXPECT_EQ(first.get(), "80010000: 11\n");
  EXPECT_EQ(second.get(), "80020000: 22\n");
}

TEST_F(DbgServerTest, ALineNobodyServesTimesOutAndTheNextOneIsServed) {
  serving = false;
  EXPECT_EQ(command("hits").body, std::string(DebugChannel::kTimeoutText));
  serving = true;
  EXPECT_EQ(command("hits").body, "watch hits=0\n");
}

// The mailbox itself: a line stored while a withdrawn one still runs is not lost.
TEST(DebugChannelMailbox, ALineStoredWhileAWithdrawnOneRunsIsServedNext) {
  // A second of wait: a busy machine may start a submitting thread late. The game
  // thread serves on every turn, as it does in the program, until a line is there.
  DebugChannel channel{DebugChannel::Limits{1000ms, 300}};
  psx::debug::DebugCommands commands;
  DbgServer owner{commands, {}, channel};
  ASSERT_TRUE(owner.claimEndpoint());
  auto first = std::async(std::launch::async, [&] { return channel.submit("slow"); });
  std::future<std::string> second;
  std::vector<std::string> ran;
  while (ran.empty() && first.wait_for(1ms) != std::future_status::ready) {
    channel.serve(owner, [&](std::string_view line) {
      ran.emplace_back(line);
      // While this runs past the first submitter's deadline, a second line arrives.
      std::this_thread::sleep_for(1250ms);
      second = std::async(std::launch::async, [&] { return channel.submit("fast"); });
      std::this_thread::sleep_for(50ms);
      return std::string("late\n");
    });
  }
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(first.get(), std::string(DebugChannel::kTimeoutText));
  while (second.wait_for(1ms) != std::future_status::ready) {
    channel.serve(owner, [&](std::string_view line) {
      ran.emplace_back(line);
      return std::string("served\n");
    });
  }
  EXPECT_EQ(second.get(), "served\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"slow", "fast"}));
}

// A command the game thread has taken is waited for while it does host work (a state
// synced to a slow disk), so the client gets its own result; one that is only slow
// still times out.
TEST(DebugChannelMailbox, ACommandInHostWorkAnswersWithItsOwnResult) {
  struct Case {
    bool hostWork;
    std::string reply;
  };
  for (const Case& c : {Case{true, "state saved\n"}, Case{false, std::string(DebugChannel::kTimeoutText)}}) {
    DebugChannel channel{DebugChannel::Limits{300ms, 300}};
    psx::debug::DebugCommands commands;
    DbgServer owner{commands, {}, channel};
    ASSERT_TRUE(owner.claimEndpoint());
    auto reply = std::async(std::launch::async, [&] { return channel.submit("state save"); });
    bool ran = false;
    while (!ran && reply.wait_for(1ms) != std::future_status::ready) {
      channel.serve(owner, [&](std::string_view) {
        ran = true;
        std::optional<psx::platform::Watchdog::HostWork> work;
        if (c.hostWork) work.emplace("writing a save state");
        // Six times the wait: a disk that syncs slowly.
        std::this_thread::sleep_for(1800ms);
        return std::string("state saved\n");
      });
    }
    EXPECT_EQ(reply.get(), c.reply) << c.hostWork;
  }
}

TEST(DebugChannelMailbox, OnlyTheEndpointOwnerServesAndAnotherCannotClaimIt) {
  DebugChannel channel{DebugChannel::Limits{100ms, 300}};
  psx::debug::DebugCommands commands;
  auto first = std::make_unique<DbgServer>(commands, DbgServer::Hooks{}, channel);
  DbgServer second{commands, {}, channel};
  EXPECT_TRUE(first->claimEndpoint());
  EXPECT_FALSE(second.claimEndpoint());
  bool ran = false;
  channel.serve(second, [&](std::string_view) {
    ran = true;
    return std::string();
  });
  EXPECT_FALSE(ran);
  first.reset();  // its destructor gives the endpoint up
  EXPECT_TRUE(second.claimEndpoint());
}

}  // namespace
}  // namespace psx::test

namespace psx::test {
namespace {

// The pause loop without a listener: credits let single fields through, a quit ends
// the wait, and the loop keeps input, the picture and the mailbox alive meanwhile.
class PauseLoopTest : public CoreFixture {
 protected:
  std::string line(const std::string& text) {
    std::string reply;
    server.runCommand(*core, text, reply);
    return reply;
  }
  DebugChannel channel{DebugChannel::Limits{100ms, 300}};
  psx::debug::DebugCommands commands;
  std::atomic<int> polls{0};
  std::atomic<int> repaints{0};
  DbgServer server{commands,
                   DbgServer::Hooks{[this] { ++polls; }, [this] { ++repaints; }, [] { return std::uint64_t{7}; },
                                    [] { return std::uint64_t{5}; }},
                   channel};
};

TEST_F(PauseLoopTest, PauseTwiceThenStepLetsExactlyOneFieldRun) {
  EXPECT_EQ(line("pause"), "paused at frame 7\n");
  EXPECT_EQ(line("pause"), "paused at frame 7\n");
  EXPECT_EQ(line("step"), "step +1 (frame 7)\n");
  server.honourPause(*core);  // the granted field
  EXPECT_EQ(server.stepCredits, 0);
  EXPECT_EQ(polls.load(), 0);
  std::thread quitter([&] {
    std::this_thread::sleep_for(100ms);
    server.quitRequested = true;
  });
  server.honourPause(*core);  // waits until the quit
  quitter.join();
  EXPECT_GT(polls.load(), 0);
  EXPECT_GT(repaints.load(), 0);
  EXPECT_TRUE(server.paused);
  EXPECT_EQ(line("frame"), "frame=7 interp=5 total=12 paused=1 disp=(0,0)\n");
}

TEST_F(PauseLoopTest, KeysToggleThePauseAndGrantSingleFields) {
  server.pauseKey();
  EXPECT_TRUE(server.paused);
  server.stepKey();
  server.stepKey();
  EXPECT_EQ(server.stepCredits, 2);
  server.pauseKey();
  EXPECT_FALSE(server.paused);
  EXPECT_EQ(server.stepCredits, 0);
  server.honourPause(*core);  // not paused: returns at once
  EXPECT_EQ(polls.load(), 0);
}

TEST_F(PauseLoopTest, AHugeStepCountIsCapped) {
  EXPECT_EQ(line("step 4294967295"), "step +1048576 (frame 7)\n");
  EXPECT_EQ(server.stepCredits, 1 << 20);
}

}  // namespace
}  // namespace psx::test
