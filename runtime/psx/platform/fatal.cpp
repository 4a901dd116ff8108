/*
 * Logs the message on its channel, logs a host backtrace, then aborts the process.
 */
#include "runtime/psx/platform/fatal.h"

#include <cstdlib>

#include "ostrel/log.h"
#include "runtime/psx/platform/host_backtrace.h"

namespace psx {

void fatalStop(std::string_view channel, std::string_view message) {
  ostrel::error(channel, "{}", message);
  varnelt::host::logBacktrace(varnelt::host::kMaxLoggedFrames);
  std::abort();
}

}  // namespace psx
