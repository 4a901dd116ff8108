// Before a title boots, its boot executable must be the one its title record
// describes: serial, byte size, PS-X EXE header values and, once pinned, SHA-256.
// The selection checks a candidate (bytes, a host file or the title's disc file)
// and selects a title or explains the refusal; nothing here stops the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/catalog/title_identity.h"

namespace psx::cd {
class Disc;
}

namespace psx::host {

struct SelectionResult {
  enum Kind : std::uint8_t { selected = 0, unsupportedSerial = 1, unreadable = 2, notPsxExe = 3, mismatch = 4 };
  Kind kind = unsupportedSerial;
  const TitleIdentity* title = nullptr;  // none for an unsupported serial
  std::string text;
  std::size_t index = 0;
  std::vector<std::uint8_t> bytes;  // only when selected from a file or the disc
};

struct TitleAvailability {
  enum State : std::uint8_t { available = 0, notProvisioned = 1, mismatch = 2 };
  const TitleIdentity* title = nullptr;
  std::size_t index = 0;
  std::filesystem::path path;
  std::vector<std::uint8_t> bytes;
  State state = notProvisioned;
  std::string refusal;
  // The disc image for this run when it is not the title's remembered one; empty: that.
  std::string discImage;
};

SelectionResult selectExecutable(std::string_view serial, std::span<const std::uint8_t> bytes,
                                 std::span<const TitleIdentity> titles);
// The serial is the path's file name; a file of the wrong size is refused unread.
SelectionResult selectExecutableFile(const std::filesystem::path& path, std::span<const TitleIdentity> titles);
SelectionResult selectDiscExecutable(psx::cd::Disc& disc, const TitleIdentity& title);

class TitleAvailabilityProbe {
 public:
  TitleAvailabilityProbe(std::filesystem::path root, std::span<const TitleIdentity> titles)
      : root_(std::move(root)), titles_(titles) {}
  // One entry per title in catalogue order; available only when the provisioned file
  // selects that very title.
  std::vector<TitleAvailability> probe() const;

 private:
  std::filesystem::path root_;
  std::span<const TitleIdentity> titles_;
};

}  // namespace psx::host
