// Parser folders (BLOB, MQMD, Properties), writing a body, and the host's view of messages and
// values: Value, TreeNode, Message.
#include <cmath>
#include <limits>

#include "runtime/internal.h"

using namespace tamrisk::broker::detail;

namespace tamrisk::broker {

namespace {

constexpr char16_t kXml[] = u"XML";
constexpr char16_t kBlob[] = u"BLOB";
constexpr char16_t kMqmd[] = u"MQMD";
constexpr char16_t kProperties[] = u"Properties";

}  // namespace

namespace detail {

// The value type is the index into the table, so the order of the names must follow the type
// numbers 0 to 13. Other numbers, negative ones included, get the fallback text.
const char* valueTypeName(int t) {
  static const char* names[] = {"no value",     "BOOL",    "INTEGER",   "REAL",    "DECIMAL",
                                "CHAR",         "TIME",    "GMTTIME",   "DATE",    "TIMESTAMP",
                                "GMTTIMESTAMP", "type 11", "BYTEARRAY", "BITARRAY"};
  return t >= 0 && t <= 13 ? names[t] : "an unknown type";
}

// The match is exact and case-sensitive. Parser::None means that the name belongs to no parser,
// and callers have to handle it.
Parser parserByName(std::u16string_view name) {
  if (name == kXml) return Parser::Xml;
  if (name == u"none" || name == kBlob) return Parser::Blob;
  if (name == kMqmd) return Parser::Mqmd;
  if (name == kProperties) return Parser::Properties;
  return Parser::None;
}

CciElement* createParserFolder(CciElement* parent, Parser parser) {
  CciElement* e = newElement(parent->message);
  e->parser = parser;
  e->type = CCI_ELEMENT_TYPE_NAME;
  switch (parser) {
    case Parser::Xml:
      setStaticName(e, kXml);
      e->type = CNI_XML_BODY_ELEMENT_TYPE;
      break;
    case Parser::Blob:
      setStaticName(e, kBlob);
      break;
    case Parser::Mqmd:
      setStaticName(e, kMqmd);
      break;
    case Parser::Properties:
      setStaticName(e, kProperties);
      break;
    case Parser::None:
      break;
  }
  // The folder goes in as the last child. writeBody and bodyXml take the root's last child as the
  // body, so the body folder must be created after Properties and MQMD.
  appendChild(parent, e);
  return e;
}

namespace {

// The parser that owns a body folder: the one that made it, else what its type or name says.
Parser bodyParser(const CciElement* e) {
  // The order matters: a recorded parser wins over the type, and the type over the name. build()
  // records a parser only for the XML body type, so other folders it makes may have to be
  // recognised by name.
  if (e->parser != Parser::None) return e->parser;
  if (e->type == CNI_XML_BODY_ELEMENT_TYPE) return Parser::Xml;
  return parserByName(nameOf(e));
}

}  // namespace

// Replaces the contents of out, which stays empty when the root has no children or ends in a
// header folder. If an Error is thrown, out may already hold the bytes of earlier BLOB children.
void writeBody(CciMessage* message, std::vector<CciByte>& out) {
  out.clear();
  // Children may be created on demand, so this has to come before root.last is read.
  ensureChildren(&message->root);
  const CciElement* body = message->root.last;
  if (body == nullptr) return;
  switch (bodyParser(body)) {
    case Parser::Mqmd:
    case Parser::Properties:
      return;  // headers only: the message has no body
    case Parser::Xml: {
      std::string text;
      writeXml(body, text);
      out.assign(text.begin(), text.end());
      return;
    }
    case Parser::Blob:
      ensureChildren(body);
      // The byte values of the children are joined in order: children with 2 bytes, no value and 3
      // bytes give 5 bytes. A child without a value is skipped, while one holding anything other
      // than bytes is an error, not converted.
      for (const CciElement* c = body->first; c != nullptr; c = c->next) {
        if (c->valueType == CCI_VALUE_TYPE_BYTEARRAY || c->valueType == CCI_VALUE_TYPE_BITARRAY) {
          const auto* b = static_cast<const CciByte*>(c->value.buffer.data);
          out.insert(out.end(), b, b + c->value.buffer.length);
        } else if (c->valueType != CCI_VALUE_TYPE_UNKNOWN) {
          throw Error(CCI_FAILURE, "cannot write the BLOB body: its element '" + toUtf8(nameOf(c)) +
                                       "' holds " + valueTypeName(c->valueType) + ", not bytes");
        }
      }
      return;
    case Parser::None:
      break;
  }
  throw Error(CCI_FAILURE, "cannot write the message body: no parser owns the folder '" +
                               toUtf8(nameOf(body)) + "'");
}

}  // namespace detail

// ---- Values
// --------------------------------------------------------------------------------------

Value Value::ofBool(bool b) {
  Value v;
  v.type = CCI_VALUE_TYPE_BOOL;
  v.boolean = b;
  return v;
}
Value Value::ofInteger(int64_t i) {
  Value v;
  v.type = CCI_VALUE_TYPE_INTEGER;
  v.integer = i;
  return v;
}
Value Value::ofReal(double r) {
  Value v;
  v.type = CCI_VALUE_TYPE_REAL;
  v.real = r;
  return v;
}
// A decimal is held as text, so its digits are not rounded through a double. The text is not
// checked here.
Value Value::ofDecimal(std::string text) {
  Value v;
  v.type = CCI_VALUE_TYPE_DECIMAL;
  v.text = std::move(text);
  return v;
}
Value Value::ofChar(std::string text) {
  Value v;
  v.type = CCI_VALUE_TYPE_CHAR;
  v.text = std::move(text);
  return v;
}
Value Value::ofBytes(std::vector<uint8_t> bytes) {
  Value v;
  v.type = CCI_VALUE_TYPE_BYTEARRAY;
  v.bytes = std::move(bytes);
  return v;
}
// Shares the bytes field with ofBytes; only the type tells the two apart.
Value Value::ofBits(std::vector<uint8_t> bytes) {
  Value v;
  v.type = CCI_VALUE_TYPE_BITARRAY;
  v.bytes = std::move(bytes);
  return v;
}
// The flag only selects the type. The time is stored as given, with no conversion between zones.
Value Value::ofTime(CciTime t, bool gmt) {
  Value v;
  v.type = gmt ? CCI_VALUE_TYPE_GMTTIME : CCI_VALUE_TYPE_TIME;
  v.time = t;
  return v;
}
Value Value::ofDate(CciDate d) {
  Value v;
  v.type = CCI_VALUE_TYPE_DATE;
  v.date = d;
  return v;
}
Value Value::ofTimestamp(CciTimestamp t, bool gmt) {
  Value v;
  v.type = gmt ? CCI_VALUE_TYPE_GMTTIMESTAMP : CCI_VALUE_TYPE_TIMESTAMP;
  v.timestamp = t;
  return v;
}

// Types must match first, so INTEGER 1 does not equal REAL 1.0. Decimals are compared as text, so
// "1.0" and "1.00" differ.
bool Value::operator==(const Value& o) const {
  if (type != o.type) return false;
  switch (type) {
    case CCI_VALUE_TYPE_BOOL:
      return boolean == o.boolean;
    case CCI_VALUE_TYPE_INTEGER:
      return integer == o.integer;
    case CCI_VALUE_TYPE_REAL:
      // Two NaNs count as equal here, unlike with the built-in operator; otherwise a value holding
      // NaN would not equal its own copy.
      return real == o.real || (std::isnan(real) && std::isnan(o.real));
    case CCI_VALUE_TYPE_CHAR:
    case CCI_VALUE_TYPE_DECIMAL:
      return text == o.text;
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_BITARRAY:
      return bytes == o.bytes;
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME:
      return time.hour == o.time.hour && time.minute == o.time.minute &&
             time.seconds == o.time.seconds;
    case CCI_VALUE_TYPE_DATE:
      return date.year == o.date.year && date.month == o.date.month && date.day == o.date.day;
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP:
      return std::memcmp(&timestamp, &o.timestamp, sizeof timestamp) == 0;
    default:
      // Reached for types without a compared field, such as two values of unknown type: equal
      // types are enough.
      return true;
  }
}

// Copies the contents out of the element, so the result stays usable after the element changes or
// is freed.
Value readValue(const CciElement* e) {
  Value v;
  v.type = e->valueType;
  switch (e->valueType) {
    case CCI_VALUE_TYPE_BOOL:
      v.boolean = e->value.boolean != 0;
      break;
    case CCI_VALUE_TYPE_INTEGER:
      v.integer = e->value.integer;
      break;
    case CCI_VALUE_TYPE_REAL:
      v.real = e->value.real;
      break;
    case CCI_VALUE_TYPE_CHAR:
    case CCI_VALUE_TYPE_DECIMAL:
      v.text = valueText(e);
      break;
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_BITARRAY: {
      const auto* b = static_cast<const uint8_t*>(e->value.buffer.data);
      v.bytes.assign(b, b + e->value.buffer.length);
      break;
    }
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME:
      v.time = e->value.time;
      break;
    case CCI_VALUE_TYPE_DATE:
      v.date = e->value.date;
      break;
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP:
      v.timestamp = e->value.timestamp;
      break;
    default:
      // An unrecognised type is read as "no value", whereas writeValue throws for one.
      v.type = CCI_VALUE_TYPE_UNKNOWN;
      break;
  }
  return v;
}

// Plain values are stored in the element directly and their type is set at the end. Text and bytes
// go through setBuffer, which is given the type as well, so those cases return early. An unknown
// type throws before the element is changed.
void writeValue(CciElement* e, const Value& v) {
  switch (v.type) {
    case CCI_VALUE_TYPE_UNKNOWN:
      e->valueType = CCI_VALUE_TYPE_UNKNOWN;
      return;
    case CCI_VALUE_TYPE_BOOL:
      e->value.boolean = v.boolean ? 1 : 0;
      break;
    case CCI_VALUE_TYPE_INTEGER:
      e->value.integer = v.integer;
      break;
    case CCI_VALUE_TYPE_REAL:
      e->value.real = v.real;
      break;
    case CCI_VALUE_TYPE_CHAR:
    case CCI_VALUE_TYPE_DECIMAL: {
      withUnits(v.text, [&](const CciChar* u, size_t n) {
        // The length is passed twice, in bytes and in units: with two-byte units, "AB" gives 4 and
        // 2. For byte values the two are equal.
        setBuffer(e, v.type, u, n * sizeof(CciChar), n);
      });
      return;
    }
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_BITARRAY:
      setBuffer(e, v.type, v.bytes.data(), v.bytes.size(), v.bytes.size());
      return;
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME:
      e->value.time = v.time;
      break;
    case CCI_VALUE_TYPE_DATE:
      e->value.date = v.date;
      break;
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP:
      e->value.timestamp = v.timestamp;
      break;
    default:
      throw Error(CCI_INVALID_ARGUMENT, "unknown value type " + std::to_string(v.type));
  }
  e->valueType = static_cast<uint8_t>(v.type);
}

// ---- Trees
// ---------------------------------------------------------------------------------------

const TreeNode* TreeNode::child(std::string_view childName) const& {
  for (const TreeNode& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

// Follows a dotted path one name at a time: for "a.b" it takes child "a", is left with "b", then
// takes child "b". An empty path gives this node and a missing step gives null. A name that itself
// contains a dot cannot be found.
const TreeNode* TreeNode::find(std::string_view path) const& {
  const TreeNode* n = this;
  while (n != nullptr && !path.empty()) {
    size_t dot = path.find('.');
    n = n->child(path.substr(0, dot));
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // path and the last name would be looked up again.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return n;
}

namespace {

// Writes one line for the node, indented by two spaces per level, and then its children. A node
// "qty" of type 1 at depth 1 with integer 5 gives "  qty 0x00000001 INTEGER 5".
void dumpInto(const TreeNode& n, int depth, std::string& out) {
  char type[16];
  std::snprintf(type, sizeof type, "0x%08x", static_cast<unsigned>(n.type));
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += (n.name.empty() ? std::string("(no name)") : n.name) + " " + type;
  if (n.value.type != CCI_VALUE_TYPE_UNKNOWN) {
    out += std::string(" ") + valueTypeName(n.value.type) + " ";
    switch (n.value.type) {
      case CCI_VALUE_TYPE_CHAR:
      case CCI_VALUE_TYPE_DECIMAL:
        out += "'" + n.value.text + "'";
        break;
      case CCI_VALUE_TYPE_BOOL:
        out += n.value.boolean ? "TRUE" : "FALSE";
        break;
      case CCI_VALUE_TYPE_INTEGER:
        out += std::to_string(n.value.integer);
        break;
      case CCI_VALUE_TYPE_REAL:
        out += std::to_string(n.value.real);
        break;
      case CCI_VALUE_TYPE_BYTEARRAY:
      case CCI_VALUE_TYPE_BITARRAY:
        for (uint8_t b : n.value.bytes) {
          char h[3];
          std::snprintf(h, sizeof h, "%02x", b);
          out += h;
        }
        break;
      default:
        // Dates, times and timestamps are shown by type name only.
        out += "(value)";
        break;
    }
  }
  out += '\n';
  for (const TreeNode& c : n.children) dumpInto(c, depth + 1, out);
}

}  // namespace

std::string TreeNode::dump() const {
  std::string out;
  dumpInto(*this, 0, out);
  return out;
}

// Copies the whole subtree into nodes that no longer depend on the message. ensureChildren is
// called at each level, so parts left to be parsed on demand are expanded too. A null element
// gives an empty node.
TreeNode snapshot(const CciElement* e) {
  TreeNode n;
  if (e == nullptr) return n;
  n.name = toUtf8(e->name, e->nameLength);
  n.type = e->type;
  n.value = readValue(e);
  ensureChildren(e);
  // The children are counted first so that the vector is allocated once and finished subtrees need
  // not be moved as it grows.
  size_t count = 0;
  for (const CciElement* c = e->first; c != nullptr; c = c->next) ++count;
  n.children.reserve(count);
  for (const CciElement* c = e->first; c != nullptr; c = c->next) n.children.push_back(snapshot(c));
  return n;
}

// Adds a copy of the node and its subtree as the last child of parent and returns the new element,
// which is made in the parent's message.
CciElement* build(CciElement* parent, const TreeNode& node) {
  // Children still to be created on demand must exist first, so that the new element comes after
  // them.
  ensureChildren(parent);
  CciElement* e = newElement(parent->message);
  withUnits(node.name, [&](const CciChar* u, size_t n) { setName(e, u, n); });
  e->type = node.type;
  if (node.type == CNI_XML_BODY_ELEMENT_TYPE) e->parser = Parser::Xml;
  writeValue(e, node.value);
  appendChild(parent, e);
  for (const TreeNode& c : node.children) build(e, c);
  return e;
}

// ---- Messages
// ------------------------------------------------------------------------------------

std::vector<uint8_t> writeBody(CciMessage* message) {
  if (message == nullptr) throw Error(CCI_INVALID_ARGUMENT, "no message");
  std::vector<CciByte> out;
  // An empty result does not tell a message without a body from one whose body is empty.
  detail::writeBody(message, out);
  return out;
}

std::string bodyXml(CciMessage* message) {
  if (message == nullptr) throw Error(CCI_INVALID_ARGUMENT, "no message");
  ensureChildren(&message->root);
  const CciElement* body = message->root.last;
  // Stricter than writeBody: the folder's name is not considered, so one merely named XML, without
  // the parser or the type, is refused.
  if (body == nullptr || (body->parser != Parser::Xml && body->type != CNI_XML_BODY_ELEMENT_TYPE)) {
    throw Error(CCI_FAILURE, "the message body is not XML");
  }
  std::string text;
  writeXml(body, text);
  return text;
}

// The message is created within the context, and freeing the context is the only clean-up this
// class does. Elements taken from the message must not be used after that.
Message::Message() : context_(newContext()) {
  message_ = newMessage(context_);
  message_->hostOwned = true;
}

Message Message::parse(std::string_view domain, std::span<const uint8_t> bytes, const Mqmd& mqmd,
                       const Properties& properties) {
  // This form may leave parts of the tree to be built when first needed; parseWhole builds
  // everything before it returns.
  return parse(domain, bytes, mqmd, properties, XmlParsing::OnDemand);
}

Message Message::parseWhole(std::string_view domain, std::span<const uint8_t> bytes,
                            const Mqmd& mqmd, const Properties& properties) {
  return parse(domain, bytes, mqmd, properties, XmlParsing::Whole);
}

Message Message::parse(std::string_view domain, std::span<const uint8_t> bytes, const Mqmd& mqmd,
                       const Properties& properties, XmlParsing parsing) {
  Parser parser = domain == "XML"                          ? Parser::Xml
                  : (domain == "BLOB" || domain == "none") ? Parser::Blob
                                                           : Parser::None;
  // The domain is checked before anything is created. Folder names such as MQMD are known to
  // parserByName but are not accepted as domains.
  if (parser == Parser::None) {
    throw Error(CCI_NOT_FOUND,
                "unknown message domain '" + std::string(domain) + "' (known: XML, BLOB, none)");
  }
  // From here on m owns the context, so an error thrown while the tree is being built releases it.
  Message m;
  CciElement* root = &m.message_->root;
  CciElement* props = createParserFolder(root, Parser::Properties);
  for (const auto& [name, value] : properties) {
    CciElement* e = newElement(m.message_);
    withUnits(name, [&](const CciChar* u, size_t n) { setName(e, u, n); });
    e->type = CCI_ELEMENT_TYPE_NAME_VALUE;
    writeValue(e, value);
    appendChild(props, e);
  }
  CciElement* descriptor = createParserFolder(root, Parser::Mqmd);
  // mqmdOnDemand returning false means that the work cannot be put off, so the fields are built at
  // once. With Whole it is not even tried. The XML body below follows the same pattern.
  if (parsing == XmlParsing::Whole || !mqmdOnDemand(descriptor, mqmd)) buildMqmd(descriptor, mqmd);
  CciElement* body = createParserFolder(root, parser);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (parser == Parser::Xml) {
    if (parsing == XmlParsing::Whole || !parseXmlOnDemand(m.message_, body, text))
      parseXml(m.message_, body, text);
  } else {
    // The bytes go into a child of the body folder, not into the folder itself, because writeBody
    // collects a BLOB body from the folder's children. Empty input still gets a child, with length
    // 0.
    CciElement* blob = newElement(m.message_);
    setStaticName(blob, kBlob);
    blob->type = CCI_ELEMENT_TYPE_NAME_VALUE;
    setBuffer(blob, CCI_VALUE_TYPE_BYTEARRAY, bytes.data(), bytes.size(), bytes.size());
    appendChild(body, blob);
  }
  m.message_->bitstream.assign(bytes.begin(), bytes.end());
  return m;
}

Message Message::parse(std::string_view domain, std::string_view bytes, const Mqmd& mqmd,
                       const Properties& properties) {
  // Only the pointer type changes: the characters are passed on as bytes, with no change of
  // encoding.
  return parse(
      domain,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), mqmd,
      properties);
}

// Both pointers are cleared in the source so that the context is freed once, by the new owner. The
// source's destructor then passes null to freeContext, which has to accept it.
Message::Message(Message&& o) noexcept : context_(o.context_), message_(o.message_) {
  o.context_ = nullptr;
  o.message_ = nullptr;
}

Message& Message::operator=(Message&& o) noexcept {
  // Without this check, moving a message onto itself would free the context that it goes on using.
  if (this != &o) {
    freeContext(context_);
    context_ = o.context_;
    message_ = o.message_;
    o.context_ = nullptr;
    o.message_ = nullptr;
  }
  return *this;
}

Message::~Message() { freeContext(context_); }

// Must not be called on a moved-from message, whose message_ is null; the same goes for
// setHostData and context_.
CciElement* Message::root() const { return &message_->root; }

void Message::setHostData(void* data) { context_->hostData = data; }

// Null can mean no message, no context or simply that no host data was set; the caller cannot tell
// which.
void* hostData(CciMessage* message) {
  return message != nullptr && message->context != nullptr ? message->context->hostData : nullptr;
}

}  // namespace tamrisk::broker
