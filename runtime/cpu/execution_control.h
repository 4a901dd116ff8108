// The pending exit request of one machine's guest execution.
// (The machine object creates and owns it; its operations belong to guest execution.)
#pragma once

namespace psx::cpu {

class ExecutionControl {
 public:
  ExecutionControl();
  ~ExecutionControl();
  ExecutionControl(const ExecutionControl&) = delete;
  ExecutionControl& operator=(const ExecutionControl&) = delete;
};

}  // namespace psx::cpu
