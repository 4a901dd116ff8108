// The demo disc's boot executable as the title session takes it: selected from the
// disc by the title's checks, available, named by its disc file.
#pragma once

#include <string>

#include "runtime/psx/host/executable_selection.h"
#include "runtime/psx/host/title_disc.h"

namespace tvl::test {

// An availability with state notProvisioned and the refusal as its text when the
// disc does not give the executable.
inline psx::host::TitleAvailability demoAvailability(const psx::host::TitleIdentity& title) {
  psx::host::TitleDisc disc(std::string(TVL_DEMO_DISC));
  psx::host::SelectionResult selected = psx::host::selectDiscExecutable(disc.disc(), title);
  psx::host::TitleAvailability availability;
  availability.title = &title;
  availability.path = "QVXD_517.08";
  if (selected.kind != psx::host::SelectionResult::selected) {
    availability.refusal = selected.text;
    return availability;
  }
  availability.bytes = std::move(selected.bytes);
  availability.state = psx::host::TitleAvailability::available;
  return availability;
}

}  // namespace tvl::test
