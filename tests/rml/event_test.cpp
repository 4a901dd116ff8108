// Events through the tree (capture, target, bubble, stopping), listeners that go with
// their elements, focus and the Tab order, and pointer input.
#include <gtest/gtest.h>

#include <functional>

#include "tests/rml/rml_fixture.h"

namespace {

using rml_test::Library;
using namespace Rml::Input;

// Every test here goes through the Library fixture's show(), context and system log.
class Events : public Library {};

// Logs "<name>:<phase letter>" for each event it sees and can run an action.
struct Probe : rml_test::SelfRemoving {
  // The log is held by reference, so several probes write into one shared sequence in the order
  // the listeners fire.
  Probe(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void ProcessEvent(Rml::Event& e) override {
    // Any phase other than capture or target is logged as 'b' for bubble.
    const char phase = e.GetPhase() == Rml::EventPhase::Capture ? 'c' : e.GetPhase() == Rml::EventPhase::Target ? 't' : 'b';
    log.push_back(name + ":" + phase);
    // The action runs after the entry is logged, so a probe that stops propagation still shows in
    // the log.
    if (action) action(e);
  }
  void OnDetach(Rml::Element* e) override {
    // The base handler is called first, so its bookkeeping, including the detached count the tests
    // read, still runs.
    SelfRemoving::OnDetach(e);
    // The recorded element is cleared only when the detaching element is the one last attached, so
    // a stale detach does not wipe a newer attachment.
    if (e == element) element = nullptr;
  }
  void OnAttach(Rml::Element* e) override {
    SelfRemoving::OnAttach(e);
    // Records the element most recently attached; tests compare it with the expected element and
    // later with null.
    element = e;
  }
  std::vector<std::string>& log;
  std::string name;
  std::function<void(Rml::Event&)> action;
  Rml::Element* element = nullptr;
};

// Three nested blocks give the capture and bubble path document, outer, middle, inner.
const char* kTree = R"(<rml><head><style>
  div, button { display: block; height: 20px; }
  #outer { height: 200px; }
  button { tab-index: auto; }
</style></head><body>
  <div id="outer"><div id="middle"><div id="inner">x</div></div></div>
</body></rml>)";

TEST_F(Events, CaptureRunsRootFirstThenTargetThenBubblesUp) {
  Rml::ElementDocument* d = show(kTree);
  std::vector<std::string> log;
  // Capture and bubble registrations use separate probes with the same name, so the phase letter
  // alone tells them apart in the log.
  Probe doc_c(log, "doc"), doc_b(log, "doc"), outer_c(log, "outer"), outer_b(log, "outer"), inner_c(log, "inner"), inner_b(log, "inner");
  Rml::Element* outer = d->GetElementById("outer");
  Rml::Element* inner = d->GetElementById("inner");
  // The third argument true registers the listener for the capture phase.
  d->AddEventListener(Rml::EventId::Click, &doc_c, true);
  d->AddEventListener(Rml::EventId::Click, &doc_b, false);
  outer->AddEventListener(Rml::EventId::Click, &outer_b, false);
  // On #outer the bubble listener is registered before the capture one; the log still shows
  // capture before target and bubble after.
  outer->AddEventListener(Rml::EventId::Click, &outer_c, true);
  inner->AddEventListener(Rml::EventId::Click, &inner_b, false);
  inner->AddEventListener(Rml::EventId::Click, &inner_c, true);
  // Keydown listeners do not hear clicks.
  Probe key(log, "key");
  inner->AddEventListener(Rml::EventId::Keydown, &key, false);

  inner->Click();
  // At the target both inner listeners fire with phase 't', whichever phase they were registered
  // for. The keydown probe never appears.
  EXPECT_EQ(log, (std::vector<std::string>{"doc:c", "outer:c", "inner:t", "inner:t", "outer:b", "doc:b"}));

  // Stopping in the capture phase keeps the event from the target and from bubbling.
  log.clear();
  outer_c.action = [](Rml::Event& e) { e.StopPropagation(); };
  // DispatchEvent returns false when a listener stopped propagation.
  EXPECT_FALSE(inner->DispatchEvent(Rml::EventId::Click, {}));
  EXPECT_EQ(log, (std::vector<std::string>{"doc:c", "outer:c"}));

  // Stopping at the target: the other listeners of the target still run, nothing bubbles.
  log.clear();
  outer_c.action = nullptr;
  inner_c.action = [](Rml::Event& e) { e.StopPropagation(); };
  inner->Click();
  EXPECT_EQ(log, (std::vector<std::string>{"doc:c", "outer:c", "inner:t"}));

  // Stopping immediately ends even the element's own remaining listeners.
  log.clear();
  inner_c.action = nullptr;
  Probe second(log, "second");
  outer->AddEventListener(Rml::EventId::Click, &second, false);
  outer_b.action = [](Rml::Event& e) { e.StopImmediatePropagation(); };
  inner->Click();
  // The document's capture listener runs and the click reaches the target. Stopping immediately at
  // outer_b keeps both the later-added second listener on the same element and the document's
  // bubble listener from running.
  EXPECT_EQ(log, (std::vector<std::string>{"doc:c", "outer:c", "inner:t", "inner:t", "outer:b"}));
}

TEST_F(Events, ParametersAndTargetReachListeners) {
  Rml::ElementDocument* d = show(kTree);
  std::vector<std::string> log;
  Probe p(log, "p");
  Rml::Element* target = nullptr;
  Rml::Element* current = nullptr;
  int key = -1, ctrl = -1;
  // Captures what a capture listener on the document sees for a keydown aimed at a focused
  // element.
  p.action = [&](Rml::Event& e) {
    target = e.GetTargetElement();
    current = e.GetCurrentElement();
    key = e.GetParameter<int>("key_identifier", -1);
    ctrl = e.GetParameter<int>("ctrl_key", -1);
  };
  d->AddEventListener(Rml::EventId::Keydown, &p, true);
  Rml::Element* inner = d->GetElementById("inner");
  // Keydown goes to the focused element, so focusing #inner makes it the target.
  ASSERT_TRUE(inner->Focus());
  context->ProcessKeyDown(KI_RETURN, KM_CTRL);
  EXPECT_EQ(target, inner);
  // The current element is the document, whose listener is running, while the target stays #inner.
  EXPECT_EQ(current, d);
  EXPECT_EQ(key, int(KI_RETURN));
  // KM_CTRL arrives as the ctrl_key parameter with the value 1.
  EXPECT_EQ(ctrl, 1);
}

TEST_F(Events, ListenersGoWithTheirElements) {
  Rml::ElementDocument* d = show(kTree);
  std::vector<std::string> log;
  Probe on_inner(log, "inner"), on_middle(log, "middle"), on_doc(log, "doc");
  Rml::Element* middle = d->GetElementById("middle");
  Rml::Element* inner = d->GetElementById("inner");
  inner->AddEventListener(Rml::EventId::Click, &on_inner, false);
  middle->AddEventListener(Rml::EventId::Click, &on_middle, false);
  d->AddEventListener(Rml::EventId::Click, &on_doc, false);
  // Adding a listener attaches it at once, so the probe already knows its element.
  EXPECT_EQ(on_inner.element, inner);

  // The inner listener replaces the outer element's content while the click is on its way
  // up: the removed middle element's listener is not called, the event still reaches the
  // document, and both removed listeners are told at once.
  Rml::Element* outer = d->GetElementById("outer");
  // Replacing #outer's content mid-dispatch removes #middle and #inner from the tree while the
  // click is still bubbling.
  on_inner.action = [&](Rml::Event&) { outer->SetInnerRML("<div id=\"fresh\"/>"); };
  inner->Click();
  EXPECT_EQ(log, (std::vector<std::string>{"inner:t", "doc:b"}));
  EXPECT_EQ(on_inner.detached, 1);
  EXPECT_EQ(on_middle.detached, 1);
  EXPECT_EQ(on_inner.element, nullptr);
  EXPECT_EQ(on_middle.element, nullptr);
  EXPECT_EQ(d->GetElementById("inner"), nullptr);
  context->Update();

  // A listener removed by hand hears nothing more and is told once.
  Rml::Element* fresh = d->GetElementById("fresh");
  Probe later(log, "later");
  fresh->AddEventListener(Rml::EventId::Click, &later, false);
  // Removed right after being added, it still gets exactly one detach notice.
  fresh->RemoveEventListener(Rml::EventId::Click, &later, false);
  log.clear();
  fresh->Click();
  EXPECT_EQ(log, (std::vector<std::string>{"doc:b"}));
  EXPECT_EQ(later.detached, 1);

  // Unloading the document tells its listeners too.
  context->UnloadDocument(d);
  EXPECT_EQ(on_doc.detached, 1);
  EXPECT_EQ(on_doc.element, nullptr);
}

// .row elements take part in the Tab order; #plain does not. #hidden is not displayed, #b2 is
// disabled and #r2 is invisible, so only r1, b1, i1 and r3 can take focus.
const char* kForm = R"(<rml><head><style>
  div, button, input { display: block; height: 20px; }
  .row { tab-index: auto; }
  .off { display: none; }
</style></head><body>
  <div class="row" id="r1">one</div>
  <div id="plain">not in the order</div>
  <button id="b1">b</button>
  <div class="row off" id="hidden">hidden</div>
  <input id="i1" type="text"/>
  <button id="b2" disabled="">disabled</button>
  <div class="row" id="r2" style="visibility: hidden">invisible</div>
  <div class="row" id="r3">three</div>
</body></rml>)";

TEST_F(Events, TabFollowsDocumentOrderSkippingWhatCannotTakeFocus) {
  Rml::ElementDocument* d = show(kForm);
  ASSERT_NE(d, nullptr);
  // Gives "none" when nothing has focus, so the recorded sequences stay comparable.
  auto focused = [&] { return context->GetFocusElement() ? context->GetFocusElement()->GetId() : std::string("none"); };
  std::vector<std::string> forward;
  for (int i = 0; i < 5; ++i) {
    context->ProcessKeyDown(KI_TAB, 0);
    forward.push_back(focused());
  }
  // Tab passes over plain, hidden, b2 and r2, and after r3 it wraps to r1.
  EXPECT_EQ(forward, (std::vector<std::string>{"r1", "b1", "i1", "r3", "r1"}));
  std::vector<std::string> back;
  for (int i = 0; i < 4; ++i) {
    context->ProcessKeyDown(KI_TAB, KM_SHIFT);
    back.push_back(focused());
  }
  // Starting from r1, Shift+Tab wraps back to r3 and walks the same order in reverse.
  EXPECT_EQ(back, (std::vector<std::string>{"r3", "i1", "b1", "r1"}));
  // From an element outside the order, Tab goes to the next one after it.
  ASSERT_TRUE(d->GetElementById("plain")->Focus());
  context->ProcessKeyDown(KI_TAB, 0);
  EXPECT_EQ(focused(), "b1");
  EXPECT_TRUE(d->GetElementById("b1")->IsPseudoClassSet("focus"));
  // Focus arriving by Tab sets focus-visible as well as focus.
  EXPECT_TRUE(d->GetElementById("b1")->IsPseudoClassSet("focus-visible"));
  EXPECT_FALSE(d->GetElementById("plain")->IsPseudoClassSet("focus"));
  // A listener that stops Tab keeps the focus where it is.
  std::vector<std::string> log;
  Probe stop(log, "stop");
  stop.action = [](Rml::Event& e) { e.StopPropagation(); };
  d->AddEventListener(Rml::EventId::Keydown, &stop, true);
  // A capture listener on the document that stops the keydown makes ProcessKeyDown return false,
  // and Tab does not move the focus.
  EXPECT_FALSE(context->ProcessKeyDown(KI_TAB, 0));
  EXPECT_EQ(focused(), "b1");
}

TEST_F(Events, FocusRefusesHiddenAndDisabledAndBlurFallsBackToTheDocument) {
  Rml::ElementDocument* d = show(kForm);
  // Focus returns false for an element that is not displayed and for a disabled one.
  EXPECT_FALSE(d->GetElementById("hidden")->Focus());
  EXPECT_FALSE(d->GetElementById("b2")->Focus());
  EXPECT_TRUE(d->GetElementById("r3")->Focus(true));
  std::vector<std::string> log;
  Probe blur(log, "blur"), focus(log, "focus");
  d->GetElementById("r3")->AddEventListener(Rml::EventId::Blur, &blur);
  d->GetElementById("r1")->AddEventListener(Rml::EventId::Focus, &focus);
  EXPECT_TRUE(d->GetElementById("r1")->Focus());
  // Moving focus from r3 to r1 fires the blur on r3 first, then the focus on r1.
  EXPECT_EQ(log, (std::vector<std::string>{"blur:t", "focus:t"}));
  d->GetElementById("r1")->Blur();
  // Blur hands the focus to the document itself, not to null.
  EXPECT_EQ(context->GetFocusElement(), d);
  d->Hide();
  // A hidden document holds no focus, and its elements refuse focus until it is shown again.
  EXPECT_EQ(context->GetFocusElement(), nullptr);
  EXPECT_FALSE(d->GetElementById("r1")->Focus());
}

TEST_F(Events, ModalDocumentHoldsFocusAndTab) {
  Rml::ElementDocument* below = show(kForm);
  Rml::ElementDocument* modal = context->LoadDocumentFromMemory(
      "<rml><body><input id='m1' type='text'/><input id='m2' type='text'/></body></rml>", "modal.rml");
  ASSERT_NE(modal, nullptr);
  modal->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::Document);
  // With Document as the focus flag, showing the modal focuses the modal document itself.
  EXPECT_EQ(context->GetFocusElement(), modal);
  // While the modal is shown, elements of the document below refuse focus.
  EXPECT_FALSE(below->GetElementById("r1")->Focus());
  context->ProcessKeyDown(KI_TAB, 0);
  EXPECT_EQ(context->GetFocusElement()->GetId(), "m1");
  context->ProcessKeyDown(KI_TAB, 0);
  context->ProcessKeyDown(KI_TAB, 0);
  // Tab stays inside the modal: m1, then m2, then back to m1.
  EXPECT_EQ(context->GetFocusElement()->GetId(), "m1");
}

TEST_F(Events, PointerHoverClickAndFocus) {
  Rml::ElementDocument* d = show(R"(<rml><head><style>
    div, button { display: block; height: 40px; }
    button { background-color: #102030; }
    button:hover { background-color: #405060; }
  </style></head><body>
    <div id="top">top</div>
    <button id="btn"><span id="label">Press</span></button>
  </body></rml>)", {200, 200});
  Rml::Element* btn = d->GetElementById("btn");
  std::vector<std::string> log;
  Probe click(log, "click");
  Rml::Element* clicked = nullptr;
  click.action = [&](Rml::Event& e) { clicked = e.GetTargetElement(); };
  btn->AddEventListener(Rml::EventId::Click, &click);

  // The button spans y 40 to 80; its label's text sits at its left.
  context->ProcessMouseMove(10, 50, 0);
  EXPECT_TRUE(btn->IsPseudoClassSet("hover"));
  // Hover covers the element under the pointer and its ancestors up to the document, but not its
  // siblings.
  EXPECT_TRUE(d->IsPseudoClassSet("hover"));
  EXPECT_FALSE(d->GetElementById("top")->IsPseudoClassSet("hover"));
  context->Update();
  // The :hover colour shows in the computed style only after Update.
  EXPECT_EQ(btn->computed().background, (Rml::Colourb{0x40, 0x50, 0x60, 255}));

  context->ProcessMouseButtonDown(0, 0);
  // Pressing the button focuses it before the release.
  EXPECT_EQ(context->GetFocusElement(), btn);
  context->ProcessMouseButtonUp(0, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"click:b"}));
  // The click event targets the label span that was under the pointer, so the button's listener
  // hears it in the bubble phase.
  EXPECT_EQ(clicked, d->GetElementById("label"));

  // Pressed on the button, released elsewhere: no click.
  log.clear();
  context->ProcessMouseButtonDown(0, 0);
  context->ProcessMouseMove(10, 10, 0);
  // Moving off the button while still pressed clears its hover; a release away from where the
  // press began gives no click.
  EXPECT_FALSE(btn->IsPseudoClassSet("hover"));
  context->ProcessMouseButtonUp(0, 0);
  EXPECT_TRUE(log.empty());

  // Leaving the context clears hover.
  context->ProcessMouseLeave();
  EXPECT_EQ(context->GetHoverElement(), nullptr);
  EXPECT_FALSE(d->IsPseudoClassSet("hover"));
}

TEST_F(Events, ALabelHandsTheFocusToItsControl) {
  Rml::ElementDocument* d = show(R"(<rml><head><style>
    label, input { display: block; height: 30px; }
  </style></head><body>
    <label for="summary" id="l1">Summary</label>
    <input type="text" id="summary"/>
    <label for="nothing" id="l2">Nothing</label>
  </body></rml>)", {200, 200});
  // y 10 lies inside the first 30px label, whose for names #summary.
  context->ProcessMouseMove(5, 10, 0);
  context->ProcessMouseButtonDown(0, 0);
  context->ProcessMouseButtonUp(0, 0);
  EXPECT_EQ(context->GetFocusElement(), d->GetElementById("summary"));
  // A label naming no element leaves the focus to the document.
  context->ProcessMouseMove(5, 70, 0);
  context->ProcessMouseButtonDown(0, 0);
  EXPECT_EQ(context->GetFocusElement(), d);
}

TEST_F(Events, WheelScrollsTheNearestScrollingBox) {
  Rml::ElementDocument* d = show(R"(<rml><head><style>
    div { display: block; }
    #box { height: 100px; overflow-y: auto; font-size: 10px; }
    .item { height: 50px; }
  </style></head><body>
    <div id="box"><div class="item"/><div class="item"/><div class="item"/><div class="item" id="last"/></div>
  </body></rml>)", {200, 300});
  Rml::Element* box = d->GetElementById("box");
  // Four 50px items give 200 of content in the 100px box.
  EXPECT_FLOAT_EQ(box->GetScrollHeight(), 200);
  context->ProcessMouseMove(20, 20, 0);
  // One notch scrolls three lines of the box's font size: 30 pixels.
  EXPECT_FALSE(context->ProcessMouseWheel({0, 1}, 0));
  EXPECT_FLOAT_EQ(box->GetScrollTop(), 30);
  context->ProcessMouseWheel({0, 10}, 0);
  // Ten notches would be 300 pixels, but the scroll stops at 200 - 100 = 100.
  EXPECT_FLOAT_EQ(box->GetScrollTop(), 100);
  context->Update();
  // The last item sits at 150 within the box; scrolled by 100, it shows at y 50.
  EXPECT_EQ(rml_test::rectOf(d->GetElementById("last")), (rml_test::Rect{0, 50, 200, 50}));
  // Scrolling into view from code: the first item back at the top edge.
  box->GetChild(0)->ScrollIntoView(true);
  // true aligns the item's top with the box's top, which for the first item is scroll 0.
  EXPECT_FLOAT_EQ(box->GetScrollTop(), 0);
  Rml::ScrollIntoViewOptions nearest;
  nearest.vertical = Rml::ScrollAlignment::Nearest;
  d->GetElementById("last")->ScrollIntoView(nearest);
  // The last item spans 150 to 200. Nearest alignment scrolls just enough to bring its bottom edge
  // to the box's bottom, 200 - 100 = 100.
  EXPECT_FLOAT_EQ(box->GetScrollTop(), 100);
}

}  // namespace
