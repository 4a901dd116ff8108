// The overlay on the render device headless (lavapipe, validation on): the device
// brought up with the overlay library, and the assets of the build tree.
#pragma once

#include <memory>

#include "runtime/ui/rml_overlay.h"
#include "runtime/ui/rmlui_library.h"
#include "runtime/ui/rmlui_render_gpu.h"
#include "tests/runtime/psx/render/render_support.h"
#include "tests/runtime/ui/ui_support.h"

namespace psx::ui::testing {

class GpuEnv {
 public:
  explicit GpuEnv(const std::string& assetRoot = MENU_ASSET_ROOT) : assets_("VARNELT_ASSET_DIR", assetRoot) {
    installOverlayFactory(device);
    device.bringUp();
    library = dynamic_cast<RmlUiLibrary*>(device.overlayLibrary.get());
  }
  ~GpuEnv() {
    if (device.broughtUp()) {
      EXPECT_TRUE(device.gpu().waitIdle(10'000'000'000ull));
      EXPECT_EQ(device.gpu().validationErrors(), 0u) << device.gpu().lastValidationError();
    }
  }

  psx::render::testing::RenderEnv render;

 private:
  ScopedSetting assets_;

 public:
  psx::render::RenderDevice device;
  RmlUiLibrary* library = nullptr;
};

}  // namespace psx::ui::testing
