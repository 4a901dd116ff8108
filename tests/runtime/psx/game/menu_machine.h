// A machine for the title debug menu's tests: a Core built on the test's own title
// runtime, its recording owner, and every log channel captured while it lives.
#pragma once

#include <memory>

#include "tests/support/log_capture.h"
#include "tests/support/machine.h"

namespace psx::game::test {

struct MenuMachine {
  explicit MenuMachine(GameRuntime& runtime) {
    ostrel::enable_channels("all");
    log = std::make_unique<psx::test::LogCapture>();
    core = std::make_unique<Core>(runtime);
    owner = std::make_unique<psx::test::FakeOwner>(*core);
  }
  ~MenuMachine() {
    owner.reset();
    core.reset();
    log.reset();
    ostrel::enable_channels("");
  }
  MenuMachine(const MenuMachine&) = delete;
  MenuMachine& operator=(const MenuMachine&) = delete;

  std::unique_ptr<psx::test::LogCapture> log;
  std::unique_ptr<Core> core;
  std::unique_ptr<psx::test::FakeOwner> owner;
};

}  // namespace psx::game::test
