// The execution members a Core owns (runtime/psx/core/execution_port.h), built here
// where their types are whole.
#include <string>
#include <utility>

#include "runtime/cpu/dynarec_executor.h"
#include "runtime/cpu/execution_control.h"
#include "runtime/cpu/function_reach.h"
#include "runtime/cpu/image_catalog.h"
#include "runtime/cpu/native_dispatch.h"
#include "runtime/cpu/override_differential.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/execution_port.h"

namespace psx::cpu {

// These deleters are defined here, where each member type is complete, so deleting through them
// runs the full destructor.
void ExecutionDelete::operator()(ExecutionControl* member) const noexcept { delete member; }
void ExecutionDelete::operator()(ImageCatalog* member) const noexcept { delete member; }
void ExecutionDelete::operator()(DynarecExecutor* member) const noexcept { delete member; }
void ExecutionDelete::operator()(NativeDispatcher* member) const noexcept { delete member; }

ExecutionMembers buildExecution(Core& core) {
  ExecutionMembers members;
  members.control.reset(new ExecutionControl());
  // The reach recorder below takes this catalog by reference, so the catalog must exist before it
  // is built.
  members.catalog.reset(new ImageCatalog(core.codeRevision));
  // The executor gets the config function itself rather than its current value, so it can ask for
  // the policy when it needs it.
  members.executor.reset(new DynarecExecutor(core, &psx::config::dynarec_fallback_policy));
  members.dispatcher.reset(new NativeDispatcher(core));

  const psx::config::OverrideDifferentialSettings settings = psx::config::override_differential_config();
  OverrideDifferentialConfig config = overrideDifferentialConfigFrom(
      settings.selectors, settings.first, settings.every, settings.dead_stack, settings.report_path);
  // A config error refuses the differential outright; with no error and no selectors, no
  // differential is attached.
  if (!config.error.empty()) {
    refuseOverrideDifferential(config);
  } else if (!config.selectors.empty()) {
    members.dispatcher->attachDifferential(std::make_unique<OverrideDifferential>(core, std::move(config)));
  }

  // An empty report path leaves the executor without a reach recorder.
  const std::string reachPath = psx::config::function_reach_report_path();
  if (!reachPath.empty()) {
    members.executor->attachFunctionReach(std::make_unique<FunctionReach>(*members.catalog, reachPath));
  }
  return members;
}

}  // namespace psx::cpu
