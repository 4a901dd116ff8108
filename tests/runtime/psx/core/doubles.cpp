// Definitions of the Core's seams for tests: each records what the Core asked.
#include "tests/runtime/psx/core/doubles.h"

#include <fmt/format.h>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/cpu/side_effect_journal.h"

namespace psx::test {

// A function-local static gives every double and test one shared log, built on the first call.
SeamLog& seams() {
  static SeamLog log;
  return log;
}

// Assigning a fresh SeamLog empties the notices and sets pal back to false, so nothing one test
// recorded is still there in the next.
void resetSeams() { seams() = SeamLog{}; }

std::string FakeOwner::hex(std::uint32_t v) { return fmt::format("{:X}", v); }

// Every one of the count words is filled: queued FIFO words first, in order, then zeros once the
// FIFO runs dry. Only the words taken from the FIFO are counted, so with two words queued a read
// of 4 yields {a, b, 0, 0} and returns 2.
std::uint32_t FakeOwner::cdDmaRead(std::uint32_t* words, std::uint32_t count) {
  reach("cdDmaRead " + std::to_string(count));
  std::uint32_t fromFifo = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!cdFifo.empty()) {
      words[i] = cdFifo.front();
      cdFifo.pop_front();
      ++fromFifo;
    } else {
      words[i] = 0;
    }
  }
  return fromFifo;
}

// Time comes from the bound clock if there is one, else from ticks. Every deadline at or before
// that time is served, and each serving records the time and the current istat. Several due
// deadlines therefore log several entries but leave a single edge.
bool FakeOwner::cdService() {
  const std::uint64_t now = clock ? clock() : ticks;
  bool raised = false;
  while (!cdDeadlines.empty() && cdDeadlines.front() <= now) {
    cdDeadlines.pop_front();
    cdServicedAt.push_back(now);
    cdServicedIstat.push_back(istat);
    cdEdge = true;
    raised = true;
  }
  return raised;
}

void FakeOwner::spuDmaRead(std::uint32_t* words, std::uint32_t count) {
  reach("spuDmaRead " + std::to_string(count));
  // Reads always start at spuRam's first word. Words past its end get a fixed filler rather than
  // zero, so a test can tell them apart from stored data.
  for (std::uint32_t i = 0; i < count; ++i) words[i] = i < spuRam.size() ? spuRam[i] : 0xEEEEEEEE;
}

void FakeOwner::spuDmaWrite(const std::uint32_t* words, std::uint32_t count) {
  reach("spuDmaWrite " + std::to_string(count));
  // Writes append, so successive transfers pile up in order rather than overwriting.
  spuRam.insert(spuRam.end(), words, words + count);
}

// Words are accepted until count or mdecCapacity is reached. With a capacity of 32 and 30 words
// held, a 5-word transfer takes 2 and returns 2.
std::uint32_t FakeOwner::mdecDmaIn(const std::uint32_t* words, std::uint32_t count) {
  if (mdecTakesNothing) return 0;
  std::uint32_t taken = 0;
  while (taken < count && mdecIn.size() < mdecCapacity) mdecIn.push_back(words[taken++]);
  return taken;
}

// Room is reported only once a test has set mdecScripted.
bool FakeOwner::mdecCanWrite() { return mdecScripted && mdecIn.size() < mdecCapacity; }

std::uint32_t FakeOwner::mdecCanRead() { return static_cast<std::uint32_t>(mdecOut.size()); }

std::uint32_t FakeOwner::mdecDmaRead(std::uint32_t* offset) {
  *offset = 0;
  if (mdecOut.empty()) return 0;
  const std::uint32_t w = mdecOut.front();
  mdecOut.pop_front();
  return w;
}

// Every call is counted, even a stuck one. Input is converted only while the output FIFO is empty,
// so unread output holds back the next batch.
void FakeOwner::mdecRun(std::int32_t) {
  ++mdecRuns;
  if (mdecStuck || !mdecOut.empty()) return;
  for (std::uint32_t w : mdecIn) mdecOut.push_back(~w);
  mdecIn.clear();
}

std::uint32_t FakeOwner::mdecRead(std::uint32_t a) {
  reach("mdecRead " + hex(a));
  // Only the control port answers. Out-empty is set while no output is waiting, and busy while
  // either FIFO holds a word.
  if (a != mdec::kPortControl) return 0;
  std::uint32_t status = 0;
  if (mdecOut.empty()) status |= mdec::kStatusOutEmpty;
  if (!mdecIn.empty() || !mdecOut.empty()) status |= mdec::kStatusBusy;
  return status;
}

}  // namespace psx::test

using psx::test::seams;

// --- Guest execution seams. ---
namespace psx::cpu {

void notifyExecutableWrite(Core&, GuestAddressRange range, ExecutableWriteSource source) {
  // Empty ranges are dropped, so tests see only notices that cover at least one byte.
  if (range.empty()) return;
  seams().notices.push_back({range, source});
}

// The executor, dispatcher, catalogue and journal are the real ones (psx_runtime_cpu);
// the notice above stays a double so that the tests see what the Core reported.
}  // namespace psx::cpu
