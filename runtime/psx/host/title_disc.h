// How a title finds its disc image and provisions its boot executable from it:
// per-title user files replaced through a temporary beside them, the remembered disc
// path ("disc-path"), the title's disc with that path bound, and extraction of a
// missing or wrong boot executable into the provisioning tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "runtime/psx/catalog/title_identity.h"
#include "runtime/psx/cd/disc.h"

namespace psx::host {

// A file of one title in the platform's user-data directory of its short id.
class TitleUserFile {
 public:
  TitleUserFile(const TitleIdentity& title, std::string_view fileName);
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Writes the content to a temporary beside the path (ostrel::platform's atomic
  // write), then renames it over the path; the error text, or none on success.
  std::optional<std::string> replace(std::ios::openmode mode, const std::function<void(std::ostream&)>& writer) const;

 private:
  std::optional<std::filesystem::path> path_;
};

// Why the folder cannot be written, in the player's words: who owns it, or that its
// permissions do not allow it (of the nearest folder above that exists, when it is
// missing). Nothing when neither stands in the way.
std::optional<std::string> folderWriteProblem(const std::filesystem::path& folder);

// The remembered disc image path, the first line of the title's "disc-path". A second
// line "damaged-sector N" notes a sector of that image that could not be read in play.
class SavedDisc {
 public:
  explicit SavedDisc(const TitleIdentity& title);
  std::optional<std::string> load() const;
  // False when the file cannot be written, with the reason in `why`: in plain words when
  // its folder is at fault, else the system's (which is logged either way).
  bool save(const std::string& path, std::string* why = nullptr) const;
  // Notes the damaged sector when the remembered disc is the image at `path`.
  void noteDamage(const std::string& path, std::uint32_t lba) const;
  std::optional<std::uint32_t> damagedSector() const;
  // Names the title's disc variable to the disc and binds the saved path, if usable.
  void bind(psx::cd::Disc& disc) const;

 private:
  const TitleIdentity& title_;
  TitleUserFile file_;
};

// The disc of a title: the saved path bound, opened on first need; or an explicit image.
class TitleDisc {
 public:
  explicit TitleDisc(const TitleIdentity& title);
  explicit TitleDisc(const std::string& imagePath);
  // Open already, or the first image found: disc variables (environment, ./.env),
  // the saved path, the first "*.chd" in the working directory.
  bool opened();
  psx::cd::Disc& disc() { return disc_; }

 private:
  psx::cd::Disc disc_;
};

// Why the image at the path is no disc to play ("does not exist", "is a directory, not
// a disc image", "is not a disc image (not a CHD file)", ...), or nothing when it opens.
std::optional<std::string> discImageProblem(const std::string& path);

// The disc image the title would read, found in the disc's own order: the disc
// variables (environment, then ./.env), the path remembered by the setup screen, the
// first "*.chd" in the working directory. The source is empty for the environment.
struct ConfiguredDisc {
  std::string path;
  std::string source;
  bool remembered = false;
};
std::optional<ConfiguredDisc> configuredDisc(const TitleIdentity& title);

enum class ProvisionOutcome : std::uint8_t { present = 0, extracted = 1, missing = 2 };

// Present only when a regular file of the expected size (and digest, once pinned)
// is there and is the very executable of the title's disc; otherwise the boot
// executable is read from the disc, checked, and written through a temporary and a
// rename. Without a disc that supplies it, the executable counts as missing:
// a file provisioned from another disc never runs against this one.
// `discImage` names the image to take it from instead of the title's own search.
ProvisionOutcome provisionExecutable(const TitleIdentity& title, const std::filesystem::path& path,
                                     const std::string& discImage = {});

// Why the remembered disc cannot be played on: the sector noted as damaged in an
// earlier run still cannot be read. Nothing when none was noted or it reads now.
std::optional<std::string> rememberedDamage(const TitleIdentity& title, const std::string& path);

}  // namespace psx::host
