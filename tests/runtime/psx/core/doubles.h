// Test doubles for the Core's seams: a recording owning machine and a log of the
// executable-write notices the Core makes. The GPU device, the owner ledger, the
// store watch and the attribution are the real ones.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cpu/executable_write.h"
#include "runtime/cpu/side_effect_journal.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/machine_owner.h"
#include "tests/runtime/psx/game/null_runtime.h"

namespace psx::test {

struct Notice {
  GuestAddressRange range;
  psx::cpu::ExecutableWriteSource source;
};

// Everything the seam doubles saw; reset by each fixture.
struct SeamLog {
  std::vector<Notice> notices;
  bool pal = false;
};

SeamLog& seams();
void resetSeams();

using NullRuntime = psx::game::test::NullRuntime;

// An owning machine that records which device each access reached.
class FakeOwner : public psx::MachineOwner {
 public:
  explicit FakeOwner(Core& core) : core_(core) { core.setOwner(this); }

  Core& core() override { return core_; }
  std::uint32_t& interruptStatus() override { return istat; }
  std::uint32_t& interruptMask() override { return imask; }
  void irqPoll() override { reach("irqPoll"); ++polls; }
  void deliverEvent(std::uint32_t cls, std::uint32_t spec) override {
    reach("deliverEvent");
    events.push_back({cls, spec});
  }

  void sio0Service() override { ++sioServices; }
  std::uint8_t sio0DataRead() override { reach("sio0DataRead"); return 0x5A; }
  void sio0DataWrite(std::uint8_t b) override { reach("sio0DataWrite " + hex(b)); }
  std::uint32_t sio0Status() override { reach("sio0Status"); return 0x0007; }
  void sio0CtrlWrite(std::uint16_t v) override { reach("sio0CtrlWrite " + hex(v)); ctrl = v; }
  std::uint16_t& sio0Mode() override { return mode; }
  std::uint16_t& sio0Ctrl() override { return ctrl; }
  std::uint16_t& sio0Baud() override { return baud; }

  std::uint8_t cdRead(std::uint32_t reg) override { reach("cdRead " + hex(reg)); return 0x18; }
  void cdWrite(std::uint32_t reg, std::uint8_t v) override { reach("cdWrite " + hex(reg) + " " + hex(v)); }
  std::uint32_t cdDmaRead(std::uint32_t* words, std::uint32_t count) override;
  bool cdTakeInterruptEdge() override {
    const bool was = cdEdge;
    cdEdge = false;
    return was;
  }
  bool cdService() override;
  bool cdNextDeadlineTicks(std::uint64_t& tick) const override {
    if (cdDeadlines.empty()) return false;
    tick = cdDeadlines.front();
    return true;
  }
  std::uint32_t cdBankIndex() const override { return 0; }
  std::int32_t cdHeadLba() const override { return 150; }

  std::uint16_t spuRead(std::uint32_t a) override {
    reach("spuRead " + hex(a));
    return static_cast<std::uint16_t>(a & 0xFFFF);
  }
  void spuWrite(std::uint32_t a, std::uint16_t v) override { reach("spuWrite " + hex(a) + " " + hex(v)); }
  void spuDmaRead(std::uint32_t* words, std::uint32_t count) override;
  void spuDmaWrite(const std::uint32_t* words, std::uint32_t count) override;

  std::uint32_t mdecDmaIn(const std::uint32_t* words, std::uint32_t count) override;
  bool mdecCanWrite() override;
  std::uint32_t mdecCanRead() override;
  std::uint32_t mdecDmaRead(std::uint32_t* offset) override;
  void mdecRun(std::int32_t) override;
  std::uint32_t mdecRead(std::uint32_t a) override;
  void mdecWrite(std::uint32_t a, std::uint32_t v) override { reach("mdecWrite " + hex(a) + " " + hex(v)); }

  psx::frame::CpuTicks emulatedCpuTicks() const override { return ticks; }
  std::uint64_t displayField() const override { return field; }
  std::uint32_t hSyncCounter() const override { return 0x12345; }
  void hSyncCounterWrite(std::uint16_t v) override { reach("hSyncCounterWrite " + hex(v)); }
  std::uint32_t rootCounter2() const override { return 0xABCDE; }
  std::uint32_t rootCounter2ModeRead() override { reach("rootCounter2ModeRead"); return 0x208; }
  std::uint32_t rootCounter2Target() const override { return 0x100; }
  void rootCounter2WriteValue(std::uint16_t v) override { reach("rootCounter2WriteValue " + hex(v)); }
  void rootCounter2WriteMode(std::uint32_t v) override { reach("rootCounter2WriteMode " + hex(v)); }
  void rootCounter2WriteTarget(std::uint32_t v) override { reach("rootCounter2WriteTarget " + hex(v)); }

  void onDisplayField() override { ++hostTurnFields; }
  void recordField() override { ++recordedFields; }
  bool videoIsPal() const override { return seams().pal; }
  void publishLanding(GuestAddressRange landed) override { landings.push_back(landed); }

  static std::string hex(std::uint32_t v);
  void reach(std::string what) { reached.push_back(std::move(what)); }

  Core& core_;
  std::uint32_t istat = 0;
  std::uint32_t imask = 0;
  std::uint16_t mode = 0, ctrl = 0, baud = 0;
  int sioServices = 0;
  int polls = 0;
  bool cdEdge = false;
  std::deque<std::uint32_t> cdFifo;       // words the controller's data FIFO holds
  std::deque<std::uint64_t> cdDeadlines;  // pending controller deadlines, earliest first
  std::vector<std::uint64_t> cdServicedAt;
  std::vector<std::uint32_t> cdServicedIstat;  // I_STAT when each deadline was served
  std::vector<std::uint32_t> spuRam;  // what SPU DMA reads and writes, in words
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
  std::vector<GuestAddressRange> landings;
  std::vector<std::string> reached;
  psx::frame::CpuTicks ticks = 0;
  std::uint64_t field = 0;
  int hostTurnFields = 0;
  int recordedFields = 0;
  std::function<std::uint64_t()> clock;  // the CD controller's tick source, when bound

  // A scripted decoder: input collects in a FIFO of `mdecCapacity` words; a run turns the
  // whole FIFO into output (each word inverted) when the output FIFO is empty.
  bool mdecScripted = false;
  std::uint32_t mdecCapacity = 32;
  std::deque<std::uint32_t> mdecIn;
  std::deque<std::uint32_t> mdecOut;
  bool mdecTakesNothing = false;
  bool mdecStuck = false;
  int mdecRuns = 0;
};

}  // namespace psx::test
