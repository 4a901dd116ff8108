// mkdisc: turns an ISO 9660 image into a raw Mode 2 track with a cue sheet, the way
// a console disc stores it: every sector with sync, header, subheader, EDC and ECC.
// Files named on the command line are written from prepared payloads (an 8-byte
// subheader and 2,324 data bytes a sector): a sector whose submode has the Form 2 bit
// as a Form 2 sector, any other as Form 1 with the first 2,048 data bytes (a movie
// interleaves both); everything else is Form 1 data.
//
//   mkdisc <in.iso> <out.bin> <out.cue> [<ISO path>=<payload file>]...
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chd/cdrom.h"
#include "runtime/psx/cd/iso9660.h"

namespace {

constexpr std::size_t kUserBytes = 2048;
constexpr std::size_t kRawBytes = 2352;
constexpr std::size_t kXaPayloadBytes = 8 + 2324;
constexpr std::uint32_t kLeadIn = 150;  // address 00:02:00 is sector 0
constexpr std::uint8_t kSubmodeData = 0x08;
constexpr std::uint8_t kSubmodeEndOfRecord = 0x01;
constexpr std::uint8_t kSubmodeEndOfFile = 0x80;
constexpr std::uint8_t kSubmodeForm2 = 0x20;

struct Failure {
  std::string message;
};

struct XaFile {
  std::uint32_t lba = 0;
  std::uint32_t sectors = 0;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot open " + path};
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint8_t bcd(std::uint32_t v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

void putHeader(std::uint8_t* raw, std::uint32_t lba) {
  std::memcpy(raw, chd::cd::kSyncHeader, sizeof chd::cd::kSyncHeader);
  const std::uint32_t address = lba + kLeadIn;
  raw[12] = bcd(address / (60 * 75));
  raw[13] = bcd(address / 75 % 60);
  raw[14] = bcd(address % 75);
  raw[15] = 2;
}

void putEdc(std::uint8_t* at, std::uint32_t edc) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(edc >> (8 * i));
}

// Form 1: subheader twice, 2,048 bytes, EDC over subheader and data, then P and Q parity.
void form1(std::uint8_t* raw, std::uint32_t lba, const std::uint8_t* user, const std::uint8_t (&subheader)[4]) {
  putHeader(raw, lba);
  std::memcpy(raw + 16, subheader, 4);
  std::memcpy(raw + 20, subheader, 4);
  std::memcpy(raw + 24, user, kUserBytes);
  putEdc(raw + 24 + kUserBytes, chd::cd::edcCompute(raw + 16, 8 + kUserBytes));
  chd::cd::eccGenerate(raw);
}

// Form 2: the payload's subheader and 2,324 bytes, EDC over both; no parity.
void form2(std::uint8_t* raw, std::uint32_t lba, const std::uint8_t* payload) {
  putHeader(raw, lba);
  std::memcpy(raw + 16, payload, kXaPayloadBytes);
  putEdc(raw + 16 + kXaPayloadBytes, chd::cd::edcCompute(raw + 16, kXaPayloadBytes));
}

void fromPayload(std::uint8_t* raw, std::uint32_t lba, const std::uint8_t* payload) {
  if ((payload[2] & kSubmodeForm2) != 0) return form2(raw, lba, payload);
  const std::uint8_t subheader[4] = {payload[0], payload[1], payload[2], payload[3]};
  form1(raw, lba, payload + 8, subheader);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <in.iso> <out.bin> <out.cue> [<ISO path>=<payload file>]...\n", argv[0]);
    return 2;
  }
  try {
    const std::vector<std::uint8_t> iso = readAll(argv[1]);
    if (iso.empty() || iso.size() % kUserBytes != 0) {
      throw Failure{std::string(argv[1]) + " is not whole 2,048-byte sectors (" + std::to_string(iso.size()) +
                    " bytes)"};
    }
    const auto sectors = static_cast<std::uint32_t>(iso.size() / kUserBytes);
    const psx::cd::iso9660::SectorReader read = [&](std::uint32_t lba, std::uint8_t* out) {
      if (lba >= sectors) return false;
      std::memcpy(out, iso.data() + std::size_t{lba} * kUserBytes, kUserBytes);
      return true;
    };

    std::vector<XaFile> xa;
    for (int i = 4; i < argc; ++i) {
      const std::string arg = argv[i];
      const std::size_t eq = arg.find('=');
      if (eq == std::string::npos) throw Failure{"expected <ISO path>=<payload file>, got " + arg};
      const auto extent = psx::cd::iso9660::find(read, arg.substr(0, eq));
      if (!extent) throw Failure{"no " + arg.substr(0, eq) + " in " + argv[1]};
      XaFile file{extent->lba, static_cast<std::uint32_t>((extent->size + kUserBytes - 1) / kUserBytes),
                  readAll(arg.substr(eq + 1))};
      if (file.payload.size() != std::size_t{file.sectors} * kXaPayloadBytes) {
        throw Failure{arg.substr(eq + 1) + " holds " + std::to_string(file.payload.size()) + " bytes; " +
                      arg.substr(0, eq) + " needs " + std::to_string(file.sectors) + " sectors of " +
                      std::to_string(kXaPayloadBytes)};
      }
      if (std::uint64_t{file.lba} + file.sectors > sectors) throw Failure{arg.substr(0, eq) + " runs past the image"};
      xa.push_back(std::move(file));
    }

    std::ofstream bin(argv[2], std::ios::binary | std::ios::trunc);
    if (!bin) throw Failure{std::string("cannot write ") + argv[2]};
    std::vector<std::uint8_t> raw(kRawBytes);
    for (std::uint32_t lba = 0; lba < sectors; ++lba) {
      std::fill(raw.begin(), raw.end(), 0);
      const XaFile* in = nullptr;
      for (const XaFile& f : xa) {
        if (lba >= f.lba && lba < f.lba + f.sectors) in = &f;
      }
      if (in) {
        fromPayload(raw.data(), lba, in->payload.data() + std::size_t{lba - in->lba} * kXaPayloadBytes);
      } else {
        const std::uint8_t submode =
            lba + 1 == sectors ? (kSubmodeData | kSubmodeEndOfRecord | kSubmodeEndOfFile) : kSubmodeData;
        const std::uint8_t subheader[4] = {0, 0, submode, 0};
        form1(raw.data(), lba, iso.data() + std::size_t{lba} * kUserBytes, subheader);
      }
      bin.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
    if (!bin.flush()) throw Failure{std::string("cannot write ") + argv[2]};

    std::string name = argv[2];
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    std::ofstream cue(argv[3], std::ios::trunc);
    cue << "FILE \"" << name << "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    if (!cue.flush()) throw Failure{std::string("cannot write ") + argv[3]};
  } catch (const Failure& f) {
    std::fprintf(stderr, "mkdisc: %s\n", f.message.c_str());
    return 1;
  }
  return 0;
}
