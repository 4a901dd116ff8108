/*
 * Builds a single-title catalogue that pairs the title and its provisioning root with a new
 * Runtime.
 */
#include "game/catalog.h"

#include "game/title_runtime.h"
#include "game/title.h"

namespace tvl {

std::unique_ptr<psx::host::TitleCatalog> createCatalog() {
  return std::make_unique<psx::host::SingleTitleCatalog>(kTitle, kProvisioningRoot, std::make_unique<Runtime>());
}

}  // namespace tvl
