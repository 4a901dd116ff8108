/*
 * Records the distinct entry pcs of guest blocks, grouped by the code image that owns them, and
 * counts dispatches that land outside every image. A 2 MiB bitmap screens out repeat pcs before
 * any catalog lookup, and it is cleared whenever the catalog's revision changes. The JSON report
 * is rebuilt from all of reach_ on every write: at construction, after every 64 newly recorded
 * pcs, on flush, and once more at destruction, marked complete.
 */
#include "runtime/cpu/function_reach.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ostrel/log.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/cpu/report_file.h"

namespace psx::cpu {

FunctionReach::FunctionReach(const ImageCatalog& catalog, std::string reportPath)
    : catalog_(catalog), reportPath_(std::move(reportPath)), catalogRevision_(catalog.revision()) {
  ostrel::info("reach", "ARMED: recording every dispatched guest entry by image; report {}", reportPath_);
  writeReport(false);
}

FunctionReach::~FunctionReach() {
  std::size_t pcs = 0;
  for (const auto& [image, set] : reach_) pcs += set.size();
  ostrel::info("reach",
               "summary: {} distinct entry pc(s) across {} image(s); {} dispatch(es) to a pc outside every image",
               pcs, reach_.size(), unowned_);
  writeReport(true);
}

void FunctionReach::observe(std::uint32_t pc) {
  // Pending pcs are written out before the bitmap is cleared. reach_ is kept, so pcs already
  // recorded under an image stay listed.
  if (catalog_.revision() != catalogRevision_) {
    // Every pc is attributed afresh under the new set of images.
    catalogRevision_ = catalog_.revision();
    if (pending_ > 0) {
      pending_ = 0;
      writeReport(false);
    }
    seen_.fill(0);
  }
  const std::uint32_t p = pc & 0x1FFFFFFF;
  // Any pc past the first 2 MiB counts as unowned every time, without asking the catalog.
  if (p >= 0x200000) {
    ++unowned_;
    return;
  }
  // Each word covers 256 bytes, one bit per 4-byte word. For p = 0x1234 (4660) that is word 18 and
  // bit 1165 % 64 = 13. 8192 words span exactly 2 MiB.
  std::uint64_t& word = seen_[p / 256];
  const std::uint64_t bit = std::uint64_t{1} << ((p / 4) % 64);
  if ((word & bit) != 0) return;
  // The bit is set before the lookup, so a word is resolved at most once per catalog revision,
  // whatever the lookup finds.
  word |= bit;
  const std::optional<ImageIdentity> image = catalog_.resolve(pc);
  const std::optional<ImageDescription> description = image ? catalog_.describe(*image) : std::nullopt;
  if (!description) {
    ++unowned_;
    return;
  }
  // An insert that finds the pc already recorded (seen again after a revision change) adds nothing
  // pending.
  if (!reach_[{description->name, description->contentKey}].insert(pc).second) return;
  if (++pending_ >= kWriteEveryNewPcs) {
    pending_ = 0;
    writeReport(false);
  }
}

void FunctionReach::flush() {
  if (pending_ == 0) return;
  pending_ = 0;
  writeReport(false);
}

// A failed write is only logged. Nothing is lost, because the next report is rebuilt from all of
// reach_.
bool FunctionReach::writeReport(bool complete) const {
  std::string error;
  if (replaceReportFile(reportPath_, reportJson(complete), error)) return true;
  ostrel::error("reach", "could not write the report: {}", error);
  return false;
}

std::string FunctionReach::reportJson(bool complete) const {
  // The head on the first line, then an image a line: the head's closing brace
  // moves after the images, its last member.
  std::string out = jsonLine({{"complete", complete}, {"unowned_dispatches", unowned_}});
  out.pop_back();
  out += ", \"images\": [";
  bool first = true;
  // Images come out in key order (name, then content key), and each image's pcs ascend because
  // they are held in a std::set.
  for (const auto& [image, pcs] : reach_) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (std::uint32_t pc : pcs) entries.push_back(fmt::format("0x{:08X}", pc));
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += jsonLine({{"name", image.first}, {"content", fmt::format("0x{:016X}", image.second)}, {"pcs", std::move(entries)}});
  }
  out += "\n]}\n";
  return out;
}

}  // namespace psx::cpu
