// One bound SPU device over a recording stand-in machine, for the SPU device and
// per-field audio tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "chips/spu/spu.h"
#include "runtime/psx/audio/spu_device.h"

namespace psx::audio::test {

// The emulated clock the test sets, and the interrupts the device raised.
class FakeSpuMachine : public SpuMachine {
 public:
  std::uint64_t emulatedCpuTicks() const override { return ticks; }
  void raiseSpuInterrupt() override { ++raised; }

  std::uint64_t ticks = 0;
  int raised = 0;
};

class SpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    machine = std::make_unique<FakeSpuMachine>();
    spu::init();
    device = std::make_unique<SpuDevice>();
    device->bind(*machine);
  }
  void TearDown() override {
    device.reset();
    machine.reset();
  }

  std::unique_ptr<FakeSpuMachine> machine;
  std::unique_ptr<SpuDevice> device;
};

}  // namespace psx::audio::test
