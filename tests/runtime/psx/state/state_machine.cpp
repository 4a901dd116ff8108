/*
 * Builds and tears down a whole machine for save-state tests and gives the tests helpers to drive
 * it. SetUp adds an SPU, MDEC, pad port and memory card on top of the libcd fixture, binds them
 * into the core's device set, and then builds the StateMachine that holds references to all of
 * them. TearDown unbinds them from the core and from the memcard hook before freeing them. save
 * and restore each build a fresh MachineState over the same StateMachine, so a test can save,
 * change the machine, then restore. The other helpers leave one device partway through an
 * operation before a save.
 */
#include "tests/runtime/psx/state/state_machine.h"

#include <cstring>

#include "chips/spu/spu.h"
#include "runtime/psx/audio/spu_registers.h"
#include "runtime/psx/debug/field_digest.h"
#include "runtime/psx/platform/fs.h"

namespace statetest {

// The base SetUp runs first, because core, owner, cdc(), hle() and state() all come from it.
void StateFixture::SetUp() {
  cdtest::LibcdFixture::SetUp();
  cardPath = dir.file("card.mcr").string();
  psx::audio::spu::init();
  spuMachine = std::make_unique<psx::CoreSpuMachine>(*core);
  spu = std::make_unique<psx::audio::SpuDevice>();
  spu->bind(*spuMachine);
  mdec = std::make_unique<psx::movie::MdecDevice>();
  mdec->bind();
  port = std::make_unique<PortMachine>(*core);
  sio = std::make_unique<psx::input::Sio0>(*port);
  card = std::make_unique<Memcard>(*core, hle(), cardPath);
  // hle keeps a raw pointer to the card, which TearDown clears before the card is freed.
  hle().setMemcard(card.get());
  // Starts from the core's current devices and replaces only spu, mdec and pad, so the devices set
  // up by the base fixture stay bound.
  psx::MachineDevices devices = core->devices();
  devices.spu = spu.get();
  devices.mdec = mdec.get();
  devices.pad = sio.get();
  core->bindDevices(devices);
  // The StateMachine keeps references to every device, so it is built last here and reset before
  // any of them in TearDown.
  machineState_.reset(new psx::state::StateMachine{*core, owner->timing, cdc(), *spu, *spuMachine, *mdec, hle(), *sio,
                                                   *card, state()});
  // The save reads the port's live mask. The restore writes both mask and restoredMask and counts
  // calls, so a test can tell that a restore reached the port and what value it carried.
  machineState_->padMask = [this] { return port->mask; };
  machineState_->restorePadMask = [this](std::uint16_t mask) {
    port->mask = mask;
    port->restoredMask = mask;
    ++port->restores;
  };
  machineState_->guestCall = &guestCall;
}

// The devices are unbound from the core first, so the core holds no pointers to objects about to
// be freed. The rest are freed roughly in reverse order of creation, with the base fixture last.
void StateFixture::TearDown() {
  psx::MachineDevices devices = core->devices();
  devices.spu = nullptr;
  devices.mdec = nullptr;
  devices.pad = nullptr;
  core->bindDevices(devices);
  hle().setMemcard(nullptr);
  machineState_.reset();
  card.reset();
  sio.reset();
  port.reset();
  mdec.reset();
  spu.reset();
  spuMachine.reset();
  cdtest::LibcdFixture::TearDown();
}

// On failure this records a test failure with the error text and returns an empty vector, so later
// steps do not work on stale bytes.
std::vector<std::uint8_t> StateFixture::save() {
  std::string error;
  psx::state::MachineState state(machine());
  auto bytes = state.capture(error);
  EXPECT_TRUE(bytes.has_value()) << error;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// An empty answer means success. A failure without a message still answers with text, so a caller
// checking for empty never takes it as success.
std::string StateFixture::restore(const std::vector<std::uint8_t>& bytes) {
  std::string error;
  psx::state::MachineState state(machine());
  if (!state.restore(bytes, error)) return error.empty() ? "failed without a message" : error;
  return {};
}

// Hashes all Core::kRamSize bytes of RAM, so two points in time can be compared with one number.
std::uint64_t StateFixture::ramDigest() {
  return psx::diag::FieldDigest::hashWords(std::span<const std::uint8_t>(core->ram(), Core::kRamSize));
}

// The read error is dropped; a card file that cannot be read answers as an empty vector.
std::vector<std::uint8_t> StateFixture::cardFile() {
  std::string error;
  auto bytes = psx::platform::Fs::readFile(cardPath, error);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

void StateFixture::setClock(std::uint64_t tick) {
  psx::frame::Timing::ClockSnapshot snap = owner->timing.clockSnapshot();
  // The tick goes into the upper 32 bits of the 128-bit time; for example, tick 5 becomes 5 << 32.
  const psx::frame::u128 at = static_cast<psx::frame::u128>(tick) << 32;
  // now, boundary and anchor are all set to the same point in time.
  snap.time.now = snap.time.boundary = snap.time.anchor = at;
  owner->timing.restoreClockSnapshot(snap);
}

// The voice is keyed on, then the clock moves 40'000 ticks ahead and catchUp brings the SPU up to
// the new time.
void StateFixture::playVoice() {
  namespace r = psx::audio::spureg;
  psx::audio::SpuDevice& d = *spu;
  const std::uint64_t now = owner->timing.emulatedCpuTicks();
  d.beginField(now, 566'203);
  d.write(r::kControl, r::kControlEnable | r::kControlUnmute);
  d.write(r::kMainVolumeLeft, 0x3FFF);
  d.write(r::kMainVolumeRight, 0x3FFF);
  // One 16-byte ADPCM block at byte 0x1000 that loops on itself (start, repeat, end).
  d.write(r::kTransferAddress, 0x1000 / 8);
  const std::uint16_t block[8] = {0x0700, 0x7F10, 0x2233, 0x4455, 0x6677, 0x8899, 0xAABB, 0xCCDD};
  // Eight halfwords through the data port make the one 16-byte block.
  for (std::uint16_t h : block) d.write(r::kDataPort, h);
  d.write(r::kVoiceVolumeLeft, 0x3FFF);
  d.write(r::kVoiceVolumeRight, 0x3FFF);
  d.write(r::kVoicePitch, 0x1000);
  // The start address uses the same 8-byte units as the transfer address.
  d.write(r::kVoiceStart, 0x1000 / 8);
  d.write(r::kVoiceAdsrLow, 0x000F);
  d.write(r::kVoiceAdsrHigh, 0x0000);
  d.write(r::kKeyOnLow, 0x0001);
  owner->timing.advanceGuestInstructionTicks(40'000);
  d.catchUp();
}

void StateFixture::stallMdecDma() {
  // Input and output requests on; a decode command that wants far more words than follow.
  mdec->write(0x1F801824, 0x60000000);
  const std::uint32_t source = 0x00100000;
  core->mem_w32(source, 0x30000000 | 0x8000, psx::cpu::ExecutableWriteSource::native);
  // Each word one block: a DC value, then end of block.
  for (std::uint32_t i = 1; i < 256; ++i) core->mem_w32(source + 4 * i, 0xFE000001, psx::cpu::ExecutableWriteSource::native);
  core->dmaWrite(0x1F8010F0, 0x07654329, 4);               // DPCR: channel 0 enabled
  core->dmaWrite(0x1F801080, source, 4);                   // MADR
  core->dmaWrite(0x1F801084, (8u << 16) | 32u, 4);         // BCR: 8 blocks of 32 words
  core->dmaWrite(0x1F801088, 0x01000201, 4);               // CHCR: from RAM, blocks, start
}

void StateFixture::pressPad() {
  // 0xFFBF clears only bit 6 of the mask. The mask is set before the exchange starts, so the pad's
  // answer carries the held button.
  port->mask = 0xFFBF;  // one button held (active low)
  sio->baud() = 0x88;
  sio->mode() = 0x0D;
  sio->ctrlWrite(0x1003);
  sio->dataWrite(0x01);
}

}  // namespace statetest
