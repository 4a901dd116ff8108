// The titles the runtime can run: their records, the product name, the directory of
// provisioned boot executables, and one title plug-in per title, owned here so that
// it outlives every machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "runtime/psx/catalog/title_identity.h"
#include "runtime/psx/game/game_runtime.h"

namespace psx::host {

class TitleCatalog {
 public:
  virtual ~TitleCatalog() = default;
  virtual std::string_view productName() const = 0;
  virtual std::filesystem::path provisioningRoot() const = 0;
  virtual std::span<const TitleIdentity> titles() const = 0;
  // Fatal for an index that names no title.
  virtual psx::game::GameRuntime& runtime(std::uint64_t index) const = 0;
};

class SingleTitleCatalog final : public TitleCatalog {
 public:
  // Fatal without a runtime.
  SingleTitleCatalog(const TitleIdentity& title, std::filesystem::path root,
                     std::unique_ptr<psx::game::GameRuntime> runtime);

  std::string_view productName() const override { return title_.title; }
  std::filesystem::path provisioningRoot() const override { return root_; }
  std::span<const TitleIdentity> titles() const override { return {&title_, 1}; }
  psx::game::GameRuntime& runtime(std::uint64_t index) const override;

 private:
  const TitleIdentity& title_;
  std::filesystem::path root_;
  std::unique_ptr<psx::game::GameRuntime> runtime_;
};

}  // namespace psx::host
