/*
 * Builds the bug-report form as an RML document from a draft's report and options, shows it modal
 * in a layer context, and turns clicks and keys into one outcome that the caller reads through
 * outcome(). buildDocument passes every report and option string through escapeRml before putting
 * it into markup. Form::Impl is both the outcome store and the listener on the document, so the
 * first Save or Cancel sticks and later events are ignored. rejectSave is the one way back: it
 * shows a message and sets the outcome to none again so the player can go on editing. The
 * destructor removes both listeners and closes the document.
 */
#include "bug-report/form.h"

#include "bug-report/draft.h"
#include "rml/rml.h"

namespace bug_report {

namespace {

// The panel is a column: the heading and the Save/Cancel row keep their height and the
// fields between them take the rest and scroll, so the buttons show at any window size.
constexpr const char* kStyle = R"(body { width: 100%; height: 100%; background-color: #000000b8; color: #e9e9ee; font-size: 16dp; }
#panel { position: absolute; left: 3%; right: 3%; top: 3%; bottom: 3%; padding: 16dp 20dp; background-color: #1b1c21f4; border: 1dp #4b4e5c; border-radius: 8dp; overflow-y: auto; display: flex; flex-direction: column; }
#fields { display: block; height: 0; flex-grow: 1; overflow-y: auto; }
h1 { display: block; font-size: 22dp; font-weight: bold; margin-bottom: 12dp; }
#pictures { display: flex; flex-direction: row; flex-wrap: wrap; justify-content: space-between; }
.picture { display: block; width: 49%; margin-bottom: 10dp; }
.picture img { display: block; box-sizing: border-box; width: 100%; border: 1dp #4b4e5c; }
.caption { display: block; color: #a9abb8; font-size: 14dp; margin-top: 4dp; }
label { display: block; color: #a9abb8; font-size: 14dp; margin-top: 10dp; margin-bottom: 4dp; }
input.text, textarea { display: block; box-sizing: border-box; width: 100%; padding: 6dp 8dp; background-color: #0e0f13; border: 1dp #565a69; border-radius: 4dp; color: #f2f2f6; }
input.text:focus, textarea:focus { border-color: #7fa8ff; }
textarea { height: 7.5em; }
#attached { display: block; color: #a9abb8; font-size: 14dp; margin-top: 10dp; }
#error { display: block; color: #ff8a80; text-align: right; margin-top: 8dp; }
#actions { display: flex; flex-direction: row; justify-content: flex-end; align-items: center; margin-top: 12dp; }
#hint { color: #8b8d99; font-size: 14dp; margin-right: 16dp; }
button { display: inline-block; padding: 7dp 18dp; margin-left: 8dp; border-radius: 4dp; background-color: #33353f; color: #f2f2f6; cursor: pointer; }
button:hover, button:focus { background-color: #454857; }
button#save { background-color: #2f66d6; }
button#save:hover, button#save:focus { background-color: #4078ea; }
)";

}  // namespace

std::string escapeRml(const std::string& text) {
  // The layer's encoder leaves apostrophes, which end a single-quoted attribute.
  std::string out;
  for (char c : Rml::StringUtilities::EncodeRml(text)) {
    if (c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

// Pictures go in as images with captions. Every other attachment joins one "Also attached" line,
// named by its label or by its file name when the label is empty: a label "log" and an unlabelled
// "save.mcd" give "log, save.mcd".
std::string buildDocument(const Report& report, const FormOptions& options) {
  const std::string title = escapeRml(options.title);
  std::string d;
  d += "<rml>\n<head>\n<title>" + title + "</title>\n<style>\n";
  d += kStyle;
  d += "body { font-family: \"" + escapeRml(options.fontFamily) + "\"; }\n";
  d += "</style>\n</head>\n<body>\n<div id=\"panel\">\n";
  d += "<h1>" + title + "</h1>\n<div id=\"fields\">\n<div id=\"pictures\">";
  std::string others;
  for (const Attachment& a : report.attachments) {
    if (isPicture(a.role)) {
      d += "<div class=\"picture\"><img src=\"" + escapeRml(a.file) + "\"/><span class=\"caption\">" +
           escapeRml(a.label) + "</span></div>";
    } else {
      if (!others.empty()) others += ", ";
      others += escapeRml(a.label.empty() ? a.file : a.label);
    }
  }
  d += "</div>\n";
  d += "<label for=\"summary\">Summary</label>\n";
  // The input's length limit comes from Form::kSummaryLimit.
  d += "<input type=\"text\" class=\"text\" id=\"summary\" maxlength=\"" + std::to_string(Form::kSummaryLimit) + "\"/>\n";
  d += "<label for=\"description\">What happened, and what you expected</label>\n";
  d += "<textarea id=\"description\"></textarea>\n";
  if (!others.empty()) d += "<span id=\"attached\">Also attached: " + others + "</span>\n";
  d += "</div>\n";
  // A refused save says why just above the buttons, which stay in the window at any size.
  d += "<span id=\"error\"></span>\n";
  d += "<div id=\"actions\"><span id=\"hint\">Esc cancel &#183; Ctrl+Enter save</span>"
       "<button id=\"cancel\">Cancel</button><button id=\"save\">Save</button></div>\n";
  d += "</div>\n</body>\n</rml>\n";
  return d;
}

class Form::Impl : public Rml::EventListener {
 public:
  Rml::ElementDocument* document = nullptr;
  Outcome outcome = Outcome::none;

  // Only the first outcome sticks, and none is recorded without a loaded document.
  void setOutcome(Outcome o) {
    if (document && outcome == Outcome::none) outcome = o;
  }

  // Returns an empty string when there is no document, or the id is missing or not a form control.
  std::string valueOf(const char* id) const {
    Rml::Element* e = document ? document->GetElementById(id) : nullptr;
    if (!e || !e->isFormControl()) return {};
    return static_cast<Rml::ElementFormControl*>(e)->GetValue();
  }

  void setValue(const char* id, const std::string& value) {
    Rml::Element* e = document ? document->GetElementById(id) : nullptr;
    if (e && e->isFormControl()) static_cast<Rml::ElementFormControl*>(e)->SetValue(value);
  }

  // Expects a document; it is called only from ProcessEvent, which runs only once the document has
  // been loaded.
  std::string focusedId() const {
    Rml::Context* c = document->GetContext();
    Rml::Element* f = c ? c->GetFocusElement() : nullptr;
    return f ? f->GetId() : std::string();
  }

  // The fields scroll in a short window: a field given focus is brought into view.
  static void focusInView(Rml::Element* e) {
    if (!e) return;
    e->Focus(true);
    Rml::ScrollIntoViewOptions nearest;
    nearest.vertical = Rml::ScrollAlignment::Nearest;
    e->ScrollIntoView(nearest);
  }

  // Walks up from the target through its parents, so a click on text inside a button still counts
  // as that button.
  static Outcome actionOf(Rml::Element* e) {
    for (; e; e = e->GetParentNode()) {
      if (e->GetId() == "cancel") return Outcome::cancel;
      if (e->GetId() == "save") return Outcome::save;
    }
    return Outcome::none;
  }

  void ProcessEvent(Rml::Event& event) override {
    if (outcome != Outcome::none) return;
    if (event.GetId() == Rml::EventId::Click) {
      if (const Outcome o = actionOf(event.GetTargetElement()); o != Outcome::none) setOutcome(o);
      return;
    }
    if (event.GetId() != Rml::EventId::Keydown) return;
    const int key = event.GetParameter<int>("key_identifier", 0);
    const bool ctrl = event.GetParameter<int>("ctrl_key", 0) != 0;
    if (key == Rml::Input::KI_ESCAPE) {
      setOutcome(Outcome::cancel);
      event.StopPropagation();
    } else if (key == Rml::Input::KI_RETURN && ctrl) {
      setOutcome(Outcome::save);
      event.StopPropagation();
    } else if (key == Rml::Input::KI_RETURN && focusedId() == "summary") {
      focusInView(document->GetElementById("description"));
      event.StopPropagation();
    }
  }
};

Form::Form(Rml::Context& context, const Draft& draft, const FormOptions& options) : impl_(std::make_unique<Impl>()) {
  // The document's source is a path inside the draft directory, so each picture's plain file name
  // in src resolves against that directory.
  const std::string source = (draft.directory() / "bug-report.rml").string();
  impl_->document = context.LoadDocumentFromMemory(buildDocument(draft.report(), options), source);
  if (!impl_->document) {
    // A form that failed to load reports cancel at once, so a caller polling outcome() is not left
    // waiting.
    impl_->outcome = Outcome::cancel;
    return;
  }
  impl_->document->AddEventListener(Rml::EventId::Click, impl_.get(), false);
  // Keydown is taken in the capture phase, so Esc and Ctrl+Enter are handled before the focused
  // input sees them. Click is taken in the bubble phase.
  impl_->document->AddEventListener(Rml::EventId::Keydown, impl_.get(), true);
  impl_->document->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document, Rml::ScrollFlag::Auto);
  Impl::focusInView(impl_->document->GetElementById("summary"));
}

// Removes the listeners with the same phase flags used to add them; does nothing when loading
// failed.
Form::~Form() {
  if (!impl_->document) return;
  impl_->document->RemoveEventListener(Rml::EventId::Click, impl_.get(), false);
  impl_->document->RemoveEventListener(Rml::EventId::Keydown, impl_.get(), true);
  impl_->document->Close();
}

bool Form::loaded() const { return impl_->document != nullptr; }
Form::Outcome Form::outcome() const { return impl_->outcome; }

// Both strings are empty when the document did not load.
PlayerText Form::text() const { return PlayerText{impl_->valueOf("summary"), impl_->valueOf("description")}; }

void Form::fill(const PlayerText& text) {
  impl_->setValue("summary", text.summary);
  impl_->setValue("description", text.description);
}

void Form::rejectSave(const std::string& message) {
  if (impl_->document) {
    if (Rml::Element* e = impl_->document->GetElementById("error")) e->SetInnerRML(escapeRml(message));
    // The message takes room from the fields: lay them out again and bring the summary,
    // where the player goes on, back into view.
    if (Rml::Context* context = impl_->document->GetContext()) context->Update();
    Impl::focusInView(impl_->document->GetElementById("summary"));
  }
  // The outcome goes back to none even without a document, so a new Save or Cancel must be
  // requested.
  impl_->outcome = Outcome::none;
}

// Follows the same first-outcome-wins rule as the buttons and keys.
void Form::requestSave() { impl_->setOutcome(Outcome::save); }
void Form::requestCancel() { impl_->setOutcome(Outcome::cancel); }

}  // namespace bug_report
