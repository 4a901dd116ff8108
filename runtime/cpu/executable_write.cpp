/*
 * Tells any write observer about a write to guest memory, then drops the recompiled code covering
 * the written words.
 */
#include "runtime/psx/core/executable_write.h"

#include <algorithm>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/psx/core/core.h"

namespace psx::cpu {

void notifyExecutableWrite(Core& core, GuestAddressRange range, ExecutableWriteSource source) {
  if (range.end <= range.begin) return;
  if (core.writeObserver != nullptr) core.writeObserver->executableWrite(range, source);
  DynarecExecutor& executor = core.dynarecExecutor();
  const std::uint32_t length = range.end - range.begin;
  if (length >= 0x20000000u) {
    executor.invalidateAll(source);
    return;
  }
  // Addresses fold into a 0x20000000-byte space and widen to whole words, and a range crossing its
  // top splits in two: begin 0x9FFFFFF8 with length 0x18 gives {0x1FFFFFF8, 0x20000000} and {0,
  // 0x10}.
  const std::uint32_t p = range.begin & 0x1FFFFFFFu;
  const std::uint32_t room = 0x20000000u - p;
  const std::uint32_t first = std::min(room, length);
  executor.invalidate({range.begin & 0x1FFFFFFCu, (p + first + 3) & 0x7FFFFFFCu}, source);
  if (length > room && length - first != 0) {
    executor.invalidate({0, (length - first + 3) & ~3u}, source);
  }
}

}  // namespace psx::cpu
