// The MQMD folder: the descriptor's fields as name-value elements under "MQMD", and reading them
// back into an Mqmd when the message is put.
//
// Most flows never look inside the folder: they copy the message, change the body and put it. So a
// descriptor whose texts are ASCII (as a queue's usually are) is kept as a record of its fields in
// the message's arena, the folder unbuilt over it; its elements are built, exactly as buildMqmd
// builds them, only when something reads or changes the folder's children. A copy of an unbuilt
// folder copies the record, and reading the descriptor of a folder never built returns the record
// as it is.
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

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

template <size_t I>
constexpr std::integral_constant<size_t, I> at{};

// Calls visit(index, member) for each member of an Mqmd (const or not) in kFields order, the
// index a compile-time constant, so that a visit compiles to the member's own code.
template <typename M, typename Visit>
void forEachField(M& m, Visit&& visit) {
  visit(at<0>, m.StrucId);
  visit(at<1>, m.Version);
  visit(at<2>, m.Report);
  visit(at<3>, m.MsgType);
  visit(at<4>, m.Expiry);
  visit(at<5>, m.Feedback);
  visit(at<6>, m.Encoding);
  visit(at<7>, m.CodedCharSetId);
  visit(at<8>, m.Format);
  visit(at<9>, m.Priority);
  visit(at<10>, m.Persistence);
  visit(at<11>, m.MsgId);
  visit(at<12>, m.CorrelId);
  visit(at<13>, m.BackoutCount);
  visit(at<14>, m.ReplyToQ);
  visit(at<15>, m.ReplyToQMgr);
  visit(at<16>, m.UserIdentifier);
  visit(at<17>, m.AccountingToken);
  visit(at<18>, m.ApplIdentityData);
  visit(at<19>, m.PutApplType);
  visit(at<20>, m.PutApplName);
  visit(at<21>, m.PutDate);
  visit(at<22>, m.PutTime);
  visit(at<23>, m.ApplOriginData);
}

// The kind of a member's type; each visit checks it against the field's.
template <typename T>
constexpr Kind kindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return Kind::Char;
  } else if constexpr (std::is_same_v<U, int32_t>) {
    return Kind::Integer;
  } else {
    return Kind::Bytes;
  }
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

// Writes the record; false when a text field is not ASCII or longer than its width, which the
// record cannot stand for (buildMqmd converts or refuses those).
bool pack(const Mqmd& in, char* record) {
  bool fits = true;
  forEachField(in, [&](auto index, const auto& member) {
    constexpr size_t i = index;
    constexpr Field f = kFields[i];
    static_assert(f.kind == kindOf<decltype(member)>());
    char* to = record + kLayout.offset[i];
    if constexpr (f.kind == Kind::Char) {
      if (member.size() > f.width) fits = false;
      for (char c : member) fits = fits && static_cast<unsigned char>(c) < 0x80;
      if (!fits) return;
      record[i] = static_cast<char>(member.size());
      std::memcpy(to, member.data(), member.size());
    } else if constexpr (f.kind == Kind::Integer) {
      std::memcpy(to, &member, sizeof member);
    } else {
      static_assert(sizeof member == f.width);
      std::memcpy(to, member.data(), f.width);
    }
  });
  return fits;
}

Mqmd unpack(const char* record) {
  Mqmd m;
  forEachField(m, [&](auto index, auto& member) {
    constexpr size_t i = index;
    constexpr Field f = kFields[i];
    const char* from = record + kLayout.offset[i];
    if constexpr (f.kind == Kind::Char) {
      member.assign(from, static_cast<unsigned char>(record[i]));
    } else if constexpr (f.kind == Kind::Integer) {
      std::memcpy(&member, from, sizeof member);
    } else {
      std::memcpy(member.data(), from, f.width);
    }
  });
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
  forEachField(in, [&](auto index, const auto& member) {
    constexpr Field f = kFields[index];
    static_assert(f.kind == kindOf<decltype(member)>());
    CciElement* e = addField(folder, f.name);
    if constexpr (f.kind == Kind::Char) {
      withUnits(member, [&](const CciChar* u, size_t n) {
        if (n > f.width) {
          throw Error(CCI_INVALID_ARGUMENT, "MQMD field " + toUtf8(f.name) + " is longer than " +
                                                std::to_string(f.width) + " characters");
        }
        setBuffer(e, CCI_VALUE_TYPE_CHAR, u, n * sizeof(CciChar), n);
      });
    } else if constexpr (f.kind == Kind::Integer) {
      e->value.integer = member;
      e->valueType = CCI_VALUE_TYPE_INTEGER;
    } else {
      setBuffer(e, CCI_VALUE_TYPE_BYTEARRAY, member.data(), f.width, f.width);
    }
  });
}

bool mqmdOnDemand(CciElement* folder, const Mqmd& in) {
  // Refused, the record stays unused in the arena: rare, and freed with the message.
  char* record = static_cast<char*>(folder->message->arena.allocate(kLayout.size, 1));
  if (!pack(in, record)) return false;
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
  forEachField(m, [&](auto index, auto& member) {
    constexpr Field f = kFields[index];
    static_assert(f.kind == kindOf<decltype(member)>());
    const CciElement* e = first[index];
    if (e == nullptr) return;
    const CciElement* v = valueHolder(e);
    if (v == nullptr) return;
    // Only for a message about the field: a read that succeeds builds no text.
    auto fieldName = [&] { return toUtf8(f.name); };
    auto wrong = [&](const char* expected) {
      return Error(CCI_WRONG_VALUE_TYPE, "MQMD field " + fieldName() + " holds " +
                                             valueTypeName(v->valueType) + ", expected " +
                                             expected);
    };
    if constexpr (f.kind == Kind::Char) {
      if (v->valueType != CCI_VALUE_TYPE_CHAR) throw wrong("CHAR");
      if (v->value.buffer.length > f.width) {
        throw Error(CCI_BUFFER_TOO_SMALL, "MQMD field " + fieldName() + " holds " +
                                              std::to_string(v->value.buffer.length) +
                                              " characters, more than its " +
                                              std::to_string(f.width));
      }
      member = valueText(v);
    } else if constexpr (f.kind == Kind::Integer) {
      if (v->valueType != CCI_VALUE_TYPE_INTEGER) throw wrong("INTEGER");
      if (v->value.integer < std::numeric_limits<int32_t>::min() ||
          v->value.integer > std::numeric_limits<int32_t>::max()) {
        throw Error(CCI_CONVERSION_ERROR, "MQMD field " + fieldName() + " holds " +
                                              std::to_string(v->value.integer) +
                                              ", outside a 32-bit integer");
      }
      member = static_cast<int32_t>(v->value.integer);
    } else {
      if (v->valueType == CCI_VALUE_TYPE_CHAR && bytesFromText) {
        std::vector<uint8_t> bytes = bytesFromText(fieldName(), valueText(v), f.width);
        if (bytes.size() != f.width)
          throw Error(CCI_BUFFER_TOO_SMALL, "MQMD field " + fieldName() + " read as " +
                                                std::to_string(bytes.size()) + " bytes, not " +
                                                std::to_string(f.width));
        std::memcpy(member.data(), bytes.data(), f.width);
        return;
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
      std::memset(member.data(), 0, f.width);
      std::memcpy(member.data(), v->value.buffer.data, v->value.buffer.length);
    }
  });
  return m;
}

}  // namespace tamrisk::broker
