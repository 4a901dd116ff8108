/*
 * Checks a candidate boot executable against the catalogue's title records and either selects one
 * or explains why not. The serial is looked up first, then the byte size, then six PS-X EXE header
 * fields, then the SHA-256 digest when the record pins one. selectExecutableFile and
 * selectDiscExecutable gather the bytes and pass them to selectExecutable, keeping the bytes in
 * the result only on selection. TitleAvailabilityProbe runs the file check once for each title
 * under a root folder. The one piece of process-wide state is the once-only warning about unpinned
 * digests.
 */
#include "runtime/psx/host/executable_selection.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "runtime/psx/boot/psx_exe.h"
#include "runtime/psx/cd/disc.h"

namespace psx::host {
namespace {

// Carries both the record and its catalogue index, so a caller can say which title refused the
// candidate.
SelectionResult mismatch(const TitleIdentity& title, std::size_t index, const std::string& detail) {
  SelectionResult r;
  r.kind = SelectionResult::mismatch;
  r.title = &title;
  r.index = index;
  r.text = fmt::format("{} identity mismatch: {}", title.serial, detail);
  return r;
}

SelectionResult unsupported(std::string_view serial) {
  SelectionResult r;
  r.kind = SelectionResult::unsupportedSerial;
  r.text = fmt::format("unsupported executable serial {}", serial);
  return r;
}

std::string sizeDetail(std::uint64_t expected, std::uint64_t got) {
  return fmt::format("expected {} bytes, got {}", expected, got);
}

// Linear search by exact, case-sensitive equality; if two records share a serial, the first one
// wins.
std::optional<std::size_t> titleBySerial(std::string_view serial, std::span<const TitleIdentity> titles) {
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (titles[i].serial == serial) return i;
  }
  return std::nullopt;
}

// Said once per process: until the retail digest is pinned, size and header decide.
void noteDigestNotPinned(const TitleIdentity& title) {
  // The static flag makes this fire once per process, for whichever title reaches it first; later
  // unpinned titles are not named.
  static std::once_flag once;
  std::call_once(once, [&] {
    ostrel::warn("boot", "{} boot executable digest is not pinned: checked its size and header values only",
                 title.serial);
  });
}

}  // namespace

SelectionResult selectExecutable(std::string_view serial, std::span<const std::uint8_t> bytes,
                                 std::span<const TitleIdentity> titles) {
  const std::optional<std::size_t> found = titleBySerial(serial, titles);
  // An unknown serial leaves title null and index 0 in the result.
  if (!found) return unsupported(serial);
  const std::size_t index = *found;
  const TitleIdentity& title = titles[index];
  // Checked before parsing, so a wrong-size candidate returns here without being parsed: a
  // 999-byte image against a 1000-byte record gives "expected 1000 bytes, got 999".
  if (bytes.size() != title.executableSize) return mismatch(title, index, sizeDetail(title.executableSize, bytes.size()));

  // The parse result holds either an error message or the parsed image.
  const psx::cpu::PsxExeParse parsed = psx::cpu::parsePsxExeImage(bytes);
  if (const auto* message = std::get_if<std::string>(&parsed)) {
    SelectionResult r;
    r.kind = SelectionResult::notPsxExe;
    r.title = &title;
    r.index = index;
    r.text = fmt::format("{} is not a PS-X EXE: {}", title.serial, *message);
    return r;
  }
  const psx::cpu::PsxExeImage& image = std::get<psx::cpu::PsxExeImage>(parsed);
  const struct {
    const char* label;
    std::uint32_t expected, actual;
  } fields[] = {
      {"entry", title.entry, image.entry},
      {"global pointer", title.globalPointer, image.gp},
      {"text address", title.textAddress, image.textAddress},
      {"text size", title.textSize, image.textSize},
      {"stack address", title.stackAddress, image.stackBase},
      {"stack offset", title.stackOffset, image.stackOffset},
  };
  // Fields are compared in table order and only the first disagreement is reported.
  for (const auto& f : fields) {
    if (f.expected != f.actual) {
      return mismatch(title, index, fmt::format("{} expected 0x{:X}, got 0x{:X}", f.label, f.expected, f.actual));
    }
  }

  // An empty digest means size and header alone decide. The check below compares strings exactly,
  // so a pinned digest must be written in the same letter case as sha256_hex produces.
  if (title.executableSha256.empty()) {
    noteDigestNotPinned(title);
  } else {
    const std::string actual = ostrel::content::sha256_hex(ostrel::content::sha256(bytes));
    if (actual != title.executableSha256) {
      return mismatch(title, index, fmt::format("SHA-256 expected {}, got {}", title.executableSha256, actual));
    }
  }

  SelectionResult r;
  r.kind = SelectionResult::selected;
  r.title = &title;
  r.index = index;
  r.text = fmt::format("{} selected {}", title.serial, title.title);
  return r;
}

SelectionResult selectExecutableFile(const std::filesystem::path& path, std::span<const TitleIdentity> titles) {
  // The whole file name, extension included, is used as the serial.
  const std::string serial = path.filename().string();
  const std::optional<std::size_t> found = titleBySerial(serial, titles);
  if (!found) return unsupported(serial);
  const TitleIdentity& title = titles[*found];

  SelectionResult unreadable;
  unreadable.kind = SelectionResult::unreadable;
  unreadable.title = &title;
  unreadable.index = *found;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    unreadable.text = fmt::format("cannot read {}: {}", path.string(), ec.message());
    return unreadable;
  }
  // The size from the filesystem is checked before any bytes are read.
  if (size != title.executableSize) return mismatch(title, *found, sizeDetail(title.executableSize, size));

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  // The read must fill the buffer and then meet end-of-file; a file that grew after file_size was
  // taken is refused as unreadable.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::ifstream::traits_type::eof()) {
    unreadable.text = fmt::format("cannot read {}", path.string());
    return unreadable;
  }
  // This repeats the serial lookup and size check on the bytes. They are moved into the result
  // only on selection, so a refusal carries no bytes.
  SelectionResult r = selectExecutable(serial, bytes, titles);
  if (r.kind == SelectionResult::selected) r.bytes = std::move(bytes);
  return r;
}

SelectionResult selectDiscExecutable(psx::cd::Disc& disc, const TitleIdentity& title) {
  std::vector<std::uint8_t> bytes;
  // An empty boot path, a failed read, or an empty file all count as unreadable; index keeps its
  // default of 0.
  if (title.bootExecutable.empty() || !psx::cd::readDiscFile(disc, title.bootExecutable, bytes) || bytes.empty()) {
    SelectionResult r;
    r.kind = SelectionResult::unreadable;
    r.title = &title;
    r.text = fmt::format("cannot read '{}' from the disc", title.bootExecutable);
    return r;
  }
  // A one-element span with the title's own serial means the lookup always finds this record, so
  // only its size, header and digest can refuse.
  SelectionResult r = selectExecutable(title.serial, bytes, {&title, 1});
  if (r.kind == SelectionResult::selected) r.bytes = std::move(bytes);
  return r;
}

std::vector<TitleAvailability> TitleAvailabilityProbe::probe() const {
  std::vector<TitleAvailability> out;
  for (std::size_t i = 0; i < titles_.size(); ++i) {
    const TitleIdentity& title = titles_[i];
    TitleAvailability a;
    a.title = &title;
    a.index = i;
    a.path = title.defaultExecutable(root_);
    SelectionResult r = selectExecutableFile(a.path, titles_);
    // Selecting a different record also counts as a mismatch; this happens when the file at this
    // title's path is named with another title's serial.
    if (r.kind == SelectionResult::selected && r.title == &title) {
      a.state = TitleAvailability::available;
      a.bytes = std::move(r.bytes);
    } else if (r.kind == SelectionResult::unreadable) {
      a.state = TitleAvailability::notProvisioned;
      a.refusal = "Not provisioned";
    } else {
      a.state = TitleAvailability::mismatch;
      a.refusal = fmt::format("Identity mismatch: the provisioned executable is not {}", title.serial);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace psx::host
