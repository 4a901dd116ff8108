/*
 * Backs the test hooks with one static Hooks instance, which records each IRQ_Assert call and
 * returns the settable CD sample while counting pulls.
 */
#include "tests/chips/spu/hooks.h"

#include "chips/spu/spu.h"

namespace spu_test {

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace spu_test

extern "C" void IRQ_Assert(int line, int level) { spu_test::hooks().irqCalls.emplace_back(line, level); }

extern "C" void CDC_GetCDAudioSample(std::int32_t out[2]) {
  auto& h = spu_test::hooks();
  out[0] = h.cd[0];
  out[1] = h.cd[1];
  ++h.cdPulls;
}
