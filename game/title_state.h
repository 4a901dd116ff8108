// The title's section of a save state: every host-side value the next field
// depends on, from the frame driver (its dispatch, boot waits, boundary, suffix,
// presentation, projection and widescreen owners, level warp) and the session
// (scene cut, disc-read and overlay owners, draw section). Overlay slots travel
// without their catalogue identities, which belong to one run: a restore finds
// them again in the catalogue the state's images were adopted into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/state/machine_state.h"

class Game;

namespace tvl {

class Session;
class FrameDriver;
struct TitleStaged;

class TitleState final : public psx::state::TitleNativeState {
 public:
  static constexpr std::uint32_t kVersion = 1;

  TitleState(Game& game, Session& session);
  ~TitleState() override;

  std::string name() const override { return "tvl"; }
  std::uint32_t version() const override { return kVersion; }
  bool save(psx::platform::BlobWriter& writer, std::string& error) override;
  bool stage(psx::platform::BlobReader& reader, std::string& error) override;
  bool check(const std::vector<psx::cpu::ImageDescription>& images, std::string& error) override;
  void applyStaged() override;
  void dropStaged() override;
  void afterRestore(Core& core) override;

 private:
  FrameDriver* driver() const;

  Game& game_;
  Session& session_;
  std::unique_ptr<TitleStaged> staged_;
};

}  // namespace tvl
