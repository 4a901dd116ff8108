/*
 * Emulates a 24-voice sound processor with its own sound RAM. SPU_Write and SPU_Read map register
 * offsets onto Machine, SPU_UpdateFromCDC turns elapsed clocks into calls to generateSample, and
 * SPU_Render drains the stereo frames that generateSample pushes into a bounded ring. Each sample
 * applies latched key-ons and key-offs, then per voice decodes ADPCM blocks on demand,
 * interpolates, and applies envelope and sweeping volumes. It then mixes CD audio, writes capture
 * buffers in RAM and runs the reverb unit on every second sample while reverb is enabled. All
 * entry points act on the SpuState that g_state points to, and state is saved as a versioned,
 * range-checked byte record.
 */
#include "chips/spu/spu.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "chips/spu/dsp.h"

namespace {

constexpr int kVoices = 24;
// Every RAM address is ANDed with this, which wraps addresses within sound RAM only when kRamBytes
// is a power of two.
constexpr std::uint32_t kRamMask = spu::kRamBytes - 1;
// Three samples of the previous block sit ahead of each decoded block, so the four-tap
// interpolator can reach back from sample 0: it reads hist[k..k+3] for k = counter >> 12 in 0..27.
constexpr std::uint32_t kHistory = 3;
// Voice position is fixed point with 12 fraction bits, so a block is used up at 28 << 12 =
// 0x1C000.
constexpr std::uint32_t kBlockSpan = spu::kBlockSamples << 12;

// Register offsets (bytes from 0x1F801C00).
enum Reg : std::uint32_t {
  kMainVolL = 0x180,
  kMainVolR = 0x182,
  kReverbOutL = 0x184,
  kReverbOutR = 0x186,
  kKeyOnLo = 0x188,
  kKeyOnHi = 0x18A,
  kKeyOffLo = 0x18C,
  kKeyOffHi = 0x18E,
  kPitchModLo = 0x190,
  kPitchModHi = 0x192,
  kNoiseLo = 0x194,
  kNoiseHi = 0x196,
  kReverbOnLo = 0x198,
  kReverbOnHi = 0x19A,
  kEndxLo = 0x19C,
  kEndxHi = 0x19E,
  kReverbBase = 0x1A2,
  kIrqAddr = 0x1A4,
  kXferAddr = 0x1A6,
  kXferFifo = 0x1A8,
  kControl = 0x1AA,
  kXferCtrl = 0x1AC,
  kStatus = 0x1AE,
  kCdVolL = 0x1B0,
  kCdVolR = 0x1B2,
  kCurMainVolL = 0x1B8,
  kCurMainVolR = 0x1BA,
  kReverbRegs = 0x1C0,
  kCurVoiceVol = 0x200,
};

// SPUCNT bits.
constexpr std::uint16_t kCntCdEnable = 0x0001;
constexpr std::uint16_t kCntCdReverb = 0x0004;
constexpr std::uint16_t kCntIrqEnable = 0x0040;
constexpr std::uint16_t kCntReverbEnable = 0x0080;
constexpr std::uint16_t kCntUnmute = 0x4000;
constexpr std::uint16_t kCntEnable = 0x8000;

// loadMachine range-checks phase against kOff..kRelease, so the phases must stay in that order.
enum Phase : std::uint8_t { kOff = 0, kAttack, kDecay, kSustain, kRelease };

// Reverb register indices within the 32 at 0x1C0.
enum Rv : int {
  // ReverbUnit reads name k at byte offset 0x1C0 + 2k, so each name's position in this list is its
  // register.
  dAPF1, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
  mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME,
  mLDIFF, mRDIFF, mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF,
  mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN,
};

// A volume that is either fixed or sweeping; `level` is the signed volume in use.
struct Sweep {
  // The value last set or swept; counter is the number of envTick waits so far.
  std::int32_t level = 0;
  std::uint32_t counter = 0;
};

struct Voice {
  // The three samples before the block, then the block's 28 decoded samples.
  std::int16_t hist[kHistory + spu::kBlockSamples] = {};
  std::uint32_t counter = 0;  // bits 12+: sample in block, bits 11..4: interpolation phase
  std::uint32_t addr = 0;     // byte address of the block being played
  std::uint32_t repeat = 0;   // byte address of the loop start
  std::uint8_t flags = 0;     // flags of the block being played
  std::uint8_t phase = kOff;
  // Envelope level 0..0x7FFF, also writable through voice register offset 0xC.
  std::int32_t env = 0;
  std::uint32_t envCounter = 0;
  Sweep vol[2];
  std::int32_t out = 0;  // last output after the envelope, before volume
};

// Everything but the sound RAM and the output queue.
struct Machine {
  // Raw register shadow indexed by byte offset / 2; 0x200 halfwords cover offsets 0..0x3FE, which
  // is what SPU_Read and SPU_Write mask to.
  std::array<std::uint16_t, 0x200> regs{};
  std::array<Voice, kVoices> voices{};
  // Key bits latched by register writes, applied at the start of the next generated sample and
  // then cleared; bits 0..23 are voices.
  std::uint32_t keyOnPending = 0;
  std::uint32_t keyOffPending = 0;
  // One bit per voice, set when the voice leaves a loop-end block and cleared on key-on.
  std::uint32_t endx = 0;
  Sweep mainVol[2];
  std::uint32_t xferAddr = 0;
  // Halfwords written to the FIFO register wait here until flushFifo stores them at xferAddr.
  std::array<std::uint16_t, 32> fifo{};
  std::uint32_t fifoCount = 0;
  bool irqFlag = false;
  // Halfword index 0..0x1FF into each capture buffer; status bit 0x800 reports when it is in the
  // second half.
  std::uint32_t capturePos = 0;
  spu::Noise noise;
  std::uint32_t reverbPos = 0;  // halfword offset within the work area
  bool reverbOdd = false;
  std::int32_t reverbInPrev[2] = {};
  std::int32_t reverbOut[2] = {};
  std::int32_t reverbOutPrev[2] = {};
  // Clocks until the next sample; SPU_UpdateFromCDC leaves it in 1..kClocksPerSample.
  std::int32_t clocksLeft = spu::kClocksPerSample;

  std::uint16_t reg(std::uint32_t offset) const { return regs[offset >> 1]; }
  // Joins a low register and the low byte of the next into a 24-voice mask, e.g. lo 0x0003 and hi
  // 0x0080 give 0x800003.
  std::uint32_t mask24(std::uint32_t lo) const {
    return reg(lo) | (static_cast<std::uint32_t>(reg(lo + 2) & 0xFF) << 16);
  }
};

// Ring of interleaved stereo frames; when it is full, push drops the oldest frame, so a slow
// consumer loses audio from the front instead of blocking the chip.
struct OutputQueue {
  std::array<std::int16_t, spu::kOutputFrames * 2> frames{};
  std::uint32_t head = 0;
  std::uint32_t count = 0;

  void push(std::int16_t l, std::int16_t r) {
    if (count == spu::kOutputFrames) {
      head = (head + 1) % spu::kOutputFrames;
      --count;
    }
    const std::uint32_t at = (head + count) % spu::kOutputFrames;
    frames[at * 2] = l;
    frames[at * 2 + 1] = r;
    ++count;
  }
};

}  // namespace

struct SpuState {
  Machine m;
  std::array<std::uint16_t, spu::kRamBytes / 2> ram{};
  OutputQueue out;

  // Rebuilding Machine also resets noise, reverb, transfer and IRQ state, not just registers and
  // voices.
  void power() {
    m = Machine{};
    ram.fill(0);
    out.head = 0;
    out.count = 0;
  }
};

namespace {

// g_default_state is the fallback that SPU_BindState(nullptr) and SPU_FreeState restore;
// SPU_FreeState never deletes it.
SpuState g_default_state;
SpuState* g_state = &g_default_state;

// --- sound RAM and the interrupt address -------------------------------------------

void raiseIrq(SpuState& s) {
  // The flag latches: touch and touchRange do nothing while it is set, so the line is asserted
  // once until SPUCNT clears IRQ enable.
  s.m.irqFlag = true;
  IRQ_Assert(spu::kIrqLine, 1);
}

// An access to the 8-byte unit that the IRQ address names sets the flag.
inline void touch(SpuState& s, std::uint32_t byteAddr) {
  // Compares 8-byte unit indexes: byte 0x1238 is unit 0x247 and matches an IRQ address register of
  // 0x247.
  if ((s.m.reg(kControl) & kCntIrqEnable) && !s.m.irqFlag &&
      ((byteAddr & kRamMask) >> 3) == s.m.reg(kIrqAddr)) {
    raiseIrq(s);
  }
}

// Checks one address per 8-byte unit across the range, so a 16-byte block checks two units,
// stopping at the first match.
inline void touchRange(SpuState& s, std::uint32_t byteAddr, std::uint32_t bytes) {
  if (!(s.m.reg(kControl) & kCntIrqEnable) || s.m.irqFlag) return;
  const std::uint32_t unit = s.m.reg(kIrqAddr);
  for (std::uint32_t a = byteAddr; a < byteAddr + bytes; a += 8) {
    if (((a & kRamMask) >> 3) == unit) {
      raiseIrq(s);
      return;
    }
  }
}

// CPU transfers, reverb and capture writes all go through these two, so the IRQ address check sees
// them; fetchBlock reads ram directly and calls touchRange instead.
inline std::uint16_t ramRead(SpuState& s, std::uint32_t byteAddr) {
  touch(s, byteAddr);
  return s.ram[(byteAddr & kRamMask) >> 1];
}

inline void ramWrite(SpuState& s, std::uint32_t byteAddr, std::uint16_t v) {
  touch(s, byteAddr);
  s.ram[(byteAddr & kRamMask) >> 1] = v;
}

// --- transfers --------------------------------------------------------------------

void xferWrite(SpuState& s, std::uint16_t v) {
  // The transfer address advances one halfword per access and wraps at the end of RAM.
  ramWrite(s, s.m.xferAddr, v);
  s.m.xferAddr = (s.m.xferAddr + 2) & kRamMask;
}

std::uint16_t xferRead(SpuState& s) {
  const std::uint16_t v = ramRead(s, s.m.xferAddr);
  s.m.xferAddr = (s.m.xferAddr + 2) & kRamMask;
  return v;
}

void flushFifo(SpuState& s) {
  // Drains the FIFO in write order starting at xferAddr.
  for (std::uint32_t i = 0; i < s.m.fifoCount; ++i) xferWrite(s, s.m.fifo[i]);
  s.m.fifoCount = 0;
}

// SPUCNT bits 5..4: mode 1 flushes the FIFO on each write, and modes 2 and 3 show as status bits 8
// and 9.
std::uint32_t transferMode(const Machine& m) { return (m.reg(kControl) >> 4) & 3; }

// --- volumes ----------------------------------------------------------------------

void setVolume(Sweep& v, std::uint16_t value) {
  // Bit 15 clear sets a fixed volume of value << 1 read as signed 16-bit, e.g. 0x3FFF gives 0x7FFE
  // and 0x4000 gives -0x8000; bit 15 set keeps the current level for sweepTick to move. Either way
  // the sweep wait restarts.
  v.counter = 0;
  if (!(value & 0x8000)) v.level = static_cast<std::int16_t>(static_cast<std::uint16_t>(value << 1));
}

inline void sweepTick(Sweep& v, std::uint16_t value) {
  if (!(value & 0x8000)) return;
  const bool negative = value & 0x1000;
  std::int32_t mag = std::clamp<std::int32_t>(negative ? -v.level : v.level, 0, 0x7FFF);
  spu::envTick(mag, v.counter, spu::envRate(value & 0x7F, value & 0x4000, value & 0x2000));
  v.level = negative ? -mag : mag;
}

// --- voices -----------------------------------------------------------------------

void fetchBlock(SpuState& s, Voice& v) {
  // Assembles the block at v.addr from little-endian halfwords, wrapping at the end of RAM, then
  // latches its flags; a loop-start flag makes this block the repeat address.
  std::uint8_t block[spu::kBlockBytes];
  for (int i = 0; i < spu::kBlockBytes / 2; ++i) {
    const std::uint16_t h = s.ram[((v.addr + i * 2) & kRamMask) >> 1];
    block[i * 2] = static_cast<std::uint8_t>(h);
    block[i * 2 + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  touchRange(s, v.addr, spu::kBlockBytes);
  v.flags = block[1];
  if (v.flags & spu::kFlagLoopStart) v.repeat = v.addr;
  // Slides the previous block's last three samples (hist[28..30]) to the front before they are
  // overwritten.
  std::copy_n(v.hist + spu::kBlockSamples, kHistory, v.hist);
  // After the slide hist[1] and hist[2] are the previous block's last two samples, the decoder's
  // predictor history.
  std::int16_t older = v.hist[1];
  std::int16_t old = v.hist[2];
  spu::decodeAdpcmBlock(block, v.hist + kHistory, older, old);
}

// Runs once per 28 samples consumed. A loop-end block jumps to the repeat address and sets the
// voice's ENDX bit; without the repeat flag the voice enters release with env forced to 0, so it
// is silent and turns off on its next envelope tick.
void nextBlock(SpuState& s, Voice& v, int index) {
  if (v.flags & spu::kFlagLoopEnd) {
    s.m.endx |= 1u << index;
    v.addr = v.repeat;
    if (!(v.flags & spu::kFlagLoopRepeat)) {
      v.phase = kRelease;
      v.env = 0;
      v.envCounter = 0;
    }
  } else {
    v.addr = (v.addr + spu::kBlockBytes) & kRamMask;
  }
  fetchBlock(s, v);
}

void keyOn(SpuState& s, int index) {
  Voice& v = s.m.voices[index];
  // The start address register (voice offset 6) counts 8-byte units, e.g. 0x200 means byte 0x1000.
  v.addr = (static_cast<std::uint32_t>(s.m.reg(index * 16 + 6)) << 3) & kRamMask;
  v.repeat = v.addr;
  v.counter = 0;
  v.phase = kAttack;
  v.env = 0;
  v.envCounter = 0;
  // Zeroed history makes the first block decode and interpolate from silence.
  std::fill(std::begin(v.hist), std::end(v.hist), std::int16_t{0});
  s.m.endx &= ~(1u << index);
  fetchBlock(s, v);
}

void keyOff(Voice& v) {
  // Voices already off stay off; others release from their current envelope level.
  if (v.phase == kOff) return;
  v.phase = kRelease;
  v.envCounter = 0;
}

// ADSR1 holds attack mode (bit 15) and rate (bits 14..8), decay shift (bits 7..4) and sustain
// level (bits 3..0); ADSR2 holds sustain mode (bits 15, 14) and rate (bits 12..6), release mode
// (bit 5) and shift (bits 4..0).
inline void envelopeTick(Voice& v, std::uint16_t adsr1, std::uint16_t adsr2) {
  switch (v.phase) {
    case kAttack:
      spu::envTick(v.env, v.envCounter, spu::envRate((adsr1 >> 8) & 0x7F, adsr1 & 0x8000, false));
      // Attack ends only once the level saturates at 0x7FFF.
      if (v.env >= 0x7FFF) {
        v.phase = kDecay;
        v.envCounter = 0;
      }
      break;
    case kDecay: {
      // Sustain level n maps to (n + 1) * 0x800, e.g. 7 gives 0x4000; decay always falls
      // exponentially with step index 0.
      const std::int32_t sustainLevel = ((adsr1 & 0x0F) + 1) * 0x800;
      if (v.env > sustainLevel) {
        spu::envTick(v.env, v.envCounter, spu::envRate(((adsr1 >> 4) & 0x0F) << 2, true, true));
      }
      // Checked after the tick, so the phase changes on the tick that reaches the level, or at
      // once if the level is already at or below it.
      if (v.env <= sustainLevel) {
        v.phase = kSustain;
        v.envCounter = 0;
      }
      break;
    }
    case kSustain:
      // Sustain has no exit of its own; it lasts until key-off.
      spu::envTick(v.env, v.envCounter, spu::envRate((adsr2 >> 6) & 0x7F, adsr2 & 0x8000, adsr2 & 0x4000));
      break;
    case kRelease:
      spu::envTick(v.env, v.envCounter, spu::envRate((adsr2 & 0x1F) << 2, adsr2 & 0x20, true));
      if (v.env == 0) v.phase = kOff;
      break;
    default:
      break;
  }
}

// --- reverb -----------------------------------------------------------------------

class ReverbUnit {
 public:
  // A unit is built for each run, so a base register write takes effect at the next reverb step;
  // the work area runs from the base (8-byte units) to the end of RAM, and size_ is its length in
  // halfwords.
  explicit ReverbUnit(SpuState& s) : s_(s) {
    base_ = (static_cast<std::uint32_t>(s.m.reg(kReverbBase)) << 3) & kRamMask;
    size_ = (spu::kRamBytes - base_) >> 1;
  }

  std::int32_t r(int index) const { return static_cast<std::int16_t>(s_.m.reg(kReverbRegs + index * 2)); }
  // Offset registers count 8-byte units, so << 2 gives halfwords: 0x10 means 64 halfwords.
  std::int64_t off(int index) const { return static_cast<std::int64_t>(s_.m.reg(kReverbRegs + index * 2)) << 2; }

  // Byte address of a halfword offset relative to the current buffer position,
  // wrapping within the work area.
  std::uint32_t at(std::int64_t halfwords) const {
    // C++ % keeps the sign of the dividend, so negative offsets need the fix-up: position 0,
    // offset -1, size 0x100 gives 0xFF.
    std::int64_t x = (static_cast<std::int64_t>(s_.m.reverbPos) + halfwords) % size_;
    if (x < 0) x += size_;
    return base_ + static_cast<std::uint32_t>(x) * 2;
  }
  std::int32_t load(std::int64_t halfwords) {
    return static_cast<std::int16_t>(ramRead(s_, at(halfwords)));
  }
  void store(std::int64_t halfwords, std::int32_t v) {
    ramWrite(s_, at(halfwords), static_cast<std::uint16_t>(spu::clamp16(v)));
  }

  // Q15 multiply: 0x4000 scales by one half.
  static std::int32_t mul(std::int32_t a, std::int32_t b) { return (a * b) >> 15; }

  // Every offset is relative to reverbPos, which advances one halfword per run, so the delay lines
  // move through the work area as a ring.
  void run(std::int32_t inL, std::int32_t inR, std::int32_t& outL, std::int32_t& outR) {
    const std::int32_t lin = mul(inL, r(vLIN));
    const std::int32_t rin = mul(inR, r(vRIN));
    const std::int32_t iir = r(vIIR);
    const std::int32_t wall = r(vWALL);
    // Stores prev + (x - prev) * vIIR where x = input + delayed tap * vWALL, a one-pole filter
    // against the halfword just behind the destination.
    const auto reflect = [&](int dst, std::int32_t in, int src) {
      const std::int32_t prev = load(off(dst) - 1);
      // The adders saturate at 16 bits, which also keeps the products in range.
      store(off(dst), mul(spu::clamp16(in + mul(load(off(src)), wall) - prev), iir) + prev);
    };
    reflect(mLSAME, lin, dLSAME);
    reflect(mRSAME, rin, dRSAME);
    // The DIFF paths cross channels: the left input meets the right delay tap and the right input
    // the left one.
    reflect(mLDIFF, lin, dRDIFF);
    reflect(mRDIFF, rin, dLDIFF);

    // Four comb taps per side are summed without clamping; the sum is clamped before the first
    // all-pass stage.
    std::int32_t l = mul(r(vCOMB1), load(off(mLCOMB1))) + mul(r(vCOMB2), load(off(mLCOMB2))) +
                     mul(r(vCOMB3), load(off(mLCOMB3))) + mul(r(vCOMB4), load(off(mLCOMB4)));
    std::int32_t rr = mul(r(vCOMB1), load(off(mRCOMB1))) + mul(r(vCOMB2), load(off(mRCOMB2))) +
                      mul(r(vCOMB3), load(off(mRCOMB3))) + mul(r(vCOMB4), load(off(mRCOMB4)));

    // Reads the value d behind m, stores x - v * delayed at m, and returns v * stored + delayed,
    // clamping each step.
    const auto allPass = [&](std::int32_t x, int m, int d, int v) {
      const std::int32_t delayed = load(off(m) - off(d));
      x = spu::clamp16(x - mul(r(v), delayed));
      store(off(m), x);
      return spu::clamp16(mul(x, r(v)) + delayed);
    };
    l = allPass(spu::clamp16(l), mLAPF1, dAPF1, vAPF1);
    rr = allPass(spu::clamp16(rr), mRAPF1, dAPF1, vAPF1);
    l = allPass(l, mLAPF2, dAPF2, vAPF2);
    rr = allPass(rr, mRAPF2, dAPF2, vAPF2);
    outL = l;
    outR = rr;
    s_.m.reverbPos = (s_.m.reverbPos + 1) % size_;
  }

 private:
  SpuState& s_;
  std::uint32_t base_ = 0;
  std::uint32_t size_ = 0;
};

// --- one output sample ------------------------------------------------------------

void generateSample(SpuState& s) {
  // Steps run in a fixed order: latched keys, voices, CD input, capture writes, reverb, master mix
  // and volume, then the noise clock.
  Machine& m = s.m;
  const std::uint16_t cnt = m.reg(kControl);

  // Key-ons run before key-offs, so a voice with both bits latched starts and then enters release
  // in the same sample.
  if (m.keyOnPending | m.keyOffPending) {
    for (int i = 0; i < kVoices; ++i) {
      if (m.keyOnPending & (1u << i)) keyOn(s, i);
    }
    for (int i = 0; i < kVoices; ++i) {
      if (m.keyOffPending & (1u << i)) keyOff(m.voices[i]);
    }
    m.keyOnPending = 0;
    m.keyOffPending = 0;
  }

  std::int32_t mixL = 0, mixR = 0, revL = 0, revR = 0;
  if (cnt & kCntEnable) {
    const std::uint32_t pmon = m.mask24(kPitchModLo);
    const std::uint32_t non = m.mask24(kNoiseLo);
    const std::uint32_t eon = m.mask24(kReverbOnLo);
    // Read before the noise tick at the end, so every noise voice in this sample uses the level
    // from the previous sample.
    const std::int32_t noise = static_cast<std::int16_t>(m.noise.level);
    std::int32_t prevOut = 0;
    for (int i = 0; i < kVoices; ++i) {
      Voice& v = m.voices[i];
      const std::uint16_t* r = &m.regs[i * 8];
      std::uint32_t step = r[2];
      // The pitch is scaled by the previous voice's output: factor spans 0..0xFFFF, e.g. prevOut
      // 0x4000 gives 0xC000, so step 0x1000 becomes 0x1800. Voice 0 has no predecessor and is
      // never modulated.
      if (i > 0 && (pmon & (1u << i))) {
        const std::int32_t factor = prevOut + 0x8000;
        step = static_cast<std::uint32_t>((static_cast<std::int16_t>(step) * factor) >> 15) & 0xFFFF;
      }
      // Pitch is capped at 0x4000, four source samples per output sample.
      if (step > 0x3FFF) step = 0x4000;

      std::int32_t out = 0;
      // A voice that is off but has a nonzero env written by a register still sounds; its envelope
      // holds because envelopeTick ignores kOff.
      if (v.phase != kOff || v.env != 0) {
        const std::int32_t sample =
            (non & (1u << i)) ? noise : spu::interpolate(&v.hist[v.counter >> 12], (v.counter >> 4) & 0xFF);
        out = (sample * v.env) >> 15;
        envelopeTick(v, r[4], r[5]);
      }
      // Kept for voice capture and for pitch modulation of the next voice.
      v.out = out;
      prevOut = out;

      sweepTick(v.vol[0], r[0]);
      sweepTick(v.vol[1], r[1]);
      // Silent voices add nothing to the mix, but their volumes still sweep.
      if (out != 0) {
        const std::int32_t l = (out * v.vol[0].level) >> 15;
        const std::int32_t rr = (out * v.vol[1].level) >> 15;
        mixL += l;
        mixR += rr;
        if (eon & (1u << i)) {
          revL += l;
          revR += rr;
        }
      }

      v.counter += step;
      // Each step is far below kBlockSpan, so at most one block is fetched per sample; the loop
      // keeps counter below kBlockSpan, which the hist indexing needs.
      while (v.counter >= kBlockSpan) {
        v.counter -= kBlockSpan;
        nextBlock(s, v, i);
      }
    }
  } else {
    // While disabled, voice positions and envelopes freeze and capture and pitch modulation see
    // silence.
    for (Voice& v : m.voices) v.out = 0;
  }

  // CD audio in, with its volumes.
  std::int32_t cd[2] = {0, 0};
  CDC_GetCDAudioSample(cd);
  // CD volumes are signed Q15 factors.
  const std::int32_t cdL = (spu::clamp16(cd[0]) * static_cast<std::int16_t>(m.reg(kCdVolL))) >> 15;
  const std::int32_t cdR = (spu::clamp16(cd[1]) * static_cast<std::int16_t>(m.reg(kCdVolR))) >> 15;
  if (cnt & kCntCdReverb) {
    revL += cdL;
    revR += cdR;
  }

  // Capture buffers: CD left, CD right, voice 1, voice 3.
  const std::uint32_t pos = m.capturePos * 2;
  // Four 0x400-byte capture areas at the start of RAM are written every sample, even while the SPU
  // is disabled; they go through ramWrite, so the IRQ address can fire on them.
  ramWrite(s, 0x000 + pos, static_cast<std::uint16_t>(cdL));
  ramWrite(s, 0x400 + pos, static_cast<std::uint16_t>(cdR));
  ramWrite(s, 0x800 + pos, static_cast<std::uint16_t>(m.voices[1].out));
  ramWrite(s, 0xC00 + pos, static_cast<std::uint16_t>(m.voices[3].out));
  m.capturePos = (m.capturePos + 1) & 0x1FF;

  // Reverb runs at half rate on the averaged input; its output is interpolated.
  std::int32_t rvL = 0, rvR = 0;
  if ((cnt & kCntEnable) && (cnt & kCntReverbEnable)) {
    revL = spu::clamp16(revL);
    revR = spu::clamp16(revR);
    // Odd samples run the unit on the mean of this and the previous input and emit the previous
    // output; even samples emit the mean of the last two outputs. Outputs 100 then 300 are emitted
    // as 100, 200, 300.
    if (m.reverbOdd) {
      m.reverbOutPrev[0] = m.reverbOut[0];
      m.reverbOutPrev[1] = m.reverbOut[1];
      ReverbUnit(s).run((m.reverbInPrev[0] + revL) >> 1, (m.reverbInPrev[1] + revR) >> 1, m.reverbOut[0],
                        m.reverbOut[1]);
      rvL = m.reverbOutPrev[0];
      rvR = m.reverbOutPrev[1];
    } else {
      rvL = (m.reverbOutPrev[0] + m.reverbOut[0]) >> 1;
      rvR = (m.reverbOutPrev[1] + m.reverbOut[1]) >> 1;
    }
    m.reverbOdd = !m.reverbOdd;
    // Kept for the next average.
    m.reverbInPrev[0] = revL;
    m.reverbInPrev[1] = revR;
    rvL = (rvL * static_cast<std::int16_t>(m.reg(kReverbOutL))) >> 15;
    rvR = (rvR * static_cast<std::int16_t>(m.reg(kReverbOutR))) >> 15;
  }

  std::int32_t outL = 0, outR = 0;
  // Unmute gates the voice and reverb mix only; CD audio is added after it when CD enable is set.
  if (cnt & kCntUnmute) {
    outL = spu::clamp16(mixL + rvL);
    outR = spu::clamp16(mixR + rvR);
  }
  if (cnt & kCntCdEnable) {
    outL += cdL;
    outR += cdR;
  }
  sweepTick(m.mainVol[0], m.reg(kMainVolL));
  sweepTick(m.mainVol[1], m.reg(kMainVolR));
  // The sum is clamped before and after the master volume.
  outL = spu::clamp16((spu::clamp16(outL) * m.mainVol[0].level) >> 15);
  outR = spu::clamp16((spu::clamp16(outR) * m.mainVol[1].level) >> 15);
  s.out.push(static_cast<std::int16_t>(outL), static_cast<std::int16_t>(outR));

  // SPUCNT bits 13..10 are the noise shift and bits 9..8 the step.
  m.noise.tick((cnt >> 10) & 0x0F, (cnt >> 8) & 0x03);
}

std::uint16_t status(const Machine& m) {
  // Bits 5..0 mirror SPUCNT, bit 6 is the IRQ flag, bit 7 mirrors SPUCNT bit 5, bits 8 and 9 show
  // the transfer mode, and bit 11 shows which half of the capture buffers is being written.
  const std::uint16_t cnt = m.reg(kControl);
  std::uint16_t st = cnt & 0x3F;
  if (m.irqFlag) st |= 0x40;
  if (cnt & 0x20) st |= 0x80;
  const std::uint32_t mode = transferMode(m);
  if (mode == 2) st |= 0x100;
  if (mode == 3) st |= 0x200;
  if (m.capturePos >= 0x100) st |= 0x800;
  return st;
}

// --- state stream -----------------------------------------------------------------

constexpr char kMagic[4] = {'S', 'P', 'U', 'S'};

// Builds a little-endian byte stream; wider values go out low half first.
class Writer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads past the end return 0 and latch ok_ false, so a caller can read a whole record and check
// ok() once.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return n_ - pos_; }
  std::uint8_t u8() {
    if (pos_ >= n_) {
      ok_ = false;
      return 0;
    }
    return p_[pos_++];
  }
  std::uint16_t u16() {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | (static_cast<std::uint32_t>(u16()) << 16);
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  // Reads a value and fails the stream when it lies outside [lo, hi].
  std::int64_t ranged(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    // The value passes through even when out of range; only ok() reports the failure.
    if (v < lo || v > hi) ok_ = false;
    return v;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The fields of Machine in a fixed order; every loaded value is range-checked.
void saveSweep(Writer& w, const Sweep& v) {
  w.i32(v.level);
  w.u32(v.counter);
}
void loadSweep(Reader& r, Sweep& v) {
  v.level = static_cast<std::int32_t>(r.ranged(r.i32(), -0x8000, 0x7FFF));
  // The wait counter is bounded at 1 << 22 on load.
  v.counter = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, 1u << 22));
}

// loadMachine reads these fields in exactly this order, and loadState refuses any version other
// than kStateVersion, so the order and kStateVersion go together.
void saveMachine(Writer& w, const Machine& m) {
  for (std::uint16_t v : m.regs) w.u16(v);
  for (const Voice& v : m.voices) {
    for (std::int16_t h : v.hist) w.u16(static_cast<std::uint16_t>(h));
    w.u32(v.counter);
    w.u32(v.addr);
    w.u32(v.repeat);
    w.u8(v.flags);
    w.u8(v.phase);
    w.i32(v.env);
    w.u32(v.envCounter);
    saveSweep(w, v.vol[0]);
    saveSweep(w, v.vol[1]);
    w.i32(v.out);
  }
  w.u32(m.keyOnPending);
  w.u32(m.keyOffPending);
  w.u32(m.endx);
  saveSweep(w, m.mainVol[0]);
  saveSweep(w, m.mainVol[1]);
  w.u32(m.xferAddr);
  for (std::uint16_t v : m.fifo) w.u16(v);
  w.u32(m.fifoCount);
  w.u8(m.irqFlag ? 1 : 0);
  w.u32(m.capturePos);
  w.i32(m.noise.timer);
  w.u16(m.noise.level);
  w.u32(m.reverbPos);
  w.u8(m.reverbOdd ? 1 : 0);
  for (int c = 0; c < 2; ++c) {
    w.i32(m.reverbInPrev[c]);
    w.i32(m.reverbOut[c]);
    w.i32(m.reverbOutPrev[c]);
  }
  w.i32(m.clocksLeft);
}

void loadMachine(Reader& r, Machine& m) {
  constexpr std::int64_t kS16Lo = -0x8000, kS16Hi = 0x7FFF;
  // Registers and history samples load without checks; any 16-bit value is usable.
  for (std::uint16_t& v : m.regs) v = r.u16();
  for (Voice& v : m.voices) {
    for (std::int16_t& h : v.hist) h = static_cast<std::int16_t>(r.u16());
    // Keeping counter below kBlockSpan keeps the hist indexing in generateSample within bounds.
    v.counter = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, kBlockSpan - 1));
    v.addr = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, kRamMask));
    v.repeat = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, kRamMask));
    v.flags = r.u8();
    v.phase = static_cast<std::uint8_t>(r.ranged(r.u8(), kOff, kRelease));
    v.env = static_cast<std::int32_t>(r.ranged(r.i32(), 0, 0x7FFF));
    v.envCounter = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, 1u << 22));
    loadSweep(r, v.vol[0]);
    loadSweep(r, v.vol[1]);
    v.out = static_cast<std::int32_t>(r.ranged(r.i32(), kS16Lo, kS16Hi));
  }
  m.keyOnPending = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, 0xFFFFFF));
  m.keyOffPending = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, 0xFFFFFF));
  m.endx = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, 0xFFFFFF));
  loadSweep(r, m.mainVol[0]);
  loadSweep(r, m.mainVol[1]);
  m.xferAddr = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, kRamMask));
  for (std::uint16_t& v : m.fifo) v = r.u16();
  m.fifoCount = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, 32));
  m.irqFlag = r.ranged(r.u8(), 0, 1) != 0;
  m.capturePos = static_cast<std::uint32_t>(r.ranged(r.u32(), 0, 0x1FF));
  m.noise.timer = static_cast<std::int32_t>(r.ranged(r.i32(), -0x40000, 0x40000));
  m.noise.level = r.u16();
  // Checked at the end, once the reverb base register has been loaded.
  m.reverbPos = r.u32();
  m.reverbOdd = r.ranged(r.u8(), 0, 1) != 0;
  for (int c = 0; c < 2; ++c) {
    m.reverbInPrev[c] = static_cast<std::int32_t>(r.ranged(r.i32(), kS16Lo, kS16Hi));
    m.reverbOut[c] = static_cast<std::int32_t>(r.ranged(r.i32(), kS16Lo, kS16Hi));
    m.reverbOutPrev[c] = static_cast<std::int32_t>(r.ranged(r.i32(), kS16Lo, kS16Hi));
  }
  // Matches the range SPU_UpdateFromCDC leaves between calls.
  m.clocksLeft = static_cast<std::int32_t>(r.ranged(r.i32(), 1, spu::kClocksPerSample));
  // The buffer position must lie within the work area the base register names.
  const std::uint32_t area = (spu::kRamBytes - ((static_cast<std::uint32_t>(m.reg(kReverbBase)) << 3) & kRamMask)) >> 1;
  r.ranged(m.reverbPos, 0, area - 1);
}

// Writes at sm.loc, growing the buffer to the largest of need, twice the current size and
// initial_malloc, capped at 0xFFFFFFFF bytes; e.g. loc 100, 50 bytes, malloced 120 gives 240.
// Fails without changing the stream when the total passes 32 bits or realloc fails, and len grows
// only when the write ends past it.
bool appendToStream(ChipStateStream& sm, const std::vector<std::uint8_t>& bytes) {
  const std::uint64_t need = static_cast<std::uint64_t>(sm.loc) + bytes.size();
  if (need > 0xFFFFFFFFull) return false;
  if (need > sm.malloced) {
    std::uint64_t size = std::max<std::uint64_t>({need, static_cast<std::uint64_t>(sm.malloced) * 2, sm.initial_malloc});
    size = std::min<std::uint64_t>(size, 0xFFFFFFFFull);
    void* grown = std::realloc(sm.data, size);
    if (!grown) return false;
    sm.data = static_cast<std::uint8_t*>(grown);
    sm.malloced = static_cast<std::uint32_t>(size);
  }
  std::memcpy(sm.data + sm.loc, bytes.data(), bytes.size());
  sm.loc = static_cast<std::uint32_t>(need);
  sm.len = std::max(sm.len, sm.loc);
  return true;
}

// A record is a 12-byte header (magic, version, body length) then the body: Machine fields and
// every RAM halfword.
int saveState(ChipStateStream& sm) {
  const SpuState& s = *g_state;
  Writer body;
  body.bytes().reserve(spu::kRamBytes + 8192);
  saveMachine(body, s.m);
  for (std::uint16_t h : s.ram) body.u16(h);
  Writer head;
  for (char c : kMagic) head.u8(static_cast<std::uint8_t>(c));
  head.u32(spu::kStateVersion);
  head.u32(static_cast<std::uint32_t>(body.bytes().size()));
  auto& out = head.bytes();
  out.insert(out.end(), body.bytes().begin(), body.bytes().end());
  return appendToStream(sm, out) ? 1 : 0;
}

// Parses into a fresh heap SpuState and copies into g_state only after every read and range check
// passes and the body is consumed exactly, so a bad record leaves the running state untouched. On
// success the output queue empties and loc moves past the record.
int loadState(ChipStateStream& sm) {
  if (!sm.data || sm.loc > sm.len) return 0;
  Reader head(sm.data + sm.loc, sm.len - sm.loc);
  for (char c : kMagic) {
    if (head.u8() != static_cast<std::uint8_t>(c)) return 0;
  }
  const std::uint32_t version = head.u32();
  const std::uint32_t bodyLen = head.u32();
  // Another version, or a body shorter than announced, is refused.
  if (!head.ok() || version != spu::kStateVersion || bodyLen > head.left()) return 0;
  // The body follows the 12-byte header.
  const std::uint8_t* body = sm.data + sm.loc + 12;
  Reader r(body, bodyLen);
  auto loaded = std::make_unique<SpuState>();
  loadMachine(r, loaded->m);
  for (std::uint16_t& h : loaded->ram) h = r.u16();
  if (!r.ok() || r.left() != 0) return 0;
  g_state->m = loaded->m;
  g_state->ram = loaded->ram;
  g_state->out.head = 0;
  g_state->out.count = 0;
  sm.loc += 12 + bodyLen;
  return 1;
}

}  // namespace

extern "C" {

// kGauss is a constexpr table, so nothing is built here at run time.
void SPU_Init(void) { (void)spu::gaussTable(); }

void SPU_Power(void) { g_state->power(); }

std::uint16_t SPU_Read(std::uint32_t offset) {
  const Machine& m = g_state->m;
  // Offsets are masked to a halfword in 0..0x3FE.
  offset &= 0x3FE;
  // Voice registers are 16 bytes each, so 24 voices fill 0..0x17F; offset 0xC returns the live
  // envelope and 0xE the live repeat address in 8-byte units, which loop-start blocks update.
  if (offset < 0x180) {
    const Voice& v = m.voices[offset >> 4];
    switch (offset & 0xF) {
      case 0xC:
        return static_cast<std::uint16_t>(v.env);
      case 0xE:
        return static_cast<std::uint16_t>(v.repeat >> 3);
      default:
        return m.reg(offset);
    }
  }
  if (offset >= kCurVoiceVol && offset < kCurVoiceVol + kVoices * 4) {
    const Voice& v = m.voices[(offset - kCurVoiceVol) >> 2];
    // Four bytes per voice: even halfwords read the left volume and odd ones the right, e.g. 0x202
    // reads voice 0 right.
    return static_cast<std::uint16_t>(v.vol[(offset >> 1) & 1].level);
  }
  switch (offset) {
    case kEndxLo:
      return static_cast<std::uint16_t>(m.endx);
    case kEndxHi:
      return static_cast<std::uint16_t>(m.endx >> 16);
    case kXferFifo:
      return 0;
    case kStatus:
      return status(m);
    case kCurMainVolL:
      return static_cast<std::uint16_t>(m.mainVol[0].level);
    case kCurMainVolR:
      return static_cast<std::uint16_t>(m.mainVol[1].level);
    default:
      return m.reg(offset);
  }
}

void SPU_Write(std::uint32_t offset, std::uint16_t value) {
  SpuState& s = *g_state;
  Machine& m = s.m;
  offset &= 0x3FE;
  if (offset >= kCurVoiceVol) return;  // current volumes and above are read-only
  switch (offset) {
    case kEndxLo:
    case kEndxHi:
    case kStatus:
    case kCurMainVolL:
    case kCurMainVolR:
      return;  // read-only
    default:
      break;
  }
  // The raw value is stored before any side effect, so transferMode and mask24 already see it.
  m.regs[offset >> 1] = value;
  if (offset < 0x180) {
    Voice& v = m.voices[offset >> 4];
    switch (offset & 0xF) {
      case 0x0:
        setVolume(v.vol[0], value);
        break;
      case 0x2:
        setVolume(v.vol[1], value);
        break;
      case 0xC:
        // Negative envelope writes become 0.
        v.env = std::max<std::int32_t>(0, static_cast<std::int16_t>(value));
        break;
      case 0xE:
        v.repeat = (static_cast<std::uint32_t>(value) << 3) & kRamMask;
        break;
      default:
        break;
    }
    return;
  }
  switch (offset) {
    case kMainVolL:
      setVolume(m.mainVol[0], value);
      break;
    case kMainVolR:
      setVolume(m.mainVol[1], value);
      break;
    case kKeyOnLo:
      // Key bits accumulate until generateSample applies them; the high register covers voices
      // 16..23.
      m.keyOnPending |= value;
      break;
    case kKeyOnHi:
      m.keyOnPending |= static_cast<std::uint32_t>(value & 0xFF) << 16;
      break;
    case kKeyOffLo:
      m.keyOffPending |= value;
      break;
    case kKeyOffHi:
      m.keyOffPending |= static_cast<std::uint32_t>(value & 0xFF) << 16;
      break;
    case kReverbBase:
      // A new base restarts the buffer position at 0, which lies inside any work area.
      m.reverbPos = 0;
      break;
    case kXferAddr:
      m.xferAddr = (static_cast<std::uint32_t>(value) << 3) & kRamMask;
      break;
    case kXferFifo:
      // A full FIFO is flushed first, so the 33rd write cannot overflow it.
      if (m.fifoCount == m.fifo.size()) flushFifo(s);
      m.fifo[m.fifoCount++] = value;
      if (transferMode(m) == 1) flushFifo(s);
      break;
    case kControl:
      // Clearing IRQ enable acknowledges: flag and line drop, and no new match fires until enable
      // is set again.
      if (!(value & kCntIrqEnable) && m.irqFlag) {
        m.irqFlag = false;
        IRQ_Assert(spu::kIrqLine, 0);
      }
      // Switching into mode 1 writes out any queued FIFO data.
      if (transferMode(m) == 1) flushFifo(s);
      break;
    default:
      break;
  }
}

std::uint32_t SPU_ReadDMA(void) {
  SpuState& s = *g_state;
  // Low halfword first; each read advances the transfer address.
  const std::uint32_t lo = xferRead(s);
  return lo | (static_cast<std::uint32_t>(xferRead(s)) << 16);
}

void SPU_WriteDMA(std::uint32_t value) {
  SpuState& s = *g_state;
  xferWrite(s, static_cast<std::uint16_t>(value));
  xferWrite(s, static_cast<std::uint16_t>(value >> 16));
}

std::int32_t SPU_UpdateFromCDC(std::int32_t clocks) {
  SpuState& s = *g_state;
  // clocksLeft 100 and clocks 100 + kClocksPerSample generate two samples and leave
  // kClocksPerSample.
  if (clocks <= 0) return s.m.clocksLeft;
  s.m.clocksLeft -= clocks;
  while (s.m.clocksLeft <= 0) {
    generateSample(s);
    s.m.clocksLeft += spu::kClocksPerSample;
  }
  return s.m.clocksLeft;
}

std::int32_t SPU_Render(std::int16_t* out, std::int32_t capacity) {
  OutputQueue& q = g_state->out;
  if (!out || capacity <= 0) return 0;
  // Copies up to capacity frames of two samples each, oldest first, removes them and returns the
  // number copied.
  const std::uint32_t n = std::min<std::uint32_t>(q.count, static_cast<std::uint32_t>(capacity));
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t at = (q.head + i) % spu::kOutputFrames;
    out[i * 2] = q.frames[at * 2];
    out[i * 2 + 1] = q.frames[at * 2 + 1];
  }
  q.head = (q.head + n) % spu::kOutputFrames;
  q.count -= n;
  return static_cast<std::int32_t>(n);
}

int SPU_StateAction(ChipStateStream* sm, int load, int /*data_only*/) {
  if (!sm) return 0;
  return load ? loadState(*sm) : saveState(*sm);
}

// The new state is not bound; SPU_BindState makes it the target of the entry points.
SpuState* SPU_NewState(void) { return new SpuState{}; }

void SPU_FreeState(SpuState* state) {
  // The bound state is rebound to the default before deletion, so g_state never points at freed
  // memory through this call.
  if (!state || state == &g_default_state) return;
  if (g_state == state) g_state = &g_default_state;
  delete state;
}

void SPU_BindState(SpuState* state) { g_state = state ? state : &g_default_state; }

void SPU_PeekRAM(std::uint8_t* out) {
  // out must hold kRamBytes bytes; halfwords are written low byte first.
  for (std::size_t i = 0; i < g_state->ram.size(); ++i) {
    out[i * 2] = static_cast<std::uint8_t>(g_state->ram[i]);
    out[i * 2 + 1] = static_cast<std::uint8_t>(g_state->ram[i] >> 8);
  }
}

void SPU_PokeRAM(const std::uint8_t* in) {
  for (std::size_t i = 0; i < g_state->ram.size(); ++i) {
    // Writes here bypass the IRQ address check.
    g_state->ram[i] = static_cast<std::uint16_t>(in[i * 2] | (in[i * 2 + 1] << 8));
  }
}

}  // extern "C"
