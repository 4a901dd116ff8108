// Writes the demo disc's data files: the sprite texture (16x16, 15-bit) that the
// program loads with libcd, and the XA stream: a short tune in 4-bit mono XA ADPCM
// at 37,800 Hz, one audio sector of channel 0 in every 16 with channel 1 between,
// as mkdisc payloads (8-byte subheader and 2,324 bytes a sector), plus the
// all-zero stand-in of the same sector count that the ISO image holds; and the
// title's archive, HOARDPK.DAT, at its full size with the skeleton's six overlay
// images at their places and zeros elsewhere.
//
//   demo_assets <output directory>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "game/title.h"
#include "tools/xa_encoder.h"

namespace {

using xa_encoder::kPayloadBytes;
using xa_encoder::kRate;
using xa_encoder::kSamplesPerSector;
constexpr int kInterleave = 16;
constexpr int kAudioSectors = 24;

bool write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::vector<std::uint8_t> spriteTexture() {
  std::vector<std::uint8_t> out(16 * 16 * 2, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const double dx = x - 7.5, dy = y - 7.5, d = std::sqrt(dx * dx + dy * dy);
      if (d > 7.5) continue;  // 0: transparent
      const double light = std::clamp(1.0 - std::sqrt((dx + 3) * (dx + 3) + (dy + 3) * (dy + 3)) / 14.0, 0.15, 1.0);
      const int r = static_cast<int>(31 * light), g = static_cast<int>(24 * light), b = static_cast<int>(6 * light);
      const std::uint16_t pixel = static_cast<std::uint16_t>(std::max(1, r) | g << 5 | b << 10);
      out[2 * (y * 16 + x)] = static_cast<std::uint8_t>(pixel);
      out[2 * (y * 16 + x) + 1] = static_cast<std::uint8_t>(pixel >> 8);
    }
  }
  return out;
}

// A bass line and an arpeggio, each note with a short decay.
std::vector<int> tune(int samples) {
  static const double kArpeggio[] = {523.25, 659.26, 783.99, 1046.5, 783.99, 659.26};
  static const double kBass[] = {130.81, 174.61, 196.00, 130.81};
  std::vector<int> pcm(samples);
  const double pi = std::acos(-1.0);
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const int note = static_cast<int>(t * 8), bar = static_cast<int>(t * 2);
    const double inNote = t * 8 - note;
    const double arp = std::sin(2 * pi * kArpeggio[note % 6] * t) * std::exp(-4 * inNote);
    const double bass = std::sin(2 * pi * kBass[bar % 4] * t);
    pcm[i] = static_cast<int>(9000 * arp + 6000 * bass);
  }
  return pcm;
}

std::vector<std::uint8_t> xaPayload() {
  const std::vector<int> pcm = tune(kAudioSectors * kSamplesPerSector);
  std::vector<std::uint8_t> out;
  for (int sector = 0; sector < kAudioSectors * kInterleave; ++sector) {
    const bool audio = sector % kInterleave == 0;
    const std::span<const int> samples =
        audio ? std::span<const int>(pcm).subspan(static_cast<std::size_t>(sector / kInterleave * kSamplesPerSector),
                                                  kSamplesPerSector)
              : std::span<const int>();
    const std::vector<std::uint8_t> payload = xa_encoder::audioSector(1, audio ? 0 : 1, samples);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

}  // namespace

// Written sparse: only the overlay images hold data.
bool writeArchive(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const tvl::OverlayDescriptor& d : tvl::kDemoOverlayDescriptors) {
    std::vector<char> image(d.bytes);
    for (std::uint32_t i = 0; i < d.bytes; ++i) image[i] = static_cast<char>(skeleton::overlayByte(d.entryIndex, i));
    out.seekp(static_cast<std::streamoff>(d.sectorOffset) * 2048);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  out.seekp(static_cast<std::streamoff>(tvl::kArchiveBytes) - 1);
  out.put(0);
  return static_cast<bool>(out.flush());
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::uint8_t> xa = xaPayload();
  const std::size_t sectors = xa.size() / kPayloadBytes;
  if (!write(dir + "/SPRITE.BIN", spriteTexture()) || !write(dir + "/MUSIC.XA.payload", xa) ||
      !write(dir + "/MUSIC.XA", std::vector<std::uint8_t>(sectors * 2048, 0)) || !writeArchive(dir + "/HOARDPK.DAT")) {
    std::fprintf(stderr, "demo_assets: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
