/*
 * Copies a machine's registers, COP0, raw GTE state, RAM and scratchpad into plain arrays and
 * vectors. restoreInto writes the registers back whole but touches memory only where it differs
 * from the live bytes, reporting each changed run as an executable write so code covering those
 * bytes is invalidated. differingRanges reuses the same run scan to list where two snapshots
 * disagree.
 */
#include "runtime/cpu/machine_snapshot.h"

#include <algorithm>
#include <cstring>

#include "runtime/psx/core/executable_write.h"

namespace psx::cpu {

namespace {

// Calls visit(i, j) for every maximal run [i, j) where a and b differ; equal
// 64-byte blocks are skipped whole.
template <class Visit>
void scanRuns(const std::uint8_t* a, const std::uint8_t* b, std::size_t length, Visit&& visit) {
  // The 64-byte fast path is taken only when a whole block fits; the tail is compared byte by
  // byte. Example: bytes 3 and 4 differing gives one visit(3, 5).
  std::size_t i = 0;
  while (i < length) {
    if (i + 64 <= length && std::memcmp(a + i, b + i, 64) == 0) {
      i += 64;
    } else if (a[i] == b[i]) {
      ++i;
    } else {
      std::size_t j = i + 1;
      while (j < length && a[j] != b[j]) ++j;
      visit(i, j);
      i = j;
    }
  }
}

}  // namespace

MachineSnapshot MachineSnapshot::capture(const Core& core) {
  MachineSnapshot s;
  s.registers = core.regs;
  s.cop0 = core.cop0;
  s.gte = core.gte.saveRaw();
  Core& machine = const_cast<Core&>(core);  // the storage accessors are not const; nothing is written
  s.ram.assign(machine.ram(), machine.ram() + Core::kRamSize);
  s.scratchpad.assign(machine.scratchpad(), machine.scratchpad() + Core::kScratchpadSize);
  return s;
}

MachineSnapshot::Restored MachineSnapshot::restoreInto(Core& core) const {
  // The 32 general registers are copied as a block; r0 is then forced to zero whatever was saved,
  // and hi, lo and pc are copied individually.
  std::copy_n(registers.begin(), 32, core.regs.begin());
  core.regs[kZero] = 0;
  core.regs[kHi] = registers[kHi];
  core.regs[kLo] = registers[kLo];
  core.regs[kPc] = registers[kPc];
  core.cop0 = cop0;
  core.gte.restoreRaw(gte);

  Restored restored;
  const auto restoreRegion = [&](std::uint8_t* live, const std::vector<std::uint8_t>& saved, std::uint32_t size,
                                 std::uint32_t base) {
    // A saved buffer shorter than the region, such as an empty one, restores only that prefix and
    // leaves the rest of live memory as it is.
    const std::size_t length = std::min<std::size_t>(saved.size(), size);
    scanRuns(live, saved.data(), length, [&](std::size_t i, std::size_t j) {
      std::memcpy(live + i, saved.data() + i, j - i);
      // Offsets become guest addresses by adding the region base, so scratchpad runs are reported
      // from kScratchpadBase.
      notifyExecutableWrite(core,
                            {base + static_cast<std::uint32_t>(i), base + static_cast<std::uint32_t>(j)},
                            ExecutableWriteSource::savestate);
      ++restored.runs;
      restored.bytes += j - i;
    });
  };
  restoreRegion(core.ram(), ram, Core::kRamSize, 0);
  restoreRegion(core.scratchpad(), scratchpad, Core::kScratchpadSize, Core::kScratchpadBase);
  return restored;
}

std::vector<GuestAddressRange> differingRanges(const MachineSnapshot& a, const MachineSnapshot& b) {
  std::vector<GuestAddressRange> out;
  const auto collect = [&](const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y,
                           std::uint32_t base) {
    // Only the common length is compared; bytes past the shorter snapshot are never reported.
    scanRuns(x.data(), y.data(), std::min(x.size(), y.size()), [&](std::size_t i, std::size_t j) {
      out.push_back({base + static_cast<std::uint32_t>(i), base + static_cast<std::uint32_t>(j)});
    });
  };
  collect(a.ram, b.ram, 0);
  collect(a.scratchpad, b.scratchpad, Core::kScratchpadBase);
  return out;
}

}  // namespace psx::cpu
