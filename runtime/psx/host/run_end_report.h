// The closing summary of a primary title run, written to the log before its Game
// is destroyed: steps and presented frames, then the closing reports of the
// machine's members, an optional RAM dump and the title's own report.
#pragma once

#include <cstdint>

class Game;

namespace psx {

class RunEndReport {
 public:
  explicit RunEndReport(Game& game) : game_(game) {}
  void emit(std::uint64_t steps) const;

 private:
  Game& game_;
};

}  // namespace psx
