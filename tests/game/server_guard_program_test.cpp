// The program's debug server against clients without the token: many slow connections
// do not keep out the one that holds it, a request naming two hosts is refused, and a
// hang-up ends the run as a quit does, token file and run-end report included.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/psx/debug/loopback_client.h"
#include "tests/runtime/psx/debug/server_program.h"
#include "tests/runtime/psx/platform/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using psx::platform::test::kUnset;
using psx::test::connectLoopback;
using psx::test::postCommand;

// 64 connections that each send a request a byte a second and never finish it, coming
// back as soon as the server closes one; they run until the object goes.
class SlowClients {
 public:
  explicit SlowClients(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }
  int returns() const { return returns_.load(); }

 private:
  void run(std::uint16_t port) {
    const std::string request = "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Slow: " + std::string(1000, 's');
    std::vector<int> sockets(64, -1);
    std::vector<std::size_t> sent(64, 0);
    std::vector<std::chrono::steady_clock::time_point> next(64);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i] >= 0) {
          char probe[512];
          const ssize_t n = ::recv(sockets[i], probe, sizeof probe, MSG_DONTWAIT);
          if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(sockets[i]);
            sockets[i] = -1;
            ++returns_;
          }
        }
        if (sockets[i] < 0) {
          sockets[i] = connectLoopback(port, 200);
          if (sockets[i] < 0) continue;
          sent[i] = 0;
          next[i] = now;
        }
        if (now >= next[i] && sent[i] < request.size()) {
          ::send(sockets[i], request.data() + sent[i], 1, MSG_NOSIGNAL);
          ++sent[i];
          next[i] = now + std::chrono::seconds(1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const int s : sockets) {
      if (s >= 0) ::close(s);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> returns_{0};
  std::thread thread_;
};

std::string rawExchange(std::uint16_t port, const std::string& request) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return psx::test::readUntilClosed(fd);
}

TEST(ServerGuardProgram, SlowClientsTwoHostsAndAHangUp) {
  psx::test::TempDir dir{"server-guard"};
  const auto port = psx::test::freeLoopbackPort();
  psx::test::ServerRun server = psx::test::startServer(dir, port);
  const std::string& token = server.token;
  ASSERT_EQ(token.size(), 64u);
  const fs::path& tokenFile = server.tokenFile;
  psx::platform::test::Child& child = *server.child;

  {
    SlowClients slow(port);
    // Once 32 have been turned away (so 64 have come) and they are coming back.
    for (int i = 0; i < 3000 && slow.returns() < 32; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(slow.returns(), 32);
    for (int i = 0; i < 3; ++i) {
      const std::string frame = postCommand(port, token, "frame");
      EXPECT_TRUE(frame.starts_with("frame=")) << i << ": " << frame;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }

  // Two Host headers, the first one right: refused before the token is even looked at.
  const std::string twoHosts = rawExchange(
      port, "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nHost: evil.example\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 5\r\n\r\nframe");
  EXPECT_EQ(twoHosts.substr(0, twoHosts.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(twoHosts.find("\r\n\r\nmore than one Host header\n"), std::string::npos) << twoHosts;

  child.signal(SIGHUP);
  const psx::platform::test::ChildResult result = child.finish();
  const std::string log = result.out + result.err;
  EXPECT_TRUE(result.exited) << log;
  EXPECT_EQ(result.status, 0) << log;
  EXPECT_NE(log.find("ended on a hang-up signal after"), std::string::npos) << log;
  EXPECT_NE(log.find("run complete: product_steps="), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(tokenFile));
}

// A file left at the token's name, open to everyone (0666), does not lend its mode to
// the token: the token file is this user's alone.
TEST(ServerGuardProgram, TheTokenFileIsPrivateWhateverStoodAtItsName) {
  psx::test::TempDir dir{"server-token-mode"};
  const auto port = psx::test::freeLoopbackPort();
  const fs::path leftover = psx::test::serverTokenFile(dir.path() / "run", port);
  fs::create_directories(leftover.parent_path());
  fs::permissions(leftover.parent_path(), fs::perms::owner_all);
  std::ofstream(leftover) << "left by an old run";
  ASSERT_EQ(::chmod(leftover.c_str(), 0666), 0);
  psx::test::ServerRun server = psx::test::startServer(dir, port);
  ASSERT_EQ(server.token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(server.tokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(server.post("quit"), "quitting\n");
  const psx::platform::test::ChildResult result = server.child->finish();
  EXPECT_TRUE(result.exited) << result.out << result.err;
}

}  // namespace
