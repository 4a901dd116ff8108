/*
 * Keeps one timed notice and shows it as its own document in an overlay context. set stores the
 * text with a deadline kShownFor ahead, logs it, and draws it at once if a context is attached.
 * attach draws a notice that is still pending, and tick closes it once its deadline has passed.
 * detach forgets both pointers without closing anything.
 */
#include "runtime/ui/notice_line.h"

#include "ostrel/log.h"
#include "rml/context.h"
#include "rml/element.h"
#include "runtime/ui/rml_text.h"

namespace psx::ui {

namespace {

// The menu's slate and amber, as a box along the top of the picture.
constexpr const char* kHead = R"(<rml><head><title>Notice</title><style>
body { width: 100%; height: 100%; font-family: "DejaVu Sans"; }
#notice { position: absolute; top: 4%; left: 5%; width: 86%; padding: 10dp 16dp;
  background-color: rgba(18, 22, 30, 235); border: 1dp #3a3326; border-top: 3dp #e0a33c;
  color: #f4efe2; font-size: 16dp; }
</style></head><body><div id="notice">)";
// Closes the div that kHead leaves open, so the escaped text sits inside the box.
constexpr const char* kTail = "</div></body></rml>";

}  // namespace

void NoticeLine::set(std::string text) {
  text_ = std::move(text);
  // Each call restarts the full time, even when the text is the same.
  until_ = std::chrono::steady_clock::now() + kShownFor;
  ostrel::info("rmlui", "notice: {}", text_);
  // open closes any earlier document first, so the new text replaces the one shown.
  if (context_ != nullptr) open();
}

void NoticeLine::attach(Rml::Context* context) {
  context_ = context;
  // A notice set more than kShownFor before the context came up stays only in the log.
  if (context_ != nullptr && !text_.empty() && std::chrono::steady_clock::now() < until_) open();
}

void NoticeLine::detach() {
  // The context unloads its documents itself.
  document_ = nullptr;
  context_ = nullptr;
}

void NoticeLine::open() {
  if (document_ != nullptr) document_->Close();
  document_ = context_->LoadDocumentFromMemory(kHead + rmlTextMarkup(text_) + kTail, "[notice]");
  // On failure document_ stays null, so shown() is false and tick does nothing.
  if (document_ == nullptr) {
    ostrel::warn("rmlui", "the notice could not be laid out; it stays in the log");
    return;
  }
  document_->Show(Rml::ModalFlag::None, Rml::FocusFlag::None);
}

void NoticeLine::tick() {
  if (document_ == nullptr || std::chrono::steady_clock::now() < until_) return;
  document_->Close();
  document_ = nullptr;
}

}  // namespace psx::ui
