// Launch keys (values a title needs to start, from the environment or ./.env) and
// the environment audit that sorts every VARNELT_ variable into declared settings,
// launch keys and unknown names, with the configuration report built on it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace psx::config {

struct EnvAudit {
  std::vector<std::string> entries;         // "VARNELT_...=value", whole entries
  std::vector<std::string> declared;        // names of registered settings' environment names
  std::vector<std::string> title_supplied;  // launch keys asked for during the run
  std::vector<std::string> unknown;         // everything else
};

// The first key with a value, from the environment, then from ./.env; empty when none.
// Null and empty key names are ignored; every key asked for is remembered for the audit.
std::string launch_setting(std::initializer_list<const char*> keys);

EnvAudit audit_environment();
// With settings: one sorted "name = value [layer]" line per setting; always the audit summary
// and one "UNKNOWN" line per unknown name.
std::vector<std::string> cvar_report_lines(bool with_settings);
// Logs the full report on channel "cfg".
void report();
// The report on the first call only, and the audit again at normal exit.
void report_once();

}  // namespace psx::config
