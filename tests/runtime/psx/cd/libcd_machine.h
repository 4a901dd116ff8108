// A guest machine with the real BIOS, a CD controller on the machine's clock over a
// chdman image, and the native libcd bound to it.
#pragma once

#include <memory>
#include <string>

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/hle/stock_libcd.h"
#include "tests/runtime/psx/hle/guest_machine.h"

namespace cdtest {

// The test machine with the real BIOS, the real CD controller as its CD device and
// the native libcd bound on its Core.
class LibcdOwner : public psx::hle::test::BiosOwner {
 public:
  explicit LibcdOwner(Core& core) : BiosOwner(core) {
    timing.bindCdcClock(cdc);
    psx::MachineDevices devices = core.devices();
    devices.cd = &cdc;
    core.bindDevices(devices);
    core.bindLibcd(&libcd);
  }
  ~LibcdOwner() override { core_.bindLibcd(nullptr); }

  psx::cd::CdController cdc;
  psx::cd::LibcdState state;
  psx::cd::LibcdHost libcd{cdc, nullptr, hle, state};
};

// The disc every libcd test reads: DATA/FILE.BIN (5,000 bytes), DATA/STREAM.BIN
// (8 sectors) and CODE.BIN (2 sectors), each byte a function of its file and offset.
struct LibcdDisc {
  static constexpr std::uint32_t kFileBytes = 5000;
  static constexpr std::uint32_t kStreamSectors = 8;
  static constexpr std::uint32_t kCodeBytes = 4096;
  static std::uint8_t fileByte(std::uint32_t file, std::uint32_t offset) {
    return static_cast<std::uint8_t>(offset * 7 + (offset >> 9) + file * 0x55);
  }
  // Path of the image, built once per process.
  static const std::string& image();
};

class LibcdFixture : public psx::hle::test::GuestFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  LibcdOwner& machine() { return static_cast<LibcdOwner&>(*owner); }
  psx::cd::LibcdState& state() { return machine().state; }
  psx::cd::CdController& cdc() { return machine().cdc; }
  // Calls a native entry with the given arguments; answers v0.
  std::uint32_t serve(void (*entry)(Core&), std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0,
                      std::uint32_t a3 = 0);
  // The LBA of a file on the disc.
  std::uint32_t lbaOf(const std::string& path);

  psx::cd::Disc disc;
};

}  // namespace cdtest
