// Definitions of the machine's members that other folders have not built yet,
// doing nothing: the owner ledger, ordering-table attribution and store watches.
#include "runtime/psx/core/core.h"

namespace psx::present {
OwnerLedger::OwnerLedger(Core&) {}
OwnerLedger::~OwnerLedger() = default;
void OwnerLedger::noteStore(GuestSpan) {}
std::uint32_t OwnerLedger::port(WriterKind) { return 0; }
}  // namespace psx::present

OtAttr::OtAttr() = default;
OtAttr::~OtAttr() = default;
void OtAttr::trackStoreSlow(Core*, GuestSpan) {}
void OtAttr::trackGte(Core*) {}

namespace psx::debug {
StoreWatch::StoreWatch() = default;
StoreWatch::~StoreWatch() = default;
void StoreWatch::configure() {}
void StoreWatch::observe(Core&, GuestStore) {}
}  // namespace psx::debug
