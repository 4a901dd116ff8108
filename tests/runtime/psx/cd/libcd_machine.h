// A guest machine with the real BIOS, a CD controller on the machine's clock over a
// chdman image, and the native libcd bound to it.
#pragma once

#include <memory>
#include <string>

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/cd/stock_libcd.h"
#include "tests/runtime/psx/hle/guest_machine.h"

namespace cdtest {

class LibcdOwner : public psx::hle::test::BiosOwner, public psx::cd::LibcdHost {
 public:
  explicit LibcdOwner(Core& core) : BiosOwner(core) {
    clockTiming.bindCdcClock(cdc);
  }

  std::uint8_t cdRead(std::uint32_t reg) override { return cdc.read(reg); }
  void cdWrite(std::uint32_t reg, std::uint8_t value) override { cdc.write(reg, value); }
  std::uint32_t cdDmaRead(std::uint32_t* words, std::uint32_t count) override { return cdc.dmaRead(words, count); }
  bool cdTakeInterruptEdge() override { return cdc.takeInterruptEdge(); }
  bool cdService() override { return cdc.service(); }
  bool cdNextDeadlineTicks(std::uint64_t& tick) const override { return cdc.nextDeadlineTicks(tick); }
  std::uint32_t cdBankIndex() const override { return cdc.bankIndex(); }
  std::int32_t cdHeadLba() const override { return static_cast<std::int32_t>(cdc.position()); }

  psx::cd::CdController& cdController() override { return cdc; }
  psx::audio::XaStream* xaStream() override { return nullptr; }
  Hle& hle() override { return BiosOwner::hle; }
  psx::cd::LibcdState& libcdState() override { return state; }

  psx::cd::CdController cdc;
  psx::cd::LibcdState state;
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
