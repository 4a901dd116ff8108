// A Core wired to a recording owner, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/log_capture.h"
#include "tests/support/machine.h"

namespace psx::test {

class CoreFixture : public ::testing::Test {
 protected:
  // The capture is made before the Core so that the Core's construction lines are caught. The
  // owner comes last because its constructor registers itself with the Core.
  void SetUp() override {
    resetSeams();
    ostrel::enable_channels("all");
    log = std::make_unique<psx::test::LogCapture>();
    core = std::make_unique<Core>(runtime);
    owner = std::make_unique<FakeOwner>(*core);
  }
  // Teardown runs in reverse order: the owner goes before the Core it registered with, and the
  // capture stays until both are gone.
  void TearDown() override {
    owner.reset();
    core.reset();
    log.reset();
    ostrel::enable_channels("");
  }

  // Whether a captured line contains the text.
  bool logged(std::string_view text) const {
    // The entries are copied once, and any line containing the text as a substring counts.
    const auto entries = log->entries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.text.find(text) != std::string::npos; });
  }
  std::size_t countLogged(std::string_view text) const {
    const auto entries = log->entries();
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const auto& e) { return e.text.find(text) != std::string::npos; }));
  }

  void poke32(std::uint32_t address, std::uint32_t value) {
    // memcpy through host_ptr avoids alignment and aliasing trouble, and the value lands in host
    // byte order.
    std::memcpy(core->host_ptr({address, 4}), &value, 4);
  }
  std::uint32_t peek32(std::uint32_t address) {
    std::uint32_t v;
    std::memcpy(&v, core->host_ptr({address, 4}), 4);
    return v;
  }

  NullRuntime runtime;
  std::unique_ptr<psx::test::LogCapture> log;
  std::unique_ptr<Core> core;
  std::unique_ptr<FakeOwner> owner;
};

}  // namespace psx::test
