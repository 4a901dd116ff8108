// Documents: reading RML, the element tree and its queries, inner RML both ways, and
// the refusal of malformed documents.
#include <gtest/gtest.h>

#include "tests/rml/rml_fixture.h"

namespace {

using rml_test::Library;

// Every test here goes through the Library fixture's show(), context and system log.
class Document : public Library {};

// One document that exercises each reader feature: an entity in the title, body id and classes,
// nested ids, an attribute with an empty value, text entities, input and textarea values, and void
// tags written both with and without a closing slash.
const char* kDoc = R"(<rml>
<head><title>Menu &amp; more</title>
<style>
  div { display: block; }
</style>
</head>
<body id="menu" class="dark wide">
  <div id="a" class="x y"><span>one</span><span id="b">two</span></div>
  <tab-bar><tab>First</tab><tab selected="">Second</tab></tab-bar>
  <p id="text">5 &lt; 6 &amp;&amp; &quot;q&quot; &#183; &#x41;&nbsp;z</p>
  <input type="text" id="field" value="v&amp;w" maxlength="8"/>
  <textarea id="area">line 1
line 2 &lt;b&gt;</textarea>
  <img src="pic.png">
  <br/>
</body>
</rml>)";

TEST_F(Document, ReadsTreeWithIdsClassesAttributesAndEntities) {
  Rml::ElementDocument* d = show(kDoc);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetTitle(), "Menu & more");
  EXPECT_EQ(d->GetId(), "menu");
  EXPECT_TRUE(d->IsClassSet("dark"));
  EXPECT_TRUE(d->IsClassSet("wide"));
  // Class checks match whole names, so "dar", a prefix of "dark", is not set.
  EXPECT_FALSE(d->IsClassSet("dar"));

  Rml::Element* a = d->GetElementById("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetTagName(), "div");
  EXPECT_EQ(a->GetClassNames(), "x y");
  EXPECT_EQ(a->GetNumChildren(), 2);
  EXPECT_EQ(d->GetElementById("b")->GetParentNode(), a);
  EXPECT_EQ(d->GetElementById("b")->GetOwnerDocument(), d);

  Rml::ElementList tabs;
  d->GetElementsByTagName(tabs, "tab");
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_FALSE(tabs[0]->HasAttribute("selected"));
  EXPECT_TRUE(tabs[1]->HasAttribute("selected"));
  // selected="" makes the attribute present with an empty value, so the "absent" default is not
  // returned.
  EXPECT_EQ(tabs[1]->GetAttribute<Rml::String>("selected", "absent"), "");

  // Entities: named, decimal and hexadecimal; &nbsp; is U+00A0.
  auto* text = dynamic_cast<Rml::ElementText*>(d->GetElementById("text")->GetChild(0));
  ASSERT_NE(text, nullptr);
  // The paragraph's only child is its text node. &amp;&amp; gives two ampersands, &#x41; gives A,
  // and &#183; and &nbsp; come out as their UTF-8 bytes.
  EXPECT_EQ(text->GetText(), "5 < 6 && \"q\" \xC2\xB7 A\xC2\xA0z");

  auto* field = dynamic_cast<Rml::ElementFormControl*>(d->GetElementById("field"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetValue(), "v&w");
  // maxlength is read as the integer 8 from its attribute text.
  EXPECT_EQ(field->maxLength(), 8);
  auto* area = dynamic_cast<Rml::ElementFormControl*>(d->GetElementById("area"));
  ASSERT_NE(area, nullptr);
  // The textarea keeps its newline, and &lt;b&gt; becomes literal text rather than a <b> element.
  EXPECT_EQ(area->GetValue(), "line 1\nline 2 <b>");

  // Void tags without a closing slash still end where they start.
  Rml::ElementList imgs, brs;
  d->GetElementsByTagName(imgs, "img");
  d->GetElementsByTagName(brs, "br");
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_EQ(imgs[0]->GetNumChildren(), 0);
  EXPECT_EQ(brs.size(), 1u);
  // There are two hops because the whitespace between <img> and <br/> sits between them as a
  // sibling. If <img> had swallowed what follows it as children, this check and the zero child
  // count would both fail.
  EXPECT_EQ(imgs[0]->GetNextSibling()->GetNextSibling(), brs[0]);
}

TEST_F(Document, InnerRmlRoundTrips) {
  Rml::ElementDocument* d = show("<rml><body><div id='host'></div></body></rml>");
  ASSERT_NE(d, nullptr);
  Rml::Element* host = d->GetElementById("host");
  // Each markup reads back exactly as written (canonical: double quotes, entities for
  // the four special characters, closing tags written out).
  const char* cases[] = {
      "",
      "plain text",
      "<select-button adjust=\"title:speed\"><key>Speed &amp; feel</key><value></value></select-button>",
      "<div class=\"section-heading spaced\">Enhancements</div><p class=\"hint\">a &lt; b &gt; c &quot;d&quot;</p>",
      "<div id=\"x\"><span>nested <b>deep</b> text</span></div>tail",
      "<img src=\"a.png\"/><br/>",
      "<input type=\"text\" value=\"x&amp;y\"/>",
      "<textarea id=\"t\">two\nlines &lt;</textarea>",
  };
  for (const char* rml : cases) {
    // Each case is already in canonical form, so setting it and reading it back must give the same
    // string, including the empty one.
    host->SetInnerRML(rml);
    EXPECT_EQ(host->GetInnerRML(), rml);
  }
  // Other spellings come back in the canonical form.
  host->SetInnerRML("<div class='a'>x</div><img src='b.png'>");
  // Single quotes are written back as double quotes, and an <img> with no slash is written as
  // self-closing.
  EXPECT_EQ(host->GetInnerRML(), "<div class=\"a\">x</div><img src=\"b.png\"/>");
  host->SetInnerRML("&#183;&apos;");
  // &#183; is stored decoded and written back as raw UTF-8. &apos; comes back as a plain
  // apostrophe, because output escapes only &, <, > and ".
  EXPECT_EQ(host->GetInnerRML(), "\xC2\xB7'");
  // Written elements are live: queryable by id.
  host->SetInnerRML("<div><span id=\"deep\">x</span></div>");
  // Elements created by SetInnerRML join the document's id lookup and owner link.
  ASSERT_NE(d->GetElementById("deep"), nullptr);
  EXPECT_EQ(d->GetElementById("deep")->GetOwnerDocument(), d);
}

TEST_F(Document, AttributesClassesAndPseudoClassesFromCode) {
  Rml::ElementDocument* d = show("<rml><body><div id='e' class='a'></div></body></rml>");
  Rml::Element* e = d->GetElementById("e");
  e->SetClass("b", true);
  e->SetClass("a", false);
  // Adding "b" a second time leaves a single copy, and the class attribute mirrors the class set.
  e->SetClass("b", true);
  EXPECT_EQ(e->GetClassNames(), "b");
  EXPECT_EQ(e->GetAttribute<Rml::String>("class", ""), "b");

  e->SetClassNames("p  q p");
  // Duplicates are dropped and runs of spaces collapse: "p  q p" becomes "p q".
  EXPECT_EQ(e->GetClassNames(), "p q");
  EXPECT_EQ(e->GetAttribute<Rml::String>("class", ""), "p q");
  e->SetClassNames("b");

  e->SetAttribute("count", 7);
  EXPECT_EQ(e->GetAttribute<int>("count", 0), 7);
  // An int argument is stored as an INT variant, not as text.
  EXPECT_EQ(e->GetAttribute("count")->GetType(), Rml::Variant::INT);
  // An empty string still counts as a present attribute, the same as selected="".
  e->SetAttribute("disabled", Rml::String());
  EXPECT_TRUE(e->HasAttribute("disabled"));
  e->RemoveAttribute("disabled");
  EXPECT_FALSE(e->HasAttribute("disabled"));

  // Each pseudo-class starts unset and toggles on its own.
  for (const char* p : {"shown", "selected", "disabled"}) {
    EXPECT_FALSE(e->IsPseudoClassSet(p));
    e->SetPseudoClass(p, true);
    EXPECT_TRUE(e->IsPseudoClassSet(p));
    e->SetPseudoClass(p, false);
    EXPECT_FALSE(e->IsPseudoClassSet(p));
  }
  // Properties from code win over the sheets and can be taken back.
  e->SetProperty("display", "none");
  // computed() reflects a property set from code only after Update.
  context->Update();
  EXPECT_EQ(e->computed().display, Rml::style::Display::None);
  EXPECT_FALSE(e->IsVisible());
  e->RemoveProperty("display");
  context->Update();
  EXPECT_NE(e->computed().display, Rml::style::Display::None);
  // Shorthands and keyword properties come off whole.
  e->SetProperty("visibility", "hidden");
  e->SetProperty("padding", "4px");
  context->Update();
  EXPECT_FALSE(e->computed().visible);
  // The padding shorthand sets all four sides, and index 3 is one of them. Removing "padding" must
  // clear all four together, which brings the value back to 0.
  EXPECT_FLOAT_EQ(e->computed().padding[3].value, 4);
  e->RemoveProperty("visibility");
  e->RemoveProperty("padding");
  context->Update();
  EXPECT_TRUE(e->computed().visible);
  EXPECT_FLOAT_EQ(e->computed().padding[3].value, 0);
  // "wide" is not a length, so SetProperty returns false and logs the whole declaration.
  EXPECT_FALSE(e->SetProperty("width", "wide"));
  EXPECT_TRUE(system.logged("cannot read property 'width: wide'"));
}

TEST_F(Document, MalformedDocumentsAreRefusedWithTheirFault) {
  // A fresh context, so that GetNumDocuments at the end counts only what these refused loads left
  // behind.
  context = Rml::CreateContext("bad", {100, 100});
  const struct {
    const char* rml;
    const char* message;
  } cases[] = {
      {"<rml><body><div></body></rml>", "line 1: </body> closes <div>"},
      {"<rml><body>\n<p>text\n</rml>", "line 3: </rml> closes <p>"},
      {"<rml><body><div id=\"x></div></body></rml>", "attribute 'id' value is not closed"},
      {"<rml><body><div", "tag <div> is not closed with '>'"},
      {"<rml><body></body>", "<rml> is not closed"},
      {"<rml><head></head></rml>", "the document has no <body>"},
      {"<rml><body>< div></body></rml>", "'<' that starts no tag"},
      {"<rml><body><!-- open</body></rml>", "comment is not closed"},
      {"<rml><body></span></body></rml>", "</span> closes <body>"},
  };
  for (const auto& c : cases) {
    // The log is cleared per case so that logged() matches only this case's messages.
    system.log.clear();
    EXPECT_EQ(context->LoadDocumentFromMemory(c.rml, "bad.rml"), nullptr) << c.rml;
    EXPECT_TRUE(system.logged("document bad.rml refused: ")) << c.rml;
    // On failure this prints the last logged message, the second half of the log's final entry.
    EXPECT_TRUE(system.logged(c.message)) << c.rml << " -> " << (system.log.empty() ? "" : system.log.back().second);
  }
  // No refused document stays in the context.
  EXPECT_EQ(context->GetNumDocuments(), 0);
  EXPECT_EQ(context->LoadDocument("/nonexistent/menu.rml"), nullptr);
  EXPECT_TRUE(system.logged("cannot read document /nonexistent/menu.rml"));
}

TEST_F(Document, NestingDepthAndContextSizeAreBounded) {
  // A negative width is clamped to 0 and logged, and the height of 10 is kept.
  context = Rml::CreateContext("deep", {-5, 10});
  EXPECT_TRUE(system.logged("context 'deep' size -5x10 is below 0x0"));
  EXPECT_EQ(context->GetDimensions(), (Rml::Vector2i{0, 10}));
  auto nested = [](int n) {
    std::string s = "<rml><body>";
    for (int i = 0; i < n; ++i) s += "<div>";
    for (int i = 0; i < n; ++i) s += "</div>";
    return s + "</body></rml>";
  };
  EXPECT_NE(context->LoadDocumentFromMemory(nested(200), "ok.rml"), nullptr);
  // 200 nested divs load, but 300 pass the 256-element depth limit and the whole document is
  // refused.
  EXPECT_EQ(context->LoadDocumentFromMemory(nested(300), "deep.rml"), nullptr);
  EXPECT_TRUE(system.logged("<div> nests deeper than 256 elements"));
}

TEST_F(Document, BadInnerRmlKeepsWhatWasReadAndLogs) {
  Rml::ElementDocument* d = show("<rml><body><div id='host'></div></body></rml>");
  Rml::Element* host = d->GetElementById("host");
  host->SetInnerRML("<b>ok</b><i>cut");
  EXPECT_TRUE(system.logged("inner RML of <div id=host>: line 1: <i> is not closed"));
  // Reading stops at the fault but keeps what it built: <b> and the unclosed <i> both remain as
  // children.
  EXPECT_EQ(host->GetNumChildren(), 2);
  EXPECT_EQ(host->GetChild(0)->GetTagName(), "b");
}

TEST_F(Document, EncodeAndDecode) {
  // <, >, & and " are escaped, but the apostrophe is left as is.
  EXPECT_EQ(Rml::StringUtilities::EncodeRml("<a href=\"x\">&</a>'"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;'");
  // Unknown entities such as &bogus; and a lone & pass through unchanged, while named, decimal and
  // hex entities are decoded.
  EXPECT_EQ(Rml::StringUtilities::DecodeRml("&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&bogus; & x"), "<>&\"'AB&bogus; & x");
}

TEST_F(Document, MovedSubtreesKeepNoLinkToBoxesThatWent) {
  Rml::ElementDocument* d = show(R"(<rml><head><style>div { display: block; }</style></head><body>
    <div id="pos" style="position: relative"><div id="host"><div id="abs" style="position: absolute; left: 5px; top: 5px;
      width: 10px; height: 10px; background-color: #fff"/>text</div></div>
    <div id="hidden" style="display: none"/><div id="shown"/>
  </body></rml>)");
  // Render first so that #abs is laid out against the relatively positioned #pos before it moves.
  context->Render();
  Rml::Element* pos = d->GetElementById("pos");
  // The absolute box was placed against `pos`; move its subtree out, then let `pos` go.
  d->GetElementById("hidden")->AppendChild(pos->RemoveChild(d->GetElementById("host")));
  d->RemoveChild(pos);
  context->Update();
  context->Render();
  // Under the hidden parent, #abs has no layout at all rather than a leftover placement from the
  // removed #pos.
  EXPECT_FALSE(d->GetElementById("abs")->box().laid_out);
  // Shown again, it is placed against the document.
  d->GetElementById("shown")->AppendChild(d->GetElementById("hidden")->RemoveChild(d->GetElementById("host")));
  context->Update();
  context->Render();
  // With no positioned ancestor left, the absolute box is placed at its left and top offsets from
  // the document.
  EXPECT_EQ(rml_test::rectOf(d->GetElementById("abs")), (rml_test::Rect{5, 5, 10, 10}));
}

TEST_F(Document, TreeEditsFromCode) {
  Rml::ElementDocument* d = show("<rml><body><div id='list'><p id='one'/></div></body></rml>");
  Rml::Element* list = d->GetElementById("list");
  // AppendChild returns the element it attached, so it can be named right away.
  Rml::Element* two = list->AppendChild(d->CreateElement("p"));
  two->SetId("two");
  // Inserting before the first child puts the new element at the front.
  Rml::Element* zero = list->InsertBefore(d->CreateElement("p"), list->GetFirstChild());
  zero->SetId("zero");
  // Empty elements are written with explicit closing tags, in child order.
  EXPECT_EQ(list->GetInnerRML(), "<p id=\"zero\"></p><p id=\"one\"></p><p id=\"two\"></p>");
  // RemoveChild hands ownership back; the taken element loses its parent and drops out of the id
  // lookup.
  Rml::ElementPtr taken = list->RemoveChild(d->GetElementById("one"));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->GetParentNode(), nullptr);
  EXPECT_EQ(d->GetElementById("one"), nullptr);
  // Removing an element that is no longer a child returns null.
  EXPECT_EQ(list->RemoveChild(taken.get()), nullptr);
  // The remaining siblings are linked to each other again.
  EXPECT_EQ(two->GetPreviousSibling(), zero);
}

}  // namespace
