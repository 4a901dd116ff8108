/*
 * Encodes pictures in memory and passes the finished bytes to Fs::writeFile, so every output ends
 * in one atomic replace of the whole file. writeImageRgb24 checks its arguments and the row size,
 * makes parent directories, then picks a format by name: a PPM built from a text header plus the
 * raw pixels, or a PNG encoded by SDL_image into a MemoryStream. writeAnimationRgba builds an
 * animated PNG by hand. It checks each frame's size against the PNG chunk limit, writes the
 * signature, IHDR and acTL, then for each frame an fcTL followed by IDAT or fdAT, each framed by
 * chunk() with a zlib CRC-32. Every failure is logged on kChannel and answered with false.
 */
#include "runtime/psx/platform/image_write.h"

#include <SDL.h>
#include <SDL_image.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/log.h"
#include "runtime/psx/platform/fs.h"

namespace psx::debug {

namespace {

constexpr std::string_view kChannel = "image_write";
// PNG chunk lengths are at most 2^31 - 1 bytes; a picture row passed to SDL has an int pitch.
constexpr std::uint64_t kMaxChunkBytes = 0x7FFFFFFFu;
// The pitch goes to SDL_CreateRGBSurfaceWithFormatFrom as an int, so width * 3 must fit one; width
// 715827883 gives 2147483649 bytes and is refused.
constexpr std::uint64_t kMaxPitch = 0x7FFFFFFFu;

using psx::platform::Destination;

// A held directory is there already; a plain path's parents are made.
bool makeParents(const Destination& to) {
  // A plain path's shown text is the same string as its name, so ensureParentDirs sees the real
  // path.
  if (to.directory() != nullptr || psx::platform::Fs::ensureParentDirs(to.shown())) return true;
  ostrel::error(kChannel, "cannot create the parent directory of {} — NOTHING written", to.shown());
  return false;
}

// Needs more than four characters and matches case-sensitively, so a name of exactly ".ppm" or
// "shot.PPM" is written as PNG.
bool endsWithPpm(std::string_view p) { return p.size() > 4 && p.substr(p.size() - 4) == ".ppm"; }

bool writeWhole(const Destination& to, std::span<const std::uint8_t> bytes) {
  std::string error;
  // On success any warning writeFile left in error is not logged; on failure the old file stays as
  // it was.
  if (psx::platform::Fs::writeFile(to, bytes.data(), bytes.size(), error)) return true;
  ostrel::error(kChannel, "cannot write {}: {}", to.shown(), error);
  return false;
}

// Built whole in memory, then written atomically: a failed write leaves no picture.
bool writePpm(const Destination& to, const std::uint8_t* rgb, int width, int height) {
  // For example, 320x240 gives "P6\n320 240\n255\n", followed by three bytes per pixel in the
  // caller's row order.
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // Multiplied in size_t so the pixel count cannot overflow int; the caller must supply 3 * width
  // * height bytes.
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> file(header.begin(), header.end());
  file.insert(file.end(), rgb, rgb + pixels * 3);
  return writeWhole(to, file);
}

// An SDL stream into a byte vector, so a picture is encoded in memory and then
// written like any other file: fresh under a temporary name and renamed into place.
struct MemoryStream {
  std::vector<std::uint8_t> bytes;
  // The write position; a seek may place it past the end, and the next write zero-fills the gap
  // through resize.
  std::size_t at = 0;

  static MemoryStream& of(SDL_RWops* rw) { return *static_cast<MemoryStream*>(rw->hidden.unknown.data1); }
  static Sint64 size(SDL_RWops* rw) { return static_cast<Sint64>(of(rw).bytes.size()); }
  static Sint64 seek(SDL_RWops* rw, Sint64 offset, int whence) {
    MemoryStream& m = of(rw);
    // The base is 0, the current position or the end; SDL_SetError returns -1, so a target before
    // the start fails.
    const Sint64 base = whence == RW_SEEK_SET ? 0 : whence == RW_SEEK_CUR ? static_cast<Sint64>(m.at)
                                                                          : static_cast<Sint64>(m.bytes.size());
    if (base + offset < 0) return SDL_SetError("seek before the start");
    m.at = static_cast<std::size_t>(base + offset);
    return static_cast<Sint64>(m.at);
  }
  // The stream is write-only, so a read reports zero items.
  static std::size_t read(SDL_RWops*, void*, std::size_t, std::size_t) { return 0; }
  static std::size_t write(SDL_RWops* rw, const void* data, std::size_t size, std::size_t count) {
    MemoryStream& m = of(rw);
    const std::size_t n = size * count;
    // Grows only as needed, so writing after a backward seek overwrites earlier bytes instead of
    // appending.
    if (m.bytes.size() < m.at + n) m.bytes.resize(m.at + n);
    std::memcpy(m.bytes.data() + m.at, data, n);
    m.at += n;
    return count;
  }
  // Frees only the SDL_RWops; the MemoryStream lives on writePng's stack and keeps the encoded
  // bytes.
  static int close(SDL_RWops* rw) {
    SDL_FreeRW(rw);
    return 0;
  }
};

bool writePng(const Destination& to, const std::uint8_t* rgb, int width, int height) {
  const std::string& path = to.shown();
  // Wraps the caller's pixels; SDL does not write through a surface it only saves.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(rgb), width, height, 24,
                                                            width * 3, SDL_PIXELFORMAT_RGB24);
  if (surface == nullptr) {
    ostrel::error(kChannel, "SDL_CreateSurfaceFrom failed for {}: {}", path, SDL_GetError());
    return false;
  }
  MemoryStream encoded;
  // A custom SDL_RWops whose callbacks reach `encoded` through hidden.unknown.data1.
  SDL_RWops* rw = SDL_AllocRW();
  bool ok = rw != nullptr;
  if (ok) {
    rw->size = MemoryStream::size;
    rw->seek = MemoryStream::seek;
    rw->read = MemoryStream::read;
    rw->write = MemoryStream::write;
    rw->close = MemoryStream::close;
    rw->type = SDL_RWOPS_UNKNOWN;
    rw->hidden.unknown.data1 = &encoded;
    // The 1 makes SDL_image close rw when it finishes, which runs MemoryStream::close; `encoded`
    // outlives that call.
    ok = IMG_SavePNG_RW(surface, rw, 1) == 0;
  }
  if (!ok) ostrel::error(kChannel, "IMG_SavePNG({}) failed: {}", path, SDL_GetError());
  // The surface only wraps rgb, so freeing it leaves the caller's pixels in place.
  SDL_FreeSurface(surface);
  // Nothing reaches the disk unless encoding succeeded.
  return ok && writeWhole(to, encoded.bytes);
}

// Big-endian, as PNG stores every integer.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Length, type, data, then the CRC-32 of type and data.
void chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so the type's offset is kept; IEND
  // has length 0 and the CRC of its four type bytes alone.
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(4 + data.size()));
  put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

bool writeImageRgb24(const Destination& to, const std::uint8_t* rgb, int width, int height) {
  const std::string& path = to.shown();
  if (to.name().empty() || rgb == nullptr || width <= 0 || height <= 0) {
    ostrel::error(kChannel, "refusing to write: path={} rgb={} {}x{}", path, fmt::ptr(rgb), width, height);
    return false;
  }
  // Computed in 64 bits from the unsigned width, so the product cannot wrap before it is checked.
  const std::uint64_t pitch = std::uint64_t{static_cast<std::uint32_t>(width)} * 3;
  if (pitch > kMaxPitch) {
    ostrel::error(kChannel, "refusing to write {}: a row of {} bytes is more than {}", path, pitch, kMaxPitch);
    return false;
  }
  if (!makeParents(to)) return false;
  return endsWithPpm(to.name()) ? writePpm(to, rgb, width, height) : writePng(to, rgb, width, height);
}

bool writeAnimationRgba(const Destination& to, std::span<const std::uint8_t> rgba, int width, int height,
                        std::span<const std::uint16_t> delays) {
  const std::string& path = to.shown();
  const std::uint64_t frames = delays.size();
  const std::uint64_t w = width > 0 ? static_cast<std::uint64_t>(width) : 0;
  const std::uint64_t h = height > 0 ? static_cast<std::uint64_t>(height) : 0;
  const std::uint64_t frameBytes = w * h * 4;
  // The multiply-then-divide test catches a wrapped frameBytes * frames; rgba must hold exactly
  // one frame per delay, so 2x2 with 3 delays needs 48 bytes.
  if (to.name().empty() || width <= 0 || height <= 0 || frames == 0 || frameBytes * frames / frames != frameBytes ||
      rgba.size() != frameBytes * frames) {
    ostrel::error(kChannel, "refusing to write clip {}: {}x{}, {} frame(s)", path, width, height, frames);
    return false;
  }
  // Each stored row is one filter byte followed by R, G, B per pixel with alpha dropped; width 2
  // and height 2 give 7-byte rows and 14 filtered bytes per frame.
  const std::uint64_t rowBytes = 1 + w * 3;
  const std::uint64_t filtered = rowBytes * h;
  // The compressed frame plus its 4-byte sequence number must fit in one chunk, and the frame
  // count must fit acTL's 32-bit field.
  if (filtered > kMaxChunkBytes || compressBound(static_cast<uLong>(filtered)) > kMaxChunkBytes - 4 ||
      frames > 0x7FFFFFFFu) {
    ostrel::error(kChannel, "refusing to write clip {}: {} filtered bytes a frame, {} frame(s); a PNG chunk holds at most {} bytes",
                  path, filtered, frames, kMaxChunkBytes);
    return false;
  }
  if (!makeParents(to)) return false;

  // The fixed eight-byte PNG signature.
  std::vector<std::uint8_t> file = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<std::uint8_t> data;
  put32(data, static_cast<std::uint32_t>(w));
  put32(data, static_cast<std::uint32_t>(h));
  data.insert(data.end(), {8, 2, 0, 0, 0});  // 8-bit truecolour, no alpha, no interlace
  chunk(file, "IHDR", data);
  data.clear();
  put32(data, static_cast<std::uint32_t>(frames));
  put32(data, 1);  // play once
  // acTL comes before the first image data and carries the frame count and the play count.
  chunk(file, "acTL", data);

  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(filtered));
  // Reused for every frame, with four spare bytes in front for the fdAT sequence number.
  std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(filtered)) + 4);
  // One counter shared by fcTL and fdAT: frame 0's fcTL takes 0, frame 1 takes 1 for fcTL and 2
  // for fdAT, frame 2 takes 3 and 4.
  std::uint32_t sequence = 0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    // Every row uses the Sub filter: each channel minus the same channel of the pixel to its left.
    const std::uint8_t* frame = rgba.data() + i * frameBytes;
    for (std::uint64_t y = 0; y < h; ++y) {
      std::uint8_t* row = scratch.data() + y * rowBytes;
      const std::uint8_t* src = frame + y * w * 4;
      // The filter-type byte 1 selects Sub for this row.
      row[0] = 1;
      for (std::uint64_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          // The left value comes from the unfiltered source, and the first pixel subtracts 0, so
          // red values 10, 30 are stored as 10, 20.
          const std::uint8_t left = x == 0 ? 0 : src[(x - 1) * 4 + static_cast<std::uint64_t>(c)];
          row[1 + x * 3 + static_cast<std::uint64_t>(c)] =
              static_cast<std::uint8_t>(src[x * 4 + static_cast<std::uint64_t>(c)] - left);
        }
      }
    }
    // fdAT data begins with its sequence number: compress behind four spare bytes.
    uLongf packedSize = static_cast<uLongf>(packed.size() - 4);
    // compress2 at level 1 reads the room left after the spare bytes from packedSize and returns
    // the compressed size in it.
    if (compress2(packed.data() + 4, &packedSize, scratch.data(), static_cast<uLong>(filtered), 1) != Z_OK) {
      ostrel::error(kChannel, "deflate failed on frame {} of {}", i, path);
      return false;
    }
    data.clear();
    put32(data, sequence++);
    // Every frame covers the whole picture at offset 0, 0.
    put32(data, static_cast<std::uint32_t>(w));
    put32(data, static_cast<std::uint32_t>(h));
    put32(data, 0);
    put32(data, 0);
    // Delay numerator over a denominator of 1000, so a delay of 40 shows the frame for 40/1000 of
    // a second.
    put16(data, delays[i]);
    put16(data, 1000);
    data.push_back(0);  // dispose: none
    data.push_back(0);  // blend: source
    chunk(file, "fcTL", data);
    // The first frame is the ordinary IDAT image and carries no sequence number; later frames go
    // in fdAT with one.
    if (i == 0) {
      chunk(file, "IDAT", std::span<const std::uint8_t>(packed.data() + 4, packedSize));
    } else {
      const std::uint32_t s = sequence++;
      // The sequence number goes big-endian into the spare bytes, so the data needs no copy.
      packed[0] = static_cast<std::uint8_t>(s >> 24);
      packed[1] = static_cast<std::uint8_t>(s >> 16);
      packed[2] = static_cast<std::uint8_t>(s >> 8);
      packed[3] = static_cast<std::uint8_t>(s);
      chunk(file, "fdAT", std::span<const std::uint8_t>(packed.data(), packedSize + 4));
    }
  }
  chunk(file, "IEND", {});

  // The file is written only after every frame is encoded, so a deflate failure leaves nothing at
  // the destination.
  return writeWhole(to, file);
}

}  // namespace psx::debug
