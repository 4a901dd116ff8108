// A Core built from the production libraries alone: no test stand-in may be needed
// for any member the Core holds or any call it makes. The title is the empty plug-in.
#include "runtime/psx/core/core.h"
#include "tests/runtime/psx/game/null_runtime.h"

int main() {
  psx::game::test::NullRuntime title;
  Core core(title);
  return core.reg(0) == 0 && core.dma.dpcr == 0x07654321u ? 0 : 1;
}
