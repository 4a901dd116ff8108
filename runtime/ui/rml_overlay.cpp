#include "runtime/ui/rml_overlay.h"

#include <algorithm>

#include "bug-report/form.h"
#include "ostrel/log.h"
#include "rml/sdl.h"
#include "runtime/psx/config/settings_notice.h"
#include "runtime/psx/input/pad_buttons.h"
#include "runtime/ui/menu_host.h"
#include "runtime/ui/rmlui_library.h"
#include "runtime/ui/rmlui_render_gpu.h"

namespace psx::ui {

namespace {

constexpr int kScancodeEscape = 41;
constexpr int kScancodeF1 = 58;
constexpr int kGamepadGuide = 5;

// The notices sit under the menu and the form (shown first, never raised) and take no
// focus; each line is hidden while it has no text.
constexpr const char* kNoticeDocument = R"(<rml><head><style>
body { width: 100%; height: 100%; font-family: "Fira Sans"; font-size: 18dp; color: #f2f2f6; }
#status { display: none; position: absolute; top: 12dp; right: 12dp; padding: 6dp 14dp; background-color: #000000c8; border: 1dp #6b6e7c; border-radius: 4dp; font-weight: bold; }
#notice { display: none; position: absolute; left: 8%; right: 8%; bottom: 6%; padding: 12dp 18dp; background-color: #1b1c21f0; border: 1dp #6b6e7c; border-radius: 6dp; text-align: center; }
</style></head><body><div id="status"></div><div id="notice"></div></body></rml>)";

// The layout breaks lines only between words or elements, so a path is one word that
// runs out of the box: an empty span after every slash lets it wrap there, keeping each
// folder's name whole.
std::string wrappableRml(const std::string& text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', from)) {
    out += Rml::StringUtilities::EncodeRml(text.substr(from, slash + 1 - from)) + "<span></span>";
    from = slash + 1;
  }
  return out + Rml::StringUtilities::EncodeRml(text.substr(from));
}

std::uint16_t keyboardMask(int scancode) {
  for (const auto& binding : psx::input::kKeyboardBindings) {
    if (binding.scancode == scancode || (binding.second != 0 && binding.second == scancode)) return binding.mask;
  }
  return 0;
}

std::uint16_t gamepadMask(int button) {
  if (button < 0 || button > 14 || button == kGamepadGuide) return 0;
  for (const auto& binding : psx::input::kGamepadBindings) {
    if (binding.button == button) return binding.mask;
  }
  return 0;
}

}  // namespace

RmlOverlay::RmlOverlay() = default;

RmlOverlay::~RmlOverlay() {
  shutdown();
  form_.reset();
  menu_.reset();
}

void RmlOverlay::init(psx::render::OverlayLibrary* library, std::int32_t width, std::int32_t height) {
  init(dynamic_cast<RmlUiLibrary*>(library), width, height);
}

void RmlOverlay::init(RmlUiLibrary* library, std::int32_t width, std::int32_t height) {
  if (up_ || library == nullptr || !library->initialised()) return;
  library_ = library;
  AssetSet assets;
  assets.open();
  std::string menuPath;
  const bool menuFound = assets.require("menu.rml", menuPath);
  assetsFound_ = assets.report();
  if (width <= 0 || height <= 0) {
    ostrel::warn(kRmlChannel, "init got a degenerate sink {}x{}; the menu will be laid out for it as given", width,
                 height);
  }
  const std::string name = library->nextContextName("varnelt_menu");
  context_ = Rml::CreateContext(name, {std::max(width, 1), std::max(height, 1)});
  if (context_ == nullptr) {
    ostrel::error(kRmlChannel, "CreateContext({}) failed, menu unavailable", name);
    return;
  }
  up_ = true;
  Rml::ElementDocument* document = menuFound ? context_->LoadDocument(menuPath) : nullptr;
  // After the menu, so the menu stays the context's first document.
  notices_ = context_->LoadDocumentFromMemory(kNoticeDocument, "notices.rml");
  if (notices_ != nullptr) {
    notices_->Show(Rml::ModalFlag::None, Rml::FocusFlag::None);
    showLine("status", statusText_);
    // A notice given before the overlay was up is shown for its whole time from now.
    if (noticeTimed_) noticeUntil_ = std::chrono::steady_clock::now() + noticeFor_;
  }
  if (document != nullptr) {
    menu_ = std::make_unique<MenuDocument>(context_, document, host_);
    placeNotice();
    ostrel::info(kRmlChannel, "overlay up (sink {}x{}, {}/{} fonts, {} tabs / {} rows, ESC to toggle)", width, height,
                 library->fontsLoaded(), RmlUiLibrary::kFontCount, menu_->tab_count(), menu_->row_count());
    return;
  }
  placeNotice();
  const std::string reason =
      menuFound ? "LoadDocument(" + menuPath + ") FAILED to parse" : std::string("menu.rml was not found");
  ostrel::error(kRmlChannel, "MENU UNAVAILABLE — the overlay is up but has NOTHING TO SHOW. {} (fonts loaded: {}/{}; assets dir {})",
                reason, library->fontsLoaded(), RmlUiLibrary::kFontCount, assets.root());
}

void RmlOverlay::shutdown() {
  if (!up_) return;
  form_.reset();
  menu_.reset();
  notices_ = nullptr;
  if (context_ != nullptr) {
    const std::string name = context_->GetName();
    context_->UnloadAllDocuments();
    Rml::RemoveContext(name);
  }
  up_ = false;
  library_ = nullptr;
  context_ = nullptr;
}

void RmlOverlay::setVisible(bool visible) {
  if (!menu_) return;
  if (visible) {
    menu_->show();
  } else {
    menu_->hide();
  }
}

bool RmlOverlay::visible() const { return menu_ != nullptr && menu_->shown(); }

bool RmlOverlay::typingText() const {
  if (!up_ || context_ == nullptr) return false;
  if (form_) return true;
  const Rml::Element* focused = context_->GetFocusElement();
  if (focused == nullptr) return false;
  if (focused->GetTagName() == "textarea") return true;
  if (focused->GetTagName() != "input") return false;
  const std::string type = rmlAttributeText(focused, "type", "text");
  return type == "text" || type == "password";
}

bool RmlOverlay::holdsInput() const {
  if (up_ && form_) return true;
  if (!up_ || !menu_) return false;
  return menu_->shown() || typingText();
}

void RmlOverlay::event(const SDL_Event& ev) {
  if (!up_ || context_ == nullptr) return;
  // The form takes every event; Escape and Guide are its own keys while it is open.
  if (form_) {
    RmlSDL::InputEventHandler(context_, library_->window(), ev);
    return;
  }
  if (ev.type == SDL_KEYDOWN && ev.key.repeat == 0 && ev.key.keysym.scancode == kScancodeEscape) {
    if (menu_) {
      setVisible(!visible());
    } else {
      ostrel::warn(kRmlChannel, "ESC ignored: no menu document loaded (see the LoadDocument error above)");
      showNotice(assetsFound_ ? "The menu could not be loaded; the log says why."
                              : "The menu's files were not found, so there is no menu: start tvl from its install "
                                "(scripts/run or AppRun), or set VARNELT_ASSET_DIR.");
    }
    return;
  }
  if (ev.type == SDL_CONTROLLERBUTTONDOWN && ev.cbutton.button == kGamepadGuide) {
    if (menu_) setVisible(!visible());
    return;
  }
  if (ev.type == SDL_KEYDOWN && ev.key.repeat == 0 && ev.key.keysym.scancode == kScancodeF1) {
    library_->toggleDebugger(context_);
    return;
  }
  if (!menu_ || !menu_->shown()) return;
  if (ev.type == SDL_KEYDOWN) {
    if (menu_->handle_key(ev.key.keysym.sym)) return;
    if (menu_->handle_button(keyboardMask(ev.key.keysym.scancode))) return;
  } else if (ev.type == SDL_CONTROLLERBUTTONDOWN) {
    if (menu_->handle_button(gamepadMask(ev.cbutton.button))) return;
  }
  RmlSDL::InputEventHandler(context_, library_->window(), ev);
}

void RmlOverlay::newFrame() {
  if (!up_ || context_ == nullptr) return;
  if (host_ != nullptr) {
    // Taken when the machine's size changes; in between, the size of the picture the
    // overlay was last drawn into stands (see recordGpu).
    const psx::render::VideoStatus status = host_->videoStatus();
    const Rml::Vector2i size{status.presentWidth, status.presentHeight};
    if (size.x > 0 && size.y > 0 && !(size == statusSize_)) {
      statusSize_ = size;
      if (!(size == context_->GetDimensions())) context_->SetDimensions(size);
    }
  }
  context_->SetDensityIndependentPixelRatio(RmlSDL::PixelDensity(library_->window()));
  if (menu_) menu_->update();
  const auto now = std::chrono::steady_clock::now();
  if (visible() != noticeHeld_) {
    noticeHeld_ = visible();
    if (noticeHeld_) {
      noticeFor_ = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(noticeUntil_ - now),
                            std::chrono::milliseconds(0));
    } else {
      noticeUntil_ = now + noticeFor_;
    }
    placeNotice();
  }
  if (noticeTimed_ && !noticeHeld_ && !noticeText_.empty() && now >= noticeUntil_) clearNotice();
  // A settings change that could not be saved (F11, a menu row): said once, long enough to read.
  if (const std::optional<std::string> unsaved = psx::config::take_settings_notice()) {
    showNotice(*unsaved, std::chrono::seconds(12));
  }
  context_->Update();
}

void RmlOverlay::recordGpu(gfx::CommandBuffer* commands, gfx::RenderPass* pass, std::uint32_t width,
                           std::uint32_t height) {
  if (!up_ || context_ == nullptr || (!visible() && !form_ && noticeText_.empty() && statusText_.empty())) return;
  // Laid out for the picture it is drawn into: after a fullscreen change the window's
  // swapchain may differ from the size the machine last reported.
  const Rml::Vector2i target{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  if (target.x > 0 && target.y > 0 && !(target == context_->GetDimensions())) {
    context_->SetDimensions(target);
    context_->Update();
  }
  RmlRenderInterfaceGpu& render = library_->renderInterface();
  render.BeginFrame(commands, pass, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  context_->Render();
  render.EndFrame();
}

void RmlOverlay::dumpMenu() const {
  if (menu_) menu_->dump();
}

bug_report::Form* RmlOverlay::showBugReport(const bug_report::Draft& draft) {
  if (!up_ || context_ == nullptr) return nullptr;
  form_.reset();
  if (menu_) menu_->hide();
  form_ = std::make_unique<bug_report::Form>(*context_, draft, bug_report::FormOptions{"Fira Sans", "Report a bug"});
  if (!form_->loaded()) ostrel::error(kRmlChannel, "the bug report form did not load");
  return form_.get();
}

void RmlOverlay::closeBugReport() { form_.reset(); }

void RmlOverlay::showLine(const char* id, const std::string& text) {
  Rml::Element* line = notices_ != nullptr ? notices_->GetElementById(id) : nullptr;
  if (line == nullptr) return;
  line->SetInnerRML(wrappableRml(text));
  line->SetProperty("display", text.empty() ? "none" : "block");
}

// The menu's panel covers the middle of the picture: while it is shown the notice is
// a line in the panel, and the bottom one, which would stick out at its sides, is hidden.
void RmlOverlay::placeNotice() {
  showLine("notice", visible() ? std::string() : noticeText_);
  if (menu_) menu_->set_notice(noticeText_.empty() ? std::string() : wrappableRml(noticeText_));
}

void RmlOverlay::showNotice(const std::string& text, std::chrono::milliseconds shownFor) {
  if (!text.empty()) ostrel::info(kRmlChannel, "the player is told: {}", text);
  noticeText_ = text;
  noticeTimed_ = shownFor.count() > 0;
  noticeUntil_ = std::chrono::steady_clock::now() + shownFor;
  noticeFor_ = shownFor;
  placeNotice();
}

void RmlOverlay::clearNotice() {
  noticeText_.clear();
  noticeTimed_ = false;
  placeNotice();
}

void RmlOverlay::setStatus(const std::string& text) {
  if (text == statusText_) return;
  statusText_ = text;
  if (!text.empty()) ostrel::info(kRmlChannel, "the window shows: {}", text);
  showLine("status", statusText_);
}

}  // namespace psx::ui
