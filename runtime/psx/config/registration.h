// How the program declares its settings: file-local static ostrel::cvar::Var
// objects registered by one static Registration per source file.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

#include "ostrel/cvar/cvar.h"

namespace psx::config {

// Run-only: environment and run-time layers only, never in the settings file.
inline constexpr ostrel::cvar::Options kRunOnly{true, {}};
// Read from and written to the settings file; the environment name is the setting's name.
inline constexpr ostrel::cvar::Options kSaved{false, {}};

// Registers its settings in list order when constructed (during static initialisation).
class Registration {
 public:
  Registration(std::initializer_list<std::reference_wrapper<ostrel::cvar::VarBase>> vars) {
    for (ostrel::cvar::VarBase& var : vars) ostrel::cvar::register_var(var);
  }
};

namespace detail {
// Each settings source file defines one of these; calling them keeps every
// setting linked in (and so registered) wherever the audit or the report is used.
void link_program_settings();
void link_title_options();
void link_diagnostic_settings();
inline void link_all_settings() {
  link_program_settings();
  link_title_options();
  link_diagnostic_settings();
}
}  // namespace detail

}  // namespace psx::config
