// Host-side packet pools of one machine's GPU capture.
#pragma once

namespace psx::gpu {

class HostPackets {
 public:
  HostPackets() = default;
  ~HostPackets() = default;
  HostPackets(const HostPackets&) = delete;
  HostPackets& operator=(const HostPackets&) = delete;
};

}  // namespace psx::gpu
