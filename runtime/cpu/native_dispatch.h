// Native dispatch: native overrides and host services bound to guest addresses.
#pragma once

#include <memory>

class Core;

namespace psx::cpu {

class OverrideDifferential;

class NativeDispatcher {
 public:
  explicit NativeDispatcher(Core& core);
  ~NativeDispatcher();
  NativeDispatcher(const NativeDispatcher&) = delete;
  NativeDispatcher& operator=(const NativeDispatcher&) = delete;

  // Takes the differential over, replacing any earlier one.
  void attachDifferential(std::unique_ptr<OverrideDifferential> differential);
};

}  // namespace psx::cpu
