// Editing in the one-line input and the multi-line text area: typing, caret moves,
// selection, the clipboard and the length limit.
#include <gtest/gtest.h>

#include "tests/rml/rml_fixture.h"

namespace {

using rml_test::Library;
using namespace Rml::Input;

class TextEdit : public Library {
 protected:
  Rml::ElementFormControl* control(const char* id) {
    return dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById(id));
  }
  void keys(std::initializer_list<KeyIdentifier> list, int mods = 0) {
    for (KeyIdentifier k : list) context->ProcessKeyDown(k, mods);
  }
  void type(const char* text) { context->ProcessTextInput(text); }
  Rml::ElementDocument* doc = nullptr;
};

const char* kControls = R"(<rml><head><style>
  input, textarea { display: block; font-size: 16px; }
  #area { width: 400px; height: 200px; }
</style></head><body>
  <input id="line" type="text" maxlength="10"/>
  <input id="secret" type="password"/>
  <textarea id="area"></textarea>
  <input id="locked" type="text" value="fixed" disabled=""/>
</body></rml>)";

TEST_F(TextEdit, TypingMovingAndDeletingInTheInput) {
  doc = show(kControls);
  Rml::ElementFormControl* line = control("line");
  ASSERT_TRUE(line->Focus());
  type("hello");
  type(" world");
  EXPECT_EQ(line->GetValue(), "hello worl");  // maxlength 10 cuts the rest
  EXPECT_EQ(line->caret(), 10);
  keys({KI_BACK, KI_BACK});
  EXPECT_EQ(line->GetValue(), "hello wo");
  keys({KI_HOME});
  EXPECT_EQ(line->caret(), 0);
  keys({KI_RIGHT, KI_RIGHT});
  type("X");
  EXPECT_EQ(line->GetValue(), "heXllo wo");
  keys({KI_DELETE});
  EXPECT_EQ(line->GetValue(), "heXlo wo");
  keys({KI_END});
  keys({KI_LEFT}, KM_CTRL);  // to the start of "wo"
  EXPECT_EQ(line->caret(), 6);
  keys({KI_BACK}, KM_CTRL);  // the word before and its blank go
  EXPECT_EQ(line->GetValue(), "wo");
  EXPECT_EQ(line->caret(), 0);
  // Control characters and new lines never enter a one-line input.
  type("a\nb\x01");
  EXPECT_EQ(line->GetValue(), "a bwo");
  EXPECT_EQ(line->GetAttribute<Rml::String>("value", ""), "a bwo");
}

TEST_F(TextEdit, MaxLengthCountsCodepointsAndAppliesToPastes) {
  doc = show(kControls);
  Rml::ElementFormControl* line = control("line");
  ASSERT_TRUE(line->Focus());
  type("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");  // eight e-acute, 16 bytes
  EXPECT_EQ(line->GetValue().size(), 16u);
  Rml::GetSystemInterface()->SetClipboardText("12345");
  keys({KI_V}, KM_CTRL);
  EXPECT_EQ(line->GetValue(), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "12");
  // A full field still takes a replacement of its selection.
  keys({KI_LEFT, KI_LEFT, KI_LEFT}, KM_SHIFT);
  EXPECT_EQ(line->GetSelectedText(), "\xC3\xA9" "12");
  type("Z");
  EXPECT_EQ(line->GetValue(), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9Z");
  // Caret steps never split a codepoint.
  keys({KI_LEFT, KI_LEFT});
  EXPECT_EQ(line->caret(), 12);
}

TEST_F(TextEdit, SelectionAndClipboard) {
  doc = show(kControls);
  Rml::ElementFormControl* line = control("line");
  ASSERT_TRUE(line->Focus());
  type("one two");
  keys({KI_LEFT, KI_LEFT, KI_LEFT}, KM_SHIFT);
  EXPECT_EQ(line->GetSelectedText(), "two");
  keys({KI_C}, KM_CTRL);
  Rml::String clip;
  Rml::GetSystemInterface()->GetClipboardText(clip);
  EXPECT_EQ(clip, "two");
  keys({KI_X}, KM_CTRL);
  EXPECT_EQ(line->GetValue(), "one ");
  keys({KI_HOME});
  keys({KI_V}, KM_CTRL);
  EXPECT_EQ(line->GetValue(), "twoone ");
  keys({KI_A}, KM_CTRL);
  EXPECT_EQ(line->GetSelectedText(), "twoone ");
  // Left without Shift collapses a selection to its start.
  keys({KI_LEFT});
  EXPECT_EQ(line->caret(), 0);
  EXPECT_EQ(line->GetSelectedText(), "");
  // A password field never gives its text to the clipboard.
  Rml::ElementFormControl* secret = control("secret");
  ASSERT_TRUE(secret->Focus());
  type("hunter2");
  keys({KI_A}, KM_CTRL);
  keys({KI_C}, KM_CTRL);
  Rml::GetSystemInterface()->GetClipboardText(clip);
  EXPECT_EQ(clip, "two");
  EXPECT_EQ(secret->displayText(), "*******");
}

TEST_F(TextEdit, TextAreaLinesCaretAndVerticalMoves) {
  doc = show(kControls);
  Rml::ElementFormControl* area = control("area");
  ASSERT_TRUE(area->Focus());
  type("first");
  keys({KI_RETURN});
  type("second line");
  keys({KI_NUMPADENTER});
  type("x");
  EXPECT_EQ(area->GetValue(), "first\nsecond line\nx");
  context->Update();
  ASSERT_EQ(area->lines().size(), 3u);
  EXPECT_EQ(area->lines()[1].begin, 6);
  EXPECT_EQ(area->lines()[1].end, 17);
  const float lh = area->lineHeight();
  EXPECT_GT(lh, 0);
  EXPECT_FLOAT_EQ(area->lines()[2].y, 2 * lh);
  // Up from the end of "x" lands at the start of line 2 area (x is one glyph wide, so the
  // nearest boundary in "second line" is after its first letter or before it).
  keys({KI_UP});
  EXPECT_GE(area->caret(), 6);
  EXPECT_LE(area->caret(), 7);
  keys({KI_END});
  EXPECT_EQ(area->caret(), 17);
  keys({KI_UP});  // "first" is shorter: the caret stops at its end
  EXPECT_EQ(area->caret(), 5);
  keys({KI_DOWN});  // and comes back to the column it had
  EXPECT_EQ(area->caret(), 17);
  keys({KI_HOME});
  EXPECT_EQ(area->caret(), 6);
  keys({KI_DOWN, KI_DOWN}, KM_SHIFT);
  EXPECT_EQ(area->GetSelectedText(), "second line\nx");
  keys({KI_BACK});
  EXPECT_EQ(area->GetValue(), "first\n");
  keys({KI_UP});
  EXPECT_EQ(area->caret(), 0);
}

TEST_F(TextEdit, TextAreaWrapsLongLinesAtBlanks) {
  doc = show(kControls);
  Rml::ElementFormControl* area = control("area");
  ASSERT_TRUE(area->Focus());
  // Twenty words of eight letters: far wider than 400 pixels at 16 pixels a letter-ish.
  std::string text;
  for (int i = 0; i < 20; ++i) text += "abcdefgh ";
  type(text.c_str());
  context->Update();
  ASSERT_GT(area->lines().size(), 2u);
  for (const auto& l : area->lines()) {
    // Every wrapped line starts at a word.
    EXPECT_EQ(l.begin % 9, 0) << l.begin;
  }
}

TEST_F(TextEdit, ClicksPlaceTheCaretAndDragsSelect) {
  doc = show(kControls);
  Rml::ElementFormControl* line = control("line");
  ASSERT_TRUE(line->Focus());
  type("abcdef");
  context->Update();
  const Rml::Vector2f at = line->GetAbsoluteOffset();
  const Rml::Box& b = line->box();
  const float x0 = at.x + b.border[3] + b.padding[3];
  // A press just right of the third letter's middle puts the caret after it.
  const float third_end = line->caretPoint(3).x;
  context->ProcessMouseMove(int(x0 + third_end + 1), int(at.y + 3), 0);
  context->ProcessMouseButtonDown(0, 0);
  EXPECT_EQ(line->caret(), 3);
  context->ProcessMouseMove(int(x0 + line->caretPoint(6).x + 2), int(at.y + 3), 0);
  context->ProcessMouseButtonUp(0, 0);
  EXPECT_EQ(line->GetSelectedText(), "def");
}

TEST_F(TextEdit, DisabledControlsTakeNoText) {
  doc = show(kControls);
  Rml::ElementFormControl* locked = control("locked");
  EXPECT_FALSE(locked->Focus());
  EXPECT_EQ(locked->GetValue(), "fixed");
  // Focused elsewhere, text goes there and not into the locked field.
  ASSERT_TRUE(control("line")->Focus());
  type("x");
  EXPECT_EQ(locked->GetValue(), "fixed");
}

TEST_F(TextEdit, ChangeEventsCarryTheValue) {
  doc = show(kControls);
  Rml::ElementFormControl* line = control("line");
  struct L : rml_test::SelfRemoving {
    std::vector<std::string> values;
    void ProcessEvent(Rml::Event& e) override { values.push_back(e.GetParameter<Rml::String>("value", "?")); }
  } listener;
  line->AddEventListener(Rml::EventId::Change, &listener);
  ASSERT_TRUE(line->Focus());
  type("a");
  type("b");
  keys({KI_BACK});
  keys({KI_LEFT});  // a caret move changes nothing
  EXPECT_EQ(listener.values, (std::vector<std::string>{"a", "ab", "a"}));
}

}  // namespace
