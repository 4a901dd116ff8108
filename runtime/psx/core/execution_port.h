// Guest execution as the Core holds it. Guest execution (runtime/cpu) operates on
// the Core and defines everything declared here; the Core owns its members and
// reaches the side-effect journal only through this header, so the Core's folder
// needs nothing of runtime/cpu.
#pragma once

#include <cstdint>
#include <memory>

class Core;

namespace psx::cpu {

class DynarecExecutor;
class ExecutionControl;
class ImageCatalog;
class NativeDispatcher;
class SideEffectJournal;

// Destroys the execution members of a Core.
struct ExecutionDelete {
  void operator()(ExecutionControl* member) const noexcept;
  void operator()(ImageCatalog* member) const noexcept;
  void operator()(DynarecExecutor* member) const noexcept;
  void operator()(NativeDispatcher* member) const noexcept;
};

template <typename T>
using ExecutionOwned = std::unique_ptr<T, ExecutionDelete>;

// In construction order; the Core tears them down in reverse.
struct ExecutionMembers {
  ExecutionOwned<ExecutionControl> control;
  ExecutionOwned<ImageCatalog> catalog;
  ExecutionOwned<DynarecExecutor> executor;
  ExecutionOwned<NativeDispatcher> dispatcher;
};

// Builds the execution members of a Core under construction, with the override
// differential and the function-reach report the settings ask for.
ExecutionMembers buildExecution(Core& core);

// The Core's device path while a journal is installed: a device read replayed,
// or performed and recorded; whether a device write may reach the device.
std::uint32_t journaledDeviceRead(Core& core, SideEffectJournal& journal, std::uint32_t address,
                                  std::uint32_t width);
bool journalAdmitsDeviceWrite(SideEffectJournal& journal, std::uint32_t address, std::uint32_t width,
                              std::uint32_t value);

}  // namespace psx::cpu
