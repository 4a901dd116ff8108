// The function-reach recorder: every distinct entry pc of a guest block the
// executor enters, grouped by the code image that owns it, and how often
// execution went where no image owns the code; written as a JSON report.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace psx::cpu {

class ImageCatalog;

class FunctionReach {
 public:
  static constexpr std::uint64_t kWriteEveryNewPcs = 64;

  // Logs that it is armed and writes the first report.
  FunctionReach(const ImageCatalog& catalog, std::string reportPath);
  // Logs the summary and writes the complete report.
  ~FunctionReach();
  FunctionReach(const FunctionReach&) = delete;
  FunctionReach& operator=(const FunctionReach&) = delete;

  // The pc of a guest block being entered.
  void observe(std::uint32_t pc);
  // Writes the report when new pcs are pending.
  void flush();
  bool writeReport(bool complete) const;
  std::string reportJson(bool complete) const;

  std::uint64_t unownedDispatches() const { return unowned_; }
  std::uint64_t pending() const { return pending_; }

 private:
  using ImageKey = std::pair<std::string, std::uint64_t>;  // name, content key

  const ImageCatalog& catalog_;
  std::string reportPath_;
  std::array<std::uint64_t, 8192> seen_{};  // one bit per word of the first 2 MiB
  std::uint64_t catalogRevision_ = 0;
  std::map<ImageKey, std::set<std::uint32_t>> reach_;
  std::uint64_t unowned_ = 0;
  std::uint64_t pending_ = 0;
};

}  // namespace psx::cpu
