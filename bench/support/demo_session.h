// The demo disc booted by a headless title session of this process, pacing off, the
// present image at the size given (320 x 240 unless told otherwise, so a figure is the
// machine's more than the software rasteriser's; none for the shipped size): where the
// benchmarks that run the program start.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "game/catalog.h"
#include "runtime/psx/config/settings.h"
#include "runtime/psx/host/game.h"
#include "runtime/psx/host/title_session.h"
#include "tests/game/demo_availability.h"

namespace tvl::bench {

class DemoSession {
 public:
  explicit DemoSession(const char* presentSink = "320x240") : sinkSet_(presentSink != nullptr) {
    setenv("VARNELT_DISC", TVL_DEMO_DISC, 1);
    if (sinkSet_) psx::config::set_runtime("VARNELT_PRESENT_SINK", presentSink);
    psx::config::set_runtime("VARNELT_PAD_RECORD", "0");
    config_.nopace = true;
    catalog_ = tvl::createCatalog();
    availability_ = tvl::test::demoAvailability(catalog_->titles()[0]);
    if (availability_.state != psx::host::TitleAvailability::available) {
      error_ = availability_.refusal;
      return;
    }
    auto session = std::make_unique<psx::host::TitleSession>(*catalog_, availability_,
                                                             psx::host::TitleSession::Role::panel, false, services_);
    if (!session->boot()) {
      error_ = "the demo disc did not boot";
      return;
    }
    session_ = std::move(session);
  }
  ~DemoSession() {
    session_.reset();
    if (sinkSet_) psx::config::clear_runtime("VARNELT_PRESENT_SINK");
  }
  DemoSession(const DemoSession&) = delete;
  DemoSession& operator=(const DemoSession&) = delete;

  bool booted() const { return session_ != nullptr; }
  // Why it did not boot.
  const std::string& error() const { return error_; }
  // Only when booted.
  psx::host::TitleSession& session() { return *session_; }
  Game& game() { return *session_->game(); }

 private:
  bool sinkSet_;
  std::unique_ptr<psx::host::TitleCatalog> catalog_;
  // The session keeps a reference to its availability.
  psx::host::TitleAvailability availability_;
  psx::config::Config config_;
  std::atomic<bool> quit_{false};
  psx::render::RenderDevice device_;
  psx::input::HostInput host_;
  psx::host::RunBudget budget_;
  psx::host::SessionServices services_{config_, device_, host_, quit_, budget_, {}, true};
  std::unique_ptr<psx::host::TitleSession> session_;
  std::string error_;
};

}  // namespace tvl::bench
