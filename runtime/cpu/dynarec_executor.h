// The executor that runs one machine's guest code through the recompiler.
#pragma once

#include <memory>

#include "runtime/psx/config/settings.h"

class Core;

namespace psx::cpu {

class FunctionReach;

using FallbackPolicyProvider = FallbackPolicy (*)();

class DynarecExecutor {
 public:
  DynarecExecutor(Core& core, FallbackPolicyProvider fallbackPolicy);
  ~DynarecExecutor();
  DynarecExecutor(const DynarecExecutor&) = delete;
  DynarecExecutor& operator=(const DynarecExecutor&) = delete;

  // Takes the recorder over, replacing any earlier one.
  void attachFunctionReach(std::unique_ptr<FunctionReach> reach);
};

}  // namespace psx::cpu
