/*
 * Sits between the machine and the SPU emulation core. Every register, DMA and sample-clock access
 * first catches the core up to the emulated CPU clock inside the current display field, which
 * beginField opens and finishField closes. Key-on and key-off writes are latched so that two
 * writes to one key register, or a key-off over a pending key-on, land in separate core samples.
 * The field run is saved and restored as a fixed 30-byte payload. The free functions in
 * psx::audio::spu forward to the bound device, or drive the core directly when none is bound, and
 * the extern "C" hooks answer the core's interrupt and CD-audio callbacks.
 */
#include "runtime/psx/audio/spu_device.h"

#include <algorithm>
#include <array>

#include "ostrel/log.h"
#include "runtime/psx/audio/spu_registers.h"
#include "runtime/psx/audio/xa_stream.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/host_backtrace.h"

namespace psx::audio {

namespace {

using namespace spureg;

const ostrel::Channel kSpuChannel("spu");

// Covers the reverb volumes, reverb-on bits, reverb base and the whole configuration block up to
// 0x1FF; only trace uses it.
bool isReverbRegister(std::uint32_t off) {
  return off == kReverbVolumeLeft || off == kReverbVolumeRight || off == kReverbOnLow || off == kReverbOnHigh ||
         off == kReverbBase || (off >= kReverbBlock && off <= 0x1FF);
}

}  // namespace

SpuDevice::SpuDevice() : traceRegister_(psx::config::spu_write_backtrace()) {}

SpuDevice::~SpuDevice() { release(); }

void SpuDevice::bind(SpuMachine& machine) {
  instance_.bind();
  bound_ = this;
  machine_ = &machine;
}

void SpuDevice::release() {
  instance_.release();
  if (bound_ == this) bound_ = nullptr;
}

std::uint64_t SpuDevice::now() const { return machine_->emulatedCpuTicks(); }

// The core answers the clocks left until its next sample, so a step at least as long as the
// previous answer crossed a sample boundary and the latches restart empty. Zero or negative steps
// change nothing.
void SpuDevice::advance(std::int32_t clocks) {
  if (clocks <= 0) return;
  const std::int32_t left = SPU_UpdateFromCDC(clocks);
  if (clocks >= run_.clocksToSample) run_.keyLatch = {};
  run_.clocksToSample = left;
}

// The target is the clocks elapsed since fieldStart, capped at twice the field length, and the
// core only ever moves forward. For example, fieldStart 1000, now 1600 and rendered 200 give a
// target of 600 and an advance of 400. It does nothing outside a field or before the first bind.
void SpuDevice::catchUp() {
  if (!run_.inField || machine_ == nullptr) return;
  const std::uint64_t t = now();
  std::int64_t target = 0;
  if (t > run_.fieldStart) {
    target = static_cast<std::int64_t>(
        std::min<std::uint64_t>(t - run_.fieldStart, 2 * static_cast<std::uint64_t>(std::max(run_.fieldClocks, 0))));
  }
  if (run_.renderedClocks < target) {
    advance(static_cast<std::int32_t>(target - run_.renderedClocks));
    run_.renderedClocks = static_cast<std::int32_t>(target);
  }
}

std::uint16_t SpuDevice::read(std::uint32_t offset) {
  catchUp();
  return SPU_Read(offset & 0x3FF);
}

// Offsets 0x188, 0x18A, 0x18C and 0x18E map to indices 0 to 3, so index - 2 is the key-on half
// that matches a key-off.
void SpuDevice::latchKey(std::uint32_t offset, std::uint16_t value) {
  const std::size_t index = (offset - kKeyOnLow) / 2;
  bool flush = run_.keyLatch[index] != 0;
  // A key-off of a voice whose key-on has not reached the core yet must not cancel it.
  if (index >= SpuFieldRun::kKeyOffLow && (run_.keyLatch[index - 2] & value) != 0) flush = true;
  if (flush) {
    // The flush runs the core to its next sample, or one full sample period when no answer is
    // known yet, so the earlier write takes effect on its own. The step is added to renderedClocks
    // so that catchUp does not count it again.
    const std::int32_t step = run_.clocksToSample > 0 ? run_.clocksToSample : ::spu::kClocksPerSample;
    run_.clocksToSample = SPU_UpdateFromCDC(step);
    run_.renderedClocks += step;
    run_.keyLatch = {};
  }
  run_.keyLatch[index] = value;
}

// Data-port writes are logged on the 1st, 1001st, 2001st and so on, and a summary is logged every
// 20000 writes.
void SpuDevice::trace(std::uint32_t off, std::uint16_t value) {
  SpuDebugCounters& c = counters_;
  ++c.writes;
  if (off < kVoicesEnd) {
    ++c.voiceWrites;
    const std::uint32_t voice = off >> 4;
    switch (off & 0xF) {
      case kVoicePitch: ostrel::debug(kSpuChannel, "[spudbg] V{:02} pitch={:04X}", voice, value); break;
      case kVoiceStart: ostrel::debug(kSpuChannel, "[spudbg] V{:02} start={:04X}", voice, value); break;
      case kVoiceAdsrLow: ostrel::debug(kSpuChannel, "[spudbg] V{:02} adsr{}={:04X}", voice, 1, value); break;
      case kVoiceAdsrHigh: ostrel::debug(kSpuChannel, "[spudbg] V{:02} adsr{}={:04X}", voice, 2, value); break;
      default: break;
    }
  } else if (off == kMainVolumeLeft || off == kMainVolumeRight) {
    ++c.mainVolumeWrites;
  } else if (off == kKeyOffLow || off == kKeyOffHigh) {
    ++c.keyOffWrites;
    ostrel::debug(kSpuChannel, "[spudbg] KOFF off={:03X} val={:04X} (writes={}) field+{}", off, value,
                  c.keyOffWrites, run_.renderedClocks);
  } else if (off == kKeyOnLow || off == kKeyOnHigh) {
    ostrel::debug(kSpuChannel, "[spudbg] KON off={:03X} val={:04X} (writes={}) field+{}", off, value, c.writes,
                  run_.renderedClocks);
  } else if (isReverbRegister(off)) {
    ostrel::debug(kSpuChannel, "[spudbg] REVERB off={:03X} val={:04X} (writes={})", off, value, c.writes);
  } else if (off == kControl) {
    ostrel::debug(kSpuChannel, "[spudbg] SPUCNT={:04X} enable={} cdaudio={} reverb={} xfermode={} (writes={})", value,
                  (value >> 15) & 1, value & 1, (value >> 7) & 1, (value >> 4) & 3, c.writes);
  } else if (off == kCdVolumeLeft || off == kCdVolumeRight) {
    ++c.cdVolumeWrites;
    ostrel::debug(kSpuChannel, "[spudbg] CDVOL off={:03X} val={:04X} (writes={})", off, value, c.writes);
  } else if (off == kDataPort) {
    ++c.dataPortWrites;
    if (c.dataPortWrites % 1000 == 1) {
      ostrel::debug(kSpuChannel, "[spudbg] SPU DATA-port write #{} (val={:04X})", c.dataPortWrites, value);
    }
  } else if (off == kTransferAddress) {
    // The register holds the address in 8-byte units, so 0x0200 becomes 0x01000.
    c.transferAddress = std::uint32_t{value} * 8;
    ostrel::debug(kSpuChannel, "[spudbg] SPU xfer ADDR=0x{:05X}", c.transferAddress);
  }
  if (c.writes % 20000 == 0) {
    ostrel::debug(kSpuChannel, "[spudbg] SUMMARY writes={} voice={} koff={} mainvol={} cdvol={}", c.writes,
                  c.voiceWrites, c.keyOffWrites, c.mainVolumeWrites, c.cdVolumeWrites);
  }
}

void SpuDevice::write(std::uint32_t offset, std::uint16_t value) {
  catchUp();
  const std::uint32_t off = offset & 0x3FF;
  if (kSpuChannel.on()) trace(off, value);
  // Frame 0 is dropped from the captured backtrace, so the output starts at the caller.
  if (traceRegister_ && *traceRegister_ == off) {
    ostrel::info("spubt", "off={:03X} val={:04X}", off, value);
    std::array<void*, varnelt::host::kMaxLoggedFrames + 1> frames{};
    const int n = varnelt::host::captureBacktrace(frames.data(), static_cast<int>(frames.size()));
    if (n > 1) {
      varnelt::host::emitBacktrace(ostrel::Level::info, "spubt",
                                   std::span<void* const>(frames.data() + 1, static_cast<std::size_t>(n - 1)));
    }
    ostrel::info("spubt", "----");
  }
  // Latching happens before SPU_Write, so any flush renders with the core state from before this
  // write.
  if (off >= kKeyOnLow && off <= kKeyOffHigh && (off & 1) == 0) latchKey(off, value);
  SPU_Write(off, value);
}

void SpuDevice::dmaWrite(const std::uint32_t* words, std::uint32_t count) {
  catchUp();
  if (kSpuChannel.on()) {
    ++counters_.dmaWriteCalls;
    counters_.dmaWords += count;
    ostrel::debug(kSpuChannel, "[spudbg] SPU-RAM DMA write: {} words (call {}, total {} words)", count,
                  counters_.dmaWriteCalls, counters_.dmaWords);
  }
  for (std::uint32_t i = 0; i < count; ++i) SPU_WriteDMA(words[i]);
}

std::uint32_t SpuDevice::dmaRead(std::uint32_t* words, std::uint32_t count) {
  catchUp();
  for (std::uint32_t i = 0; i < count; ++i) words[i] = SPU_ReadDMA();
  return count;
}

// When the new start lies within one field's clocks of where the previous field ended, it snaps to
// that end so that no clocks are lost or repeated. For example, a previous start of 0 with 564480
// clocks and a new start of 564500 give a gap of 20, so the start becomes 564480. A larger jump
// keeps the given start.
void SpuDevice::beginField(std::uint64_t start, std::int32_t clocks) {
  if (run_.hasPreviousField) {
    // Fields abut unless the caller's clock jumped by more than a field.
    const std::uint64_t expected = run_.fieldStart + static_cast<std::uint64_t>(std::max(run_.fieldClocks, 0));
    const std::uint64_t gap = start > expected ? start - expected : expected - start;
    if (gap <= static_cast<std::uint64_t>(std::max(clocks, 0))) start = expected;
  }
  run_.fieldStart = start;
  run_.inField = true;
  run_.hasPreviousField = true;
  run_.fieldClocks = clocks;
}

// Latch flushes can push renderedClocks past the field length. That overshoot is returned and
// becomes the next field's starting count. For example, 564500 rendered against 564480 carries 20.
std::int32_t SpuDevice::finishField(std::int32_t clocks) {
  if (run_.renderedClocks < clocks) {
    advance(clocks - run_.renderedClocks);
    run_.renderedClocks = clocks;
  }
  const std::int32_t carried = std::max(run_.renderedClocks - clocks, 0);
  run_.renderedClocks = carried;
  run_.inField = false;
  return carried;
}

// The interrupt is edge-triggered: only a 0 to 1 change of bit 9 calls raiseSpuInterrupt, and
// repeated asserts do nothing.
void SpuDevice::setIrqLevel(SpuMachine& machine, int level) {
  const std::uint32_t bit = 1u << ::spu::kIrqLine;
  const bool rising = level != 0 && (irqLevel_ & bit) == 0;
  irqLevel_ = level != 0 ? irqLevel_ | bit : irqLevel_ & ~bit;
  if (rising) machine.raiseSpuInterrupt();
}

// The layout is 4 u16 latches, 2 u8 flags, a u64 and 3 u32 values, which makes 8 + 2 + 8 + 12 = 30
// bytes. Signed clock counts are stored as their unsigned bit patterns.
void SpuDevice::saveField(psx::platform::BlobWriter& writer) const {
  for (std::uint16_t latch : run_.keyLatch) writer.u16(latch);
  writer.u8(run_.inField ? 1 : 0);
  writer.u8(run_.hasPreviousField ? 1 : 0);
  writer.u64(run_.fieldStart);
  writer.u32(static_cast<std::uint32_t>(run_.fieldClocks));
  writer.u32(static_cast<std::uint32_t>(run_.renderedClocks));
  writer.u32(static_cast<std::uint32_t>(run_.clocksToSample));
}

bool SpuDevice::loadField(psx::platform::BlobReader& reader, std::string& error) {
  SpuFieldRun run;
  if (!decodeField(reader, run, error)) return false;
  run_ = run;
  return true;
}

// Decoding fills a local copy, so `out` changes only on success. clocksToSample is not
// range-checked.
bool SpuDevice::decodeField(psx::platform::BlobReader& reader, SpuFieldRun& out, std::string& error) {
  SpuFieldRun run;
  for (std::uint16_t& latch : run.keyLatch) latch = reader.u16();
  run.inField = reader.u8() != 0;
  run.hasPreviousField = reader.u8() != 0;
  run.fieldStart = reader.u64();
  run.fieldClocks = static_cast<std::int32_t>(reader.u32());
  run.renderedClocks = static_cast<std::int32_t>(reader.u32());
  run.clocksToSample = static_cast<std::int32_t>(reader.u32());
  if (!reader.ok() || run.fieldClocks < 0 || run.renderedClocks < 0) {
    error = kFieldDecodeError;
    return false;
  }
  out = run;
  return true;
}

namespace spu {

void init() {
  SPU_Init();
  SPU_Power();
}

// With no device bound, access goes straight to the core without any catch-up or latching.
std::uint16_t read(std::uint32_t offset) {
  if (SpuDevice* d = SpuDevice::bound()) return d->read(offset);
  return SPU_Read(offset & 0x3FF);
}

void write(std::uint32_t offset, std::uint16_t value) {
  if (SpuDevice* d = SpuDevice::bound()) return d->write(offset, value);
  SPU_Write(offset & 0x3FF, value);
}

void dmaWrite(const std::uint32_t* words, std::uint32_t count) {
  if (SpuDevice* d = SpuDevice::bound()) return d->dmaWrite(words, count);
  for (std::uint32_t i = 0; i < count; ++i) SPU_WriteDMA(words[i]);
}

std::uint32_t dmaRead(std::uint32_t* words, std::uint32_t count) {
  if (SpuDevice* d = SpuDevice::bound()) return d->dmaRead(words, count);
  for (std::uint32_t i = 0; i < count; ++i) words[i] = SPU_ReadDMA();
  return count;
}

// Without a bound device the field bracket is skipped, and finishField reports nothing carried.
void beginField(std::uint64_t start, std::int32_t clocks) {
  if (SpuDevice* d = SpuDevice::bound()) d->beginField(start, clocks);
}

std::int32_t finishField(std::int32_t clocks) {
  if (SpuDevice* d = SpuDevice::bound()) return d->finishField(clocks);
  return 0;
}

std::uint32_t render(std::int16_t* buffer, std::uint32_t capacity) {
  // The capacity is clamped to the core's signed count, and a negative answer becomes 0 frames.
  const std::int32_t n = SPU_Render(buffer, static_cast<std::int32_t>(std::min<std::uint32_t>(capacity, 0x7FFFFFFF)));
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

void raiseIrq(SpuMachine& machine, int level) {
  if (SpuDevice* d = SpuDevice::bound()) d->setIrqLevel(machine, level);
}

}  // namespace spu

}  // namespace psx::audio

// The hooks the SPU core calls back. They live with the device so that every
// program using it links them; tests of the bare core supply their own.

extern "C" void IRQ_Assert(int line, int level) {
  // The hook ignores other lines, and also any call made before a device has been bound to a
  // machine.
  if (line != ::spu::kIrqLine) return;
  psx::audio::SpuDevice* device = psx::audio::SpuDevice::bound();
  if (device == nullptr || device->machine() == nullptr) return;
  psx::audio::spu::raiseIrq(*device->machine(), level);
}

// The hook answers silence while no XA stream is bound.
extern "C" void CDC_GetCDAudioSample(std::int32_t out[2]) {
  if (psx::audio::XaStream* stream = psx::audio::XaStream::boundStream()) {
    stream->pullSample(out);
    return;
  }
  out[0] = 0;
  out[1] = 0;
}
