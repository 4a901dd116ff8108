#include "runtime/psx/platform/memory_census.h"

#include <cstdlib>
#include <string>

#include "runtime/psx/config/diagnostics.h"

namespace psx::debug {

namespace {

void dumpAtExit() {
  // Only reached once armed; the settings outlive exit handlers registered
  // after their construction.
  const std::string path = psx::config::memory_census_path();
  census::dump(path.empty() ? census::kDefaultPath : path.c_str());
}

}  // namespace

void armMemoryCensus() {
  if (!psx::config::memory_census()) return;
  census::arm();
  std::atexit(dumpAtExit);
}

}  // namespace psx::debug
