/*
 * Reads RML text into element trees by recursive descent over the text, moving forward only. Runs
 * between tags become decoded text nodes, comments and declarations are skipped, and each tag
 * becomes an element with its attributes, made through makeElement. Void and '/>' tags take no
 * children, raw-text tags take everything up to their closing tag as one value, and other tags
 * recurse until their matching close. Only the first fault is kept, with its line. parseDocument
 * parses into a scratch tree, applies the head's title and style sheets, then moves the body into
 * the document.
 */
#include "rml/markup.h"

#include <cctype>
#include <fmt/format.h>

namespace Rml::markup {
namespace {

// Void tags never take children, and a stray closing tag for one, such as </br>, is ignored rather
// than reported.
bool isVoid(const String& tag) { return tag == "input" || tag == "img" || tag == "br" || tag == "link" || tag == "meta" || tag == "hr"; }
// Inside these tags no markup is read: the text runs unparsed to the first closing tag of the same
// name.
bool isRawText(const String& tag) { return tag == "style" || tag == "textarea" || tag == "script"; }

bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '.'; }

// Tag and attribute names are lowercased, so <DIV Class=x> and <div class=x> read the same.
String lower(String s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Deeper markup is refused rather than read by ever deeper recursion.
constexpr int kMaxDepth = 256;

// State of one parse: pos moves only forward through text, error holds the first failure message,
// and depth counts the elements being recursed into.
struct Parser {
  const String& text;
  std::size_t pos = 0;
  String error;
  int depth = 0;

  // Counts newlines before `at` to give a 1-based line; it walks from the start each time, but
  // only runs when a message is made.
  int line(std::size_t at) const {
    int n = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) n += text[i] == '\n';
    return n;
  }
  // Keeps only the first message, so callers unwinding after an inner failure do not overwrite it;
  // always returns false so callers can return it directly.
  bool fail(std::size_t at, const String& what) {
    if (error.empty()) error = fmt::format("line {}: {}", line(at), what);
    return false;
  }
  bool at(const char* s) const { return text.compare(pos, std::char_traits<char>::length(s), s) == 0; }
  void skipSpace() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  String name() {
    const std::size_t b = pos;
    while (pos < text.size() && nameChar(text[pos])) ++pos;
    return text.substr(b, pos - b);
  }

  struct Tag {
    String name;
    std::vector<std::pair<String, String>> attributes;
    bool closing = false, self_closing = false;
    // Offset of the '<', used to name the line in messages.
    std::size_t start = 0;
  };

  // At '<' of a tag (not a comment). Reads it whole.
  bool readTag(Tag& t) {
    t.start = pos;
    ++pos;
    // A '/' right after '<' marks a closing tag; its name is then read the same way.
    if (pos < text.size() && text[pos] == '/') t.closing = true, ++pos;
    t.name = lower(name());
    if (t.name.empty()) return fail(t.start, "'<' that starts no tag");
    for (;;) {
      skipSpace();
      if (pos >= text.size()) return fail(t.start, "tag <" + t.name + "> is not closed with '>'");
      if (text[pos] == '>') {
        ++pos;
        return true;
      }
      if (at("/>")) {
        pos += 2;
        t.self_closing = true;
        return true;
      }
      // Closing tags take no attributes, only spaces before '>' or '/>'.
      if (t.closing) return fail(pos, "unexpected text in closing tag </" + t.name + ">");
      const std::size_t attr_at = pos;
      String attr = lower(name());
      if (attr.empty()) return fail(attr_at, fmt::format("unexpected character '{}' in tag <{}>", text[pos], t.name));
      skipSpace();
      String value;
      // An attribute with no '=' keeps an empty value, so <input disabled> gives ("disabled", "").
      if (pos < text.size() && text[pos] == '=') {
        ++pos;
        skipSpace();
        if (pos >= text.size()) return fail(attr_at, "attribute '" + attr + "' has no value");
        const char q = text[pos];
        if (q == '"' || q == '\'') {
          // A quoted value ends at the next quote of the same kind, so the other kind may appear
          // inside; entities in it are decoded.
          const std::size_t end = text.find(q, pos + 1);
          if (end == String::npos) return fail(attr_at, "attribute '" + attr + "' value is not closed");
          value = StringUtilities::DecodeRml(text.substr(pos + 1, end - pos - 1));
          pos = end + 1;
        } else {
          const std::size_t b = pos;
          while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos])) && text[pos] != '>' && !at("/>")) ++pos;
          value = StringUtilities::DecodeRml(text.substr(b, pos - b));
        }
      }
      // Duplicate attributes are all kept, and later passed to SetAttribute in source order.
      t.attributes.emplace_back(std::move(attr), std::move(value));
    }
  }

  // Skips comments, declarations and processing instructions at pos; true when one was skipped.
  bool skipSpecial() {
    if (at("<!--")) {
      const std::size_t end = text.find("-->", pos + 4);
      // Returns true even on failure so the caller does not try to read a tag here; it checks
      // error to tell the two apart.
      if (end == String::npos) return fail(pos, "comment is not closed"), true;
      pos = end + 3;
      return true;
    }
    // Any other '<!' or '<?' runs to the first '>' after it.
    if (at("<?") || at("<!")) {
      const std::size_t end = text.find('>', pos);
      if (end == String::npos) return fail(pos, "declaration is not closed"), true;
      pos = end + 1;
      return true;
    }
    return false;
  }

  // Reads raw text up to the closing tag of `tag`.
  bool rawText(const String& tag, String& out) {
    const String close = "</" + tag;
    std::size_t end = pos;
    for (;;) {
      // Each '</' is compared with the tag's name case-insensitively; others, such as '</b>'
      // inside a script, are stepped over.
      end = text.find("</", end);
      if (end == String::npos) return fail(pos, "<" + tag + "> is not closed");
      if (lower(text.substr(end, close.size())) == close) break;
      end += 2;
    }
    // The raw text is kept undecoded here; pos is left at the closing tag, which readTag then
    // consumes.
    out = text.substr(pos, end - pos);
    pos = end;
    Tag t;
    return readTag(t);
  }

  // Reads nodes into `parent` until the closing tag of `until` (or the end for "").
  bool nodes(Element& parent, const String& until) {
    while (pos < text.size()) {
      if (text[pos] != '<') {
        // Text up to the next '<', or to the end, becomes one decoded text node, whitespace
        // included.
        const std::size_t end = text.find('<', pos);
        const String raw = text.substr(pos, end == String::npos ? String::npos : end - pos);
        pos = end == String::npos ? text.size() : end;
        parent.AppendChild(std::make_unique<ElementText>(StringUtilities::DecodeRml(raw)));
        continue;
      }
      if (skipSpecial()) {
        if (!error.empty()) return false;
        continue;
      }
      Tag t;
      if (!readTag(t)) return false;
      if (t.closing) {
        // A closing tag that matches `until` ends this level; any other non-void closing tag is a
        // fault.
        if (t.name == until) return true;
        if (isVoid(t.name)) continue;
        if (until.empty()) return fail(t.start, "</" + t.name + "> closes nothing");
        return fail(t.start, "</" + t.name + "> closes <" + until + ">");
      }
      ElementPtr e = makeElement(t.name);
      for (auto& [k, v] : t.attributes) e->SetAttribute(k, v);
      Element* added = parent.AppendChild(std::move(e));
      if (t.self_closing || isVoid(t.name)) continue;
      if (isRawText(t.name)) {
        String raw;
        if (!rawText(t.name, raw)) return false;
        // Form controls take the decoded text as their value; other raw-text elements such as
        // style and script get it as one undecoded text child.
        if (auto* control = dynamic_cast<ElementFormControl*>(added)) control->SetValue(StringUtilities::DecodeRml(raw));
        else added->AppendChild(std::make_unique<ElementText>(raw));
        continue;
      }
      // Depth rises only for elements that recurse, so void, self-closing and raw-text tags do not
      // count toward the limit.
      if (++depth > kMaxDepth) return fail(t.start, fmt::format("<{}> nests deeper than {} elements", t.name, kMaxDepth));
      if (!nodes(*added, t.name)) return false;
      --depth;
    }
    // Running out of text is only a fault when some element is still open.
    if (!until.empty()) return fail(pos, "<" + until + "> is not closed");
    return true;
  }
};

// Only direct children of head are read, in order, so style sheets are parsed in the order they
// appear.
void applyHead(Element& head, ElementDocument& doc) {
  for (int i = 0; i < head.GetNumChildren(); ++i) {
    Element* e = head.GetChild(i);
    if (e->GetTagName() == "title") {
      String t;
      for (int k = 0; k < e->GetNumChildren(); ++k)
        if (auto* tx = dynamic_cast<ElementText*>(e->GetChild(k))) t += tx->GetText();
      doc.SetTitle(t);
    } else if (e->GetTagName() == "link") {
      const String type = lower(e->GetAttribute<String>("type", ""));
      // The type is compared lowercased; a link with any other type, or none, loads nothing.
      if (type != "text/rcss" && type != "text/css") continue;
      const String href = joinPath(doc.GetSourceURL(), e->GetAttribute<String>("href", ""));
      String sheet;
      // A sheet that cannot be read is logged and skipped; the document still loads.
      if (!GetFileInterface()->LoadFile(href, sheet)) {
        Log::Message(Log::LT_ERROR, "cannot read style sheet " + href + " linked from " + doc.GetSourceURL());
        continue;
      }
      doc.styleSheet().parse(sheet, href);
    } else if (e->GetTagName() == "style") {
      String sheet;
      for (int k = 0; k < e->GetNumChildren(); ++k)
        if (auto* tx = dynamic_cast<ElementText*>(e->GetChild(k))) sheet += tx->GetText();
      // Inline sheets are parsed with the document's own URL as their source.
      doc.styleSheet().parse(sheet, doc.GetSourceURL());
    }
  }
}

}  // namespace

ElementPtr makeElement(const String& tag) {
  if (tag == "input" || tag == "textarea") return std::make_unique<ElementFormControl>(tag);
  return std::make_unique<Element>(tag);
}

bool parseFragment(const String& text, Element& parent, String& error) {
  // A fragment has no frame: all nodes go straight into parent, and on failure those already
  // appended stay.
  Parser p{text, 0, {}, 0};
  const bool ok = p.nodes(parent, "");
  error = p.error;
  return ok;
}

bool parseDocument(const String& text, ElementDocument& doc, String& error) {
  // Read the whole text into a scratch tree, then take head and body from it.
  Element scratch("#root");
  Parser p{text, 0, {}, 0};
  if (!p.nodes(scratch, "")) {
    error = p.error;
    return false;
  }
  // Without an <rml> element the top level of the text is the frame; otherwise the first one
  // GetElementsByTagName returns.
  Element* frame = &scratch;
  ElementList rml;
  scratch.GetElementsByTagName(rml, "rml");
  if (!rml.empty()) frame = rml.front();
  Element* body = nullptr;
  // Every head among the frame's direct children is applied, but only the first body is used.
  for (int i = 0; i < frame->GetNumChildren(); ++i) {
    Element* e = frame->GetChild(i);
    if (e->GetTagName() == "head") applyHead(*e, doc);
    else if (e->GetTagName() == "body" && !body) body = e;
  }
  if (!body) {
    error = "the document has no <body>";
    return false;
  }
  for (const auto& [k, v] : body->GetAttributes()) doc.SetAttribute(k, v);
  while (body->GetNumChildren() > 0) doc.AppendChild(body->RemoveChild(body->GetChild(0)));
  return true;
}

// For source "ui/main.rml" and "style.rcss" this gives "ui/style.rcss"; '/' and '\\' both end the
// directory part, and a relative path that is empty or starts with '/', or any path when the
// source has no directory, is returned unchanged.
String joinPath(const String& source_url, const String& relative) {
  if (relative.empty() || relative[0] == '/') return relative;
  const std::size_t slash = source_url.find_last_of("/\\");
  if (slash == String::npos) return relative;
  return source_url.substr(0, slash + 1) + relative;
}

}  // namespace Rml::markup
