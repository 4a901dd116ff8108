// Who wrote executable guest memory, and the notice that drops the recompiled
// code covering written guest words.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/psx/core/guest_types.h"

class Core;

namespace psx::cpu {

enum class ExecutableWriteSource : std::uint8_t {
  cpu = 0,
  mapped_store = 1,
  dma = 2,
  module_load = 3,
  debugger = 4,
  savestate = 5,
  native = 6,
};

constexpr std::string_view executableWriteSourceName(ExecutableWriteSource source) {
  switch (source) {
    case ExecutableWriteSource::cpu: return "cpu";
    case ExecutableWriteSource::mapped_store: return "mapped_store";
    case ExecutableWriteSource::dma: return "dma";
    case ExecutableWriteSource::module_load: return "module_load";
    case ExecutableWriteSource::debugger: return "debugger";
    case ExecutableWriteSource::savestate: return "savestate";
    case ExecutableWriteSource::native: return "native";
  }
  return "?";
}

// Drops the recompiled code that covers the written words of [begin, end).
void notifyExecutableWrite(Core& core, GuestAddressRange range, ExecutableWriteSource source);

}  // namespace psx::cpu
