/*
 * Writes and reads the save-state container: a 16-byte header (the magic, the format version and
 * the section count, each number four bytes, low byte first), then sections, each a zero-padded
 * kNameField-byte name, a four-byte length and the payload. StateImage::add appends one section
 * and rewrites the header's count each time, so the bytes form a complete file after any
 * successful add. addDigest covers only the sections added before it. StateFile::open checks the
 * whole layout before it keeps the bytes, and section then returns views into those bytes by name.
 */
#include "runtime/psx/state/state_file.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ostrel/content.h"

namespace psx::state {

namespace {

// Overwrites four bytes already in the vector, low byte first; it is used to refresh the header's
// section count.
void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads what appendU32 writes; the top byte is widened to 32 bits before its shift so it never
// shifts into the sign bit of int.
std::uint32_t getU32(const std::vector<std::uint8_t>& in, std::size_t at) {
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

// Only the title, digest and movie sections and the machine sections in section::kRequired are
// accepted; open refuses a file that holds any other name.
bool acceptedName(std::string_view name) {
  return name == kTitleSection || name == kDigestSection || name == kMovieSection ||
         std::find(section::kRequired.begin(), section::kRequired.end(), name) != section::kRequired.end();
}

}  // namespace

bool StateImage::add(std::string_view name, std::span<const std::uint8_t> payload) {
  // A name must leave at least one zero byte in its field, so with a 32-byte field the longest
  // name is 31 bytes.
  if (name.empty() || name.size() >= kNameField) return false;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
  // The length is stored in four bytes, so the payload must fit in 32 bits.
  if (payload.size() > 0xFFFFFFFFull) return false;
  // The first add writes the header with a zero count, which the putU32 below replaces.
  if (bytes_.empty()) {
    bytes_.insert(bytes_.end(), kStateMagic.begin(), kStateMagic.end());
    appendU32(bytes_, kStateVersion);
    appendU32(bytes_, 0);
  }
  // For example, the first section's name field starts at 16, its length at 48 and its payload at
  // 52, and spans_ records 52 as the payload's offset.
  const std::size_t at = bytes_.size();
  bytes_.resize(at + kNameField, 0);
  std::memcpy(bytes_.data() + at, name.data(), name.size());
  appendU32(bytes_, static_cast<std::uint32_t>(payload.size()));
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  names_.emplace_back(name);
  spans_.emplace_back(at + kNameField + 4, payload.size());
  // Byte 12 holds the section count.
  putU32(bytes_, 12, static_cast<std::uint32_t>(names_.size()));
  return true;
}

bool StateImage::addDigest() {
  // The payload is the layout byte and the section count, then for each section in the order added
  // its name length, its name and the 32-byte SHA-256 of its payload.
  std::vector<std::uint8_t> out{kDigestLayout};
  appendU32(out, static_cast<std::uint32_t>(names_.size()));
  for (const std::string& name : names_) {
    appendU32(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    const ostrel::content::Sha256Digest digest = ostrel::content::sha256(payload(name));
    out.insert(out.end(), digest.begin(), digest.end());
  }
  return add(kDigestSection, out);
}

// A linear search by name. The span points into bytes_, so it holds only until the next add, which
// may reallocate the vector.
std::span<const std::uint8_t> StateImage::payload(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return std::span<const std::uint8_t>(bytes_.data() + spans_[i].first, spans_[i].second);
  }
  return {};
}

std::optional<StateFile> StateFile::open(std::vector<std::uint8_t> bytes, OpenError& error) {
  if (bytes.size() < 16) {
    error.text = "shorter than the 16-byte header";
    return std::nullopt;
  }
  if (!std::equal(kStateMagic.begin(), kStateMagic.end(), bytes.begin())) {
    error.text = "magic is not PSXSTATE";
    return std::nullopt;
  }
  // Only the exact version this build writes is accepted.
  const std::uint32_t version = getU32(bytes, 8);
  if (version != kStateVersion) {
    error.text = fmt::format("format version {}, this build writes {}", version, kStateVersion);
    return std::nullopt;
  }
  const std::uint32_t count = getU32(bytes, 12);
  // A zero count is refused, as is one over kMaxSections.
  if (count == 0 || count > kMaxSections) {
    error.text = fmt::format("section count {} outside 1..{}", count, kMaxSections);
    return std::nullopt;
  }
  StateFile file;
  std::size_t offset = 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    // offset never passes bytes.size(), because each section's length was checked against what
    // remained, so this subtraction cannot wrap.
    if (bytes.size() - offset < kNameField + 4) {
      error.text = fmt::format("section {} of {} starts past the end of the image", i, count);
      return std::nullopt;
    }
    const char* field = reinterpret_cast<const char*>(bytes.data() + offset);
    // strnlen stops at the first zero or at the field's end, so a field with no zero gives a
    // 32-byte name, and acceptedName refuses that because every accepted name is shorter.
    const std::string name(field, strnlen(field, kNameField));
    if (name.empty()) {
      error.text = fmt::format("section {} has an empty name", i);
      return std::nullopt;
    }
    if (!acceptedName(name)) {
      error.text = fmt::format("unknown section '{}'", name);
      return std::nullopt;
    }
    // The writer pads the name with zeros: anything else there is damage.
    if (std::any_of(field + name.size(), field + kNameField, [](char c) { return c != 0; })) {
      error.text = fmt::format("section '{}' has bytes after its name in the name field", name);
      return std::nullopt;
    }
    const std::uint32_t length = getU32(bytes, offset + kNameField);
    const std::size_t remaining = bytes.size() - offset - kNameField - 4;
    if (length > remaining) {
      error.text = fmt::format("section '{}' claims {} bytes but only {} remain", name, length, remaining);
      return std::nullopt;
    }
    // Duplicates are found by scanning the entries kept so far, which is at most kMaxSections of
    // them.
    if (std::any_of(file.entries_.begin(), file.entries_.end(), [&](const Entry& e) { return e.name == name; })) {
      error.text = fmt::format("section '{}' appears twice", name);
      return std::nullopt;
    }
    // Offsets fit 32 bits only for files under 4 GiB; a larger one is refused here.
    const std::size_t payload = offset + kNameField + 4;
    if (payload > 0xFFFFFFFFull) {
      error.text = fmt::format("section '{}' starts past 4 GiB", name);
      return std::nullopt;
    }
    file.entries_.push_back({name, static_cast<std::uint32_t>(payload), length});
    offset = payload + length;
  }
  // Bytes after the last section are counted, not refused; trailingBytes reports them.
  file.trailing_ = bytes.size() - offset;
  file.bytes_ = std::move(bytes);
  return file;
}

std::optional<std::span<const std::uint8_t>> StateFile::section(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return std::span<const std::uint8_t>(bytes_.data() + e.offset, e.length);
  }
  return std::nullopt;
}

std::vector<std::string> StateFile::names() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.name);
  return out;
}

}  // namespace psx::state
