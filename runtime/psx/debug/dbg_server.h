// The loopback debug server: one command line per POST to /command, run on the
// game thread between fields, its reply lines the response body. One listener and
// one mailbox (DebugChannel) serve the process; each Game has a DbgServer, and only
// the one that owns the endpoint runs commands. Every request must carry this run's
// token (kept in a private file) and come from a local program, not a web page.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ostrel/http.h"
#include "runtime/psx/debug/debug_commands.h"

class Core;

namespace psx::debug {

class DbgServer;

class DebugChannel {
 public:
  struct Limits {
    // How long a connection waits for the game thread's answer.
    std::chrono::milliseconds commandWait{4000};
    // How long a client may take to send its whole request.
    std::uint32_t ioTimeoutMs = 5000;
  };
  static constexpr std::string_view kTimeoutText = "(debug server: command timed out; game frozen or busy)\n";

  DebugChannel() = default;
  explicit DebugChannel(Limits limits) : limits_(limits) {}
  // Stops the listener first: its threads use every field below.
  ~DebugChannel();
  DebugChannel(const DebugChannel&) = delete;
  DebugChannel& operator=(const DebugChannel&) = delete;

  static DebugChannel& process();

  // Creates and starts the listener once and writes the token to its file in the
  // directory (debugTokenFile); false when it could not listen.
  bool listen(std::uint16_t port, const std::filesystem::path& tokenDirectory);
  // Connection thread: hands the line to the game thread and returns its reply text.
  std::string submit(std::string line);
  ostrel::http::Response handle(const ostrel::http::Request& request);

  bool claim(DbgServer& server);
  void release(DbgServer& server);
  bool ownedBy(const DbgServer& server);
  // Game thread: runs a pending line through run, if this server owns the endpoint.
  void serve(DbgServer& server, const std::function<std::string(std::string_view)>& run);

  std::uint16_t port() const;
  const std::string& token() const { return token_; }
  bool listening() const { return server_ != nullptr && server_->running(); }

 private:
  Limits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  DbgServer* endpointOwner_ = nullptr;
  std::string line_;
  bool pending_ = false;
  std::uint64_t sequence_ = 0;
  std::string reply_;
  bool replied_ = false;
  std::uint64_t repliedSequence_ = 0;
  // The line the game thread is running (0: none), and the host-work count when it began.
  std::uint64_t running_ = 0;
  std::uint64_t workAtTake_ = 0;
  std::string token_;
  // Read by connection threads; the token is set before the listener starts.
  std::atomic<std::uint16_t> port_{0};
  bool tried_ = false;
  std::string tokenFile_;  // removed with the channel, or by the watchdog on a signal
  std::unique_ptr<ostrel::http::Server> server_;

  void removeTokenFile();
};

// Where token files go: $XDG_RUNTIME_DIR/tvl, else the user data directory. The
// directory must be the user's own and no symbolic link.
std::filesystem::path debugTokenDirectory();
// The token file of the instance listening on the port: "debug-server-token-<port>".
std::filesystem::path debugTokenFile(const std::filesystem::path& directory, std::uint16_t port);

class DbgServer {
 public:
  // What the pause loop keeps alive and what "frame" reports; each may be empty.
  struct Hooks {
    std::function<void()> pollInput;
    std::function<void()> repaint;
    std::function<std::uint64_t()> framesBuilt;
    std::function<std::uint64_t()> interpolatedBuilt;
  };
  static constexpr std::array<VerbUsage, 5> kServerVerbs{{
      {"pause", "freeze the game; the window holds the last frame"},
      {"step [n]", "advance n frames, then freeze again (default 1)"},
      {"play | resume", "unfreeze"},
      {"frame", "present counters, pause state and display origin"},
      {"quit | q | exit", "end the run"},
  }};

  DbgServer(DebugCommands& commands, Hooks hooks, DebugChannel& channel = DebugChannel::process())
      : commands_(commands), hooks_(std::move(hooks)), channel_(channel) {}
  ~DbgServer();
  DbgServer(const DbgServer&) = delete;
  DbgServer& operator=(const DbgServer&) = delete;

  // Claims the endpoint and, once per process, starts the listener on the port (0: off).
  void start(std::uint16_t port);
  bool claimEndpoint();
  void service(Core& core);
  // Start of a field: returns when the field may run.
  void honourPause(Core& core);
  void idleFrame(Core& core);
  void runCommand(Core& core, std::string_view line, std::string& reply);

  void addStep(std::int32_t n) { stepCredits += n; }
  // The pause key freezes or lets go; the step key freezes and grants one field.
  void pauseKey() {
    paused = !paused;
    stepCredits = 0;
  }
  void stepKey() {
    paused = true;
    addStep(1);
  }

  bool panelFocus = false;
  // The focused preview machine's commands and Core; null while it has not booted.
  DebugCommands* focusedCommands = nullptr;
  Core* focusedMachine = nullptr;
  bool paused = false;
  std::int32_t stepCredits = 0;
  std::atomic<bool> quitRequested{false};

 private:
  DebugCommands& commands_;
  Hooks hooks_;
  DebugChannel& channel_;
};

}  // namespace psx::debug
