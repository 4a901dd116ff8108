// The GP0 record tap: the GPU device hands it every port access with the chip's
// resulting state, so that it can decode the guest frame's drawing into a frame
// record. Frame capture fills it in; until then it takes every hand-off and keeps
// nothing.
#pragma once

#include <cstdint>

#include "runtime/psx/gpu/device_probe.h"

namespace psx::gpu {

class Gp0RecordTap {
 public:
  void onGp0(std::uint32_t /*word*/, const Gp0Origin& /*origin*/, const DeviceProbe& /*probe*/) {}
  void onDeviceStep(const DeviceProbe& /*probe*/) {}
  void onSoftReset(const DeviceProbe& /*probe*/) {}
  void onCommandReset(const DeviceProbe& /*probe*/) {}
  void onStateReplaced(const DeviceProbe& /*probe*/) {}
  // The display field the record in progress was first drawn in; the first note wins.
  void noteDrawEntry(std::uint64_t /*field*/) {}
  // The record in progress holds entries or has been marked incomplete.
  bool hasPendingWork() const { return false; }
};

}  // namespace psx::gpu
