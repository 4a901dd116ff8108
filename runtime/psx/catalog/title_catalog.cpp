/*
 * Holds exactly one title and owns its runtime. A missing runtime, or a catalog index other than
 * 0, stops the program through fatalStop.
 */
#include "runtime/psx/catalog/title_catalog.h"

#include "ostrel/log.h"
#include "runtime/psx/platform/fatal.h"

namespace psx::host {

SingleTitleCatalog::SingleTitleCatalog(const TitleIdentity& title, std::filesystem::path root,
                                       std::unique_ptr<psx::game::GameRuntime> runtime)
    : title_(title), root_(std::move(root)), runtime_(std::move(runtime)) {
  if (!runtime_) psx::fatalStop("title-catalog", ostrel::detail::message("{} has no runtime", title_.title));
}

psx::game::GameRuntime& SingleTitleCatalog::runtime(std::uint64_t index) const {
  if (index != 0) {
    psx::fatalStop("title-catalog",
                   ostrel::detail::message("{} has no runtime for catalog index {}", title_.title, index));
  }
  // The runtime stays owned by the catalog, and callers get a reference that is valid while the
  // catalog lives.
  return *runtime_;
}

}  // namespace psx::host
