// The test machine's devices: small stand-ins for the production ones, each recording
// what the Core asked.
#include "tests/support/machine.h"

#include <fmt/format.h>

#include "chips/mdec/mdec.h"

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/cpu/side_effect_journal.h"

namespace psx::test {

// A function-local static, so every test in the process shares one log, built on first use.
SeamLog& seams() {
  static SeamLog log;
  return log;
}

// Replaces the whole log with its defaults (no notices, NTSC) before turning recording on, so
// notices made before a fixture's first reset are dropped.
void resetSeams() {
  seams() = SeamLog{};
  seams().recording = true;
}

void NoticeRecorder::executableWrite(GuestAddressRange range, psx::cpu::ExecutableWriteSource source) {
  if (seams().recording) seams().notices.push_back({range, source});
}

// Takes over the Core as owner and write observer, then binds the devices with the machine's own
// clock.
FakeOwner::FakeOwner(Core& core) : core_(core) {
  core.setOwner(this);
  core.writeObserver = &notices;
  bindClock(&timing);
}

// Undoes only the bindings that still point at this machine, so an owner that has since taken over
// the Core keeps its own; the empty device list keeps the Core from reaching members destroyed
// with this machine.
FakeOwner::~FakeOwner() {
  if (core_.owner() == this) {
    core_.setOwner(nullptr);
    core_.bindDevices({});
  }
  if (core_.writeObserver == &notices) core_.writeObserver = nullptr;
}

void FakeOwner::bindClock(psx::frame::Timing* clock) {
  clock_ = clock;
  core_.bindDevices({&cd, &spu, &mdec, &pad, clock});
  if (clock != nullptr) clock->setMachine(&core_.clockBinding());
}

// Needs a bound clock. A tick at or before the current one leaves the clock alone; at 100 ticks, a
// target of 250 advances it by 150.
void FakeOwner::advanceClockTo(std::uint64_t tick) {
  const std::uint64_t now = clock_->emulatedCpuTicks();
  if (tick > now) clock_->advanceGuestInstructionTicks(static_cast<std::uint32_t>(tick - now));
}

// Upper-case with no leading zeros: 0xA gives "A".
std::string FakeOwner::hex(std::uint32_t v) { return fmt::format("{:X}", v); }

std::uint8_t FakeCd::read(std::uint32_t reg) {
  owner_.reach("cdRead " + FakeOwner::hex(reg));
  return 0x18;
}

void FakeCd::write(std::uint32_t reg, std::uint8_t v) {
  owner_.reach("cdWrite " + FakeOwner::hex(reg) + " " + FakeOwner::hex(v));
}

// Fills every requested word, with zeros once the FIFO runs dry, and returns how many came from
// it: 3 queued words and a count of 5 give words 3 and 4 as zero and a result of 3.
std::uint32_t FakeCd::dmaRead(std::uint32_t* words, std::uint32_t count) {
  owner_.reach("cdDmaRead " + std::to_string(count));
  std::uint32_t fromFifo = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!owner_.cdFifo.empty()) {
      words[i] = owner_.cdFifo.front();
      owner_.cdFifo.pop_front();
      ++fromFifo;
    } else {
      words[i] = 0;
    }
  }
  return fromFifo;
}

// Reading clears the edge, so each raised edge is reported once.
bool FakeCd::takeInterruptEdge() {
  const bool was = owner_.cdEdge;
  owner_.cdEdge = false;
  return was;
}

// Serves every deadline due by now in one call, recording the tick and I_STAT for each; with no
// clock, now is 0 and only deadlines at tick 0 are served.
bool FakeCd::service() {
  psx::frame::Timing* clock = owner_.core_.clock();
  const std::uint64_t now = clock != nullptr ? clock->emulatedCpuTicks() : 0;
  bool raised = false;
  while (!owner_.cdDeadlines.empty() && owner_.cdDeadlines.front() <= now) {
    owner_.cdDeadlines.pop_front();
    owner_.cdServicedAt.push_back(now);
    owner_.cdServicedIstat.push_back(owner_.istat);
    owner_.cdEdge = true;
    raised = true;
  }
  return raised;
}

bool FakeCd::nextDeadlineTicks(std::uint64_t& tick) const {
  if (owner_.cdDeadlines.empty()) return false;
  tick = owner_.cdDeadlines.front();
  return true;
}

// Echoes the address's low 16 bits, so tests can tell which register was read.
std::uint16_t FakeSpu::read(std::uint32_t a) {
  owner_.reach("spuRead " + FakeOwner::hex(a));
  return static_cast<std::uint16_t>(a & 0xFFFF);
}

void FakeSpu::write(std::uint32_t a, std::uint16_t v) {
  owner_.reach("spuWrite " + FakeOwner::hex(a) + " " + FakeOwner::hex(v));
  owner_.spuWrites.push_back({a, v});
  if (owner_.onSpuWrite) owner_.onSpuWrite(a, v);
}

// Always reads from the start of spuRam; words past its end read as 0xEEEEEEEE, and the full count
// is reported.
std::uint32_t FakeSpu::dmaRead(std::uint32_t* words, std::uint32_t count) {
  owner_.reach("spuDmaRead " + std::to_string(count));
  for (std::uint32_t i = 0; i < count; ++i) words[i] = i < owner_.spuRam.size() ? owner_.spuRam[i] : 0xEEEEEEEE;
  return count;
}

void FakeSpu::dmaWrite(const std::uint32_t* words, std::uint32_t count) {
  owner_.reach("spuDmaWrite " + std::to_string(count));
  owner_.spuRam.insert(owner_.spuRam.end(), words, words + count);
}

// Takes words only while the input FIFO has room: capacity 32 with 30 queued and a count of 5
// takes 2.
std::size_t FakeMdec::dmaIn(const std::uint32_t* words, std::size_t count) {
  if (owner_.mdecTakesNothing) return 0;
  std::size_t taken = 0;
  while (taken < count && owner_.mdecIn.size() < owner_.mdecCapacity) owner_.mdecIn.push_back(words[taken++]);
  return taken;
}

// Reports no room unless a test has scripted the decoder.
bool FakeMdec::canWrite() { return owner_.mdecScripted && owner_.mdecIn.size() < owner_.mdecCapacity; }

std::uint32_t FakeMdec::readyWords() { return static_cast<std::uint32_t>(owner_.mdecOut.size()); }

std::uint32_t FakeMdec::readWord(std::uint32_t* offset) {
  *offset = 0;
  if (owner_.mdecOut.empty()) return 0;
  const std::uint32_t w = owner_.mdecOut.front();
  owner_.mdecOut.pop_front();
  return w;
}

// Every call is counted, but a stuck decoder, or output not yet read, leaves the input untouched.
void FakeMdec::run() {
  ++owner_.mdecRuns;
  if (owner_.mdecStuck || !owner_.mdecOut.empty()) return;
  for (std::uint32_t w : owner_.mdecIn) owner_.mdecOut.push_back(~w);
  owner_.mdecIn.clear();
}

// Only the control port gives status; busy holds while either FIFO has words.
std::uint32_t FakeMdec::read(std::uint32_t a) {
  owner_.reach("mdecRead " + FakeOwner::hex(a));
  if (a != mdec::kPortControl) return 0;
  std::uint32_t status = 0;
  if (owner_.mdecOut.empty()) status |= mdec::kStatusOutEmpty;
  if (!owner_.mdecIn.empty() || !owner_.mdecOut.empty()) status |= mdec::kStatusBusy;
  return status;
}

void FakeMdec::write(std::uint32_t a, std::uint32_t v) {
  owner_.reach("mdecWrite " + FakeOwner::hex(a) + " " + FakeOwner::hex(v));
}

void FakePad::service() { ++owner_.sioServices; }
std::uint8_t FakePad::dataRead() {
  owner_.reach("sio0DataRead");
  return 0x5A;
}
void FakePad::dataWrite(std::uint8_t b) { owner_.reach("sio0DataWrite " + FakeOwner::hex(b)); }
std::uint32_t FakePad::status() {
  owner_.reach("sio0Status");
  return 0x0007;
}
void FakePad::ctrlWrite(std::uint16_t v) {
  owner_.reach("sio0CtrlWrite " + FakeOwner::hex(v));
  owner_.ctrl = v;
}
// References into the owner's fields, so the Core's writes through them land where tests read
// them.
std::uint16_t& FakePad::mode() { return owner_.mode; }
std::uint16_t& FakePad::ctrl() { return owner_.ctrl; }
std::uint16_t& FakePad::baud() { return owner_.baud; }

}  // namespace psx::test
