// Definitions of the Core's seams for tests: each records what the Core asked.
#include "tests/runtime/psx/core/doubles.h"

#include <fmt/format.h>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/function_reach.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/cpu/override_differential.h"
#include "runtime/cpu/side_effect_journal.h"
#include "runtime/psx/gpu/gpu_device.h"

namespace psx::test {

SeamLog& seams() {
  static SeamLog log;
  return log;
}

void resetSeams() { seams() = SeamLog{}; }

std::string FakeOwner::hex(std::uint32_t v) { return fmt::format("{:X}", v); }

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
  for (std::uint32_t i = 0; i < count; ++i) words[i] = i < spuRam.size() ? spuRam[i] : 0xEEEEEEEE;
}

void FakeOwner::spuDmaWrite(const std::uint32_t* words, std::uint32_t count) {
  reach("spuDmaWrite " + std::to_string(count));
  spuRam.insert(spuRam.end(), words, words + count);
}

std::uint32_t FakeOwner::mdecDmaIn(const std::uint32_t* words, std::uint32_t count) {
  if (mdecTakesNothing) return 0;
  std::uint32_t taken = 0;
  while (taken < count && mdecIn.size() < mdecCapacity) mdecIn.push_back(words[taken++]);
  return taken;
}

bool FakeOwner::mdecCanWrite() { return mdecScripted && mdecIn.size() < mdecCapacity; }

std::uint32_t FakeOwner::mdecCanRead() { return static_cast<std::uint32_t>(mdecOut.size()); }

std::uint32_t FakeOwner::mdecDmaRead(std::uint32_t* offset) {
  *offset = 0;
  if (mdecOut.empty()) return 0;
  const std::uint32_t w = mdecOut.front();
  mdecOut.pop_front();
  return w;
}

void FakeOwner::mdecRun(std::int32_t) {
  ++mdecRuns;
  if (mdecStuck || !mdecOut.empty()) return;
  for (std::uint32_t w : mdecIn) mdecOut.push_back(~w);
  mdecIn.clear();
}

std::uint32_t FakeOwner::mdecRead(std::uint32_t a) {
  reach("mdecRead " + hex(a));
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
  if (range.empty()) return;
  seams().notices.push_back({range, source});
}

ExecutionControl::ExecutionControl() = default;
ExecutionControl::~ExecutionControl() = default;
ImageCatalog::ImageCatalog(std::uint64_t&) {}
ImageCatalog::~ImageCatalog() = default;
FunctionReach::FunctionReach(const ImageCatalog&, std::string) {}
FunctionReach::~FunctionReach() = default;
DynarecExecutor::DynarecExecutor(Core&, FallbackPolicyProvider) {}
DynarecExecutor::~DynarecExecutor() = default;
void DynarecExecutor::attachFunctionReach(std::unique_ptr<FunctionReach>) { ++seams().reachAttached; }
NativeDispatcher::NativeDispatcher(Core&) {}
NativeDispatcher::~NativeDispatcher() = default;
void NativeDispatcher::attachDifferential(std::unique_ptr<OverrideDifferential>) {
  ++seams().differentialsAttached;
}
OverrideDifferential::OverrideDifferential(Core&, OverrideDifferentialConfig) {}
OverrideDifferential::~OverrideDifferential() = default;

OverrideDifferentialConfig overrideDifferentialConfigFrom(std::string_view, std::int64_t, std::int64_t, std::int64_t,
                                                          std::string_view) {
  OverrideDifferentialConfig config;
  config.error = seams().differentialError;
  if (seams().differentialSelectors) config.selectors.push_back({"SomeOverride", std::nullopt});
  return config;
}

SideEffectMode SideEffectJournal::mode() const { return seams().journalMode; }
std::optional<std::uint32_t> SideEffectJournal::replayDeviceRead(std::uint32_t address, std::uint32_t) {
  seams().journal.push_back(fmt::format("replay {:X}", address));
  return seams().replay;
}
void SideEffectJournal::recordDeviceRead(std::uint32_t address, std::uint32_t, std::uint32_t value) {
  seams().journal.push_back(fmt::format("record {:X}={:X}", address, value));
}
bool SideEffectJournal::admitDeviceWrite(std::uint32_t address, std::uint32_t, std::uint32_t value) {
  seams().journal.push_back(fmt::format("admit {:X}={:X}", address, value));
  return seams().admitWrites;
}

Gte::Gte(Core&) {}
Gte::~Gte() = default;

VertexPlaces::VertexPlaces(WriteRollback&) {}
VertexPlaces::~VertexPlaces() = default;
bool VertexPlaces::hasTable() const { return seams().placesTable; }
bool VertexPlaces::hasPlace(std::uint32_t index) const {
  const auto it = seams().placed.find(index);
  return it != seams().placed.end() && it->second;
}
void VertexPlaces::unplace(std::uint32_t index) {
  seams().placed[index] = false;
  seams().unplaced.push_back(index);
}
void VertexPlaces::forgetSpan(std::uint32_t address, std::uint32_t length) {
  seams().forgotten.push_back({address, length});
}
void VertexPlaces::keepPlaces(std::uint32_t address, std::uint32_t length) {
  seams().keptPlaces.push_back({address, length});
}

}  // namespace psx::cpu

// --- GPU capture seams. ---
namespace psx::gpu {

GpuDevice::GpuDevice() = default;
GpuDevice::~GpuDevice() = default;
std::uint32_t GpuDevice::status(psx::frame::CpuTicks now) {
  seams().gpu.push_back(fmt::format("status@{}", now));
  return seams().gpuStatus;
}
std::uint32_t GpuDevice::read() {
  seams().gpu.push_back("read");
  return seams().gpuRead;
}
void GpuDevice::gp0(std::uint32_t word, const Gp0Origin& origin) {
  seams().gpu.push_back(fmt::format("gp0 {:08X} writer={:X} placed={}", word, origin.writer, origin.placed));
}
void GpuDevice::noteDrawEntry(std::uint64_t field) { seams().gpu.push_back(fmt::format("drawEntry {}", field)); }
DisplayArea GpuDevice::displayArea() const { return DisplayArea{seams().pal}; }

void gp1Write(Core&, std::uint32_t value) { seams().gpu.push_back(fmt::format("gp1 {:08X}", value)); }
void dma2LinkedList(Core& core, std::uint32_t madr) {
  core.lastDisplayListHead = madr & 0x1FFFFC;
  seams().gpu.push_back(fmt::format("list {:08X}", madr));
}
void dma2Block(Core&, GuestSpan span, std::uint32_t blockWords, bool fromRam) {
  seams().gpu.push_back(fmt::format("block {:08X}+{:X} bs={} fromRam={}", span.address, span.length, blockWords,
                                    fromRam));
}

OtTables::OtTables() = default;
OtTables::~OtTables() = default;
HostPackets::HostPackets() = default;
HostPackets::~HostPackets() = default;

}  // namespace psx::gpu

// --- Presentation and diagnostics seams. ---
namespace psx::present {

OwnerLedger::OwnerLedger(Core&) {}
OwnerLedger::~OwnerLedger() = default;
void OwnerLedger::noteStore(GuestSpan span) { seams().ledgerStores.push_back(span); }
std::uint32_t OwnerLedger::port(WriterKind) { return seams().ledgerPortId; }

}  // namespace psx::present

OtAttr::OtAttr() = default;
OtAttr::~OtAttr() = default;
void OtAttr::trackStoreSlow(Core*, GuestSpan span) { seams().attributed.push_back(span); }
void OtAttr::trackGte(Core*) {}

namespace psx::debug {

StoreWatch::StoreWatch() = default;
StoreWatch::~StoreWatch() = default;
void StoreWatch::configure() { armed = seams().storeWatchArmOnConfigure; }
void StoreWatch::observe(Core&, GuestStore store) { seams().watched.push_back(store); }

}  // namespace psx::debug
