// The title layer's one entry point: the catalogue of the title it implements.
#pragma once

#include <memory>

#include "runtime/psx/catalog/title_catalog.h"

namespace tvl {

std::unique_ptr<psx::host::TitleCatalog> createCatalog();

}  // namespace tvl
