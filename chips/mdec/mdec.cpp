#include "chips/mdec/mdec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

struct MdecState {
  // Control register.
  bool dmaIn = false;
  bool dmaOut = false;

  // The command in flight (or the last one), and its parameter words not yet taken.
  std::uint32_t command = 0;
  std::uint32_t wordsLeft = 0;
  bool inCommand = false;
  std::uint32_t tableIndex = 0;  // parameter words taken by a table command
  std::uint32_t idleCount = 0;   // status count with no command in flight: 0 after reset, 0xFFFF once one retired,
                                 // a no-function command's low 16 bits

  std::uint8_t quantLuma[64] = {};    // zig-zag order
  std::uint8_t quantChroma[64] = {};
  std::int16_t idct[64] = {};         // row = frequency, column = position

  // Input FIFO; `halfTaken` marks a decode word whose low halfword is already decoded.
  std::uint32_t in[mdec::kInFifoWords] = {};
  std::uint32_t inHead = 0;
  std::uint32_t inCount = 0;
  bool halfTaken = false;

  // Run-level decoding of the current block: k = -1 while the DC is due.
  std::uint32_t block = 0;  // colour: 0 Cr, 1 Cb, 2..5 Y1..Y4; mono: 0
  std::int32_t k = -1;
  std::uint32_t qscale = 0;
  std::int16_t coef[64] = {};
  std::int16_t pixels[6][64] = {};  // blocks after the inverse DCT, whole samples x16, -128..127
  bool blockReady = false;          // a finished macroblock waits for the output

  // Output FIFO: one converted macroblock.
  std::uint32_t out[mdec::kMacroblockWords24] = {};
  std::uint32_t outRead = 0;
  std::uint32_t outCount = 0;
};

namespace {

MdecState g_default{};
MdecState* g_current = &g_default;

constexpr std::uint32_t depthOf(const MdecState& s) { return (s.command >> 27) & 3; }
constexpr bool isColour(const MdecState& s) { return depthOf(s) >= mdec::kDepth24; }

constexpr std::int32_t sign10(std::uint32_t h) { return static_cast<std::int32_t>((h & 0x3FF) ^ 0x200) - 0x200; }

void resetDecoder(MdecState& s) {
  s.block = 0;
  s.k = -1;
  s.qscale = 0;
  s.blockReady = false;
}

void reset(MdecState& s) {
  s.command = 0;
  s.wordsLeft = 0;
  s.inCommand = false;
  s.tableIndex = 0;
  s.idleCount = 0;
  s.inHead = 0;
  s.inCount = 0;
  s.halfTaken = false;
  resetDecoder(s);
  s.outRead = 0;
  s.outCount = 0;
}

constexpr std::int32_t kFrac = 16;  // block values are kept x16 for the colour stage

// The console's fixed-point inverse DCT: the uploaded table (cos x 2^15, DC row x
// 1/sqrt 2) with its low three bits dropped, two 1-D passes (columns first, each
// transposing), each pass rounding its sums to whole samples as (sum + 0xFFF) >> 13.
// The result is stored with kFrac's 4 fraction bits (all zero) for the colour stage.
void inverseDct(const std::int16_t* table, const std::int16_t* coef, std::int16_t* outBlock) {
  std::int32_t m[64];
  for (int i = 0; i < 64; ++i) m[i] = table[i] >> 3;
  std::int32_t tmp[64];
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 8; ++y) {
      std::int32_t sum = 0;
      for (int z = 0; z < 8; ++z) sum += coef[y + z * 8] * m[x + z * 8];
      tmp[x + y * 8] = (sum + 0xFFF) >> 13;
    }
  }
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 8; ++y) {
      std::int64_t sum = 0;
      for (int z = 0; z < 8; ++z) sum += std::int64_t{tmp[y + z * 8]} * m[x + z * 8];
      const std::int64_t value = (sum + 0xFFF) >> 13;
      outBlock[x + y * 8] = static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -128, 127) * kFrac);
    }
  }
}

// A block value rounded to its 8-bit sample.
std::int32_t sample(std::int32_t v) { return std::clamp((v + kFrac / 2) >> 4, -128, 127); }

// YCbCr (x16) to RGB, BT.601 full range, rounded once at the end.
void toRgb(std::int32_t y, std::int32_t cr, std::int32_t cb, std::int32_t rgb[3]) {
  constexpr std::int32_t kHalf = 1 << 19;
  const std::int32_t base = y * 65536 + kHalf;
  rgb[0] = std::clamp((base + 91881 * cr) >> 20, -128, 127);
  rgb[1] = std::clamp((base - 22554 * cb - 46802 * cr) >> 20, -128, 127);
  rgb[2] = std::clamp((base + 116130 * cb) >> 20, -128, 127);
}

// Converts the finished macroblock (or mono block) into the empty output FIFO.
void emit(MdecState& s) {
  const std::uint32_t depth = depthOf(s);
  const std::uint32_t flip = (s.command & (1u << 26)) ? 0u : 0x80u;  // unsigned output adds 128
  std::uint32_t* out = s.out;
  std::uint32_t n = 0;
  if (depth == mdec::kDepth8 || depth == mdec::kDepth4) {
    const std::int16_t* p = s.pixels[0];
    if (depth == mdec::kDepth8) {
      for (int i = 0; i < 64; i += 4) {
        std::uint32_t w = 0;
        for (int b = 0; b < 4; ++b) w |= ((static_cast<std::uint32_t>(sample(p[i + b])) ^ flip) & 0xFF) << (8 * b);
        out[n++] = w;
      }
    } else {
      for (int i = 0; i < 64; i += 8) {
        std::uint32_t w = 0;
        for (int b = 0; b < 8; ++b) w |= (((static_cast<std::uint32_t>(sample(p[i + b])) ^ flip) & 0xFF) >> 4) << (4 * b);
        out[n++] = w;
      }
    }
  } else {
    const bool fifteen = depth == mdec::kDepth15;
    const std::uint32_t bit15 = (s.command & (1u << 25)) ? 0x8000u : 0u;
    std::uint32_t acc = 0;  // bytes (24-bit) or halfwords (15-bit) gathered for a word
    int fill = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const std::int16_t* yb = s.pixels[2 + (y >> 3) * 2 + (x >> 3)];
        const int c = (y >> 1) * 8 + (x >> 1);
        std::int32_t rgb[3];
        toRgb(yb[(y & 7) * 8 + (x & 7)], s.pixels[0][c], s.pixels[1][c], rgb);
        std::uint32_t bytes[3];
        for (int i = 0; i < 3; ++i) bytes[i] = (static_cast<std::uint32_t>(rgb[i]) ^ flip) & 0xFF;
        if (fifteen) {
          // Each channel rounds to the nearest 5-bit step, saturating at 31.
          std::uint32_t five[3];
          for (int i = 0; i < 3; ++i) five[i] = std::min<std::uint32_t>((bytes[i] + 4) >> 3, 31);
          const std::uint32_t half = five[0] | five[1] << 5 | five[2] << 10 | bit15;
          acc |= half << (16 * fill);
          if (++fill == 2) {
            out[n++] = acc;
            acc = 0;
            fill = 0;
          }
        } else {
          for (std::uint32_t b : bytes) {
            acc |= b << (8 * fill);
            if (++fill == 4) {
              out[n++] = acc;
              acc = 0;
              fill = 0;
            }
          }
        }
      }
    }
  }
  s.outRead = 0;
  s.outCount = n;
}

void finishBlock(MdecState& s) {
  inverseDct(s.idct, s.coef, s.pixels[s.block]);
  s.k = -1;
  const std::uint32_t blocks = isColour(s) ? 6 : 1;
  if (++s.block == blocks) {
    s.block = 0;
    s.blockReady = true;
  }
}

void decodeHalf(MdecState& s, std::uint32_t h) {
  const std::uint8_t* qt = (isColour(s) && s.block < 2) ? s.quantChroma : s.quantLuma;
  if (s.k < 0) {
    if (h == 0xFE00) return;  // padding before a block
    s.qscale = h >> 10;
    std::memset(s.coef, 0, sizeof s.coef);
    const std::int32_t level = sign10(h);
    const std::int32_t dc = s.qscale == 0 ? level * 2 : level * qt[0];
    s.coef[0] = static_cast<std::int16_t>(std::clamp(dc, -0x400, 0x3FF));
    s.k = 0;
    return;
  }
  s.k += static_cast<std::int32_t>(h >> 10) + 1;
  if (s.k > 63) {  // the end code, or a run past the block's end
    finishBlock(s);
    return;
  }
  const std::int32_t level = sign10(h);
  std::int32_t value;
  int pos;
  if (s.qscale == 0) {
    value = level * 2;
    pos = s.k;
  } else {
    value = (level * qt[s.k] * static_cast<std::int32_t>(s.qscale) + 4) >> 3;
    pos = mdec::kZigZag[static_cast<std::size_t>(s.k)];
  }
  s.coef[pos] = static_cast<std::int16_t>(std::clamp(value, -0x400, 0x3FF));
  // The 64th coefficient completes the block; an end code after it reads as padding.
  if (s.k == 63) finishBlock(s);
}

void startCommand(MdecState& s, std::uint32_t word) {
  s.command = word;
  s.tableIndex = 0;
  switch (word >> 29) {
    case 1:
      s.wordsLeft = word & 0xFFFF;
      resetDecoder(s);
      break;
    case 2:
      s.wordsLeft = (word & 1) ? 32 : 16;
      break;
    case 3:
      s.wordsLeft = 32;
      break;
    default:
      s.wordsLeft = 0;  // no function
      break;
  }
  s.inCommand = s.wordsLeft != 0;
  // A command with no function shows its own low 16 bits as the count (no "minus one",
  // no words expected); a decode of no words retires at once.
  if (!s.inCommand) s.idleCount = (word >> 29) == 1 ? 0xFFFF : word & 0xFFFF;
}

void tableWord(MdecState& s, std::uint32_t word) {
  const std::uint32_t i = s.tableIndex++;
  if ((s.command >> 29) == 2) {
    for (std::uint32_t b = 0; b < 4; ++b) {
      const std::uint32_t at = i * 4 + b;
      const auto value = static_cast<std::uint8_t>(word >> (8 * b));
      if (at < 64) {
        s.quantLuma[at] = value;
      } else if (at < 128) {
        s.quantChroma[at - 64] = value;
      }
    }
  } else if (i < 32) {
    s.idct[i * 2] = static_cast<std::int16_t>(word);
    s.idct[i * 2 + 1] = static_cast<std::int16_t>(word >> 16);
  }
}

// Decodes what the input holds until it is empty or a finished block waits for room.
void process(MdecState& s) {
  for (;;) {
    if (s.blockReady) {
      if (s.outCount != 0) return;
      emit(s);
      s.blockReady = false;
    }
    if (s.inCount == 0) return;
    const std::uint32_t word = s.in[s.inHead];
    const bool parameter = s.inCommand;
    if (parameter && (s.command >> 29) == 1) {
      if (!s.halfTaken) {
        decodeHalf(s, word & 0xFFFF);
        s.halfTaken = true;
        if (s.blockReady) continue;  // the high halfword waits with its word
      }
      decodeHalf(s, word >> 16);
      s.halfTaken = false;
    } else if (parameter) {
      tableWord(s, word);
    } else {
      startCommand(s, word);
    }
    s.inHead = (s.inHead + 1) % mdec::kInFifoWords;
    --s.inCount;
    if (parameter && --s.wordsLeft == 0) {
      s.inCommand = false;
      s.idleCount = 0xFFFF;
    }
  }
}

// The output buffer holds a colour macroblock in 16 x 16 rows, the layout saved
// states carry; the port gives it as the console does, its four 8 x 8 blocks one
// after another (Y1, Y2, Y3, Y4), each 8 rows of 8 pixels. The buffer's word count
// tells its layout: 192 (24 bits) or 128 (15 bits) is a macroblock, less a mono block.
// Answers the words in one 8-pixel row of a block, or 0 for output read as it lies.
constexpr std::uint32_t blockRowWords(std::uint32_t total) {
  return total == mdec::kMacroblockWords24 ? 6 : total == mdec::kMacroblockWords15 ? 4 : 0;
}

// Where the i-th word given out lies in the buffer; a permutation of 0..total-1.
constexpr std::uint32_t bufferIndex(std::uint32_t i, std::uint32_t total) {
  const std::uint32_t w = blockRowWords(total);
  if (w == 0) return i;
  const std::uint32_t block = i / (8 * w), row = (i / w) % 8, column = i % w;
  return ((block >> 1) * 8 + row) * 2 * w + (block & 1) * w + column;
}

// The next output word in the console's order; `offset` receives where DMA channel 1
// puts it relative to its cursor (words), which lays a macroblock out in 16 x 16 rows.
std::uint32_t popOutput(MdecState& s, std::uint32_t* offset) {
  if (offset) *offset = 0;
  if (s.outCount == 0) process(s);
  if (s.outCount == 0) return 0;
  const std::uint32_t at = bufferIndex(s.outRead, s.outRead + s.outCount);
  if (offset) *offset = at - s.outRead;  // negative offsets wrap, as the cursor does
  const std::uint32_t w = s.out[at];
  ++s.outRead;
  if (--s.outCount == 0) process(s);
  return w;
}

std::uint32_t status(const MdecState& s) {
  std::uint32_t st = 0;
  if (s.outCount == 0) st |= mdec::kStatusOutEmpty;
  if (s.inCount == mdec::kInFifoWords) st |= mdec::kStatusInFull;
  if (s.inCommand || s.blockReady) st |= mdec::kStatusBusy;
  if (s.dmaIn && s.inCount < mdec::kInFifoWords) st |= mdec::kStatusInRequest;
  if (s.dmaOut && s.outCount != 0) st |= mdec::kStatusOutRequest;
  st |= ((s.command >> 25) & 0xF) << 23;
  // The current block: the one being read while output waits (Y1..Y4 are 0..3, a mono
  // block 4), else the one being decoded (Cr 4, Cb 5).
  static constexpr std::uint32_t kBlockCode[6] = {4, 5, 0, 1, 2, 3};
  std::uint32_t current = isColour(s) ? kBlockCode[s.block] : 4u;
  if (s.outCount != 0) {
    const std::uint32_t w = blockRowWords(s.outRead + s.outCount);
    current = w != 0 ? s.outRead / (8 * w) : 4u;
  }
  st |= current << 16;
  st |= s.inCommand ? (s.wordsLeft - 1) & 0xFFFF : s.idleCount;
  return st;
}

// ---- State stream: "MDEC", version, payload length, then the fields little-endian ----

constexpr std::uint32_t kStateMagic = 0x4345444D;  // "MDEC"
constexpr std::uint32_t kStateVersion = 1;

// Visits every saved field in order; the same walk writes and reads.
template <typename Io>
void visit(Io& io, MdecState& s) {
  io.flag(s.dmaIn);
  io.flag(s.dmaOut);
  io.u32(s.command);
  io.u32(s.wordsLeft);
  io.flag(s.inCommand);
  io.u32(s.tableIndex);
  for (auto& v : s.quantLuma) io.u8(v);
  for (auto& v : s.quantChroma) io.u8(v);
  for (auto& v : s.idct) io.i16(v);
  for (auto& v : s.in) io.u32(v);
  io.u32(s.inHead);
  io.u32(s.inCount);
  io.flag(s.halfTaken);
  io.u32(s.block);
  io.i32(s.k);
  io.u32(s.qscale);
  for (auto& v : s.coef) io.i16(v);
  for (auto& b : s.pixels) {
    for (auto& v : b) io.i16(v);
  }
  io.flag(s.blockReady);
  for (auto& v : s.out) io.u32(v);
  io.u32(s.outRead);
  io.u32(s.outCount);
  io.u32(s.idleCount);
}

struct Sizer {
  std::uint32_t n = 0;
  void flag(bool&) { n += 1; }
  void u8(std::uint8_t&) { n += 1; }
  void i16(std::int16_t&) { n += 2; }
  void u32(std::uint32_t&) { n += 4; }
  void i32(std::int32_t&) { n += 4; }
};

std::uint32_t payloadSize() {
  Sizer z;
  visit(z, g_default);  // the walk only counts
  return z.n;
}

struct Writer {
  std::uint8_t* p;
  void put(std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void flag(bool& v) { put(v ? 1 : 0, 1); }
  void u8(std::uint8_t& v) { put(v, 1); }
  void i16(std::int16_t& v) { put(static_cast<std::uint16_t>(v), 2); }
  void u32(std::uint32_t& v) { put(v, 4); }
  void i32(std::int32_t& v) { put(static_cast<std::uint32_t>(v), 4); }
};

struct Reader {
  const std::uint8_t* p;
  bool ok = true;
  std::uint32_t get(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint32_t{*p++} << (8 * i);
    return v;
  }
  void flag(bool& v) {
    const std::uint32_t b = get(1);
    ok = ok && b <= 1;
    v = b != 0;
  }
  void u8(std::uint8_t& v) { v = static_cast<std::uint8_t>(get(1)); }
  void i16(std::int16_t& v) { v = static_cast<std::int16_t>(get(2)); }
  void u32(std::uint32_t& v) { v = get(4); }
  void i32(std::int32_t& v) { v = static_cast<std::int32_t>(get(4)); }
};

// Every index the decoder follows stays inside its array, and every value its
// arithmetic takes stays in the range that arithmetic was sized for.
bool consistent(const MdecState& s) {
  const std::uint32_t blocks = isColour(s) ? 6 : 1;
  for (std::int16_t c : s.coef) {
    if (c < -0x400 || c > 0x3FF) return false;
  }
  for (const auto& b : s.pixels) {
    for (std::int16_t p : b) {
      if (p < -128 * kFrac || p > 127 * kFrac) return false;
    }
  }
  if (s.halfTaken && !(s.inCommand && (s.command >> 29) == 1 && s.inCount != 0)) return false;
  return s.tableIndex <= 32 && s.wordsLeft <= 0xFFFF && (!s.inCommand || s.wordsLeft != 0) && s.inHead < mdec::kInFifoWords &&
         s.inCount <= mdec::kInFifoWords && s.block < blocks && s.k >= -1 && s.k <= 63 && s.qscale <= 63 &&
         s.outRead <= mdec::kMacroblockWords24 && s.outCount <= mdec::kMacroblockWords24 - s.outRead && s.idleCount <= 0xFFFF;
}

int saveState(ChipStateStream& sm) {
  const std::uint32_t size = 12 + payloadSize();
  const std::uint64_t need = std::uint64_t{sm.loc} + size;
  if (need > 0xFFFFFFFFu) return 0;
  if (need > sm.malloced) {
    std::uint64_t cap = std::max<std::uint64_t>({need, sm.initial_malloc, std::uint64_t{sm.malloced} * 2});
    cap = std::min<std::uint64_t>(cap, 0xFFFFFFFFu);
    auto* grown = static_cast<std::uint8_t*>(std::realloc(sm.data, static_cast<std::size_t>(cap)));
    if (grown == nullptr) return 0;
    sm.data = grown;
    sm.malloced = static_cast<std::uint32_t>(cap);
  }
  Writer w{sm.data + sm.loc};
  std::uint32_t magic = kStateMagic, version = kStateVersion, payload = size - 12;
  w.u32(magic);
  w.u32(version);
  w.u32(payload);
  visit(w, *g_current);
  sm.loc += size;
  sm.len = std::max(sm.len, sm.loc);
  return 1;
}

int loadState(ChipStateStream& sm) {
  if (sm.data == nullptr || sm.loc > sm.len || sm.len - sm.loc < 12) return 0;
  Reader head{sm.data + sm.loc};
  const std::uint32_t magic = head.get(4), version = head.get(4), payload = head.get(4);
  if (magic != kStateMagic || version != kStateVersion || payload != payloadSize()) return 0;
  if (sm.len - sm.loc - 12 < payload) return 0;
  auto loaded = std::make_unique<MdecState>();
  Reader r{sm.data + sm.loc + 12};
  visit(r, *loaded);
  if (!r.ok || !consistent(*loaded)) return 0;
  *g_current = *loaded;
  sm.loc += 12 + payload;
  return 1;
}

}  // namespace

extern "C" {

void MDEC_Power(void) { *g_current = MdecState{}; }

void MDEC_Run(std::int32_t) { process(*g_current); }

bool MDEC_DMACanWrite(void) { return g_current->dmaIn && g_current->inCount < mdec::kInFifoWords; }

std::uint32_t MDEC_DMACanRead(void) {
  MdecState& s = *g_current;
  if (!s.dmaOut) return 0;
  if (s.outCount == 0) process(s);
  return s.outCount;
}

void MDEC_DMAWrite(std::uint32_t word) {
  MdecState& s = *g_current;
  if (s.inCount == mdec::kInFifoWords) return;
  s.in[(s.inHead + s.inCount) % mdec::kInFifoWords] = word;
  ++s.inCount;
  process(s);
}

std::uint32_t MDEC_DMARead(std::uint32_t* offs) { return popOutput(*g_current, offs); }

std::uint32_t MDEC_Read(std::uint32_t address) {
  MdecState& s = *g_current;
  return (address & 4) ? status(s) : popOutput(s, nullptr);
}

void MDEC_Write(std::uint32_t address, std::uint32_t value) {
  MdecState& s = *g_current;
  if (address & 4) {
    if (value & 0x80000000u) reset(s);
    s.dmaIn = (value & (1u << 30)) != 0;
    s.dmaOut = (value & (1u << 29)) != 0;
    return;
  }
  MDEC_DMAWrite(value);
}

int MDEC_StateAction(ChipStateStream* sm, int load, int) {
  if (sm == nullptr) return 0;
  return load ? loadState(*sm) : saveState(*sm);
}

MdecState* MDEC_NewState(void) { return new (std::nothrow) MdecState{}; }

void MDEC_FreeState(MdecState* state) {
  if (state == nullptr || state == &g_default) return;
  if (state == g_current) g_current = &g_default;
  delete state;
}

void MDEC_BindState(MdecState* state) { g_current = state ? state : &g_default; }

}  // extern "C"
