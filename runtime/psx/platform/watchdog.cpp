#include "runtime/psx/platform/watchdog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string_view>

#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "runtime/psx/config/settings.h"

namespace psx::platform {

namespace {

// Read by the signal handlers: lock-free atomics only (plain loads on x86-64).
std::atomic<int> g_timeout{0};
std::atomic<int> g_grace{0};
std::atomic<int> g_armed{0};
std::atomic<int> g_mainReady{0};
std::atomic<int> g_suspended{0};
std::atomic<int> g_interrupted{0};
std::atomic<int> g_hungUp{0};
std::atomic<int> g_hostWork{0};  // live HostWork scopes
std::atomic<int> g_hostBound{Watchdog::kHostWorkSeconds};
std::atomic<std::uint64_t> g_hostWorkBegun{0};
// The labels of the open scopes, outermost first; deeper ones are not named.
constexpr int kLabelDepth = 4;
std::atomic<const char*> g_hostLabels[kLabelDepth] = {};
std::atomic<int> g_stopListener{0};
std::atomic<int> g_stopRequested{0};  // the signal that asked, SIGINT or SIGTERM
std::atomic<int> g_wakeRead{-1};
std::atomic<int> g_wakeWrite{-1};
std::atomic<const volatile std::uint32_t*> g_guestPc{nullptr};
std::atomic<const volatile std::uint32_t*> g_guestRegs{nullptr};
std::atomic<const char*> g_removeOnExit{nullptr};

watchdog_host::Reporters g_reporters{};

// Enough for backtrace's unwinder and the symbol lookup of the report.
constexpr std::size_t kAltStackSize = 256 * 1024;
alignas(16) unsigned char g_altStack[kAltStackSize];

constexpr auto kRelaxed = std::memory_order_relaxed;

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const volatile std::uint32_t*>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void writeText(std::string_view text) { watchdog_host::writeError(text.data(), text.size()); }

void writeNumber(unsigned value) {
  char digits[12];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  watchdog_host::writeError(digits + at, sizeof digits - at);
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a stop signal";
  }
}

// unlink is safe in a signal handler. Every report removes what this run would
// otherwise leave: the token file and the temporary a save was filling.
void removeExitFile() {
  if (const char* path = g_removeOnExit.exchange(nullptr, kRelaxed)) ::unlink(path);
  ostrel::platform::remove_temporary_in_progress();
}

// A stop or hang-up wakes a wait for input (the console's) through the pipe.
void wakeWaiters() {
  const int fd = g_wakeWrite.load(kRelaxed);
  if (fd < 0) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
}

void putHex8(char* out, std::uint32_t value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

void writeGuestLine() {
  const volatile std::uint32_t* pc = g_guestPc.load(kRelaxed);
  const volatile std::uint32_t* regs = g_guestRegs.load(kRelaxed);
  if (pc == nullptr || regs == nullptr) return;
  char line[] = "[watchdog] guest pc=XXXXXXXX ra=XXXXXXXX sp=XXXXXXXX\n";
  putHex8(line + 20, *pc);
  putHex8(line + 32, regs[31]);
  putHex8(line + 44, regs[29]);
  watchdog_host::writeError(line, sizeof line - 1);
}

// Host work keeps its own bound until it ends.
void rearm() {
  if (g_hostWork.load(kRelaxed) != 0) return;
  watchdog_host::arm(g_mainReady.load(kRelaxed) != 0 ? g_timeout.load(kRelaxed) : g_grace.load(kRelaxed));
}

void writeHostWork() {
  writeText("\n[watchdog] STUCK: host work did not finish within ");
  writeNumber(static_cast<unsigned>(std::max(g_hostBound.load(kRelaxed), 0)));
  writeText("s (");
  const int depth = std::min(g_hostWork.load(kRelaxed), kLabelDepth);
  bool first = true;
  for (int i = 0; i < depth; ++i) {
    const char* label = g_hostLabels[i].load(kRelaxed);
    if (label == nullptr) continue;
    if (!first) writeText(", ");
    watchdog_host::writeError(label, std::strlen(label));
    first = false;
  }
  writeText(") — backtrace:\n");
}

int clampSeconds(long seconds) {
  return static_cast<int>(std::clamp<long>(seconds, INT_MIN, INT_MAX));
}

void reportStuckInterrupt(int signal);

void reportExpired() {
  if (g_hostWork.load(kRelaxed) != 0) {
    writeHostWork();
    writeGuestLine();
    watchdog_host::writeBacktrace();
    removeExitFile();
    ::_exit(134);
  }
  if (const int stop = g_stopRequested.load(kRelaxed); stop != 0) reportStuckInterrupt(stop);
  writeText("\n[watchdog] STUCK: no frame presented within the timeout — backtrace:\n");
  if (g_mainReady.load(kRelaxed) == 0) {
    writeText("[watchdog] (tripped before the main presenter became ready — likely cold GPU "
              "initialization, not a hang; re-run, or raise VARNELT_WATCHDOG_BOOT)");
    writeText("\n");
  }
  writeGuestLine();
  watchdog_host::writeBacktrace();
  removeExitFile();
  ::_exit(134);
}

void reportFault(const char* text, std::size_t length) {
  writeText("\n[watchdog] FAULT: backtrace:\n");
  watchdog_host::writeError(text, length);
  watchdog_host::writeBacktrace();
  removeExitFile();
  ::_exit(139);
}

// Seconds a listening run has to stop after the first interrupt (or after the host
// work it came during).
constexpr int kStopGraceSeconds = 5;

int exitStatusFor(int signal) { return signal == SIGHUP ? 129 : 130; }

void reportStuckInterrupt(int signal) {
  // Another stop signal arriving during the first report ends quietly.
  if (g_interrupted.exchange(1, kRelaxed) != 0) {
    removeExitFile();
    ::_exit(exitStatusFor(signal));
  }
  removeExitFile();
  writeText("\n[watchdog] INTERRUPT (");
  writeText(signalName(signal));
  writeText(") — where it was stuck:\n");
  writeGuestLine();
  watchdog_host::writeBacktrace();
  ::_exit(exitStatusFor(signal));
}

// SIGINT or SIGTERM. A run that listens is asked to stop at its next field, so it
// ends with its run-end report; so is one in host work, once the work is done. One
// that has not stopped within the grace, or a second stop signal, is reported where
// it was stuck.
void reportInterrupt(int signal) {
  const bool firstStop = g_hungUp.load(kRelaxed) == 0;
  int none = 0;
  if (firstStop && (g_stopListener.load(kRelaxed) != 0 || g_hostWork.load(kRelaxed) != 0) &&
      g_stopRequested.compare_exchange_strong(none, signal, kRelaxed)) {
    // Host work keeps its bound (an unarmed watchdog, as at the start, bounds it from
    // now: the stop waits for it no longer than that); its end gives the run the grace.
    if (g_hostWork.load(kRelaxed) == 0) {
      watchdog_host::arm(kStopGraceSeconds);
    } else if (g_armed.load(kRelaxed) == 0) {
      watchdog_host::arm(g_hostBound.load(kRelaxed));
    }
    wakeWaiters();
    return;
  }
  reportStuckInterrupt(signal);
}

void onFaultSignal(int signal) {
  char line[] = "[watchdog] signal = NN\n";
  line[20] = static_cast<char>('0' + (signal / 10) % 10);
  line[21] = static_cast<char>('0' + signal % 10);
  g_reporters.fault(line, sizeof line - 1);
}

void onInterruptSignal(int signal) { g_reporters.interrupt(signal); }
// A closed terminal ends the run as a quit would (run-end report, token file removed);
// a hang-up after another stop signal, while that stop is still under way, ends it at once.
void onHangUpSignal(int signal) {
  if (g_hungUp.exchange(1, kRelaxed) != 0 || g_stopRequested.load(kRelaxed) != 0) reportStuckInterrupt(signal);
  wakeWaiters();
}
void onAlarmSignal(int) { g_reporters.expired(); }

void useAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  ::sigaltstack(&stack, nullptr);
}

void setHandler(int signal, void (*handler)(int), int blocked = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (blocked != 0) sigaddset(&action.sa_mask, blocked);
  // Restarted, so a blocking read (the stdin console) is not cut short by the alarm.
  action.sa_flags = SA_ONSTACK | SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

namespace watchdog_host {

void install(const Reporters& reporters) {
  // backtrace loads its unwinder on first use, which allocates; do that here
  // rather than in a handler.
  void* warm[2];
  ::backtrace(warm, 2);
  g_reporters = reporters;
  if (g_wakeRead.load(kRelaxed) < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wakeWrite.store(fds[1], kRelaxed);
      g_wakeRead.store(fds[0], kRelaxed);
    }
  }
  useAltStack();
  // A fault report is not cut short by the alarm coming due while it is written
  // (a slow backtrace on a busy machine).
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS}) setHandler(signal, onFaultSignal, SIGALRM);
  for (int signal : {SIGINT, SIGTERM}) setHandler(signal, onInterruptSignal);
  setHandler(SIGHUP, onHangUpSignal);
  setHandler(SIGALRM, onAlarmSignal);
}

void arm(int seconds) { ::alarm(seconds > 0 ? static_cast<unsigned>(seconds) : 0u); }

void writeError(const char* text, std::size_t length) {
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, length);
}

void writeBacktrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

}  // namespace watchdog_host

Watchdog::Watchdog(long timeoutSeconds, long bootSeconds, long hostWorkSeconds) {
  watchdog_host::install({reportExpired, reportFault, reportInterrupt});
  const int timeout = clampSeconds(timeoutSeconds);
  g_timeout.store(timeout, kRelaxed);
  g_hostBound.store(hostWorkSeconds > 0 ? clampSeconds(hostWorkSeconds) : std::max(timeout, kHostWorkSeconds),
                    kRelaxed);
  g_armed.store(0, kRelaxed);
  g_mainReady.store(0, kRelaxed);
  g_suspended.store(0, kRelaxed);
  if (timeout <= 0) {
    g_grace.store(0, kRelaxed);
    return;
  }
  const int grace = bootSeconds >= 0 ? clampSeconds(bootSeconds) : std::max(timeout, 45);
  g_grace.store(grace, kRelaxed);
  g_armed.store(1, kRelaxed);
  // A stop asked during the start keeps the alarm it set (host work's bound or the
  // grace to end), so the start cannot lengthen it.
  if (g_stopRequested.load(kRelaxed) == 0) watchdog_host::arm(grace);
  ostrel::info("watchdog", "armed: {}s frame-progress timeout ({}s grace until the main presenter is ready)",
               timeout, grace);
}

Watchdog::Watchdog()
    : Watchdog(psx::config::watchdog_seconds(), psx::config::watchdog_boot_seconds()) {}

Watchdog::~Watchdog() { disable(); }

void Watchdog::progress() {
  if (g_armed.load(kRelaxed) == 0 || g_suspended.load(kRelaxed) != 0) return;
  rearm();
}

void Watchdog::mainPresentComplete() {
  if (g_armed.load(kRelaxed) == 0 || g_suspended.load(kRelaxed) != 0) return;
  g_mainReady.store(1, kRelaxed);
  rearm();
}

void Watchdog::fieldFinished() { mainPresentComplete(); }

Watchdog::HostWork::HostWork(const char* label) {
  g_hostWorkBegun.fetch_add(1, kRelaxed);
  const int depth = g_hostWork.load(kRelaxed);
  if (depth < kLabelDepth) g_hostLabels[depth].store(label, kRelaxed);
  g_hostWork.store(depth + 1, kRelaxed);
  // Bounded even while a person is waited for: the work is the host's, not theirs. After
  // a stop it is bounded however the watchdog stands, so the stop's short grace never
  // comes due in the middle of the work.
  if (depth == 0 && (g_armed.load(kRelaxed) != 0 || g_stopRequested.load(kRelaxed) != 0))
    watchdog_host::arm(g_hostBound.load(kRelaxed));
}

Watchdog::HostWork::~HostWork() {
  const int depth = g_hostWork.load(kRelaxed) - 1;
  if (depth < kLabelDepth) g_hostLabels[depth].store(nullptr, kRelaxed);
  g_hostWork.store(depth, kRelaxed);
  if (depth != 0) return;
  if (const int stop = g_stopRequested.load(kRelaxed); stop != 0) {
    // The stop waited for this work; the run now has the grace to reach its end.
    if (g_stopListener.load(kRelaxed) == 0) reportStuckInterrupt(stop);
    watchdog_host::arm(kStopGraceSeconds);
    return;
  }
  if (g_armed.load(kRelaxed) == 0) return;
  if (g_suspended.load(kRelaxed) != 0) {
    watchdog_host::arm(0);
  } else {
    rearm();
  }
}

void Watchdog::suspend() {
  g_suspended.store(1, kRelaxed);
  if (g_armed.load(kRelaxed) != 0 && g_hostWork.load(kRelaxed) == 0) watchdog_host::arm(0);
}

void Watchdog::resume() {
  g_suspended.store(0, kRelaxed);
  if (g_armed.load(kRelaxed) != 0) rearm();
}

void Watchdog::disable() {
  g_armed.store(0, kRelaxed);
  watchdog_host::arm(0);
}

bool Watchdog::armed() { return g_armed.load(kRelaxed) != 0; }

void Watchdog::watchGuest(const volatile std::uint32_t* pcCell, const volatile std::uint32_t* registers) {
  g_guestPc.store(pcCell, kRelaxed);
  g_guestRegs.store(registers, kRelaxed);
}

void Watchdog::removeOnExit(const char* path) { g_removeOnExit.store(path, kRelaxed); }

void Watchdog::forgetGuest(const volatile std::uint32_t* pcCell) {
  if (g_guestPc.load(kRelaxed) != pcCell) return;
  g_guestPc.store(nullptr, kRelaxed);
  g_guestRegs.store(nullptr, kRelaxed);
}

bool Watchdog::hungUp() { return g_hungUp.load(kRelaxed) != 0; }
void Watchdog::listenForStop(bool listening) { g_stopListener.store(listening ? 1 : 0, kRelaxed); }

bool Watchdog::stopRequested() { return g_stopRequested.load(kRelaxed) != 0; }
int Watchdog::stopSignal() { return g_stopRequested.load(kRelaxed); }
int Watchdog::stopWakeFd() { return g_wakeRead.load(kRelaxed); }

int Watchdog::timeoutSeconds() { return g_timeout.load(kRelaxed); }
int Watchdog::graceSeconds() { return g_grace.load(kRelaxed); }
int Watchdog::hostWorkSeconds() { return g_hostBound.load(kRelaxed); }
bool Watchdog::hostWorkOpen() { return g_hostWork.load(kRelaxed) != 0; }
std::uint64_t Watchdog::hostWorkBegun() { return g_hostWorkBegun.load(kRelaxed); }

}  // namespace psx::platform
