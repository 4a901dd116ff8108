// The GPU chip's environment hooks for programs without a machine (chip tests and
// benchmarks), counted so tests can see them.
#include "tests/support/gpu_hooks_stub.h"

#include "chips/gpu/gpu.h"

namespace gpu_test {
HookCounts gHooks;
}

void PSX_RequestMLExit() { ++gpu_test::gHooks.fieldEnds; }
std::int32_t TIMER_Update(std::int32_t) { return 0x7FFFFFFF; }
void TIMER_SetVBlank(bool active) { gpu_test::gHooks.vblankEdges += active ? 1 : 0; }
void TIMER_SetHRetrace(bool) {}
void TIMER_AddDotClocks(std::uint32_t count) { gpu_test::gHooks.dots += count; }
void TIMER_ClockHRetrace() { ++gpu_test::gHooks.lines; }
void PSX_SetEventNT(int, std::int32_t) {}
void IO_GPULineHook(std::int32_t, std::int32_t, bool) {}
std::int64_t CORE_GetSettingI(const char*) { return gpu_test::gHooks.noDither; }
std::uint32_t ReadMem(std::uint32_t) { return 0; }
void PREC_WriteFIFO(std::uint32_t) {}
void PREC_WriteCB(std::uint32_t) {}
std::uint32_t PREC_ReadFIFO() { return 0; }
bool PREC_GetVertex(std::uint32_t, float*, float*) { return false; }
