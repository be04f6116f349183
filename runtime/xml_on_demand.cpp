// XML parsed on demand. Most bodies a flow sees are plain: tags with double-quoted attributes,
// character data with the three usual entities, perhaps a UTF-8 declaration. For those the tree
// parseXml would build and the text writeXml would write back follow from the text itself, so a
// body in that subset is checked once (well-formed, within the depth limit) and left as text; an
// element's children are built only when something reads or changes them, and an element never
// built is written back by copying its text (an empty `<a></a>` becomes `<a/>`, as the writer
// has it). Any other body goes to parseXml whole, which also reports every refused document.
//
// The subset, exactly:
//   document  := declaration? space* element space*      (space: ' ', '\n', '\t')
//   declaration := <?xml version="1.0" encoding="UTF-8"?> , optionally with standalone="yes"
//                  or standalone="no" before the "?>", one space apart, nothing else
//   element   := '<' name (' ' name '="' attvalue '"')* ('/>' | '>' content '</' name '>')
//                with attribute names distinct, elements nested at most 32 deep
//   content   := (char-data | element)*
//   name      := [A-Za-z_][A-Za-z0-9_.-]*
//   char-data := XML characters in UTF-8 but '<', '&', '>', CR; and &amp; &lt; &gt;
//   attvalue  := XML characters in UTF-8 but '<', '&', '>', '"', CR, LF, TAB; and &amp; &lt;
//                &gt; &quot;
// Within it, expat's tree is the text's tree (no normalisation applies), and what writeXml writes
// for a tag or character data is the text as it stands, the empty element form aside.
#include <cstring>

#include "runtime/internal.h"
#include "runtime/utf8.h"

namespace tamrisk::broker::detail {

namespace {

// Building one level finds each child's end by scanning the child's text, so a body built whole
// is scanned once for each level above every byte. Deeper bodies (rare in messages) are parsed
// whole, which keeps that within a small multiple of the size whatever a sender nests.
constexpr size_t kMaxDepth = 32;

constexpr char16_t kXml[] = u"XML";
constexpr char16_t kVersion[] = u"Version";
constexpr char16_t kEncoding[] = u"Encoding";
constexpr char16_t kStandalone[] = u"Standalone";

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kDeclarationYes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
constexpr std::string_view kDeclarationNo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";

bool space(char c) { return c == ' ' || c == '\n' || c == '\t'; }
bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// The declaration at the start of `text`, or an empty view.
std::string_view declarationOf(std::string_view text) {
  for (std::string_view d : {kDeclaration, kDeclarationYes, kDeclarationNo}) {
    if (text.starts_with(d)) return d;
  }
  return {};
}

// The entity at text[i] ('&'): its length, or 0 when it is not one the subset allows.
size_t entityLength(std::string_view text, size_t i, bool attribute) {
  std::string_view rest = text.substr(i);
  if (rest.starts_with("&amp;")) return 5;
  if (rest.starts_with("&lt;") || rest.starts_with("&gt;")) return 4;
  if (attribute && rest.starts_with("&quot;")) return 6;
  return 0;
}

// Checks the character data or attribute value from i up to the first '<' (character data) or
// '"' (attribute value); leaves i there. False on anything outside the subset.
bool scanText(std::string_view text, size_t& i, bool attribute) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const char stop = attribute ? '"' : '<';
  while (i < n) {
    unsigned char c = s[i];
    if (c == static_cast<unsigned char>(stop)) return true;
    if (c == '&') {
      size_t k = entityLength(text, i, attribute);
      if (k == 0) return false;
      i += k;
      continue;
    }
    if (c < 0x80) {
      if (c == '<' || c == '>' || c == '\r' || (attribute && c == '"')) return false;
      if (c < 0x20 && (attribute || (c != '\n' && c != '\t'))) return false;
      ++i;
      continue;
    }
    long cp = nextUtf8(s, n, i);
    if (cp < 0 || cp == 0xFFFE || cp == 0xFFFF) return false;
  }
  return false;  // the text ran out inside character data or a value
}

// A name at text[i]; leaves i after it. Empty when there is none.
std::string_view scanName(std::string_view text, size_t& i) {
  size_t start = i;
  if (i >= text.size() || !nameStart(text[i])) return {};
  ++i;
  while (i < text.size() && nameChar(text[i])) ++i;
  return text.substr(start, i - start);
}

// Checks a start tag at text[i] ('<'); leaves i after it. `empty` tells "/>" from ">".
bool scanStartTag(std::string_view text, size_t& i, std::string_view& name, bool& empty,
                  std::vector<std::string_view>& attributes) {
  ++i;
  name = scanName(text, i);
  if (name.empty()) return false;
  attributes.clear();
  while (i < text.size() && text[i] == ' ') {
    ++i;
    std::string_view attribute = scanName(text, i);
    if (attribute.empty() || text.substr(i, 2) != "=\"") return false;
    for (std::string_view seen : attributes) {
      if (seen == attribute) return false;
    }
    attributes.push_back(attribute);
    i += 2;
    if (!scanText(text, i, true)) return false;
    ++i;  // the closing quote
  }
  if (text.substr(i, 2) == "/>") {
    empty = true;
    i += 2;
    return true;
  }
  if (i < text.size() && text[i] == '>') {
    empty = false;
    ++i;
    return true;
  }
  return false;
}

// Checks one element at text[i] and everything in it; leaves i after it.
bool scanElement(std::string_view text, size_t& i) {
  thread_local std::vector<std::string_view> open;
  thread_local std::vector<std::string_view> attributes;
  open.clear();
  do {
    if (i >= text.size()) return false;
    if (text[i] != '<') {
      if (open.empty() || !scanText(text, i, false)) return false;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '/') {
      if (open.empty()) return false;
      i += 2;
      std::string_view name = scanName(text, i);
      if (name != open.back() || i >= text.size() || text[i] != '>') return false;
      ++i;
      open.pop_back();
      continue;
    }
    if (open.size() + 1 > kMaxDepth) return false;
    std::string_view name;
    bool empty = false;
    if (!scanStartTag(text, i, name, empty, attributes)) return false;
    if (!empty) open.push_back(name);
  } while (!open.empty());
  return true;
}

bool inSubset(std::string_view text) {
  size_t i = declarationOf(text).size();
  while (i < text.size() && space(text[i])) ++i;
  if (i >= text.size() || text[i] != '<' || !scanElement(text, i)) return false;
  while (i < text.size() && space(text[i])) ++i;
  return i == text.size();
}

// ---- Building (the text is in the subset: no checks, only what the tree needs) ----------------

// The end of the element whose start tag begins at text[i].
size_t elementEnd(std::string_view text, size_t i) {
  size_t depth = 0;
  for (;;) {
    size_t close = text.find('>', i);  // no '>' inside values or character data
    if (close == std::string_view::npos) return text.size();
    if (text[i + 1] == '/') {
      --depth;
    } else if (text[close - 1] != '/') {
      ++depth;
    }
    i = close + 1;
    if (depth == 0) return i;
    i = text.find('<', i);
    if (i == std::string_view::npos) return text.size();
  }
}

// Decodes UTF-8 with the subset's entities into UTF-16.
void decodeText(std::string_view text, std::u16string& out) {
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    if (s[i] == '&') {
      char16_t c = text[i + 1] == 'a'   ? u'&'
                   : text[i + 1] == 'l' ? u'<'
                   : text[i + 1] == 'g' ? u'>'
                                        : u'"';
      out.push_back(c);
      i = text.find(';', i) + 1;
      continue;
    }
    if (s[i] < 0x80) {
      out.push_back(static_cast<char16_t>(s[i++]));
      continue;
    }
    long cp = nextUtf8(s, text.size(), i);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
}

CciElement* addChild(CciElement* parent, int type) {
  CciElement* e = newElement(parent->message);
  e->type = type;
  appendChild(parent, e);
  return e;
}

void setAsciiName(CciElement* e, std::string_view name) {
  auto* units = static_cast<CciChar*>(e->message->arena.allocate(name.size() * sizeof(CciChar), 2));
  for (size_t k = 0; k < name.size(); ++k) units[k] = static_cast<CciChar>(name[k]);
  e->name = units;
  e->nameLength = static_cast<uint32_t>(name.size());
  e->staticName = false;
}

void setText(CciElement* e, std::string_view text) {
  thread_local std::u16string units;
  decodeText(text, units);
  setBuffer(e, CCI_VALUE_TYPE_CHAR, units.data(), units.size() * sizeof(char16_t), units.size());
}

void setStaticText(CciElement* e, std::u16string_view units) {
  setBuffer(e, CCI_VALUE_TYPE_CHAR, units.data(), units.size() * sizeof(char16_t), units.size());
}

// An unbuilt tag element for the element at text[i]; returns the index after it.
size_t addTag(CciElement* parent, std::string_view text, size_t i) {
  size_t end = elementEnd(text, i);
  size_t nameEnd = i + 1;
  while (nameEnd < end && nameChar(text[nameEnd])) ++nameEnd;
  CciElement* e = addChild(parent, CCI_ELEMENT_TYPE_NAME);
  setAsciiName(e, text.substr(i + 1, nameEnd - i - 1));
  e->unbuilt = true;
  e->raw = text.data() + i;
  e->rawLength = static_cast<uint32_t>(end - i);
  return end;
}

void buildDocument(CciElement* body, std::string_view text) {
  std::string_view declaration = declarationOf(text);
  if (!declaration.empty()) {
    CciElement* d = addChild(body, CNI_XML_DECLARATION_ELEMENT_TYPE);
    setStaticName(d, kXml);
    CciElement* version = addChild(d, CCI_ELEMENT_TYPE_NAME_VALUE);
    setStaticName(version, kVersion);
    setStaticText(version, u"1.0");
    CciElement* encoding = addChild(d, CCI_ELEMENT_TYPE_NAME_VALUE);
    setStaticName(encoding, kEncoding);
    setStaticText(encoding, u"UTF-8");
    if (declaration != kDeclaration) {
      CciElement* standalone = addChild(d, CCI_ELEMENT_TYPE_NAME_VALUE);
      setStaticName(standalone, kStandalone);
      setStaticText(standalone, declaration == kDeclarationYes ? u"yes" : u"no");
    }
  }
  addTag(body, text, text.find('<', declaration.size()));
}

void buildTag(CciElement* tag, std::string_view text) {
  size_t i = 1;
  while (i < text.size() && nameChar(text[i])) ++i;
  while (text[i] == ' ') {
    size_t nameStart = ++i;
    while (nameChar(text[i])) ++i;
    CciElement* a = addChild(tag, CNI_XML_ATTRIBUTE_ELEMENT_TYPE);
    setAsciiName(a, text.substr(nameStart, i - nameStart));
    size_t valueStart = i + 2;
    i = text.find('"', valueStart);
    setText(a, text.substr(valueStart, i - valueStart));
    ++i;
  }
  if (text[i] == '/') return;  // "/>"
  ++i;
  for (;;) {
    size_t lt = text.find('<', i);
    if (lt > i) setText(addChild(tag, CCI_ELEMENT_TYPE_VALUE), text.substr(i, lt - i));
    if (text[lt + 1] == '/') return;  // this tag's end tag
    i = addTag(tag, text, lt);
  }
}

// Appends an element's text with every empty "<a ...></a>" written "<a .../>".
void rewriteElement(std::string_view text, std::string& out) {
  if (text.find("></") == std::string_view::npos) {
    out += text;
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      size_t lt = text.find('<', i);
      if (lt == std::string_view::npos) lt = text.size();
      out += text.substr(i, lt - i);
      i = lt;
      continue;
    }
    size_t close = text.find('>', i);
    if (text[i + 1] != '/' && text[close - 1] != '/' && text.substr(close + 1, 2) == "</") {
      out += text.substr(i, close - i);
      out += "/>";
      i = text.find('>', close + 1) + 1;
      continue;
    }
    out += text.substr(i, close + 1 - i);
    i = close + 1;
  }
}

}  // namespace

bool parseXmlOnDemand(CciMessage* message, CciElement* body, std::string_view text) {
  if (text.size() > UINT32_MAX || !inSubset(text)) return false;
  auto source = std::make_shared<const std::string>(text);
  body->unbuilt = true;
  body->raw = source->data();
  body->rawLength = static_cast<uint32_t>(source->size());
  message->sources.push_back(std::move(source));
  return true;
}

void buildXmlChildren(CciElement* e) {
  e->unbuilt = false;
  std::string_view text(e->raw, e->rawLength);
  e->raw = nullptr;
  e->rawLength = 0;
  if (e->type == CNI_XML_BODY_ELEMENT_TYPE) {
    buildDocument(e, text);
  } else {
    buildTag(e, text);
  }
}

void writeUnbuilt(const CciElement* e, std::string& out) {
  std::string_view text(e->raw, e->rawLength);
  if (e->type != CNI_XML_BODY_ELEMENT_TYPE) {
    rewriteElement(text, out);
    return;
  }
  std::string_view declaration = declarationOf(text);
  out += declaration;
  size_t start = text.find('<', declaration.size());
  size_t end = text.find_last_of('>') + 1;
  rewriteElement(text.substr(start, end - start), out);
}

}  // namespace tamrisk::broker::detail
