// Parser folders (BLOB, MQMD, Properties), writing a body, and the host's view of messages and
// values: Value, TreeNode, Message, readMqmd.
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

std::u16string_view nameOf(const CciElement* e) {
  return {reinterpret_cast<const char16_t*>(e->name), e->nameLength};
}

// The descriptor's fields, in the queuing API's order, with their types and widths.
enum class Kind { Char, Integer, Bytes };
struct Field {
  std::u16string_view name;  // (a view, so that comparing names compares lengths first)
  Kind kind;
  size_t width;  // characters or bytes; 0 for integers
};
constexpr Field kFields[] = {
    {u"StrucId", Kind::Char, 4},
    {u"Version", Kind::Integer, 0},
    {u"Report", Kind::Integer, 0},
    {u"MsgType", Kind::Integer, 0},
    {u"Expiry", Kind::Integer, 0},
    {u"Feedback", Kind::Integer, 0},
    {u"Encoding", Kind::Integer, 0},
    {u"CodedCharSetId", Kind::Integer, 0},
    {u"Format", Kind::Char, 8},
    {u"Priority", Kind::Integer, 0},
    {u"Persistence", Kind::Integer, 0},
    {u"MsgId", Kind::Bytes, 24},
    {u"CorrelId", Kind::Bytes, 24},
    {u"BackoutCount", Kind::Integer, 0},
    {u"ReplyToQ", Kind::Char, 48},
    {u"ReplyToQMgr", Kind::Char, 48},
    {u"UserIdentifier", Kind::Char, 12},
    {u"AccountingToken", Kind::Bytes, 32},
    {u"ApplIdentityData", Kind::Char, 32},
    {u"PutApplType", Kind::Integer, 0},
    {u"PutApplName", Kind::Char, 28},
    {u"PutDate", Kind::Char, 8},
    {u"PutTime", Kind::Char, 8},
    {u"ApplOriginData", Kind::Char, 4},
};

// Pointers to the Mqmd members, in kFields order.
struct Slots {
  std::string* text[24] = {};
  int32_t* integer[24] = {};
  uint8_t* bytes[24] = {};
};

Slots slotsOf(Mqmd& m) {
  Slots s;
  s.text[0] = &m.StrucId;
  s.integer[1] = &m.Version;
  s.integer[2] = &m.Report;
  s.integer[3] = &m.MsgType;
  s.integer[4] = &m.Expiry;
  s.integer[5] = &m.Feedback;
  s.integer[6] = &m.Encoding;
  s.integer[7] = &m.CodedCharSetId;
  s.text[8] = &m.Format;
  s.integer[9] = &m.Priority;
  s.integer[10] = &m.Persistence;
  s.bytes[11] = m.MsgId.data();
  s.bytes[12] = m.CorrelId.data();
  s.integer[13] = &m.BackoutCount;
  s.text[14] = &m.ReplyToQ;
  s.text[15] = &m.ReplyToQMgr;
  s.text[16] = &m.UserIdentifier;
  s.bytes[17] = m.AccountingToken.data();
  s.text[18] = &m.ApplIdentityData;
  s.integer[19] = &m.PutApplType;
  s.text[20] = &m.PutApplName;
  s.text[21] = &m.PutDate;
  s.text[22] = &m.PutTime;
  s.text[23] = &m.ApplOriginData;
  return s;
}

CciElement* addField(CciElement* folder, std::u16string_view name) {
  CciElement* e = newElement(folder->message);
  e->type = CCI_ELEMENT_TYPE_NAME_VALUE;
  setStaticName(e, name);
  appendChild(folder, e);
  return e;
}

void buildMqmd(CciElement* folder, const Mqmd& in) {
  Mqmd copy = in;
  Slots s = slotsOf(copy);
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const Field& f = kFields[i];
    CciElement* e = addField(folder, f.name);
    switch (f.kind) {
      case Kind::Char: {
        std::u16string u = toU16(*s.text[i]);
        if (u.size() > f.width) {
          throw Error(CCI_INVALID_ARGUMENT, "MQMD field " + toUtf8(f.name) + " is longer than " +
                                                std::to_string(f.width) + " characters");
        }
        setBuffer(e, CCI_VALUE_TYPE_CHAR, u.data(), u.size() * 2, u.size());
        break;
      }
      case Kind::Integer:
        e->value.integer = *s.integer[i];
        e->valueType = CCI_VALUE_TYPE_INTEGER;
        break;
      case Kind::Bytes:
        setBuffer(e, CCI_VALUE_TYPE_BYTEARRAY, s.bytes[i], f.width, f.width);
        break;
    }
  }
}

// The element that carries a field's value: the field itself, or a value child of a name element.
const CciElement* valueHolder(const CciElement* e) {
  ensureChildren(e);
  if (e->valueType != CCI_VALUE_TYPE_UNKNOWN) return e;
  if (e->first != nullptr && e->first->valueType != CCI_VALUE_TYPE_UNKNOWN) return e->first;
  return nullptr;
}

const char* typeName(int t) {
  static const char* names[] = {"no value",     "BOOL",    "INTEGER",   "REAL",    "DECIMAL",
                                "CHAR",         "TIME",    "GMTTIME",   "DATE",    "TIMESTAMP",
                                "GMTTIMESTAMP", "type 11", "BYTEARRAY", "BITARRAY"};
  return t >= 0 && t <= 13 ? names[t] : "an unknown type";
}

}  // namespace

namespace detail {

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
  appendChild(parent, e);
  return e;
}

namespace {

// The parser that owns a body folder: the one that made it, else what its type or name says.
Parser bodyParser(const CciElement* e) {
  if (e->parser != Parser::None) return e->parser;
  if (e->type == CNI_XML_BODY_ELEMENT_TYPE) return Parser::Xml;
  return parserByName(nameOf(e));
}

}  // namespace

void writeBody(CciMessage* message, std::vector<CciByte>& out) {
  out.clear();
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
      for (const CciElement* c = body->first; c != nullptr; c = c->next) {
        if (c->valueType == CCI_VALUE_TYPE_BYTEARRAY || c->valueType == CCI_VALUE_TYPE_BITARRAY) {
          const auto* b = static_cast<const CciByte*>(c->value.buffer.data);
          out.insert(out.end(), b, b + c->value.buffer.length);
        } else if (c->valueType != CCI_VALUE_TYPE_UNKNOWN) {
          throw Error(CCI_FAILURE, "cannot write the BLOB body: its element '" + toUtf8(nameOf(c)) +
                                       "' holds " + typeName(c->valueType) + ", not bytes");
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
Value Value::ofBits(std::vector<uint8_t> bytes) {
  Value v;
  v.type = CCI_VALUE_TYPE_BITARRAY;
  v.bytes = std::move(bytes);
  return v;
}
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

bool Value::operator==(const Value& o) const {
  if (type != o.type) return false;
  switch (type) {
    case CCI_VALUE_TYPE_BOOL:
      return boolean == o.boolean;
    case CCI_VALUE_TYPE_INTEGER:
      return integer == o.integer;
    case CCI_VALUE_TYPE_REAL:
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
      return true;
  }
}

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
      v.type = CCI_VALUE_TYPE_UNKNOWN;
      break;
  }
  return v;
}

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
      std::u16string u = toU16(v.text);
      setBuffer(e, v.type, u.data(), u.size() * 2, u.size());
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

const TreeNode* TreeNode::find(std::string_view path) const& {
  const TreeNode* n = this;
  while (n != nullptr && !path.empty()) {
    size_t dot = path.find('.');
    n = n->child(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return n;
}

namespace {

void dumpInto(const TreeNode& n, int depth, std::string& out) {
  char type[16];
  std::snprintf(type, sizeof type, "0x%08x", static_cast<unsigned>(n.type));
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += (n.name.empty() ? std::string("(no name)") : n.name) + " " + type;
  if (n.value.type != CCI_VALUE_TYPE_UNKNOWN) {
    out += std::string(" ") + typeName(n.value.type) + " ";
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

TreeNode snapshot(const CciElement* e) {
  TreeNode n;
  if (e == nullptr) return n;
  n.name = toUtf8(e->name, e->nameLength);
  n.type = e->type;
  n.value = readValue(e);
  ensureChildren(e);
  size_t count = 0;
  for (const CciElement* c = e->first; c != nullptr; c = c->next) ++count;
  n.children.reserve(count);
  for (const CciElement* c = e->first; c != nullptr; c = c->next) n.children.push_back(snapshot(c));
  return n;
}

CciElement* build(CciElement* parent, const TreeNode& node) {
  ensureChildren(parent);
  CciElement* e = newElement(parent->message);
  std::u16string u = toU16(node.name);
  setName(e, reinterpret_cast<const CciChar*>(u.data()), u.size());
  e->type = node.type;
  if (node.type == CNI_XML_BODY_ELEMENT_TYPE) e->parser = Parser::Xml;
  writeValue(e, node.value);
  appendChild(parent, e);
  for (const TreeNode& c : node.children) build(e, c);
  return e;
}

// ---- Messages
// ------------------------------------------------------------------------------------

Mqmd readMqmd(CciMessage* message, const ByteFieldFromText& bytesFromText) {
  if (message == nullptr) throw Error(CCI_INVALID_ARGUMENT, "no message");
  Mqmd m;
  ensureChildren(&message->root);
  const CciElement* folder = nullptr;
  for (const CciElement* c = message->root.first; c != nullptr; c = c->next) {
    if (nameOf(c) == kMqmd) {
      folder = c;
      break;
    }
  }
  if (folder == nullptr) return m;
  ensureChildren(folder);
  // The first element of each field's name, in one pass: the folder's elements usually come in
  // field order, so each is first compared with the field after the last one found.
  const CciElement* first[std::size(kFields)] = {};
  size_t expected = 0;
  for (const CciElement* c = folder->first; c != nullptr; c = c->next) {
    const std::u16string_view name = nameOf(c);
    size_t i = expected;
    if (i >= std::size(kFields) || kFields[i].name != name) {
      i = 0;
      while (i < std::size(kFields) && kFields[i].name != name) ++i;
      if (i == std::size(kFields)) continue;
    }
    if (first[i] == nullptr) first[i] = c;
    expected = i + 1;
  }
  Slots s = slotsOf(m);
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const Field& f = kFields[i];
    const CciElement* e = first[i];
    if (e == nullptr) continue;
    const CciElement* v = valueHolder(e);
    if (v == nullptr) continue;
    // Only for a message about the field: a read that succeeds builds no text.
    auto fieldName = [&] { return toUtf8(f.name); };
    auto wrong = [&](const char* expected) {
      return Error(CCI_WRONG_VALUE_TYPE, "MQMD field " + fieldName() + " holds " +
                                             typeName(v->valueType) + ", expected " + expected);
    };
    switch (f.kind) {
      case Kind::Char: {
        if (v->valueType != CCI_VALUE_TYPE_CHAR) throw wrong("CHAR");
        if (v->value.buffer.length > f.width) {
          throw Error(CCI_BUFFER_TOO_SMALL, "MQMD field " + fieldName() + " holds " +
                                                std::to_string(v->value.buffer.length) +
                                                " characters, more than its " +
                                                std::to_string(f.width));
        }
        *s.text[i] = valueText(v);
        break;
      }
      case Kind::Integer: {
        if (v->valueType != CCI_VALUE_TYPE_INTEGER) throw wrong("INTEGER");
        if (v->value.integer < std::numeric_limits<int32_t>::min() ||
            v->value.integer > std::numeric_limits<int32_t>::max()) {
          throw Error(CCI_CONVERSION_ERROR, "MQMD field " + fieldName() + " holds " +
                                                std::to_string(v->value.integer) +
                                                ", outside a 32-bit integer");
        }
        *s.integer[i] = static_cast<int32_t>(v->value.integer);
        break;
      }
      case Kind::Bytes: {
        if (v->valueType == CCI_VALUE_TYPE_CHAR && bytesFromText) {
          std::vector<uint8_t> bytes = bytesFromText(fieldName(), valueText(v), f.width);
          if (bytes.size() != f.width)
            throw Error(CCI_BUFFER_TOO_SMALL, "MQMD field " + fieldName() + " read as " +
                                                  std::to_string(bytes.size()) + " bytes, not " +
                                                  std::to_string(f.width));
          std::memcpy(s.bytes[i], bytes.data(), f.width);
          break;
        }
        if (v->valueType != CCI_VALUE_TYPE_BYTEARRAY && v->valueType != CCI_VALUE_TYPE_BITARRAY) {
          throw wrong("BYTEARRAY");
        }
        if (v->value.buffer.length > f.width) {
          throw Error(CCI_BUFFER_TOO_SMALL, "MQMD field " + fieldName() + " holds " +
                                                std::to_string(v->value.buffer.length) +
                                                " bytes, more than its " + std::to_string(f.width));
        }
        // A shorter id is padded with zero bytes, as the descriptor's fixed field is.
        std::memset(s.bytes[i], 0, f.width);
        std::memcpy(s.bytes[i], v->value.buffer.data, v->value.buffer.length);
        break;
      }
    }
  }
  return m;
}

std::vector<uint8_t> writeBody(CciMessage* message) {
  if (message == nullptr) throw Error(CCI_INVALID_ARGUMENT, "no message");
  std::vector<CciByte> out;
  detail::writeBody(message, out);
  return out;
}

std::string bodyXml(CciMessage* message) {
  if (message == nullptr) throw Error(CCI_INVALID_ARGUMENT, "no message");
  ensureChildren(&message->root);
  const CciElement* body = message->root.last;
  if (body == nullptr || (body->parser != Parser::Xml && body->type != CNI_XML_BODY_ELEMENT_TYPE)) {
    throw Error(CCI_FAILURE, "the message body is not XML");
  }
  std::string text;
  writeXml(body, text);
  return text;
}

Message::Message() : context_(newContext()) {
  message_ = newMessage(context_);
  message_->hostOwned = true;
}

Message Message::parse(std::string_view domain, std::span<const uint8_t> bytes, const Mqmd& mqmd,
                       const Properties& properties) {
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
  if (parser == Parser::None) {
    throw Error(CCI_NOT_FOUND,
                "unknown message domain '" + std::string(domain) + "' (known: XML, BLOB, none)");
  }
  Message m;
  CciElement* root = &m.message_->root;
  CciElement* props = createParserFolder(root, Parser::Properties);
  for (const auto& [name, value] : properties) {
    CciElement* e = newElement(m.message_);
    std::u16string u = toU16(name);
    setName(e, reinterpret_cast<const CciChar*>(u.data()), u.size());
    e->type = CCI_ELEMENT_TYPE_NAME_VALUE;
    writeValue(e, value);
    appendChild(props, e);
  }
  buildMqmd(createParserFolder(root, Parser::Mqmd), mqmd);
  CciElement* body = createParserFolder(root, parser);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (parser == Parser::Xml) {
    if (parsing == XmlParsing::Whole || !parseXmlOnDemand(m.message_, body, text))
      parseXml(m.message_, body, text);
  } else {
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
  return parse(
      domain,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), mqmd,
      properties);
}

Message::Message(Message&& o) noexcept : context_(o.context_), message_(o.message_) {
  o.context_ = nullptr;
  o.message_ = nullptr;
}

Message& Message::operator=(Message&& o) noexcept {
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

CciElement* Message::root() const { return &message_->root; }

void Message::setHostData(void* data) { context_->hostData = data; }

void* hostData(CciMessage* message) {
  return message != nullptr && message->context != nullptr ? message->context->hostData : nullptr;
}

}  // namespace tamrisk::broker
