// The MQMD folder: the descriptor's fields as name-value elements under "MQMD", and reading them
// back into an Mqmd when the message is put.
//
// Most flows never look inside the folder: they copy the message, change the body and put it. So a
// descriptor whose texts are ASCII (as a queue's always are) is kept as a record of its fields in
// the message's arena, the folder unbuilt over it; its elements are built, exactly as buildMqmd
// builds them, only when something reads or changes the folder's children. A copy of an unbuilt
// folder copies the record, and reading the descriptor of a folder never built returns the record
// as it is.
#include <cstring>
#include <limits>
#include <type_traits>

#include "runtime/internal.h"

using namespace tamrisk::broker::detail;

namespace tamrisk::broker {

namespace {

constexpr char16_t kMqmd[] = u"MQMD";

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

constexpr size_t kFieldCount = std::size(kFields);

// Pointers to the members of an Mqmd (const or not), in kFields order.
template <typename M>
struct Slots {
  template <typename T>
  using Member = std::conditional_t<std::is_const_v<M>, const T, T>;
  Member<std::string>* text[kFieldCount] = {};
  Member<int32_t>* integer[kFieldCount] = {};
  Member<uint8_t>* bytes[kFieldCount] = {};
};

template <typename M>
Slots<M> slotsOf(M& m) {
  Slots<M> s;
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

// The record of an unbuilt folder: the length of each text field (one byte each, in kFields
// order), then every field at a fixed offset: 4 bytes for an integer, the width for a text or
// byte field. Read and written with memcpy, so it needs no alignment.
struct Layout {
  size_t offset[kFieldCount];
  size_t size;
};
constexpr Layout kLayout = [] {
  Layout l{};
  size_t at = kFieldCount;
  for (size_t i = 0; i < kFieldCount; ++i) {
    l.offset[i] = at;
    at += kFields[i].kind == Kind::Integer ? sizeof(int32_t) : kFields[i].width;
  }
  l.size = at;
  return l;
}();
static_assert(kLayout.size <= 512, "the record stays small");

// True when every text field is ASCII and within its width: then the record holds the whole
// descriptor and building its elements cannot fail.
bool fitsRecord(const Mqmd& in) {
  auto s = slotsOf(in);
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].kind != Kind::Char) continue;
    const std::string& text = *s.text[i];
    if (text.size() > kFields[i].width) return false;
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

void pack(const Mqmd& in, char* record) {
  auto s = slotsOf(in);
  for (size_t i = 0; i < kFieldCount; ++i) {
    char* at = record + kLayout.offset[i];
    switch (kFields[i].kind) {
      case Kind::Char:
        record[i] = static_cast<char>(s.text[i]->size());
        std::memcpy(at, s.text[i]->data(), s.text[i]->size());
        break;
      case Kind::Integer:
        std::memcpy(at, s.integer[i], sizeof(int32_t));
        break;
      case Kind::Bytes:
        std::memcpy(at, s.bytes[i], kFields[i].width);
        break;
    }
  }
}

Mqmd unpack(const char* record) {
  Mqmd m;
  auto s = slotsOf(m);
  for (size_t i = 0; i < kFieldCount; ++i) {
    const char* at = record + kLayout.offset[i];
    switch (kFields[i].kind) {
      case Kind::Char:
        s.text[i]->assign(at, static_cast<unsigned char>(record[i]));
        break;
      case Kind::Integer:
        std::memcpy(s.integer[i], at, sizeof(int32_t));
        break;
      case Kind::Bytes:
        std::memcpy(s.bytes[i], at, kFields[i].width);
        break;
    }
  }
  return m;
}

CciElement* addField(CciElement* folder, std::u16string_view name) {
  CciElement* e = newElement(folder->message);
  e->type = CCI_ELEMENT_TYPE_NAME_VALUE;
  setStaticName(e, name);
  appendChild(folder, e);
  return e;
}

}  // namespace

namespace detail {

void buildMqmd(CciElement* folder, const Mqmd& in) {
  auto s = slotsOf(in);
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

bool mqmdOnDemand(CciElement* folder, const Mqmd& in) {
  if (!fitsRecord(in)) return false;
  char* record = static_cast<char*>(folder->message->arena.allocate(kLayout.size, 1));
  pack(in, record);
  folder->unbuilt = true;
  folder->raw = record;
  folder->rawLength = static_cast<uint32_t>(kLayout.size);
  return true;
}

void buildMqmdChildren(CciElement* folder) {
  const char* record = folder->raw;
  folder->unbuilt = false;
  folder->raw = nullptr;
  folder->rawLength = 0;
  buildMqmd(folder, unpack(record));
}

}  // namespace detail

namespace {

// The element that carries a field's value: the field itself, or a value child of a name element.
const CciElement* valueHolder(const CciElement* e) {
  ensureChildren(e);
  if (e->valueType != CCI_VALUE_TYPE_UNKNOWN) return e;
  if (e->first != nullptr && e->first->valueType != CCI_VALUE_TYPE_UNKNOWN) return e->first;
  return nullptr;
}

}  // namespace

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
  // Never looked into: the descriptor it was made from, which reading its elements would give.
  if (folder->unbuilt && folder->parser == Parser::Mqmd) return unpack(folder->raw);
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
  auto s = slotsOf(m);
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
                                             valueTypeName(v->valueType) + ", expected " +
                                             expected);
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

}  // namespace tamrisk::broker
