/*
 * Turns one stored hunk back into its exact bytes for each codec tag a CHD header may name.
 * makeDecompressor maps a tag to an object behind the Decompressor interface; each call decodes
 * one hunk into `dest` and reports any failure as text in `why`. The general codecs wrap raw
 * deflate, LZMA1, zstd and FLAC. The CD codecs decode sector data and subcode as two streams into
 * a scratch buffer, then interleave them into 2448-byte frames. Decoder state lives in members and
 * is reset per call, so an instance must not serve two calls at once.
 */
#include "chd/codecs.h"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "chd/cdrom.h"
#include "chd/chd.h"

namespace chd::detail {

std::string tagText(std::uint32_t tag) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((tag >> shift) & 0xff);
    s += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return s;
}

namespace {

// Raw deflate, as the zlib codec and the CD codecs' subcode use.
class ZlibDecompressor final : public Decompressor {
public:
  ZlibDecompressor() {
    // A negative window size selects raw deflate, with no zlib header or checksum. ok_ records
    // whether setup worked, so the destructor and decompress never touch an uninitialised stream.
    ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~ZlibDecompressor() override {
    if (ok_) inflateEnd(&stream_);
  }
  ZlibDecompressor(const ZlibDecompressor&) = delete;
  ZlibDecompressor& operator=(const ZlibDecompressor&) = delete;

  bool decompress(const std::uint8_t* src, std::uint32_t srclen, std::uint8_t* dest,
                  std::uint32_t destlen, std::string& why) override {
    // The reset drops the state of the previous hunk, so every hunk is decoded as an independent
    // stream.
    if (!ok_ || inflateReset(&stream_) != Z_OK) {
      why = "zlib: cannot initialise the inflater";
      return false;
    }
    stream_.next_in = const_cast<Bytef*>(src);
    stream_.avail_in = srclen;
    stream_.next_out = dest;
    stream_.avail_out = destlen;
    const int err = inflate(&stream_, Z_FINISH);
    // Z_OK and Z_BUF_ERROR are let through because a stream that stops short or wants more room is
    // caught by the exact length check below.
    if (err != Z_STREAM_END && err != Z_BUF_ERROR && err != Z_OK) {
      why = fmt::format("zlib: corrupt deflate data ({})", stream_.msg ? stream_.msg : "error");
      return false;
    }
    // total_out restarts at zero on inflateReset, so it counts only this hunk's output.
    if (stream_.total_out != destlen) {
      why = fmt::format("zlib: produced {} bytes, the hunk needs exactly {}", stream_.total_out, destlen);
      return false;
    }
    return true;
  }

private:
  z_stream stream_{};
  bool ok_ = false;
};

// Raw LZMA1 without end marker; lc 3, lp 0, pb 2 as the writer uses. The dictionary
// only has to span one hunk, since no match reaches further back.
class LzmaDecompressor final : public Decompressor {
public:
  // The dictionary is raised to the library's minimum when the hunk is smaller. A dictionary below
  // that minimum would be rejected by the decoder.
  explicit LzmaDecompressor(std::uint32_t hunkbytes)
      : dictSize_(std::max<std::uint32_t>(hunkbytes, LZMA_DICT_SIZE_MIN)) {}
  ~LzmaDecompressor() override { lzma_end(&stream_); }
  LzmaDecompressor(const LzmaDecompressor&) = delete;
  LzmaDecompressor& operator=(const LzmaDecompressor&) = delete;

  bool decompress(const std::uint8_t* src, std::uint32_t srclen, std::uint8_t* dest,
                  std::uint32_t destlen, std::string& why) override {
    lzma_options_lzma options{};
    // This grows the dictionary for an output larger than the one the constructor saw. The cdlz
    // base stream is built with sector-data bytes, and its outputs never exceed that size.
    options.dict_size = std::max(dictSize_, destlen);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // A known output size lets the decoder stop after exactly destlen bytes without an end marker.
    // ALLOW_EOPM still accepts a stream that carries one.
    options.ext_size_low = destlen;
    options.ext_size_high = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};
    // The decoder is re-initialised on each call, which also discards the previous hunk's state.
    if (lzma_raw_decoder(&stream_, filters) != LZMA_OK) {
      why = "lzma: cannot initialise the decoder";
      return false;
    }
    stream_.next_in = src;
    stream_.avail_in = srclen;
    stream_.next_out = dest;
    stream_.avail_out = destlen;
    const lzma_ret ret = lzma_code(&stream_, LZMA_FINISH);
    // LZMA_OK is accepted only with a full buffer, since the decoder may fill the output before it
    // reports the stream's end.
    if (ret != LZMA_STREAM_END && !(ret == LZMA_OK && stream_.avail_out == 0)) {
      why = fmt::format("lzma: corrupt data (code {}) after {} of {} bytes", int(ret),
                        destlen - stream_.avail_out, destlen);
      return false;
    }
    // This catches a stream that ended cleanly but produced too few bytes.
    if (stream_.avail_out != 0) {
      why = fmt::format("lzma: produced {} bytes, the hunk needs exactly {}", destlen - stream_.avail_out, destlen);
      return false;
    }
    return true;
  }

private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::uint32_t dictSize_;
};

class ZstdDecompressor final : public Decompressor {
public:
  ZstdDecompressor() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecompressor() override { ZSTD_freeDStream(stream_); }
  ZstdDecompressor(const ZstdDecompressor&) = delete;
  ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;

  bool decompress(const std::uint8_t* src, std::uint32_t srclen, std::uint8_t* dest,
                  std::uint32_t destlen, std::string& why) override {
    // A session-only reset discards a partly decoded frame from the previous hunk and keeps the
    // context's parameters.
    if (!stream_ || ZSTD_isError(ZSTD_DCtx_reset(stream_, ZSTD_reset_session_only))) {
      why = "zstd: cannot initialise the decoder";
      return false;
    }
    ZSTD_inBuffer in{src, srclen, 0};
    ZSTD_outBuffer out{dest, destlen, 0};
    while (in.pos < in.size && out.pos < out.size) {
      // The combined position lets the loop detect a call that made no progress, as truncated
      // input can cause. Without this check the loop would spin forever.
      const std::size_t before = in.pos + out.pos;
      const std::size_t r = ZSTD_decompressStream(stream_, &out, &in);
      if (ZSTD_isError(r)) {
        why = fmt::format("zstd: corrupt data ({})", ZSTD_getErrorName(r));
        return false;
      }
      // A return of 0 means a frame was fully decoded and flushed, so nothing more is expected.
      if (r == 0 || in.pos + out.pos == before) break;
    }
    // Input that runs out early leaves out.pos short, and the hunk is refused here.
    if (out.pos != destlen) {
      why = fmt::format("zstd: produced {} bytes, the hunk needs exactly {}", out.pos, destlen);
      return false;
    }
    return true;
  }

private:
  ZSTD_DStream* stream_;
};

// FLAC frames of 16-bit stereo at 44.1 kHz, stored without a stream header: a
// STREAMINFO block is put in front so libFLAC accepts them.
class FlacFrames {
public:
  FlacFrames() : decoder_(FLAC__stream_decoder_new()) {}
  ~FlacFrames() {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
  }
  FlacFrames(const FlacFrames&) = delete;
  FlacFrames& operator=(const FlacFrames&) = delete;

  // Decodes `samples` stereo samples into `dest` (16-bit, byte-swapped when asked);
  // `consumed` receives the bytes of `src` the frames took.
  bool decode(const std::uint8_t* src, std::uint32_t srclen, std::uint32_t blocksize,
              std::uint8_t* dest, std::uint32_t samples, bool swap, std::uint32_t& consumed,
              std::string& why) {
    if (!decoder_) {
      why = "flac: cannot create the decoder";
      return false;
    }
    // All per-call state is reset here. The header gets this call's block size, and delivery
    // restarts at byte 0, so libFLAC sees the header before the frames.
    makeHeader(blocksize);
    src_ = src;
    srclen_ = srclen;
    delivered_ = 0;
    dest_ = dest;
    wanted_ = samples;
    written_ = 0;
    swap_ = swap;
    failed_ = false;
    // Only read, tell, write and error callbacks are given. The decoder cannot seek, and metadata
    // blocks are not reported.
    if (FLAC__stream_decoder_init_stream(decoder_, &readCb, nullptr, &tellCb, nullptr, nullptr,
                                         &writeCb, nullptr, &errorCb, this) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      why = "flac: cannot initialise the decoder";
      return false;
    }
    bool ok = true;
    // Each step takes a metadata block or one frame; a frame holds at least one sample.
    for (std::uint32_t steps = 0; written_ < wanted_; ++steps) {
      // Given the one-sample-per-frame rule, the cap ends a stream that keeps stepping without
      // writing samples. With 588 samples wanted, the 598th attempt fails.
      if (steps > wanted_ + 8 || !FLAC__stream_decoder_process_single(decoder_) || failed_) {
        ok = false;
        break;
      }
      const auto state = FLAC__stream_decoder_get_state(decoder_);
      if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) {
        if (written_ < wanted_) ok = false;
        break;
      }
    }
    FLAC__uint64 position = 0;
    // The decode position is a byte offset into the delivered stream, header included, just past
    // the last frame decoded.
    if (ok && !FLAC__stream_decoder_get_decode_position(decoder_, &position)) ok = false;
    // finish runs on every path, returning the decoder to a state where the next call's init can
    // succeed.
    FLAC__stream_decoder_finish(decoder_);
    if (!ok || written_ != wanted_) {
      why = fmt::format("flac: corrupt data, decoded {} of {} samples", written_, wanted_);
      return false;
    }
    // The end of the frames must fall inside the header plus the stored bytes. Otherwise the
    // position cannot be turned into a count of source bytes.
    if (position < sizeof header_ || position - sizeof header_ > srclen) {
      why = fmt::format("flac: frames end at byte {}, beyond the {} stored bytes",
                        position - std::min<FLAC__uint64>(position, sizeof header_), srclen);
      return false;
    }
    // consumed tells cdfl where its subcode stream begins.
    consumed = std::uint32_t(position - sizeof header_);
    return true;
  }

private:
  void makeHeader(std::uint32_t blocksize) {
    static constexpr std::uint8_t kTemplate[42] = {
        'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22,  // marker, last block: STREAMINFO of 34
        0, 0, 0, 0,                                  // min and max block size
        0, 0, 0, 0, 0, 0,                            // frame sizes unknown
        0x0a, 0xc4, 0x42, 0xf0, 0, 0, 0, 0,          // 44100 Hz, 2 channels, 16 bits
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(header_, kTemplate, sizeof header_);
    // The block size goes big-endian into both the minimum and maximum fields. For example, 2048
    // gives bytes 0x08 and 0x00 at offsets 8-9 and 10-11.
    header_[8] = header_[10] = std::uint8_t(blocksize >> 8);
    header_[9] = header_[11] = std::uint8_t(blocksize);
  }

  static FLAC__StreamDecoderReadStatus readCb(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                              std::size_t* bytes, void* self) {
    auto& f = *static_cast<FlacFrames*>(self);
    // header_ and src_ are served as one continuous stream. A single request may straddle the
    // boundary, so the loop fills the request from both parts.
    const std::size_t total = sizeof f.header_ + f.srclen_;
    std::size_t n = 0;
    while (n < *bytes && f.delivered_ < total) {
      if (f.delivered_ < sizeof f.header_) {
        const std::size_t take = std::min(*bytes - n, sizeof f.header_ - f.delivered_);
        std::memcpy(buffer + n, f.header_ + f.delivered_, take);
        n += take;
        f.delivered_ += take;
      } else {
        const std::size_t at = f.delivered_ - sizeof f.header_;
        const std::size_t take = std::min(*bytes - n, f.srclen_ - at);
        std::memcpy(buffer + n, f.src_ + at, take);
        n += take;
        f.delivered_ += take;
      }
    }
    *bytes = n;
    // End of stream is reported only when no byte at all could be delivered.
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderTellStatus tellCb(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                              void* self) {
    *offset = static_cast<FlacFrames*>(self)->delivered_;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  static FLAC__StreamDecoderWriteStatus writeCb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* self) {
    auto& f = *static_cast<FlacFrames*>(self);
    // Frames other than 16-bit stereo cannot fit the 4-byte sample layout. They abort the decoder,
    // and failed_ makes decode report corrupt data.
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
      f.failed_ = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Output is clipped to the samples still wanted, so an oversized last frame cannot write past
    // dest. Each stereo sample takes 4 bytes at written_ * 4.
    const std::uint32_t count = std::min(frame->header.blocksize, f.wanted_ - f.written_);
    std::uint8_t* out = f.dest_ + std::size_t(f.written_) * 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      for (int ch = 0; ch < 2; ++ch) {
        const auto v = std::uint16_t(buffer[ch][i]);
        // Little-endian unless swapped; the CD forms keep samples big-endian.
        *out++ = std::uint8_t(f.swap_ ? v >> 8 : v);
        *out++ = std::uint8_t(f.swap_ ? v : v >> 8);
      }
    }
    f.written_ += count;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void errorCb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self) {
    // Any error libFLAC reports marks the whole decode as failed. decode checks this flag after
    // every step.
    static_cast<FlacFrames*>(self)->failed_ = true;
  }

  FLAC__StreamDecoder* decoder_;
  std::uint8_t header_[42] = {};
  const std::uint8_t* src_ = nullptr;
  std::size_t srclen_ = 0;
  // Bytes of the header-plus-frames stream handed to libFLAC so far. tellCb reports this value.
  std::size_t delivered_ = 0;
  std::uint8_t* dest_ = nullptr;
  std::uint32_t wanted_ = 0;
  // Stereo samples stored into dest so far, out of wanted_.
  std::uint32_t written_ = 0;
  bool swap_ = false;
  bool failed_ = false;
};

// Block size the writer picks: a quarter of the bytes (one stereo sample is 4),
// halved until at most 2,048.
std::uint32_t flacBlockSize(std::uint32_t bytes) {
  // For example, 18816 bytes gives 4704, then 2352, then 1176.
  std::uint32_t size = bytes / 4;
  while (size > 2048) size /= 2;
  return size;
}

// Plain FLAC hunks: a first byte 'L' or 'B' says in which byte order the samples go out.
class FlacDecompressor final : public Decompressor {
public:
  bool decompress(const std::uint8_t* src, std::uint32_t srclen, std::uint8_t* dest,
                  std::uint32_t destlen, std::string& why) override {
    // 'B' requests big-endian output and 'L' little-endian. The marker byte is skipped before
    // decoding, which is safe because srclen is at least 1 here.
    if (srclen < 1 || (src[0] != 'L' && src[0] != 'B')) {
      why = fmt::format("flac: unknown sample order marker 0x{:02x}", srclen ? src[0] : 0);
      return false;
    }
    if (destlen % 4 != 0) {
      why = fmt::format("flac: hunk of {} bytes is not whole stereo samples", destlen);
      return false;
    }
    std::uint32_t consumed = 0;
    return frames_.decode(src + 1, srclen - 1, flacBlockSize(destlen), dest, destlen / 4,
                          src[0] == 'B', consumed, why);
  }

private:
  FlacFrames frames_;
};

// Frames of a CD hunk are split into sector data for all frames, then subcode for all.
void interleaveFrames(const std::uint8_t* split, std::uint32_t frames, std::uint8_t* dest) {
  // Frame i's sector data comes from i*2352 in the split buffer, and its subcode from frames*2352
  // + i*96. Both are written to the frame starting at i*2448.
  for (std::uint32_t i = 0; i < frames; ++i) {
    std::memcpy(dest + std::size_t(i) * CD_FRAME_SIZE, split + std::size_t(i) * CD_MAX_SECTOR_DATA,
                CD_MAX_SECTOR_DATA);
    std::memcpy(dest + std::size_t(i) * CD_FRAME_SIZE + CD_MAX_SECTOR_DATA,
                split + std::size_t(frames) * CD_MAX_SECTOR_DATA + std::size_t(i) * CD_MAX_SUBCODE_DATA,
                CD_MAX_SUBCODE_DATA);
  }
}

// cdzl, cdlz, cdzs: a bitmap of frames whose sync and ECC were stripped, the length of
// the sector-data stream (2 bytes, 3 for hunks of 64 KiB or more), that stream, then
// the subcode stream.
class CdDecompressor final : public Decompressor {
public:
  CdDecompressor(std::unique_ptr<Decompressor> base, std::unique_ptr<Decompressor> subcode,
                 std::uint32_t hunkbytes)
      : base_(std::move(base)), subcode_(std::move(subcode)), buffer_(hunkbytes) {}

  bool decompress(const std::uint8_t* src, std::uint32_t srclen, std::uint8_t* dest,
                  std::uint32_t destlen, std::string& why) override {
    const std::uint32_t frames = destlen / CD_FRAME_SIZE;
    if (frames == 0 || destlen % CD_FRAME_SIZE != 0) {
      why = fmt::format("CD codec: hunk of {} bytes is not whole {}-byte frames", destlen, CD_FRAME_SIZE);
      return false;
    }
    // The length field is big-endian. For example, 8 frames give one bitmap byte plus a 2-byte
    // length, so the header is 3 bytes; 9 frames need 2 bitmap bytes.
    const std::uint32_t lengthBytes = destlen < 65536 ? 2 : 3;
    const std::uint32_t eccBytes = (frames + 7) / 8;
    const std::uint32_t headerBytes = eccBytes + lengthBytes;
    if (srclen < headerBytes) {
      why = fmt::format("CD codec: {} stored bytes, shorter than the {}-byte header", srclen, headerBytes);
      return false;
    }
    std::uint32_t baseLength = (std::uint32_t(src[eccBytes]) << 8) | src[eccBytes + 1];
    if (lengthBytes > 2) baseLength = (baseLength << 8) | src[eccBytes + 2];
    // Bounding the length keeps both the sector-data and subcode streams inside src.
    if (baseLength > srclen - headerBytes) {
      why = fmt::format("CD codec: sector data of {} bytes exceeds the {} bytes stored after the header",
                        baseLength, srclen - headerBytes);
      return false;
    }
    std::uint8_t* split = buffer_.data();
    const std::uint32_t dataBytes = frames * CD_MAX_SECTOR_DATA;
    // Sector data fills the first dataBytes of the scratch buffer and subcode the rest. The buffer
    // was sized to hunkbytes, so destlen must not exceed it.
    if (!base_->decompress(src + headerBytes, baseLength, split, dataBytes, why)) return false;
    if (!subcode_->decompress(src + headerBytes + baseLength, srclen - headerBytes - baseLength,
                              split + dataBytes, frames * CD_MAX_SUBCODE_DATA, why))
      return false;
    interleaveFrames(split, frames, dest);
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Bits are read least significant first: frame 9 is bit 1 of byte 1. A set bit means the
      // sync header is written back and the sector's ECC is generated again after interleaving.
      if ((src[i / 8] & (1u << (i % 8))) == 0) continue;
      std::uint8_t* sector = dest + std::size_t(i) * CD_FRAME_SIZE;
      std::memcpy(sector, cd::kSyncHeader, sizeof cd::kSyncHeader);
      cd::eccGenerate(sector);
    }
    return true;
  }

private:
  std::unique_ptr<Decompressor> base_;
  std::unique_ptr<Decompressor> subcode_;
  std::vector<std::uint8_t> buffer_;
};

// cdfl: FLAC frames of the sector data (big-endian samples), then deflated subcode.
class CdFlacDecompressor final : public Decompressor {
public:
  explicit CdFlacDecompressor(std::uint32_t hunkbytes) : buffer_(hunkbytes) {}

  bool decompress(const std::uint8_t* src, std::uint32_t srclen, std::uint8_t* dest,
                  std::uint32_t destlen, std::string& why) override {
    const std::uint32_t frames = destlen / CD_FRAME_SIZE;
    if (frames == 0 || destlen % CD_FRAME_SIZE != 0) {
      why = fmt::format("CD codec: hunk of {} bytes is not whole {}-byte frames", destlen, CD_FRAME_SIZE);
      return false;
    }
    const std::uint32_t dataBytes = frames * CD_MAX_SECTOR_DATA;
    std::uint8_t* split = buffer_.data();
    std::uint32_t consumed = 0;
    // The samples are swapped to big-endian because the CD form stores them that way. consumed
    // ends up no larger than srclen, so the subcode length below cannot wrap.
    if (!frames_.decode(src, srclen, flacBlockSize(dataBytes), split, dataBytes / 4, true, consumed, why))
      return false;
    if (!subcode_.decompress(src + consumed, srclen - consumed, split + dataBytes,
                             frames * CD_MAX_SUBCODE_DATA, why))
      return false;
    interleaveFrames(split, frames, dest);
    return true;
  }

private:
  FlacFrames frames_;
  ZlibDecompressor subcode_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<Decompressor> makeDecompressor(std::uint32_t tag, std::uint32_t hunkbytes) {
  // This is the sector-data bytes of the whole frames in a hunk. For example, 19584 bytes is 8
  // frames, giving 18816; cdlz's LZMA stream holds only this data.
  const std::uint32_t cdData = (hunkbytes / CD_FRAME_SIZE) * CD_MAX_SECTOR_DATA;
  switch (tag) {
    case CHD_CODEC_ZLIB: return std::make_unique<ZlibDecompressor>();
    case CHD_CODEC_LZMA: return std::make_unique<LzmaDecompressor>(hunkbytes);
    case CHD_CODEC_FLAC: return std::make_unique<FlacDecompressor>();
    case CHD_CODEC_ZSTD: return std::make_unique<ZstdDecompressor>();
    // cdzl and cdlz deflate their subcode with zlib, while cdzs uses zstd for both streams.
    case CHD_CODEC_CD_ZLIB:
      return std::make_unique<CdDecompressor>(std::make_unique<ZlibDecompressor>(),
                                              std::make_unique<ZlibDecompressor>(), hunkbytes);
    case CHD_CODEC_CD_LZMA:
      return std::make_unique<CdDecompressor>(std::make_unique<LzmaDecompressor>(cdData),
                                              std::make_unique<ZlibDecompressor>(), hunkbytes);
    case CHD_CODEC_CD_ZSTD:
      return std::make_unique<CdDecompressor>(std::make_unique<ZstdDecompressor>(),
                                              std::make_unique<ZstdDecompressor>(), hunkbytes);
    case CHD_CODEC_CD_FLAC: return std::make_unique<CdFlacDecompressor>(hunkbytes);
    // Unknown tags, CHD_CODEC_NONE included, yield null, so callers must check the result before
    // use.
    default: return nullptr;
  }
}

}  // namespace chd::detail
