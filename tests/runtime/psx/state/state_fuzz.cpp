// libFuzzer target: any bytes offered to the state loader are refused or applied,
// never read outside their span, never crash or hang it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/psx/state/machine_state.h"
#include "runtime/psx/state/state_file.h"
#include "tests/runtime/psx/state/fuzz_machine.h"

// An input whose first byte is below 15 replaces that machine section of a well-formed
// state with the rest of the input, so the mutations reach each section's decoder;
// any other input is offered as a whole file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  psx::state::MachineState state(statefuzz::machine());
  std::string error;
  if (size > 0 && data[0] < psx::state::section::kRequired.size()) {
    state.restore(statefuzz::withSection(data[0], std::span<const std::uint8_t>(data + 1, size - 1)), error);
  } else {
    state.restore(std::vector<std::uint8_t>(data, data + size), error);
  }
  return 0;
}
