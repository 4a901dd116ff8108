/*
 * Runs the process's loopback debug listener and the mailbox that passes command lines from its
 * connection threads to the game thread. listen starts the HTTP server once and writes the token
 * from makeToken to a private file named by the port. handle routes each allowed request to
 * submit, which stores one line and waits for the game thread. The owning DbgServer takes the line
 * in serve through service, runs it unlocked and posts the reply under the same sequence number,
 * so a reply to a withdrawn line is dropped. DbgServer also keeps the pause and step loop and
 * answers its own verbs before passing the rest to DebugCommands.
 */
#include "runtime/psx/debug/dbg_server.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/debug/request_gate.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/watchdog.h"

namespace psx::debug {
namespace {

constexpr std::string_view kChannel = "dbgsrv";
constexpr std::string_view kTokenApp = "tvl";
// Only this user may read the token, whatever file stood at its name before.
constexpr unsigned kTokenFileMode = 0600;

}  // namespace

// XDG_RUNTIME_DIR counts only when it is absolute, so an unset, empty or relative value falls
// through to the user data directory; an empty path means neither resolved, and listen then keeps
// the server off.
std::filesystem::path debugTokenDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / kTokenApp;
  if (const auto data = ostrel::platform::user_data_directory(kTokenApp)) return *data;
  return {};
}

// For example, port 7000 gives "debug-server-token-7000", so instances on different ports keep
// separate files.
std::filesystem::path debugTokenFile(const std::filesystem::path& directory, std::uint16_t port) {
  return directory / fmt::format("debug-server-token-{}", port);
}

DebugChannel::~DebugChannel() {
  if (server_) server_->stop();
  server_.reset();
  removeTokenFile();
}

void DebugChannel::removeTokenFile() {
  if (tokenFile_.empty()) return;
  // The watchdog holds tokenFile_.c_str() (set in listen), so it is unregistered before the string
  // is cleared and that pointer stops being valid.
  psx::platform::Watchdog::removeOnExit(nullptr);
  std::error_code ignored;
  std::filesystem::remove(tokenFile_, ignored);
  tokenFile_.clear();
}

DebugChannel& DebugChannel::process() {
  static DebugChannel channel;
  return channel;
}

bool DebugChannel::listen(std::uint16_t port, const std::filesystem::path& tokenDirectory) {
  std::lock_guard lock(mutex_);
  // Only the first call does any work; later calls only report whether that first attempt left a
  // listener running, so a failed start is never retried.
  if (tried_) return listening();
  tried_ = true;
  token_ = makeToken();
  if (token_.empty() || tokenDirectory.empty()) {
    ostrel::error(kChannel, "no token for the debug server; it stays off");
    token_.clear();
    return false;
  }
  ostrel::http::ServerOptions options;
  options.port = port;
  options.scope = ostrel::http::Scope::loopback;
  options.max_header_bytes = 16384;
  options.max_body_bytes = 1048576;
  options.max_connections = 8;
  options.backlog = 8;
  options.io_timeout_ms = limits_.ioTimeoutMs;
  // The handler captures this, so connection threads reach the channel's members until the
  // destructor stops the server.
  server_ = std::make_unique<ostrel::http::Server>(options, [this](const ostrel::http::Request& r) { return handle(r); });
  if (!server_->start()) {
    ostrel::error(kChannel, "could not listen on 127.0.0.1:{}", port);
    return false;
  }
  port_ = server_->port();
  // One file per instance, named by its port, so a second instance never overwrites
  // the first one's. It appears once the listener takes connections, so a client may
  // wait for it, and it goes when the run ends.
  const std::filesystem::path tokenFile = debugTokenFile(tokenDirectory, port_);
  std::string error;
  const psx::platform::Watchdog::HostWork work("writing the debug server's token file");
  if (!ostrel::platform::ensure_private_directory(tokenDirectory, error) ||
      !ostrel::platform::write_file_atomically(tokenFile, token_, error, {}, kTokenFileMode)) {
    ostrel::error(kChannel, "no token file for the debug server ({}: {}); it stays off", tokenFile.string(), error);
    server_->stop();
    token_.clear();
    return false;
  }
  tokenFile_ = tokenFile.string();
  psx::platform::Watchdog::removeOnExit(tokenFile_.c_str());
  ostrel::info(kChannel, "listening on http://127.0.0.1:{}/command (VARNELT_DEBUG_SERVER); token in {}", port_,
               tokenFile_);
  return true;
}

std::uint16_t DebugChannel::port() const { return port_.load(); }

ostrel::http::Response DebugChannel::handle(const ostrel::http::Request& request) {
  // A request that screenRequest refuses gets its refusal as the response and never reaches
  // routing.
  if (std::optional<ostrel::http::Response> refusal = screenRequest(request, token_, port_.load())) return *refusal;
  if (request.method != "POST" || request.path() != "/command") {
    return ostrel::http::Response::text(404, "Not Found", "POST one command line to /command\n");
  }
  const std::string_view line = commandLineOf(request.body);
  // An empty line gets an empty reply without touching the mailbox or the game thread.
  if (line.empty()) return ostrel::http::Response::text(200, "OK", "");
  // Quit skips the mailbox and sets the owner's flag directly, so it works even while the game
  // thread is not serving; honourPause checks that flag to leave a pause.
  if (isQuitLine(line)) {
    std::lock_guard lock(mutex_);
    if (endpointOwner_ != nullptr) endpointOwner_->quitRequested.exchange(true);
    return ostrel::http::Response::text(200, "OK", "quitting\n");
  }
  return ostrel::http::Response::text(200, "OK", submit(std::string(line)));
}

std::string DebugChannel::submit(std::string line) {
  // The wait starts at the mailbox: the start of the listener may hold it a while
  // (its token file synced to a slow disk).
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + limits_.commandWait;
  // The mailbox is free once no line is pending and the reply to the latest sequence has been
  // collected (replied_ cleared by its submitter).
  const bool free = changed_.wait_until(
      lock, deadline, [&] { return !pending_ && !(replied_ && repliedSequence_ == sequence_); });
  if (!free) return std::string(kTimeoutText);
  line_ = std::move(line);
  // Sequence numbers start at 1, which leaves 0 in running_ meaning that no line is being run.
  const std::uint64_t mine = ++sequence_;
  pending_ = true;
  replied_ = false;
  // A command the game thread has taken is waited for while it does host work (a save
  // synced to a slow disk), so its own result is the answer; the host-work bound ends
  // the wait as the watchdog would end the work.
  const auto hostBound = std::chrono::steady_clock::now() +
                         std::max<std::chrono::milliseconds>(
                             limits_.commandWait, std::chrono::seconds(psx::platform::Watchdog::hostWorkSeconds()));
  std::optional<std::uint64_t> workSeen;
  bool answered = false;
  for (;;) {
    answered = changed_.wait_until(lock, deadline, [&] { return replied_ && repliedSequence_ == mine; });
    // Waiting stops when the reply arrives or when the game thread is not running this line,
    // whether it has not taken it yet or is running another.
    if (answered || running_ != mine) break;
    // Busy on the host: work open now, or begun since the last look (or since the take).
    if (!workSeen) workSeen = workAtTake_;
    const std::uint64_t work = psx::platform::Watchdog::hostWorkBegun();
    const bool busy = psx::platform::Watchdog::hostWorkOpen() || work != *workSeen;
    workSeen = work;
    const auto now = std::chrono::steady_clock::now();
    if (!busy || now >= hostBound) break;
    // Each pass grants one more commandWait while host work continues. For example, with a wait of
    // 4 s and a host-work bound of 30 s, a save that keeps starting host work is waited for until
    // the bound set at submit.
    deadline = std::min(now + limits_.commandWait, hostBound);
  }
  if (!answered) {
    // Withdrawn: a late answer carries an old sequence number and is dropped.
    if (sequence_ == mine) {
      pending_ = false;
      ++sequence_;
      replied_ = false;
    }
    changed_.notify_all();
    return std::string(kTimeoutText);
  }
  // Clearing replied_ after the reply is taken frees the mailbox for submits waiting on it.
  replied_ = false;
  changed_.notify_all();
  return std::move(reply_);
}

bool DebugChannel::claim(DbgServer& server) {
  std::lock_guard lock(mutex_);
  // The first server to claim keeps the endpoint; it may claim again, and others are refused until
  // it releases.
  if (endpointOwner_ != nullptr && endpointOwner_ != &server) return false;
  endpointOwner_ = &server;
  return true;
}

void DebugChannel::release(DbgServer& server) {
  std::lock_guard lock(mutex_);
  if (endpointOwner_ == &server) endpointOwner_ = nullptr;
}

bool DebugChannel::ownedBy(const DbgServer& server) {
  std::lock_guard lock(mutex_);
  return endpointOwner_ == &server;
}

void DebugChannel::serve(DbgServer& server, const std::function<std::string(std::string_view)>& run) {
  std::string line;
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    if (endpointOwner_ != &server || !pending_) return;
    taken = sequence_;
    line = line_;
    // Setting running_ tells submit that its line is being run, so it keeps waiting through host
    // work.
    running_ = taken;
    workAtTake_ = psx::platform::Watchdog::hostWorkBegun();
  }
  // The command runs without the lock, so connection threads can still submit, time out and
  // withdraw meanwhile.
  std::string reply = run(line);
  std::lock_guard lock(mutex_);
  running_ = 0;
  // A line that another connection stored meanwhile stays pending for the next turn.
  if (sequence_ == taken) {
    pending_ = false;
    reply_ = std::move(reply);
    repliedSequence_ = taken;
    replied_ = true;
  }
  changed_.notify_all();
}

DbgServer::~DbgServer() { channel_.release(*this); }

void DbgServer::start(std::uint16_t port) {
  if (port == 0) return;
  // A second DbgServer that cannot claim the endpoint starts nothing.
  if (!channel_.claim(*this)) return;
  channel_.listen(port, debugTokenDirectory());
}

bool DbgServer::claimEndpoint() { return channel_.claim(*this); }

void DbgServer::service(Core& core) {
  channel_.serve(*this, [&](std::string_view line) {
    std::string reply;
    runCommand(core, line, reply);
    return reply;
  });
}

void DbgServer::honourPause(Core& core) {
  if (!paused) return;
  // The watchdog is suspended for the frozen wait, so a long pause is not taken as a hang.
  psx::platform::Watchdog::suspend();
  while (paused) {
    if (quitRequested.load() || psx::platform::Watchdog::hungUp() || psx::platform::Watchdog::stopRequested()) break;
    // A step credit is spent to let exactly one field run; paused stays set, so the next field
    // stops here again.
    if (stepCredits > 0) {
      --stepCredits;
      break;
    }
    // Input, repaint and commands stay alive while frozen, so a "play" command can clear paused.
    idleFrame(core);
  }
  psx::platform::Watchdog::resume();
}

void DbgServer::idleFrame(Core& core) {
  if (hooks_.pollInput) hooks_.pollInput();
  if (hooks_.repaint) hooks_.repaint();
  service(core);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

void DbgServer::runCommand(Core& core, std::string_view line, std::string& reply) {
  const CommandArgs args(line);
  const std::string_view verb = args.word(0);
  const ReplySink sink = [&](std::string_view text) {
    reply += text;
    reply += '\n';
  };
  // With no framesBuilt hook the frame number reads 0.
  const std::uint64_t built = hooks_.framesBuilt ? hooks_.framesBuilt() : 0;
  if (verb == "pause") {
    paused = true;
    stepCredits = 0;
    sink(fmt::format("paused at frame {}", built));
    return;
  }
  if (verb == "frame") {
    const std::uint64_t interpolated = hooks_.interpolatedBuilt ? hooks_.interpolatedBuilt() : 0;
    const psx::gpu::DisplayArea area = core.gpuDevice().displayArea();
    sink(fmt::format("frame={} interp={} total={} paused={} disp=({},{})", built, interpolated, built + interpolated,
                     paused ? 1 : 0, area.originX, area.originY));
    return;
  }
  if (verb == "help") {
    DebugCommands::help(core, kServerVerbs, sink);
    return;
  }
  if (verb == "play" || verb == "resume") {
    paused = false;
    stepCredits = 0;
    sink("resumed");
    return;
  }
  if (verb == "step") {
    // For example, "step 0" gives 1 and "step 5000000" gives 1048576. Credits are added only up to
    // 2^30, so they peak at 2^30 + 2^20, which fits in the signed 32 bits.
    const std::uint32_t asked = args.number(1).value_or(1);
    // A credit count is kept in 32 bits; a typed count cannot wrap it.
    const auto n = static_cast<std::int32_t>(std::min<std::uint32_t>(std::max<std::uint32_t>(asked, 1), 1u << 20));
    paused = true;
    if (stepCredits <= (1 << 30)) addStep(n);
    sink(fmt::format("step +{} (frame {})", n, built));
    return;
  }
  Core* target = &core;
  DebugCommands* commands = &commands_;
  bool ownVerb = false;
  // A verb the title's debug menu defines always runs on the main core, even while a panel has
  // focus.
  for (const auto& v : core.runtime().debugMenu().verbs()) ownVerb = ownVerb || v.name == verb;
  // With panel focus, verbs that read a machine go to the focused preview machine and its
  // commands; other verbs stay on the main core.
  if (!ownVerb && DebugCommands::reachesMachine(verb) && panelFocus) {
    if (focusedMachine == nullptr || focusedCommands == nullptr) {
      sink(fmt::format("focused panel not booted; '{}' has no machine to read yet", verb));
      return;
    }
    target = focusedMachine;
    commands = focusedCommands;
  }
  // An unknown verb echoes the whole line with a hint.
  if (!commands->run(*target, args, sink, Caller::server)) sink(fmt::format("? {}  (try 'help')", line));
}

}  // namespace psx::debug
