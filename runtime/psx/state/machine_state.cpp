/*
 * Turns a whole machine into save-state bytes and back. capture walks the section table, then the
 * optional movie and title sections, and closes with a digest. restore first opens the file and
 * verifies the digest, the title pairing and the required sections. It then stages every section,
 * cross-checks the clocks, swaps the memory card, and only then applies. Any refusal once staging
 * has begun drops everything staged, and a refusal after the card swap also puts the card back.
 * saveToFile and loadFromFile add the disk side: a size cap when reading, and an atomic write.
 */
#include "runtime/psx/state/machine_state.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/content.h"
#include "ostrel/log.h"
#include "ostrel/platform.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/hle/memcard.h"
#include "runtime/psx/platform/blob_codec.h"
#include "runtime/psx/platform/fs.h"
#include "runtime/psx/platform/watchdog.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/state_file.h"

namespace psx::state {

namespace {

// This version byte goes ahead of the title's own version in the title section; restore refuses
// any other value.
constexpr std::uint8_t kTitleEnvelope = 1;
// Far above any state this machine writes (about 4 MiB): a larger file is refused unread.
constexpr std::uintmax_t kMaxStateFileBytes = 256u << 20;

// The digest section must be the last entry. It must list every other section in file order, by
// name, each with a SHA-256 that matches that section's bytes. For example, a file holding
// sections A, B and the digest needs a count of 2, with entry 0 naming A and entry 1 naming B.
bool checkDigest(const StateFile& file, std::span<const std::uint8_t> payload, std::string& error) {
  const auto& entries = file.entries();
  if (entries.back().name != kDigestSection) {
    error = "the digest section is not the file's last section";
    return false;
  }
  psx::platform::BlobReader in(payload);
  if (!in.expectLayout("digest", kDigestLayout, error)) return false;
  const std::uint32_t count = in.u32();
  // A short read and a wrong count give the same message. The count must equal the number of
  // entries minus the digest itself.
  if (!in.ok() || count != entries.size() - 1) {
    error = fmt::format("the digest section covers {} sections and the file carries {} others", count,
                        entries.size() - 1);
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto name = in.sizedBytes();
    ostrel::content::Sha256Digest digest{};
    in.bytes(digest);
    // On a short read the loop stops, and decoded() below reports the truncation.
    if (!in.ok()) break;
    const std::string& expected = entries[i].name;
    if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != expected) {
      error = fmt::format("the digest section's entry {} does not name section '{}'", i, expected);
      return false;
    }
    // The lookup always finds a section, because expected is the name of one of this file's own
    // entries.
    if (ostrel::content::sha256(*file.section(expected)) != digest) {
      error = fmt::format("section '{}' does not match its digest: the file is damaged", expected);
      return false;
    }
  }
  if (!in.decoded("digest", error)) return false;
  // Bytes after the last entry are refused, so a digest section that verifies carries nothing
  // else.
  if (in.remaining() != 0) {
    error = fmt::format("the digest section carries {} bytes past its entries", in.remaining());
    return false;
  }
  return true;
}

// The card the player had goes to a backup named after its content before the
// state's card replaces it, so no number of loads can lose it: a backup that
// already holds that content is kept as it is. The card is what the file holds at
// that moment, which another program may have changed since this run read it.
bool replaceCard(Memcard& card, std::span<const std::uint8_t> image, Memcard::Replacement& done,
                 std::string& error) {
  // The Memcard reports through done what it did: the backup path, whether it rewrote the file,
  // and what it kept. On refusal the error gains a note that nothing changed.
  if (card.replaceImage(image, done, error)) return true;
  error += "; the card and the machine are unchanged";
  return false;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> MachineState::capture(std::string& error) {
  error.clear();
  StateImage image;
  // Sections are written in table order. The first writer that fails ends the capture with that
  // writer's own error.
  for (const SectionRow& row : sectionTable()) {
    psx::platform::BlobWriter writer;
    if (!row.write(machine_, writer, error)) return std::nullopt;
    if (!image.add(row.name, writer.data())) {
      error = fmt::format("section '{}' could not be appended", row.name);
      return std::nullopt;
    }
  }
  // The movie section exists only when the machine has a movie routine; restore stages an idle
  // movie when the section is absent.
  if (const MovieState* movie = machine_.movie) {
    psx::platform::BlobWriter writer;
    movie->save(writer);
    if (!image.add(kMovieSection, writer.data())) {
      error = "the fmv section could not be appended";
      return std::nullopt;
    }
  }
  if (TitleNativeState* title = machine_.title) {
    psx::platform::BlobWriter writer;
    // The envelope byte and the title's version lead the title payload, so restore can refuse a
    // version mismatch before the title decodes anything.
    writer.u8(kTitleEnvelope);
    writer.u32(title->version());
    std::string titleError;
    if (!title->save(writer, titleError)) {
      error = "the title's native state refused to save: " + titleError;
      return std::nullopt;
    }
    if (!image.add(kTitleSection, writer.data())) {
      error = "the title section could not be appended";
      return std::nullopt;
    }
  }
  // The digest is added last and covers every section already added; checkDigest requires it to be
  // the final entry.
  if (!image.addDigest()) {
    error = "the digest section could not be appended";
    return std::nullopt;
  }
  return image.take();
}

std::optional<StateOutcome> MachineState::restore(std::vector<std::uint8_t> bytes, std::string& error) {
  error.clear();
  StateFile::OpenError openError;
  std::optional<StateFile> file = StateFile::open(std::move(bytes), openError);
  if (!file) {
    error = openError.text;
    return std::nullopt;
  }
  StateOutcome outcome;
  outcome.sections = file->names();
  outcome.fileBytes = file->size();
  // There are three cases. A digest present must verify. No digest but trailing bytes means the
  // file is damaged. No digest with a clean end loads, with a warning.
  if (const auto digest = file->section(kDigestSection)) {
    if (!checkDigest(*file, *digest, error)) return std::nullopt;
  } else if (file->trailingBytes() != 0) {
    // A writer that kept no digest left nothing after its sections either.
    error = fmt::format("the file carries no digest and {} bytes after its last section: it is damaged",
                        file->trailingBytes());
    return std::nullopt;
  } else {
    outcome.warnings.push_back(
        "the file was written before states carried a digest: damage to it cannot be detected");
  }

  // A title section must be present exactly when this title owns native state. Either mismatch
  // refuses the load before anything is staged.
  TitleNativeState* title = machine_.title;
  const auto titlePayload = file->titlePayload();
  if (title != nullptr && !titlePayload) {
    error = fmt::format(
        "this title owns native state (section '{}' version {}) and this file carries no title section; loading it "
        "would desync on the first field",
        title->name(), title->version());
    return std::nullopt;
  }
  if (title == nullptr && titlePayload) {
    error =
        "this file carries a title state section and this title declares none (GameRuntime::nativeState(Core &) "
        "returns null); loading it would resume a guest whose native owners are at their power-on values";
    return std::nullopt;
  }
  // Each name in section::kRequired must be present. The error reports the first missing one,
  // along with the file's entry count.
  for (std::string_view name : section::kRequired) {
    if (!file->section(name)) {
      error = fmt::format("the file carries {} sections and none of them is '{}', which this machine needs",
                          file->entries().size(), name);
      return std::nullopt;
    }
  }

  // Everything is decoded and checked before anything is applied.
  auto staged = std::make_unique<Staged>();
  // These flags, together with staged->presentersStaged, record which owners took staging.
  // dropStaged therefore releases exactly those owners, and no owner that staged nothing.
  bool titleStaged = false;
  bool movieStaged = false;
  const auto dropStaged = [&] {
    if (titleStaged) title->dropStaged();
    if (movieStaged) machine_.movie->dropStaged();
    if (staged->presentersStaged) machine_.presenters->dropStaged();
  };
  if (titlePayload) {
    psx::platform::BlobReader reader(*titlePayload);
    const std::uint8_t envelope = reader.u8();
    const std::uint32_t version = reader.u32();
    // A short read and a wrong envelope give the same message. A short read reports whatever the
    // failed reads returned.
    if (!reader.ok() || envelope != kTitleEnvelope) {
      error = fmt::format("the title section envelope is {}, this build writes {}", envelope, kTitleEnvelope);
      return std::nullopt;
    }
    if (version != title->version()) {
      error = fmt::format("the file's title state is section '{}' version {}; this title writes version {}",
                          title->name(), version, title->version());
      return std::nullopt;
    }
    std::string titleError;
    if (!title->stage(reader, titleError)) {
      error = "the title's native state refused to load: " + titleError;
      return std::nullopt;
    }
    titleStaged = true;
  }
  // The movie is staged whenever the machine has one: from the file's fmv section when present,
  // otherwise with a null reader, which stages an idle movie.
  if (machine_.movie != nullptr) {
    std::optional<psx::platform::BlobReader> reader;
    if (const auto payload = file->section(kMovieSection)) reader.emplace(*payload);
    if (!machine_.movie->stage(reader ? &*reader : nullptr, error)) {
      dropStaged();
      return std::nullopt;
    }
    movieStaged = true;
  }
  const auto& table = sectionTable();
  // Rows are staged in reverse table order: cd first, then card, sio and so on, with cpu last.
  // Each row's section is looked up by the row's name.
  for (auto row = table.rbegin(); row != table.rend(); ++row) {
    if (!row->stage(machine_, *file->section(row->name), *staged, error)) {
      dropStaged();
      return std::nullopt;
    }
  }

  // With every section staged, the clocks are checked against the staged timing. The title then
  // checks its staged state against the staged code images.
  if (!checkClocks(*staged, error) || (titleStaged && !title->check(staged->images, error))) {
    dropStaged();
    return std::nullopt;
  }

  // The card is replaced before anything else changes: a card that cannot be
  // written refuses the load with the machine untouched.
  Memcard::Replacement card;
  // On success, card holds the backup path and the rewrite flag; undoReplacement uses these if the
  // apply below refuses.
  if (!replaceCard(machine_.card, staged->cardImage, card, error)) {
    dropStaged();
    return std::nullopt;
  }
  outcome.cardBackup = card.backup;
  outcome.cardRewritten = card.rewritten;
  if (!card.kept.empty()) outcome.warnings.push_back(card.kept);
  // applyStaged can still refuse at the GPU stream. In that case staging is dropped and the card
  // is restored. If restoring the card fails too, the error says so and names the backup file when
  // there is one.
  if (!applyStaged(machine_, *staged, error)) {
    dropStaged();
    if (!machine_.card.undoReplacement(card)) {
      error += card.backup.empty()
                   ? std::string("; the memory card could not be put back")
                   : fmt::format("; the memory card could not be put back: the player's card is kept in {}",
                                 card.backup);
    }
    return std::nullopt;
  }
  // Title and movie apply only after the machine's sections. Then the title's afterRestore runs,
  // and after it the owner's.
  if (titleStaged) title->applyStaged();
  if (movieStaged) machine_.movie->applyStaged();
  // The field is read from timing after restoreClockSnapshot, so it is the state's field and not
  // the one the machine was at.
  outcome.displayField = machine_.timing.displayField().field;
  if (title != nullptr) title->afterRestore(machine_.core);
  if (machine_.afterRestore) machine_.afterRestore();
  return outcome;
}

// The machine is captured into memory before any file is touched, so a refused capture leaves an
// existing file as it was.
bool saveToFile(StateMachine& machine, const psx::platform::Destination& to, std::string& error) {
  error.clear();
  const std::string& path = to.shown();
  if (to.name().empty()) {
    error = "no path given";
    return false;
  }
  MachineState state(machine);
  const auto bytes = state.capture(error);
  if (!bytes) return false;
  std::error_code ec;
  // Parent directories are created only for a plain path; a destination with a directory handle
  // writes by name under that handle. create_directories reports through ec instead of throwing,
  // and the write below gives the outcome.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (to.directory() == nullptr && !parent.empty()) std::filesystem::create_directories(parent, ec);
  // Syncing the file is the disk's time, not a stuck frame.
  const psx::platform::Watchdog::HostWork work("writing a save state");
  // Both routes write atomically: one relative to the open directory handle, the other by path.
  const bool written =
      to.directory() != nullptr
          ? ostrel::platform::write_file_atomically_at(to.directory()->fd(), to.name(), *bytes, path, error)
          : ostrel::platform::write_file_atomically(path, *bytes, error);
  if (!written) return false;
  // The logged section count is rebuilt from the machine: the table's rows, plus the digest, plus
  // the title and movie sections when the machine has them. With 15 rows, a title and no movie, it
  // logs 17.
  ostrel::info("state", "saved {}: {} bytes, {} sections, field {}", path, bytes->size(),
               sectionTable().size() + 1 + (machine.title != nullptr ? 1 : 0) + (machine.movie != nullptr ? 1 : 0), machine.timing.displayField().field);
  return true;
}

std::optional<StateOutcome> loadFromFile(StateMachine& machine, const std::string& path, std::string& error) {
  error.clear();
  // Reading the file and writing the card are the disk's time, not a stuck frame.
  const psx::platform::Watchdog::HostWork work("loading a save state");
  // The watchdog guard is held before the path check, so the whole read and restore count as host
  // work.
  if (path.empty()) {
    error = "no path given";
    return std::nullopt;
  }
  std::error_code ec;
  // Sizing the file first lets an oversized file be refused without reading it. If file_size
  // fails, readFile reports the problem, and its own cap of kMaxStateFileBytes still holds.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxStateFileBytes) {
    error = fmt::format("{} is {} bytes, past the {} a state file may hold", path, size, kMaxStateFileBytes);
    return std::nullopt;
  }
  auto bytes = psx::platform::Fs::readFile(path, error, kMaxStateFileBytes);
  if (!bytes) return std::nullopt;
  MachineState state(machine);
  // restore takes ownership of the bytes; every section it stages is a view into that buffer until
  // restore returns.
  auto outcome = state.restore(std::move(*bytes), error);
  if (outcome) {
    ostrel::info("state", "loaded {}: {} bytes, {} sections, field {}, {} invalidation ranges", path,
                 outcome->fileBytes, outcome->sections.size(), outcome->displayField, outcome->invalidatedRanges);
    if (!outcome->cardBackup.empty()) {
      ostrel::info("state", "the memory card now holds the state's card; the player's previous card is kept in {}",
                   outcome->cardBackup);
    }
    for (const std::string& warning : outcome->warnings) ostrel::warn("state", "{}: {}", path, warning);
  }
  return outcome;
}

bool applyConfiguredState(StateMachine& machine, std::string& error) {
  error.clear();
  // An empty configured path means there is nothing to load, and counts as success. A failure is
  // reported with the setting's name and the path in front.
  const std::string path = psx::config::load_state_path();
  if (path.empty()) return true;
  std::string loadError;
  if (!loadFromFile(machine, path, loadError)) {
    error = fmt::format("VARNELT_LOAD_STATE={}: {}", path, loadError);
    return false;
  }
  return true;
}

}  // namespace psx::state
