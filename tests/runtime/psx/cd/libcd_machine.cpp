/*
 * Builds the shared test disc once per process and sets up each test's machine around it. SetUp
 * replaces the base fixture's owner with a LibcdOwner, opens the image, and binds the disc to that
 * owner's CD controller; TearDown unbinds it before the base teardown. serve and lbaOf are helpers
 * for calling native entries and locating files on the disc.
 */
#include "tests/runtime/psx/cd/libcd_machine.h"

#include <cstring>

#include "tests/chd/chd_fixtures.h"
#include "tests/runtime/psx/cd/iso_builder.h"

namespace cdtest {

const std::string& LibcdDisc::image() {
  static chdtest::TempDir dir;
  // The lambda runs once; the static TempDir keeps the image's files for the life of the process.
  static const std::string path = [] {
    auto content = [](std::uint32_t file, std::uint32_t bytes) {
      disctest::Bytes out(bytes);
      for (std::uint32_t i = 0; i < bytes; ++i) out[i] = fileByte(file, i);
      return out;
    };
    const std::vector<disctest::IsoFile> files = {
        {"DATA/FILE.BIN;1", content(1, kFileBytes)},
        {"DATA/STREAM.BIN;1", content(2, kStreamSectors * 2048)},
        {"CODE.BIN;1", content(3, kCodeBytes)},
    };
    // Pads the track to at least 64 sectors.
    chdtest::writeFile(dir.file("data.bin"), disctest::buildIsoTrack(files, 64));
    chdtest::writeCue(dir.file("disc.cue"), {{"data.bin", "MODE2/2352", 0}});
    const std::string error = chdtest::createCd(dir.file("disc.cue"), dir.file("disc.chd"), "cdzl");
    // The fixture throws here, since no test can run without the image.
    if (!error.empty()) throw std::runtime_error("chdman: " + error);
    return dir.file("disc.chd");
  }();
  return path;
}

void LibcdFixture::SetUp() {
  GuestFixture::SetUp();
  // The old owner is destroyed before the new one is made, so its destructor's unbinding of libcd
  // runs before the new owner binds its own.
  owner.reset();
  owner = std::make_unique<LibcdOwner>(*core);
  hle().setExecutableLoader(&psx::hle::test::loadPsxExe);
  ASSERT_TRUE(disc.openImage(LibcdDisc::image()));
  cdc().bindDisc(&disc);
}

void LibcdFixture::TearDown() {
  // Unbinds the disc before the base teardown, while the owner and its controller still exist.
  cdc().bindDisc(nullptr);
  GuestFixture::TearDown();
}

std::uint32_t LibcdFixture::serve(void (*entry)(Core&), std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                                  std::uint32_t a3) {
  reg(psx::cpu::kA0) = a0;
  reg(psx::cpu::kA1) = a1;
  reg(psx::cpu::kA2) = a2;
  reg(psx::cpu::kA3) = a3;
  // The sentinel in v0 shows an entry that returned without setting a result.
  reg(psx::cpu::kV0) = 0xCCCCCCCC;
  entry(*core);
  return reg(psx::cpu::kV0);
}

std::uint32_t LibcdFixture::lbaOf(const std::string& path) {
  const auto found = disc.findFile(path);
  // Throws instead of returning a value when the file is not found.
  if (!found) throw std::runtime_error("no " + path + " on the test disc");
  return found->lba;
}

}  // namespace cdtest
