// The override differential: sampled override calls checked against the guest
// code they replace, and its configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Core;

namespace psx::cpu {

struct DifferentialSelector {
  std::string text;
  std::optional<std::uint32_t> address;  // an address selector; else a name selector
};

struct OverrideDifferentialConfig {
  std::vector<DifferentialSelector> selectors;
  std::uint32_t first = 16;
  std::uint32_t every = 64;
  std::uint32_t deadStackBytes = 8192;
  std::string reportPath;
  std::string error;  // empty: the configuration may be armed
};

OverrideDifferentialConfig overrideDifferentialConfigFrom(std::string_view selectors, std::int64_t first,
                                                          std::int64_t every, std::int64_t deadStackBytes,
                                                          std::string_view reportPath);

class OverrideDifferential {
 public:
  OverrideDifferential(Core& core, OverrideDifferentialConfig config);
  ~OverrideDifferential();
  OverrideDifferential(const OverrideDifferential&) = delete;
  OverrideDifferential& operator=(const OverrideDifferential&) = delete;
};

}  // namespace psx::cpu
