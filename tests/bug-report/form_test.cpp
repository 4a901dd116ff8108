// The form on the document layer: what it shows for a draft's attachments, and its
// outcome from synthetic keys, text input and clicks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "bug-report/draft.h"
#include "bug-report/form.h"
#include "tests/rml/rml_fixture.h"

namespace {

namespace fs = std::filesystem;
using bug_report::AttachmentRole;
using bug_report::Form;
using namespace Rml::Input;
using Outcome = Form::Outcome;

// Each test gets a fresh draft in its own root and a 1024 by 768 context. The form is kept in a
// member so TearDown can destroy it before the draft it was built on is discarded.
class Forms : public rml_test::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    // The process id and test name are part of the root, so concurrent runs and separate tests
    // never share draft directories.
    root = fs::temp_directory_path() / ("bug-report-form-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    std::string error;
    auto d = bug_report::Draft::open(root, "Tarvolo", std::chrono::system_clock::now(), error);
    ASSERT_TRUE(d) << error;
    draft = std::move(*d);
    context = Rml::CreateContext("form", {1024, 768});
  }
  void TearDown() override {
    // The form was built with a reference to draft, so it is destroyed first. Only then is the
    // draft discarded and its root removed.
    form.reset();
    draft.discard();
    fs::remove_all(root);
    Library::TearDown();
  }
  // One byte is written and then recorded. An ASSERT failure here only returns from this helper,
  // and the test goes on.
  void attach(const std::string& name, AttachmentRole role, const std::string& label) {
    std::string error;
    std::ofstream(*draft.pathFor(name, error)) << "x";
    ASSERT_TRUE(draft.attach(name, role, label, error)) << error;
  }
  // Assigning a new form destroys any previous one. The Update lets layout and focus settle before
  // a test queries elements.
  Form& show() {
    form = std::make_unique<Form>(*context, draft, bug_report::FormOptions{"DejaVu Sans", "Report a bug"});
    context->Update();
    return *form;
  }
  // The lookup goes through the focused element's document, so it needs the form to hold focus.
  // The form focuses the summary when it is shown.
  Rml::Element* byId(const char* id) { return context->GetFocusElement()->GetOwnerDocument()->GetElementById(id); }
  // A key press is sent as a key-down followed by a key-up with the same modifiers.
  void key(KeyIdentifier k, int mods = 0) { context->ProcessKeyDown(k, mods), context->ProcessKeyUp(k, mods); }
  void type(const std::string& text) { context->ProcessTextInput(text); }
  // Update runs first so the offsets match the current layout. The mouse then moves to the centre
  // of the element's box and clicks button 0 there.
  void click(Rml::Element* e) {
    context->Update();
    const auto o = e->GetAbsoluteOffset(), s = e->GetBoxSize();
    const Rml::Vector2f p{o.x + s.x / 2, o.y + s.y / 2};
    context->ProcessMouseMove(int(p.x), int(p.y), 0);
    context->ProcessMouseButtonDown(0, 0);
    context->ProcessMouseButtonUp(0, 0);
  }

  fs::path root;
  bug_report::Draft draft;
  std::unique_ptr<Form> form;
};

TEST(FormMarkup, EscapesEveryMarkupCharacter) {
  struct Case {
    std::string in, out;
  };
  // Both quote kinds, the angle brackets and the ampersand are escaped, including the ampersand of
  // a text that is already an entity. Non-ASCII UTF-8 bytes pass through unchanged.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a \"q\" & 'b'", "a &quot;q&quot; &amp; &#39;b&#39;"},
      {"<img src=x>", "&lt;img src=x&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(bug_report::escapeRml(c.in), c.out) << c.in;
}

TEST_F(Forms, ShowsPicturesInlineAndListsTheRest) {
  // Both .png files are shown as pictures whatever their role, screenshot or reference. The other
  // files are listed by label, or by file name when the label is empty, as with owners.jsonl.
  attach("screen.png", AttachmentRole::screenshot, "On <screen> & more");
  attach("it's.png", AttachmentRole::reference, "Device");
  attach("repro.pad", AttachmentRole::reproduction, "Pad recording");
  attach("owners.jsonl", AttachmentRole::context, "");
  Form& f = show();
  ASSERT_TRUE(f.loaded());
  EXPECT_EQ(f.outcome(), Outcome::none);
  Rml::ElementDocument* doc = context->GetFocusElement()->GetOwnerDocument();
  EXPECT_EQ(doc->GetTitle(), "Report a bug");
  EXPECT_TRUE(doc->IsModal());
  EXPECT_EQ(context->GetFocusElement()->GetId(), "summary");

  Rml::ElementList pictures;
  doc->GetElementsByClassName(pictures, "picture");
  ASSERT_EQ(pictures.size(), 2u);
  Rml::ElementList images, captions;
  doc->GetElementsByTagName(images, "img");
  doc->GetElementsByClassName(captions, "caption");
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]->GetAttribute<Rml::String>("src", ""), "screen.png");
  EXPECT_EQ(images[1]->GetAttribute<Rml::String>("src", ""), "it's.png");
  ASSERT_EQ(captions.size(), 2u);
  // The caption shows the label as it was given, because its markup characters are escaped rather
  // than parsed.
  EXPECT_EQ(static_cast<Rml::ElementText*>(captions[0]->GetFirstChild())->GetText(), "On <screen> & more");

  // Bare image names resolve inside the draft directory.
  context->Render();
  const auto asked = [&](const fs::path& p) { return std::find(render.loads.begin(), render.loads.end(), p.string()) != render.loads.end(); };
  EXPECT_TRUE(asked(draft.directory() / "screen.png"));
  EXPECT_TRUE(asked(draft.directory() / "it's.png"));

  Rml::Element* also = doc->GetElementById("attached");
  ASSERT_TRUE(also);
  EXPECT_EQ(static_cast<Rml::ElementText*>(also->GetFirstChild())->GetText(), "Also attached: Pad recording, owners.jsonl");
}

TEST_F(Forms, NoPicturesGivesAnEmptyRowAndOnlyPicturesNoList) {
  attach("state.bin", AttachmentRole::reproduction, "State");
  Form& f = show();
  Rml::ElementDocument* doc = context->GetFocusElement()->GetOwnerDocument();
  // With no pictures the pictures row is still present, but it has no children, and the attached
  // list is shown.
  EXPECT_EQ(doc->GetElementById("pictures")->GetNumChildren(), 0);
  EXPECT_TRUE(doc->GetElementById("attached"));
  (void)f;

  // The form is reset before the draft is discarded, and a fresh draft is opened in the same root.
  // With only a picture attached, the attached list is left out entirely.
  form.reset();
  draft.discard();
  std::string error;
  draft = std::move(*bug_report::Draft::open(root, "A", std::chrono::system_clock::now(), error));
  attach("screen.png", AttachmentRole::screenshot, "On screen");
  show();
  EXPECT_FALSE(context->GetFocusElement()->GetOwnerDocument()->GetElementById("attached"));
}

TEST_F(Forms, OutcomeFromKeysAndClicks) {
  enum Step { Esc, CtrlReturn, ClickSave, ClickSaveText, ClickCancel, ClickPanel, KeypadCtrlEnter, ShiftReturnInSummary };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Outcome outcome;
  };
  // Each case shows a fresh form. The first outcome sticks, and later clicks or keys do not change
  // it. The keypad Enter with Ctrl does not save, and Shift+Return in the summary only moves
  // focus.
  const Case cases[] = {
      {"escape cancels", {Esc}, Outcome::cancel},
      {"ctrl+return saves", {CtrlReturn}, Outcome::save},
      {"the save button saves", {ClickSave}, Outcome::save},
      {"the text inside the button counts as the button", {ClickSaveText}, Outcome::save},
      {"the cancel button cancels", {ClickCancel}, Outcome::cancel},
      {"a click elsewhere does nothing", {ClickPanel}, Outcome::none},
      {"the keypad's enter is no save", {KeypadCtrlEnter}, Outcome::none},
      {"escape twice stays cancel", {Esc, Esc}, Outcome::cancel},
      {"the first outcome stays", {ClickSave, ClickCancel, Esc}, Outcome::save},
      {"cancel then save stays cancel", {Esc, CtrlReturn}, Outcome::cancel},
      {"return in the summary moves on", {ShiftReturnInSummary}, Outcome::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Form& f = show();
    Rml::ElementDocument* doc = context->GetFocusElement()->GetOwnerDocument();
    for (Step s : c.steps) {
      switch (s) {
        case Esc: key(KI_ESCAPE); break;
        case CtrlReturn: key(KI_RETURN, KM_CTRL); break;
        case ClickSave: click(doc->GetElementById("save")); break;
        case ClickSaveText: {
          // The Click is sent straight to the button's text child. This checks that a click
          // landing on the label is handled as a click on the button.
          Rml::Element* text = doc->GetElementById("save")->GetFirstChild();
          ASSERT_TRUE(text && text->isText());
          Rml::Dictionary none;
          text->DispatchEvent(Rml::EventId::Click, none);
          break;
        }
        case ClickCancel: click(doc->GetElementById("cancel")); break;
        case ClickPanel: click(doc->GetElementById("hint")); break;
        case KeypadCtrlEnter: key(KI_NUMPADENTER, KM_CTRL); break;
        case ShiftReturnInSummary: key(KI_RETURN, KM_SHIFT); break;
      }
    }
    EXPECT_EQ(f.outcome(), c.outcome);
    // Destroying the form and updating clears its document, so the next case starts from a new
    // form and focus.
    form.reset();
    context->Update();
  }
}

TEST_F(Forms, TypedTextReachesTheRecordWithTheSummaryLimitAndLines) {
  Form& f = show();
  // 205 characters are typed and the summary keeps the first 200.
  type(std::string(205, 'a'));
  EXPECT_EQ(f.text().summary, std::string(200, 'a'));
  // The limit counts characters, not bytes.
  key(KI_A, KM_CTRL);
  key(KI_DELETE);
  std::string e_acute;
  for (int i = 0; i < 201; ++i) e_acute += "\xC3\xA9";
  type(e_acute);
  EXPECT_EQ(f.text().summary, e_acute.substr(0, 400));

  // Return in the summary moves to the description, where it breaks the line.
  key(KI_RETURN);
  EXPECT_EQ(context->GetFocusElement()->GetId(), "description");
  type("first line");
  key(KI_RETURN);
  type("second line");
  EXPECT_EQ(f.outcome(), Outcome::none);
  EXPECT_EQ(f.text().description, "first line\nsecond line");
  // Ctrl+Return saves from inside the description without adding another line break.
  key(KI_RETURN, KM_CTRL);
  EXPECT_EQ(f.outcome(), Outcome::save);
  EXPECT_EQ(f.text().description, "first line\nsecond line");
}

TEST_F(Forms, ARejectedSaveShowsTheMessageAndKeepsTheText) {
  Form& f = show();
  // fill sets both fields directly. The empty summary makes the host's commit below fail.
  f.fill({"", "what happened"});
  click(byId("save"));
  ASSERT_EQ(f.outcome(), Outcome::save);

  std::string error;
  EXPECT_FALSE(draft.commit(f.text(), error));
  // rejectSave puts the outcome back to none and shows the message as text, so " <now>" appears
  // literally. The typed text stays so the player can correct it.
  f.rejectSave(error + " <now>");
  EXPECT_EQ(f.outcome(), Outcome::none);
  Rml::Element* line = byId("error");
  ASSERT_EQ(line->GetNumChildren(), 1);
  EXPECT_EQ(static_cast<Rml::ElementText*>(line->GetFirstChild())->GetText(), "write a one-line summary first <now>");
  EXPECT_EQ(f.text().description, "what happened");

  byId("summary")->Focus();
  type("Stuck");
  key(KI_RETURN, KM_CTRL);
  EXPECT_EQ(f.outcome(), Outcome::save);
  const auto final = draft.commit(f.text(), error);
  ASSERT_TRUE(final) << error;
  // The first 16 characters are "YYYYMMDD-HHMMSS-" (8 + 1 + 6 + 1), so what remains is the slug.
  EXPECT_EQ(final->filename().string().substr(16), "stuck");
}

// The window sizes the title runs at, down to the smallest it allows, and a doubled
// display scale. With three pictures and a long refusal the fields overflow every one.
TEST_F(Forms, SaveAndCancelShowInsideThePanelAtEveryWindowSize) {
  struct Case {
    Rml::Vector2i window;
    float dp_ratio;
  };
  // These are the title's window sizes down to its smallest, 320 by 240, plus two at a display
  // scale of 2.
  const Case cases[] = {
      {{960, 720}, 1}, {{640, 480}, 1}, {{960, 540}, 1}, {{320, 240}, 1}, {{1920, 1440}, 2}, {{1280, 720}, 2},
  };
  attach("screen.png", AttachmentRole::screenshot, "On screen");
  attach("device.png", AttachmentRole::reference, "Device");
  attach("clip.gif", AttachmentRole::screenshot, "The last second");
  attach("state.bin", AttachmentRole::reproduction, "Machine state");
  // render.images gives the test renderer a natural size for each picture, so the pictures take
  // real space in the layout.
  render.images[(draft.directory() / "screen.png").string()] = {960, 720};
  render.images[(draft.directory() / "device.png").string()] = {320, 240};
  render.images[(draft.directory() / "clip.gif").string()] = {640, 360};

  struct Rect {
    float x0, y0, x1, y1;
  };
  const auto outer = [](Rml::Element* e) {
    const auto o = e->GetAbsoluteOffset(), s = e->GetBoxSize();
    return Rect{o.x, o.y, o.x + s.x, o.y + s.y};
  };
  // The area inside a border of the given width, where children show.
  const auto inner = [&](Rml::Element* e, float b) {
    Rect r = outer(e);
    return Rect{r.x0 + b, r.y0 + b, r.x1 - b, r.y1 - b};
  };
  const auto inside = [](Rect in, Rect out) {
    // A half-pixel tolerance absorbs rounding in the layout.
    return in.x0 >= out.x0 - 0.5f && in.y0 >= out.y0 - 0.5f && in.x1 <= out.x1 + 0.5f && in.y1 <= out.y1 + 0.5f;
  };
  // An element counts as shown when its top edge lies inside the view and some of its height
  // overlaps it.
  const auto shows = [](Rect in, Rect view) { return in.y0 >= view.y0 - 0.5f && in.y0 < view.y1 && in.y1 > view.y0; };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window.x) + "x" + std::to_string(c.window.y) + " at " + std::to_string(c.dp_ratio));
    context->SetDimensions(c.window);
    context->SetDensityIndependentPixelRatio(c.dp_ratio);
    Form& f = show();
    // This long refusal, added to three pictures, makes the fields overflow at every size in the
    // list.
    f.rejectSave(std::string(40, 'w') + " could not be written: the disc is full, choose another folder and try again");
    context->Update();
    const Rect window{0, 0, float(c.window.x), float(c.window.y)};
    Rml::Element* panel = byId("panel");
    ASSERT_TRUE(inside(outer(panel), window));
    // Nothing above the buttons is scrolled: they stay where the window shows them.
    EXPECT_EQ(panel->GetScrollTop(), 0);
    for (const char* id : {"save", "cancel"}) {
      SCOPED_TRACE(id);
      const Rect button = outer(byId(id));
      EXPECT_TRUE(inside(button, inner(panel, c.dp_ratio))) << button.x0 << "," << button.y0 << " " << button.x1 << "," << button.y1;
      EXPECT_TRUE(inside(button, window));
      EXPECT_GT(button.x1 - button.x0, 0);
    }
    // The refusal is read where the player pressed Save: right above the buttons' row,
    // below the fields, whole inside the panel, however far the fields scroll.
    const Rect refusal = outer(byId("error"));
    EXPECT_TRUE(inside(refusal, inner(panel, c.dp_ratio))) << refusal.x0 << "," << refusal.y0 << " " << refusal.x1 << "," << refusal.y1;
    EXPECT_LE(refusal.y1, outer(byId("actions")).y0 + 0.5f);
    EXPECT_GE(refusal.y0, outer(byId("fields")).y1 - 0.5f);
    EXPECT_GT(refusal.y1 - refusal.y0, 0);
    EXPECT_GT(refusal.x1 - refusal.x0, 0);
    // The fields scroll between the heading and the buttons; focus brings a field into view.
    Rml::Element* fields = byId("fields");
    EXPECT_GT(fields->GetScrollHeight(), fields->GetClientHeight());
    EXPECT_LE(outer(fields).y1, outer(byId("actions")).y0);
    EXPECT_TRUE(shows(outer(byId("summary")), inner(fields, 0)));
    // Return moves focus from the summary to the description, and the fields must scroll so it is
    // shown.
    key(KI_RETURN);
    context->Update();
    ASSERT_EQ(context->GetFocusElement()->GetId(), "description");
    EXPECT_TRUE(shows(outer(byId("description")), inner(fields, 0)));

    click(byId("save"));
    EXPECT_EQ(f.outcome(), Outcome::save);
    form.reset();
    context->Update();
  }
}

TEST_F(Forms, HostRequestsCloseWithoutInputOnce) {
  Form& f = show();
  // A host request acts like input: the first one fixes the outcome, so the later requestSave
  // leaves cancel.
  f.requestCancel();
  f.requestSave();
  EXPECT_EQ(f.outcome(), Outcome::cancel);
  // show replaces the form, and the new one starts with no outcome, so its requestSave gives save.
  Form& g = show();
  g.requestSave();
  EXPECT_EQ(g.outcome(), Outcome::save);
}

}  // namespace
