// A small program that the signal-report tests run as a subprocess: it builds
// the watchdog from the environment's settings and then fails in the way its
// first argument names.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "runtime/psx/platform/memory_census.h"
#include "runtime/psx/platform/spin_detector.h"
#include "runtime/psx/platform/watchdog.h"

namespace {

volatile std::uint32_t g_pc = 0x80010000;
volatile std::uint32_t g_regs[32] = {};

volatile int g_neverReached = -1;

[[gnu::noinline]] int recurse(int depth) {
  if (depth == g_neverReached) return 0;
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return recurse(depth + 1) + pad[0];
}

void waitForever() {
  for (;;) ::pause();
}

[[gnu::noinline]] void copyOnce() {
  char src[64] = "census";
  char dst[64];
  volatile std::size_t n = sizeof src;
  std::memcpy(dst, src, n);
  std::printf("%s\n", dst);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  const bool withGuest = argc > 2 && std::string_view(argv[2]) == "guest";

  if (mode == "census") {
    psx::debug::armMemoryCensus();
    copyOnce();
    return 0;
  }
  if (mode == "spin") psx::platform::spinFault(0x80010000, 0x80012345, 384000000);
  if (mode == "host-stuck") {
    // Host work that never ends, under a bound of one second.
    psx::platform::Watchdog watchdog(600, 600, 1);
    psx::platform::Watchdog::mainPresentComplete();
    const psx::platform::Watchdog::HostWork outer("loading a save state");
    const psx::platform::Watchdog::HostWork inner("writing the memory card");
    waitForever();
  }
  if (mode == "host-stop" || mode == "listen") {
    // A listening run: a stop asked during host work is answered once the work is done.
    psx::platform::Watchdog watchdog(600, 600);
    psx::platform::Watchdog::listenForStop(true);
    {
      std::optional<psx::platform::Watchdog::HostWork> work;
      if (mode == "host-stop") work.emplace("writing a save state");
      std::printf("ready\n");
      std::fflush(stdout);
      while (!psx::platform::Watchdog::stopRequested() && !psx::platform::Watchdog::hungUp()) ::usleep(1000);
      std::printf("stop asked by signal %d\n", psx::platform::Watchdog::stopSignal());
      std::fflush(stdout);
      // Time for a second signal to arrive while the work still runs.
      ::sleep(3);
    }
    std::printf("ended cleanly\n");
    return 0;
  }

  if (mode == "start-host-stop" || mode == "start-services") {
    // The program's start: an unarmed watchdog (here with a 1 s host-work bound) that
    // listens. Host work that never ends is bounded from the stop; the services'
    // watchdog made after a stop keeps the stop's grace.
    const psx::platform::Watchdog signals(0, 0, 1);
    psx::platform::Watchdog::listenForStop(true);
    std::optional<psx::platform::Watchdog::HostWork> work;
    if (mode == "start-host-stop") work.emplace("extracting the boot executable");
    std::printf("ready\n");
    std::fflush(stdout);
    while (!psx::platform::Watchdog::stopRequested()) ::usleep(1000);
    std::printf("stop asked\n");
    std::fflush(stdout);
    std::optional<psx::platform::Watchdog> services;
    if (mode == "start-services") services.emplace(600, 600);
    ::sleep(20);
    std::printf("no alarm ended it\n");
    return 0;
  }

  psx::platform::Watchdog watchdog;
  if (withGuest) {
    g_regs[29] = 0x801FFFF0;
    g_regs[31] = 0xDEADBEEF;
    psx::platform::Watchdog::watchGuest(&g_pc, g_regs);
  }

  if (mode == "segv") {
    volatile std::uintptr_t bad = 8;
    *reinterpret_cast<volatile int*>(bad) = 1;
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "bus") {
    // A mapping past the end of an empty file faults with SIGBUS when touched.
    const int fd = ::memfd_create("victim", 0);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED) return 3;
    return page[0];
  } else if (mode == "overflow") {
    return recurse(0);
  } else if (mode == "interrupt") {
    std::raise(SIGINT);
  } else if (mode == "interrupt-forget-other") {
    static volatile std::uint32_t otherPc = 0;
    psx::platform::Watchdog::forgetGuest(&otherPc);
    std::raise(SIGINT);
  } else if (mode == "interrupt-forget") {
    psx::platform::Watchdog::forgetGuest(&g_pc);
    std::raise(SIGINT);
  } else if (mode == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    waitForever();
  } else if (mode == "stuck") {
    waitForever();
  } else if (mode == "stuck-after-present") {
    psx::platform::Watchdog::mainPresentComplete();
    waitForever();
  }
  return 2;
}
