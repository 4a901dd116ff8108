// A title record: everything a boot executable is checked against before it runs,
// and what the runtime needs to find the title's disc and files. Plain data; a
// title layer keeps its record as a constant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace psx::host {

struct TitleIdentity {
  std::string_view title;             // also the product name and the window title
  std::string_view serial;            // the boot executable's file name as a serial
  std::string_view shortId;           // names the title's directories and user files
  std::uint64_t executableSize = 0;   // bytes
  std::string_view executableSha256;  // 64 lower-case hex digits; empty while not pinned
  std::uint32_t entry = 0;            // PS-X EXE header values
  std::uint32_t globalPointer = 0;
  std::uint32_t textAddress = 0;
  std::uint32_t textSize = 0;
  std::uint32_t stackAddress = 0;
  std::uint32_t stackOffset = 0;
  const char* discVariable = nullptr;  // the launch key naming this title's disc image
  std::string_view bootExecutable;     // the boot executable's file name on the disc

  // root / shortId / bootExecutable: where provisioning writes the boot executable.
  std::filesystem::path defaultExecutable(const std::filesystem::path& root) const {
    return root / std::filesystem::path(shortId) / std::filesystem::path(bootExecutable);
  }
};

}  // namespace psx::host
