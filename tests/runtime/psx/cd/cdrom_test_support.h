// A CD controller on a fake clock over an in-memory disc, with the guest's side of the
// port protocol, for controller and XA routing tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "runtime/psx/cd/cd_controller.h"

namespace cdtest {

using Bytes = std::vector<std::uint8_t>;

struct FakeClock {
  std::uint64_t now = 0;
  static std::uint64_t read(void* context) { return static_cast<FakeClock*>(context)->now; }
};

inline std::uint8_t bcd(std::uint32_t v) { return std::uint8_t((v / 10) << 4 | (v % 10)); }

// Mode 2 raw sector at `lba`: header, subheader (file, channel, submode, coding) and a
// payload that tells sectors and byte offsets apart.
inline Bytes rawSector(std::uint32_t lba, std::uint8_t file, std::uint8_t channel, std::uint8_t submode,
                       std::uint8_t coding) {
  Bytes s(2352, 0);
  s[0] = 0;
  for (int i = 1; i < 11; ++i) s[std::size_t(i)] = 0xFF;
  const std::uint32_t a = lba + 150;
  s[12] = bcd(a / 4500);
  s[13] = bcd(a / 75 % 60);
  s[14] = bcd(a % 75);
  s[15] = 2;
  s[16] = s[20] = file;
  s[17] = s[21] = channel;
  s[18] = s[22] = submode;
  s[19] = s[23] = coding;
  for (std::size_t i = 24; i < s.size(); ++i) s[i] = std::uint8_t(i * 13 + lba * 101 + (i >> 8));
  return s;
}

inline Bytes dataSector(std::uint32_t lba) { return rawSector(lba, 0, 0, 0x08, 0); }

struct FakeDisc {
  std::map<std::uint32_t, Bytes> sectors;
  bool read(std::uint32_t lba, std::uint8_t* out, std::size_t length) const {
    auto it = sectors.find(lba);
    if (it == sectors.end()) return false;
    std::memcpy(out, it->second.data(), std::min<std::size_t>(length, it->second.size()));
    return true;
  }
};

struct Rig {
  FakeClock clock;
  FakeDisc disc;
  psx::cd::CdController cdc;

  Rig() {
    cdc.bindTickSource(&clock, &FakeClock::read);
    installReaders();
  }
  void installReaders() {
    cdc.setSectorReaders([this](std::uint32_t lba, std::uint8_t* out, std::size_t n) { return disc.read(lba, out, n); },
                         {});
  }
  // Advances the clock to `t` and services the controller.
  bool at(std::uint64_t t) {
    clock.now = t;
    return cdc.service();
  }
  void command(std::uint8_t cmd, std::initializer_list<std::uint8_t> params = {}) {
    cdc.write(0, 0);
    for (std::uint8_t p : params) cdc.write(2, p);
    cdc.write(1, cmd);
  }
  std::uint8_t irqType() {
    cdc.write(0, 1);
    const std::uint8_t v = std::uint8_t(cdc.read(3) & 7);
    cdc.write(0, 0);
    return v;
  }
  Bytes response() {
    Bytes r;
    while (cdc.read(0) & 0x20) r.push_back(cdc.read(1));
    return r;
  }
  void ack() {
    cdc.write(0, 1);
    cdc.write(3, 0x07);
    cdc.write(0, 0);
  }
  // The guest's data request followed by a DMA of `words` words.
  std::vector<std::uint32_t> take(std::uint32_t words, std::uint32_t* delivered = nullptr) {
    cdc.write(0, 0);
    cdc.write(3, 0x80);
    std::vector<std::uint32_t> w(words);
    const std::uint32_t n = cdc.dmaRead(w.data(), words);
    if (delivered) *delivered = n;
    return w;
  }
};

inline std::vector<std::uint32_t> wordsOf(const Bytes& raw, std::size_t offset, std::size_t words) {
  std::vector<std::uint32_t> w(words);
  std::memcpy(w.data(), raw.data() + offset, words * 4);
  return w;
}

}  // namespace cdtest
