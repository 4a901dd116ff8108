// Title records for the host tests: small executables (a 0x800-byte header and 0x800
// bytes of text at 0x80010000) built with the boot tests' builder.
#pragma once

#include <array>

#include "runtime/psx/catalog/title_identity.h"
#include "tests/runtime/psx/boot/exe_builder.h"

namespace psx::host::test {

// SHA-256 of buildExe(ExeSpec{}), worked out with an independent tool.
inline constexpr std::string_view kPlainExeSha256 = "d4c9bba299e59c2a038ee140cacd52e56a89a4f65798ccde24360e55adb11bcb";

inline constexpr TitleIdentity kFirst{
    .title = "First Test",
    .serial = "TEST_001.01",
    .shortId = "first",
    .executableSize = 0x1000,
    .executableSha256 = "",
    .entry = 0x80010000,
    .globalPointer = 0,
    .textAddress = 0x80010000,
    .textSize = 0x800,
    .stackAddress = 0,
    .stackOffset = 0,
    .discVariable = "VARNELT_FIRST_DISC",
    .bootExecutable = "TEST_001.01",
};

// Pinned digest, a stack, and a boot executable file named after the first title.
inline constexpr TitleIdentity kSecond{
    .title = "Second Test",
    .serial = "TEST_002.02",
    .shortId = "second",
    .executableSize = 0x1000,
    .executableSha256 = kPlainExeSha256,
    .entry = 0x80010000,
    .globalPointer = 0,
    .textAddress = 0x80010000,
    .textSize = 0x800,
    .stackAddress = 0,
    .stackOffset = 0,
    .discVariable = "VARNELT_SECOND_DISC",
    .bootExecutable = "TEST_001.01",
};

inline const std::array<TitleIdentity, 2> kTitles{kFirst, kSecond};

// A title record with only the names the selector shows and looks up.
inline constexpr TitleIdentity namedTitle(std::string_view title, std::string_view shortId,
                                          const char* discVariable = nullptr) {
  TitleIdentity t{};
  t.title = title;
  t.serial = shortId;
  t.shortId = shortId;
  t.discVariable = discVariable;
  t.bootExecutable = shortId;
  return t;
}

inline std::vector<std::uint8_t> plainExe() { return psx::boot::test::buildExe({}); }

}  // namespace psx::host::test
