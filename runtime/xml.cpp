// The XML parser: bytes to a tree with expat, and a tree back to well-formed, escaped XML text.
//
// Tree shape: the body folder "XML" (CNI_XML_BODY_ELEMENT_TYPE) holds, in document order, the
// declaration (if the document has one), the document type header (name = root name; children
// SystemId, PublicId, InternalSubset as name-value CHAR elements when present), comments,
// processing instructions and the root tag. A tag is a name element; its attributes come first as
// CNI_XML_ATTRIBUTE_ELEMENT_TYPE children with CHAR values, then its content in order: tags and
// character data (nameless value elements holding CHAR).
#include <expat.h>
#include <sys/random.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "runtime/internal.h"
#include "runtime/utf8.h"

using namespace tamrisk::broker;

namespace tamrisk::broker::detail {

namespace {

constexpr char16_t kXml[] = u"XML";
constexpr char16_t kSystemId[] = u"SystemId";
constexpr char16_t kPublicId[] = u"PublicId";
constexpr char16_t kInternalSubset[] = u"InternalSubset";
constexpr char16_t kVersion[] = u"Version";
constexpr char16_t kEncoding[] = u"Encoding";
constexpr char16_t kStandalone[] = u"Standalone";

// Deeper documents are refused: tree walks elsewhere (snapshots, plug-in utilities) recurse.
constexpr int kMaxDepth = 1000;

struct ParseState {
  XML_Parser parser;
  CciMessage* message;
  CciElement* current;
  std::string text;  // character data not yet flushed into a value element
  std::string subset;
  bool inSubset = false;
  CciElement* dtd = nullptr;
  int depth = 0;
  bool tooDeep = false;
};

void setUtf8Value(CciElement* e, std::string_view utf8) {
  std::u16string u = toU16(utf8);  // expat hands over valid UTF-8 only
  setBuffer(e, CCI_VALUE_TYPE_CHAR, u.data(), u.size() * sizeof(char16_t), u.size());
}

void setUtf8Name(CciElement* e, std::string_view utf8) {
  std::u16string u = toU16(utf8);
  setName(e, reinterpret_cast<const CciChar*>(u.data()), u.size());
}

CciElement* child(ParseState& s, CciElement* parent, int type) {
  CciElement* e = newElement(s.message);
  e->type = type;
  appendChild(parent, e);
  return e;
}

void namedValue(ParseState& s, CciElement* parent, const char16_t* name, std::string_view v) {
  CciElement* e = child(s, parent, CCI_ELEMENT_TYPE_NAME_VALUE);
  setStaticName(e, name);
  setUtf8Value(e, v);
}

void flushText(ParseState& s) {
  if (s.text.empty()) return;
  CciElement* e = child(s, s.current, CCI_ELEMENT_TYPE_VALUE);
  setUtf8Value(e, s.text);
  s.text.clear();
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& s = *static_cast<ParseState*>(data);
  if (++s.depth > kMaxDepth) {
    s.tooDeep = true;
    XML_StopParser(s.parser, XML_FALSE);
    return;
  }
  flushText(s);
  CciElement* e = child(s, s.current, CCI_ELEMENT_TYPE_NAME);
  setUtf8Name(e, name);
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    CciElement* a = child(s, e, CNI_XML_ATTRIBUTE_ELEMENT_TYPE);
    setUtf8Name(a, attributes[i]);
    setUtf8Value(a, attributes[i + 1]);
  }
  s.current = e;
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto& s = *static_cast<ParseState*>(data);
  --s.depth;
  flushText(s);
  s.current = s.current->parent;
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto& s = *static_cast<ParseState*>(data);
  s.text.append(text, static_cast<size_t>(length));
}

void XMLCALL onDeclaration(void* data, const XML_Char* version, const XML_Char* encoding,
                           int standalone) {
  auto& s = *static_cast<ParseState*>(data);
  if (version == nullptr) return;  // a text declaration of an external entity, not ours
  CciElement* d = child(s, s.current, CNI_XML_DECLARATION_ELEMENT_TYPE);
  setStaticName(d, kXml);
  namedValue(s, d, kVersion, version);
  if (encoding != nullptr) namedValue(s, d, kEncoding, encoding);
  if (standalone != -1) namedValue(s, d, kStandalone, standalone == 1 ? "yes" : "no");
}

void XMLCALL onDoctypeStart(void* data, const XML_Char* name, const XML_Char* systemId,
                            const XML_Char* publicId, int hasInternalSubset) {
  auto& s = *static_cast<ParseState*>(data);
  flushText(s);
  s.dtd = child(s, s.current, CNI_XML_DTD_ELEMENT_TYPE);
  setUtf8Name(s.dtd, name);
  if (systemId != nullptr) namedValue(s, s.dtd, kSystemId, systemId);
  if (publicId != nullptr) namedValue(s, s.dtd, kPublicId, publicId);
  s.inSubset = hasInternalSubset != 0;
  s.subset.clear();
}

void XMLCALL onDoctypeEnd(void* data) {
  auto& s = *static_cast<ParseState*>(data);
  if (s.dtd != nullptr && !s.subset.empty()) {
    // The raw text between the brackets, without the closing "]" expat passes along.
    std::string_view v = s.subset;
    while (!v.empty() && (v.back() == ']' || v.back() == ' ' || v.back() == '\n' ||
                          v.back() == '\r' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    size_t open = v.find('[');
    if (open != std::string_view::npos) v.remove_prefix(open + 1);
    namedValue(s, s.dtd, kInternalSubset, v);
  }
  s.inSubset = false;
  s.dtd = nullptr;
}

// Declarations inside the internal subset have no handler of their own, so expat passes their raw
// text here; outside the subset this sees only markup we rebuild ourselves.
void XMLCALL onDefault(void* data, const XML_Char* text, int length) {
  auto& s = *static_cast<ParseState*>(data);
  if (s.dtd != nullptr && s.inSubset) s.subset.append(text, static_cast<size_t>(length));
}

void XMLCALL onComment(void* data, const XML_Char* text) {
  auto& s = *static_cast<ParseState*>(data);
  if (s.dtd != nullptr) {
    if (s.inSubset) s.subset.append("<!--").append(text).append("-->");
    return;
  }
  flushText(s);
  CciElement* e = child(s, s.current, CNI_XML_COMMENT_ELEMENT_TYPE);
  setUtf8Value(e, text);
}

void XMLCALL onProcessing(void* data, const XML_Char* target, const XML_Char* text) {
  auto& s = *static_cast<ParseState*>(data);
  if (s.dtd != nullptr) return;
  flushText(s);
  CciElement* e = child(s, s.current, CNI_XML_PROCESSING_INSTRUCTION_ELEMENT_TYPE);
  setUtf8Name(e, target);
  setUtf8Value(e, text);
}

// The salt of expat's hash tables (which keeps crafted names from making them slow), drawn once
// per process: left unset, expat draws one from the kernel for every parser, a system call per
// message.
unsigned long hashSalt() {
  static const unsigned long salt = [] {
    unsigned long value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
      value =
          static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
    return value | 1;  // 0 would mean "draw one"
  }();
  return salt;
}

}  // namespace

void parseXml(CciMessage* message, CciElement* body, std::string_view text) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) throw std::bad_alloc();
  XML_SetHashSalt(p, hashSalt());
  ParseState s{p, message, body, {}, {}, false, nullptr, 0, false};
  XML_SetUserData(p, &s);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetXmlDeclHandler(p, onDeclaration);
  XML_SetDoctypeDeclHandler(p, onDoctypeStart, onDoctypeEnd);
  XML_SetCommentHandler(p, onComment);
  XML_SetProcessingInstructionHandler(p, onProcessing);
  XML_SetDefaultHandlerExpand(p, onDefault);
  // External entities and parameter entities are never fetched: a message cannot make the broker
  // read files or the network.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status status = XML_STATUS_ERROR;
  try {
    status = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
  } catch (...) {
    XML_ParserFree(p);
    throw;
  }
  if (status != XML_STATUS_OK || s.tooDeep) {
    std::string why = s.tooDeep
                          ? "elements nested deeper than " + std::to_string(kMaxDepth) + " levels"
                          : XML_ErrorString(XML_GetErrorCode(p));
    std::string where = "line " + std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                        std::to_string(XML_GetCurrentColumnNumber(p) + 1);
    XML_ParserFree(p);
    throw Error(CCI_FAILURE, "XML parser refused the message body at " + where + ": " + why);
  }
  XML_ParserFree(p);
}

// ---- Writing
// -------------------------------------------------------------------------------------

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw Error(CCI_FAILURE, "cannot write the XML body: " + why);
}

bool nameStart(uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool nameChar(uint32_t c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Appends units that are all ASCII, one byte each.
void appendAscii(std::string& out, const CciChar* u, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  for (size_t k = 0; k < n; ++k) out[at + k] = static_cast<char>(u[k]);
}

// A character written as it is, in one byte.
bool plainAscii(CciChar c, bool attribute) {
  return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && (c != '"' || !attribute);
}

// Appends UTF-16 text as UTF-8, escaped for element content (attribute false) or a quoted
// attribute value. Characters XML cannot carry are refused rather than altered.
void appendEscaped(std::string& out, const CciChar* u, size_t n, bool attribute) {
  for (size_t i = 0; i < n; ++i) {
    if (plainAscii(u[i], attribute)) {  // most text: the run goes in at once
      size_t end = i + 1;
      while (end < n && plainAscii(u[end], attribute)) ++end;
      appendAscii(out, u + i, end - i);
      i = end - 1;
      continue;
    }
    uint32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF ||
               (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", c);
      refuse(std::string("the character ") + hex + " cannot appear in XML");
    }
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        if (attribute) {
          out += "&quot;";
          continue;
        }
        break;
      case '\r':
        out += "&#13;";
        continue;  // a raw CR would be normalised away by a reader
      case '\n':
      case '\t':
        if (attribute) {
          out += c == '\n' ? "&#10;" : "&#9;";
          continue;
        }
        break;
      default:
        break;
    }
    appendUtf8(out, static_cast<long>(c));
  }
}

// The name as UTF-8; an ASCII name (most are) is appended unit by unit, with no text in between.
void appendNameText(std::string& out, const CciElement* e) {
  for (uint32_t i = 0; i < e->nameLength; ++i) {
    if (e->name[i] >= 0x80) {
      out += toUtf8(e->name, e->nameLength);
      return;
    }
  }
  appendAscii(out, e->name, e->nameLength);
}

void appendName(std::string& out, const CciElement* e) {
  if (e->nameLength == 0) refuse("an element to be written as a tag or attribute has no name");
  for (uint32_t i = 0; i < e->nameLength; ++i) {
    uint32_t c = e->name[i];
    if (i == 0 ? !nameStart(c) : !nameChar(c)) {
      // Appended rather than "'" + std::string: GCC 12 at -O3 warns (-Wrestrict) on that operator.
      std::string why(1, '\'');
      why += toUtf8(e->name, e->nameLength);
      why += "' is not an XML name";
      refuse(why);
    }
  }
  appendNameText(out, e);
}

std::u16string valueUnits(const CciElement* e) {
  switch (e->valueType) {
    case CCI_VALUE_TYPE_CHAR:
    case CCI_VALUE_TYPE_DECIMAL:
      return std::u16string(static_cast<const char16_t*>(e->value.buffer.data),
                            e->value.buffer.length);
    default:
      return toU16(valueText(e));
  }
}

void appendValue(std::string& out, const CciElement* e, bool attribute) {
  if (e->valueType == CCI_VALUE_TYPE_UNKNOWN) return;
  if (e->valueType == CCI_VALUE_TYPE_CHAR || e->valueType == CCI_VALUE_TYPE_DECIMAL) {
    appendEscaped(out, static_cast<const CciChar*>(e->value.buffer.data), e->value.buffer.length,
                  attribute);
    return;
  }
  std::u16string u = valueUnits(e);
  appendEscaped(out, reinterpret_cast<const CciChar*>(u.data()), u.size(), attribute);
}

const CciElement* namedChild(const CciElement* e, std::u16string_view name) {
  for (const CciElement* c = e->first; c != nullptr; c = c->next) {
    if (std::u16string_view(reinterpret_cast<const char16_t*>(c->name), c->nameLength) == name) {
      return c;
    }
  }
  return nullptr;
}

void appendQuoted(std::string& out, const CciElement* e) {
  out += '"';
  appendValue(out, e, true);
  out += '"';
}

void writeDeclaration(std::string& out, const CciElement* e) {
  const CciElement* version = namedChild(e, kVersion);
  const CciElement* standalone = namedChild(e, kStandalone);
  out += "<?xml version=";
  if (version != nullptr) {
    appendQuoted(out, version);
  } else {
    out += "\"1.0\"";
  }
  // The text is always written as UTF-8, whatever the parsed document used.
  out += " encoding=\"UTF-8\"";
  if (standalone != nullptr) {
    out += " standalone=";
    appendQuoted(out, standalone);
  }
  out += "?>";
}

void writeDoctype(std::string& out, const CciElement* e) {
  out += "<!DOCTYPE ";
  appendName(out, e);
  const CciElement* pub = namedChild(e, kPublicId);
  const CciElement* sys = namedChild(e, kSystemId);
  if (pub != nullptr) {
    out += " PUBLIC ";
    appendQuoted(out, pub);
    if (sys != nullptr) {
      out += ' ';
      appendQuoted(out, sys);
    }
  } else if (sys != nullptr) {
    out += " SYSTEM ";
    appendQuoted(out, sys);
  }
  if (const CciElement* subset = namedChild(e, kInternalSubset); subset != nullptr) {
    // Declarations are markup: written as parsed, not escaped.
    out += " [";
    std::u16string u = valueUnits(subset);
    out += toUtf8(u);
    out += ']';
  }
  out += '>';
}

void writeUnescaped(std::string& out, const CciElement* e, std::string_view open,
                    std::string_view close, std::string_view forbidden) {
  std::string text = toUtf8(valueUnits(e));
  if (text.find(forbidden) != std::string::npos) {
    refuse("a comment or processing instruction contains '" + std::string(forbidden) + "'");
  }
  out += open;
  out += text;
  out += close;
}

bool isTag(const CciElement* e) {
  int t = e->type;
  if (t == CCI_ELEMENT_TYPE_VALUE) return false;
  if (t == CNI_XML_ATTRIBUTE_ELEMENT_TYPE || t == CNI_XML_DTD_ELEMENT_TYPE ||
      t == CNI_XML_DECLARATION_ELEMENT_TYPE || t == CNI_XML_COMMENT_ELEMENT_TYPE ||
      t == CNI_XML_PROCESSING_INSTRUCTION_ELEMENT_TYPE) {
    return false;
  }
  // Anything else with a name is a tag; a nameless element with a value is character data.
  return e->nameLength > 0 || e->valueType == CCI_VALUE_TYPE_UNKNOWN;
}

bool hasContent(const CciElement* e) {
  if (e->valueType != CCI_VALUE_TYPE_UNKNOWN) return true;
  for (const CciElement* c = e->first; c != nullptr; c = c->next) {
    if (c->type != CNI_XML_ATTRIBUTE_ELEMENT_TYPE) return true;
  }
  return false;
}

// Writes one element that is not a tag with children to descend into; returns true when `e` is a
// tag whose content follows (its start tag written, the caller descends).
bool writeOpen(std::string& out, const CciElement* e, bool topLevel) {
  switch (e->type) {
    case CNI_XML_DECLARATION_ELEMENT_TYPE:
      writeDeclaration(out, e);
      return false;
    case CNI_XML_DTD_ELEMENT_TYPE:
      writeDoctype(out, e);
      return false;
    case CNI_XML_COMMENT_ELEMENT_TYPE:
      writeUnescaped(out, e, "<!--", "-->", "--");
      return false;
    case CNI_XML_PROCESSING_INSTRUCTION_ELEMENT_TYPE:
      out += "<?";
      appendName(out, e);
      writeUnescaped(out, e, " ", "?>", "?>");
      return false;
    case CNI_XML_ATTRIBUTE_ELEMENT_TYPE:
      return false;  // written with its tag
    default:
      break;
  }
  if (!isTag(e)) {
    if (topLevel) {
      // Only whitespace may stand outside the root tag.
      std::u16string u = valueUnits(e);
      for (char16_t c : u) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
          refuse("character data outside the root element");
        }
      }
    }
    appendValue(out, e, false);
    return false;
  }
  out += '<';
  appendName(out, e);
  for (const CciElement* a = e->first; a != nullptr; a = a->next) {
    if (a->type != CNI_XML_ATTRIBUTE_ELEMENT_TYPE) continue;
    out += ' ';
    appendName(out, a);
    out += "=\"";
    appendValue(out, a, true);
    out += '"';
  }
  if (!hasContent(e)) {
    out += "/>";
    return false;
  }
  out += '>';
  appendValue(out, e, false);
  return true;
}

void writeClose(std::string& out, const CciElement* e) {
  out += "</";
  appendNameText(out, e);
  out += '>';
}

}  // namespace

void writeXml(const CciElement* body, std::string& out) {
  if (body->unbuilt && !unbuiltXml(body)) ensureChildren(body);
  if (body->unbuilt) {
    writeUnbuilt(body, out);  // one root, checked when it was parsed
    return;
  }
  int roots = 0;
  for (const CciElement* c = body->first; c != nullptr; c = c->next) {
    if (isTag(c)) ++roots;
  }
  if (roots != 1) {
    refuse(roots == 0 ? "the body has no root element"
                      : "the body has " + std::to_string(roots) + " root elements");
  }
  // Iterative walk: trees built through the C interface can be arbitrarily deep.
  const CciElement* e = body->first;
  while (e != nullptr) {
    bool descend = false;
    // A descriptor folder copied into the body is written as the elements it stands for.
    if (e->unbuilt && !unbuiltXml(e)) ensureChildren(e);
    if (e->unbuilt) {
      writeUnbuilt(e, out);
    } else {
      descend = writeOpen(out, e, e->parent == body);
    }
    if (descend && e->first != nullptr) {
      e = e->first;
      continue;
    }
    if (descend) writeClose(out, e);
    while (e != nullptr && e->next == nullptr) {
      e = e->parent;
      if (e == body) {
        e = nullptr;
        break;
      }
      writeClose(out, e);
    }
    if (e != nullptr) e = e->next;
  }
}

// ---- Value text
// ------------------------------------------------------------------------------------

std::string valueText(const CciElement* e) {
  char buf[64];
  switch (e->valueType) {
    case CCI_VALUE_TYPE_BOOL:
      return e->value.boolean ? "TRUE" : "FALSE";
    case CCI_VALUE_TYPE_INTEGER:
      return std::to_string(e->value.integer);
    case CCI_VALUE_TYPE_REAL: {
      auto r = std::to_chars(buf, buf + sizeof buf, e->value.real);
      return std::string(buf, r.ptr);
    }
    case CCI_VALUE_TYPE_CHAR:
    case CCI_VALUE_TYPE_DECIMAL:
      return toUtf8(static_cast<const CciChar*>(e->value.buffer.data), e->value.buffer.length);
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME:
      std::snprintf(buf, sizeof buf, "%02d:%02d:%06.3f", e->value.time.hour, e->value.time.minute,
                    static_cast<double>(e->value.time.seconds));
      return buf;
    case CCI_VALUE_TYPE_DATE:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", e->value.date.year, e->value.date.month,
                    e->value.date.day);
      return buf;
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP: {
      const CciTimestamp& t = e->value.timestamp;
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%06.3f", t.date.year, t.date.month,
                    t.date.day, t.time.hour, t.time.minute, static_cast<double>(t.time.seconds));
      return buf;
    }
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_BITARRAY: {
      static const char digits[] = "0123456789abcdef";
      std::string out;
      const auto* b = static_cast<const uint8_t*>(e->value.buffer.data);
      for (uint32_t i = 0; i < e->value.buffer.length; ++i) {
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
      }
      return out;
    }
    default:
      return {};
  }
}

}  // namespace tamrisk::broker::detail
