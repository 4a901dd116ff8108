// A whole machine for save-state tests: the real BIOS, CD controller over a chdman
// image with the native libcd, SPU, MDEC, SIO0 pad port and memory card on the test
// machine's Core, and the StateMachine that hands them to the save state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cpu/resumable_guest_call.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/core/spu_machine.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/input/sio0.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/state/machine_state.h"
#include "tests/runtime/psx/cd/libcd_machine.h"
#include "tests/support/temp_dir.h"

namespace statetest {

class PortMachine final : public psx::input::Sio0Machine {
 public:
  explicit PortMachine(Core& core) : core_(core) {}
  psx::frame::CpuTicks emulatedCpuTicks() const override { return core_.clock()->emulatedCpuTicks(); }
  void raisePadInterrupt() override { core_.raiseInterrupt(IrqBit::Sio0); }
  std::uint16_t padPort1Mask() const override { return mask; }

  std::uint16_t mask = 0xFFFF;
  std::uint16_t restoredMask = 0;
  int restores = 0;

 private:
  Core& core_;
};

class StateFixture : public cdtest::LibcdFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  psx::state::StateMachine& machine() { return *machineState_; }
  std::vector<std::uint8_t> save();
  // Restores and answers the error text (empty on success).
  std::string restore(const std::vector<std::uint8_t>& bytes);
  std::uint64_t ramDigest();
  std::vector<std::uint8_t> cardFile();
  // Sets the clock to a tick, as a machine that has run that long.
  void setClock(std::uint64_t tick);

  // Starts voice 0 on a looping ADPCM block and runs the SPU into a field.
  void playVoice();
  // Starts DMA channel 0 into the MDEC with more words than it takes.
  void stallMdecDma();
  // Selects the pad and sends the first byte of an exchange, with a button held.
  void pressPad();

  psx::test::TempDir dir{"tvl-state"};
  std::string cardPath;
  std::unique_ptr<psx::CoreSpuMachine> spuMachine;
  std::unique_ptr<psx::audio::SpuDevice> spu;
  std::unique_ptr<psx::movie::MdecDevice> mdec;
  std::unique_ptr<PortMachine> port;
  std::unique_ptr<psx::input::Sio0> sio;
  std::unique_ptr<Memcard> card;
  psx::cpu::ResumableGuestCall guestCall;

 private:
  std::unique_ptr<psx::state::StateMachine> machineState_;
};

}  // namespace statetest
