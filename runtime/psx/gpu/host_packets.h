// Host-side packet pools of one machine's GPU capture.
#pragma once

namespace psx::gpu {

class HostPackets {
 public:
  HostPackets();
  ~HostPackets();
  HostPackets(const HostPackets&) = delete;
  HostPackets& operator=(const HostPackets&) = delete;
};

}  // namespace psx::gpu
