// Who wrote executable guest memory, and the notice that drops the recompiled
// code covering written guest words. The Core sends the notice on its stores;
// guest execution (runtime/cpu/executable_write.cpp) defines it.
#pragma once

#include <cstddef>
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

inline constexpr std::size_t kWriteSourceCount = 7;
inline constexpr std::string_view kWriteSourceNames[kWriteSourceCount] = {
    "cpu", "mapped_store", "dma", "module_load", "debugger", "savestate", "native"};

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

// Sees every non-empty notice before the code it covers is dropped; installed on
// the Core (Core::writeObserver) by diagnostics and tests.
class ExecutableWriteObserver {
 public:
  virtual void executableWrite(GuestAddressRange range, ExecutableWriteSource source) = 0;

 protected:
  ~ExecutableWriteObserver() = default;
};

// Drops the recompiled code that covers the written words of [begin, end): the
// range is rounded out to whole words in the 512 MiB physical space, split where
// it wraps past the top, and 512 MiB or more drops everything.
void notifyExecutableWrite(Core& core, GuestAddressRange range, ExecutableWriteSource source);

}  // namespace psx::cpu
