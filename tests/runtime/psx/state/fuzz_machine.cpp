/*
 * Builds a single machine for fuzzing the state loader and offers three ways in. seed() captures
 * the machine's current state. sectionOfSeed() copies one required section out of the first
 * captured state, and withSection() rebuilds that first state with one section swapped. The
 * machine is created on the first call to any of them and never destroyed. The first seed is
 * opened once and cached, so every rebuilt file starts from the same sections. The Machine
 * constructor binds the real devices into the core before it builds the StateMachine over its
 * members.
 */
#include "tests/runtime/psx/state/fuzz_machine.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/cpu/resumable_guest_call.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/core/spu_machine.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "runtime/psx/input/sio0.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/state/state_file.h"
#include "tests/runtime/psx/state/presenter_doubles.h"
#include "tests/support/machine.h"

namespace statefuzz {
namespace {

// The pad port's host side: reports the core clock's ticks, drops pad interrupts and leaves all
// sixteen bits of the port 1 mask set.
class Port final : public psx::input::Sio0Machine {
 public:
  explicit Port(Core& core) : core_(core) {}
  psx::frame::CpuTicks emulatedCpuTicks() const override { return core_.clock()->emulatedCpuTicks(); }
  void raisePadInterrupt() override {}
  std::uint16_t padPort1Mask() const override { return 0xFFFF; }

 private:
  Core& core_;
};

struct Machine {
  Machine() {
    // mkdtemp rewrites the X's inside pattern itself; when it fails, the card path falls back to
    // one directly under /tmp.
    char pattern[] = "/tmp/tvl-state-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    cardPath = std::string(dir != nullptr ? dir : "/tmp") + "/card.mcr";
    psx::audio::spu::init();
    spu.bind(spuMachine);
    mdec.bind();
    hle.setMemcard(&card);
    owner.timing.bindCdcClock(cdc);
    // Starts from the core's current device set and replaces only the CD, SPU, MDEC and pad
    // entries before binding the set back.
    psx::MachineDevices devices = core.devices();
    devices.cd = &cdc;
    devices.spu = &spu;
    devices.mdec = &mdec;
    devices.pad = &sio;
    core.bindDevices(devices);
    // The StateMachine is built only after every device is bound; the guest call and the
    // presenters are attached to it afterwards.
    state = std::make_unique<psx::state::StateMachine>(
        psx::state::StateMachine{core, owner.timing, cdc, spu, spuMachine, mdec, hle, sio, card, libcd});
    state->guestCall = &guestCall;
    // Presenters holding records and a record canvas, so the seeds carry a full presenters' part.
    const std::vector<std::uint8_t> bytes = psx::test::presenters::presenterPart();
    psx::platform::BlobReader part(bytes);
    std::string error;
    // A seed without the loaded presenter part would not cover that section's decoder, so a failed
    // load ends the process.
    if (!presenters.presenter.load(part, error)) std::abort();
    canvases.windows = {{{0, 0, 640, 480}, {-16, 16}, {8, 8}}};
    state->presenters = &presenterState;
  }

  psx::test::NullRuntime runtime;
  Core core{runtime};
  psx::test::FakeOwner owner{core};
  Hle hle{core};
  std::string cardPath;
  psx::cd::CdController cdc;
  psx::cd::LibcdState libcd;
  psx::CoreSpuMachine spuMachine{core};
  psx::audio::SpuDevice spu;
  psx::movie::MdecDevice mdec;
  Port port{core};
  psx::input::Sio0 sio{port};
  Memcard card{core, hle, cardPath};
  psx::cpu::ResumableGuestCall guestCall;
  psx::test::presenters::Presenters presenters{core};
  psx::test::presenters::FakeCanvases canvases;
  psx::state::FramePresenterState presenterState{presenters.presenter, &canvases};
  std::unique_ptr<psx::state::StateMachine> state;
};

Machine& instance() {
  // Allocated on the first call and never deleted, so no destructor runs at exit and every caller
  // gets the same machine.
  static Machine* m = new Machine;  // lives to the end of the process
  return *m;
}

}  // namespace

psx::state::StateMachine& machine() { return *instance().state; }

// A failed capture gives an empty vector rather than an error.
std::vector<std::uint8_t> seed() {
  std::string error;
  psx::state::MachineState state(machine());
  auto bytes = state.capture(error);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

namespace {

const psx::state::StateFile& firstSeed() {
  // Aborts when the first seed does not open, which includes an empty vector from a failed
  // capture.
  static const psx::state::StateFile* file = [] {
    psx::state::StateFile::OpenError error;
    auto opened = psx::state::StateFile::open(seed(), error);
    if (!opened) std::abort();
    return new psx::state::StateFile(std::move(*opened));
  }();
  return *file;
}

}  // namespace

// Sections are written in the required table's order. An index at or past the table's size
// replaces nothing, so the result is the seed sealed again.
std::vector<std::uint8_t> withSection(std::size_t index, std::span<const std::uint8_t> payload) {
  const auto& names = psx::state::section::kRequired;
  psx::state::StateImage image;
  for (std::size_t i = 0; i < names.size(); ++i) {
    image.add(names[i], i == index ? payload : *firstSeed().section(names[i]));
  }
  // Sealed, so the mutations reach the section's decoder past the digest.
  image.addDigest();
  return image.take();
}

std::vector<std::uint8_t> sectionOfSeed(std::size_t index) {
  // at() throws std::out_of_range for an index past the required table; the payload is copied out
  // of the cached file.
  const auto payload = *firstSeed().section(psx::state::section::kRequired.at(index));
  return {payload.begin(), payload.end()};
}

}  // namespace statefuzz
