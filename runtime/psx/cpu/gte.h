// The machine's geometry coprocessor over the GTE emulation core, with its own
// state instance so that machines can take turns on the one core.
#pragma once

class Core;

namespace psx::cpu {

class Gte {
 public:
  explicit Gte(Core& core);
  ~Gte();
  Gte(const Gte&) = delete;
  Gte& operator=(const Gte&) = delete;
};

}  // namespace psx::cpu
