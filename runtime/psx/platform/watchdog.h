// The frame-progress watchdog and the process's signal reports: no picture
// within the watchdog time, or host work past its own longer bound, ends the process
// with 134, a memory fault, abort or bus error with 139, an interrupt or termination
// request with 130; each after a report on standard error, except an interrupt that a
// listening run takes as a request to stop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace psx::platform {

// POSIX layer under the watchdog. Everything here is safe in a signal handler
// except install.
namespace watchdog_host {

struct Reporters {
  void (*expired)();
  void (*fault)(const char* text, std::size_t length);
  void (*interrupt)(int signal);  // SIGINT, SIGTERM, or SIGHUP when it ends the run
};

// Installs the handlers for SIGSEGV, SIGABRT, SIGBUS (fault), SIGINT, SIGTERM
// (interrupt), SIGHUP (a clean stop; a second stop signal of any kind ends at once)
// and SIGALRM (expired). They run on an alternate signal stack of the installing
// thread, so a stack overflow still gets its report.
void install(const Reporters& reporters);
// Sets the process alarm; 0 cancels it.
void arm(int seconds);
// One unbuffered write to standard error; the result is ignored.
void writeError(const char* text, std::size_t length);
// Up to 64 return addresses of the current thread, symbolised, one per line.
void writeBacktrace();

}  // namespace watchdog_host

// The state is process-wide so that the signal handlers can read it, which is why the
// operations are static. The program holds an unarmed one from its first line, so that
// no stage of its start meets a stop signal with the default disposition; the one of
// the process services, made later, arms it.
class Watchdog {
 public:
  // Takes VARNELT_WATCHDOG and VARNELT_WATCHDOG_BOOT from the program settings.
  Watchdog();
  // timeoutSeconds <= 0 leaves the watchdog unarmed (reports still work);
  // bootSeconds < 0 means a grace of max(timeout, 45); hostWorkSeconds <= 0 means a
  // bound of max(timeout, kHostWorkSeconds) on host work.
  Watchdog(long timeoutSeconds, long bootSeconds, long hostWorkSeconds = 0);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  static void progress();
  static void mainPresentComplete();
  // A field of the run finished: the start-up grace is over whether or not a picture
  // was shown (a run without a window never shows one), and the alarm is re-armed.
  static void fieldFinished();
  static void suspend();
  static void resume();
  static void disable();
  static bool armed();

  // The guest program counter cell and its 32-register file, printed in reports.
  static void watchGuest(const volatile std::uint32_t* pcCell, const volatile std::uint32_t* registers);
  // Forgets both when pcCell is the watched one.
  static void forgetGuest(const volatile std::uint32_t* pcCell);

  // A file removed on the way out of every report above (the debug server's token
  // file); null forgets it. The text must outlive its registration.
  static void removeOnExit(const char* path);

  // A hang-up (SIGHUP) arrived: the run ends at its next end check, as on a quit.
  static bool hungUp();
  // While a run listens, SIGINT or SIGTERM only asks it to stop (stopRequested), and
  // the report with status 130 follows when it has not stopped within a few seconds
  // of the request, or of the end of the host work the request came during. A second
  // stop signal ends the process at once with a report naming it (130; 129 for SIGHUP),
  // removing the temporary an atomic write was filling. Host work a stop waits for is
  // bounded by the host-work bound even when the watchdog is not armed (the start).
  static void listenForStop(bool listening);
  static bool stopRequested();
  // SIGINT or SIGTERM, whichever asked the stop; 0 before one did.
  static int stopSignal();
  // Readable once a stop or a hang-up has been asked, so a wait for input can watch
  // for one without a timeout; -1 before the handlers are installed.
  static int stopWakeFd();

  static int timeoutSeconds();
  static int graceSeconds();
  static int hostWorkSeconds();

  // The longest host work may take, unless the frame timeout is longer still: a disk
  // that syncs slowly takes seconds, one that never answers would hang the run.
  static constexpr int kHostWorkSeconds = 300;

  // The host's own slow work on the game thread (syncing a save, a card, a state, the
  // settings to disk; building a GPU pipeline; waiting for the GPU, which has its own
  // budget): a slow disk or a busy machine makes it slow, and that time is not a stuck
  // frame, so while one lives the alarm is set to the host-work bound instead, and a
  // stop asked meanwhile waits for it. The label is a short static text ("saving
  // settings") that the stuck report names. Nests; the last to go re-arms (or, after a
  // stop request, gives the run a few seconds to end). Game thread only.
  class HostWork {
   public:
    explicit HostWork(const char* label);
    ~HostWork();
    HostWork(const HostWork&) = delete;
    HostWork& operator=(const HostWork&) = delete;
  };
  // Whether host work is under way, and how many scopes have begun in the process:
  // a waiter on the game thread's answer can tell that it is still busy on the host.
  static bool hostWorkOpen();
  static std::uint64_t hostWorkBegun();
};

}  // namespace psx::platform
