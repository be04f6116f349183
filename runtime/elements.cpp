// The C operations on messages and syntax elements.
#include <algorithm>

#include "runtime/internal.h"

using namespace tamrisk::broker::detail;

namespace {

// `mode` is a set of bits, each adding a condition. With neither the type nor the name bit set
// every element matches, so a search returns the first one it meets.
constexpr bool matches(const CciElement* e, int mode, int type, const CciChar* name,
                       size_t nameLength) {
  if ((mode & CCI_COMPARE_MODE_TYPE) != 0 && e->type != type) return false;
  if ((mode & CCI_COMPARE_MODE_NAME) != 0) {
    // Comparing lengths first keeps the loop inside both names and stops a name from matching one
    // it merely begins. Units are compared exactly, so case counts.
    if (e->nameLength != nameLength) return false;
    for (size_t i = 0; i < nameLength; ++i) {
      if (e->name[i] != name[i]) return false;
    }
  }
  return true;
}

// Walks from `start` along next (forward) or prev links until an element matches.
CciElement* search(int* rc, CciElement* start, bool forward, int mode, int type,
                   const CciChar* name) {
  // A null name is refused only when names are to be compared; a search by type alone may pass
  // null.
  if ((mode & CCI_COMPARE_MODE_NAME) != 0 && name == nullptr) {
    report(rc, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  size_t n = (mode & CCI_COMPARE_MODE_NAME) != 0 ? unitsLength(name) : 0;
  for (CciElement* e = start; e != nullptr; e = forward ? e->next : e->prev) {
    if (matches(e, mode, type, name, n)) {
      report(rc, CCI_SUCCESS);
      return e;
    }
  }
  // Finding nothing is no error: the caller gets null with CCI_SUCCESS, and tells it from a
  // refused argument by the code.
  report(rc, CCI_SUCCESS);
  return nullptr;
}

// Returns from the function that uses it. `failed` is left empty in void functions, which makes a
// plain `return;`. The do/while makes the macro a single statement, so it can stand in an if
// without braces.
#define REQUIRE(cond, rc, failed)       \
  do {                                  \
    if (!(cond)) {                      \
      report(rc, CCI_INVALID_ARGUMENT); \
      return failed;                    \
    }                                   \
  } while (0)

// Readers of fixed-size values: WRONG_VALUE_TYPE (and a zero value) when the element holds none.
template <typename T, typename Get>
T readFixed(int* rc, const CciElement* e, int valueType, int altType, Get get) {
  REQUIRE(e != nullptr, rc, T{});
  // Nothing is converted: an integer element read as a real is refused. Two type codes can be
  // accepted for one reader; callers with just one pass it twice.
  if (e->valueType != valueType && e->valueType != altType) {
    report(rc, CCI_WRONG_VALUE_TYPE);
    return T{};
  }
  report(rc, CCI_SUCCESS);
  // `get` runs only after the type check, so it reads the member that was stored with that type.
  return get(e);
}

// An element about to change is built first: the writer copies the text of an unbuilt one.
bool setFixedAllowed(int* rc, CciElement* e) {
  if (e == nullptr) {
    report(rc, CCI_INVALID_ARGUMENT);
    return false;
  }
  ensureChildren(e);
  // Success is reported before the caller stores its value; what follows is a plain assignment
  // that has no failure to report.
  report(rc, CCI_SUCCESS);
  return true;
}

// Copies units and a terminator into `buffer` (bufferSize bytes) as far as whole units fit;
// returns the full count including the terminator.
int copyUnits(const CciChar* units, size_t length, CciChar* buffer, int bufferSize) {
  // `bufferSize` is in bytes, and an odd last byte is left alone. For 3 units, 8 bytes give room
  // for 4, so text and terminator fit; 6 bytes take the 3 units without a terminator; 5 bytes take
  // 2. The result is 4 each time, so a caller sees the cut by comparing it with its room in units.
  if (buffer != nullptr && bufferSize >= static_cast<int>(sizeof(CciChar))) {
    size_t room = static_cast<size_t>(bufferSize) / sizeof(CciChar);
    size_t n = std::min(length, room);
    if (n > 0) std::memcpy(buffer, units, n * sizeof(CciChar));
    if (n < room) buffer[n] = 0;
  }
  return static_cast<int>(length + 1);
}

// Serves character and decimal values, which are both kept as UTF-16 text. A null buffer is
// allowed and only measures; a buffer that is too small still reports success.
int readUnits(int* rc, CciElement* e, int valueType, CciChar* buffer, int bufferSize) {
  REQUIRE(e != nullptr && bufferSize >= 0, rc, 0);
  if (e->valueType != valueType) {
    report(rc, CCI_WRONG_VALUE_TYPE);
    return 0;
  }
  report(rc, CCI_SUCCESS);
  return copyUnits(static_cast<const CciChar*>(e->value.buffer.data), e->value.buffer.length,
                   buffer, bufferSize);
}

// Copies what fits and returns the full length in bytes: a value of 10 bytes read with size 4
// copies 4 and returns 10. Size 0 only measures. Unlike text, no terminator is added or counted.
int readBytes(int* rc, CciElement* e, int valueType, CciByte* pointer, int32_t size) {
  REQUIRE(e != nullptr && size >= 0 && (pointer != nullptr || size == 0), rc, 0);
  if (e->valueType != valueType) {
    report(rc, CCI_WRONG_VALUE_TYPE);
    return 0;
  }
  size_t n = std::min<size_t>(e->value.buffer.length, static_cast<size_t>(size));
  if (n > 0) std::memcpy(pointer, e->value.buffer.data, n);
  report(rc, CCI_SUCCESS);
  return static_cast<int>(e->value.buffer.length);
}

void setBytes(int* rc, CciElement* e, int valueType, const CciByte* pointer, int32_t size) {
  REQUIRE(e != nullptr && size >= 0 && (pointer != nullptr || size == 0), rc, );
  ensureChildren(e);
  // The first size is the bytes to store, the second the length kept with the value; for bytes
  // they are the same, for text the second counts units.
  setBuffer(e, valueType, pointer, static_cast<size_t>(size), static_cast<size_t>(size));
  report(rc, CCI_SUCCESS);
}

// A decimal text: optional sign, digits with at most one point, optional exponent.
bool validDecimal(const CciChar* s, size_t n) {
  // Accepts "-1.5e3", "5." and ".5"; refuses an empty text, "." and "1e". Spaces are not skipped.
  size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, point = false;
  for (; i < n; ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      // Stops at the first unit that cannot belong to the digits, a second point included; the
      // checks below decide whether it starts an exponent.
      break;
    }
  }
  if (!digits) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) expDigits = true;
    if (!expDigits) return false;
  }
  // Anything left over refuses the text: "1.2.3" stops at its second point and "12x" at the x.
  return i == n;
}

// `where` is 0 for first child, 1 for last child, 2 for after and otherwise before the anchor. For
// the sibling positions the caller must have checked that the anchor has a parent.
CciElement* createRelative(int* rc, CciElement* anchor, int where) {
  // The anchor's existing children must be in the list before one is added, or first and last
  // would be judged on an incomplete list. A sibling position does not touch the anchor's
  // children.
  if (where <= 1) ensureChildren(anchor);
  // The new element comes from the anchor's message, so both belong to the same one.
  CciElement* e = newElement(anchor->message);
  switch (where) {
    case 0: {
      // A parent without children has nothing to insert before, and first and last child are then
      // the same place.
      if (anchor->first != nullptr) {
        insertBefore(anchor->first, e);
      } else {
        appendChild(anchor, e);
      }
      break;
    }
    case 1:
      appendChild(anchor, e);
      break;
    case 2:
      insertAfter(anchor, e);
      break;
    default:
      insertBefore(anchor, e);
      break;
  }
  report(rc, CCI_SUCCESS);
  return e;
}

}  // namespace

extern "C" {

// ---- Messages ----------------------------------------------------------------------------------

CciMessageContext* cniGetMessageContext(int* rc, CciMessage* message) {
  TAMRISK_FAULT_POINT("cniGetMessageContext", rc, nullptr);
  REQUIRE(message != nullptr, rc, nullptr);
  // The pointer given is valid, so a message without a context is a failure rather than an invalid
  // argument.
  if (message->context == nullptr) {
    report(rc, CCI_FAILURE);
    return nullptr;
  }
  report(rc, CCI_SUCCESS);
  return message->context;
}

CciMessage* cniCreateMessage(int* rc, CciMessageContext* context) {
  TAMRISK_FAULT_POINT("cniCreateMessage", rc, nullptr);
  REQUIRE(context != nullptr, rc, nullptr);
  CciMessage* m = newMessage(context);
  report(rc, CCI_SUCCESS);
  return m;
}

void cniDeleteMessage(int* rc, CciMessage* message) {
  TAMRISK_FAULT_POINT("cniDeleteMessage", rc, );
  REQUIRE(message != nullptr, rc, );
  // The context's own messages (environment, lists) and the host's messages are not the
  // plug-in's to delete.
  CciMessageContext* c = message->context;
  // A message may have no context, so that is tested before the context's own messages are
  // compared.
  if (message->hostOwned ||
      (c != nullptr && (message == c->environment || message == c->destinationList ||
                        message == c->exceptionList))) {
    report(rc, CCI_FAILURE);
    return;
  }
  // The root element is part of the message object, so pointers got from cniRootElement end with
  // it.
  freeMessage(message);
  report(rc, CCI_SUCCESS);
}

CciElement* cniRootElement(int* rc, CciMessage* message) {
  TAMRISK_FAULT_POINT("cniRootElement", rc, nullptr);
  REQUIRE(message != nullptr, rc, nullptr);
  report(rc, CCI_SUCCESS);
  // Points into the message itself: the caller does not own it and may use it only while the
  // message exists.
  return &message->root;
}

CciMessage* cniGetEnvironmentMessage(int* rc, CciMessage* message) {
  TAMRISK_FAULT_POINT("cniGetEnvironmentMessage", rc, nullptr);
  REQUIRE(message != nullptr, rc, nullptr);
  CciMessage* env = environmentOf(message);
  // Null comes back together with CCI_FAILURE, so a caller may test either.
  report(rc, env != nullptr ? CCI_SUCCESS : CCI_FAILURE);
  return env;
}

const CciByte* cniBufferPointer(int* rc, CciMessage* message) {
  TAMRISK_FAULT_POINT("cniBufferPointer", rc, nullptr);
  REQUIRE(message != nullptr, rc, nullptr);
  report(rc, CCI_SUCCESS);
  // Points into the message's own storage, cniBufferSize bytes long. A successful cniWriteBuffer
  // replaces that storage, so the pointer has to be fetched again afterwards.
  return message->bitstream.data();
}

int cniBufferSize(int* rc, CciMessage* message) {
  TAMRISK_FAULT_POINT("cniBufferSize", rc, 0);
  REQUIRE(message != nullptr, rc, 0);
  report(rc, CCI_SUCCESS);
  return static_cast<int>(message->bitstream.size());
}

int cniWriteBuffer(int* rc, CciMessage* message) {
  TAMRISK_FAULT_POINT("cniWriteBuffer", rc, 0);
  REQUIRE(message != nullptr, rc, 0);
  try {
    // The body is written to a separate buffer and moved in only when complete, so a failure part
    // way leaves the earlier bitstream as it was.
    std::vector<CciByte> out;
    writeBody(message, out);
    message->bitstream = std::move(out);
  } catch (const tamrisk::broker::Error& e) {
    // These errors end here as codes, since a C caller cannot catch them. CCI_EXCEPTION is turned
    // into plain CCI_FAILURE; other codes pass through.
    report(rc, e.code() == CCI_EXCEPTION ? CCI_FAILURE : e.code());
    return 0;
  } catch (const std::bad_alloc&) {
    report(rc, CCI_FAILURE);
    return 0;
  }
  report(rc, CCI_SUCCESS);
  return static_cast<int>(message->bitstream.size());
}

// ---- Navigation --------------------------------------------------------------------------------

// A sibling or parent exists once the element does; children may still have to be built.
#define NAVIGATE(fn, link, children)             \
  CciElement* fn(int* rc, CciElement* element) { \
    TAMRISK_FAULT_POINT(#fn, rc, nullptr);       \
    REQUIRE(element != nullptr, rc, nullptr);    \
    if (children) ensureChildren(element);       \
    report(rc, CCI_SUCCESS);                     \
    return element->link;                        \
  }
// A null link is returned with CCI_SUCCESS: it means there is no such relative. Asking for a child
// may build the element's children, so even a reading call can change the tree in memory.
NAVIGATE(cniParent, parent, false)
NAVIGATE(cniFirstChild, first, true)
NAVIGATE(cniLastChild, last, true)
NAVIGATE(cniNextSibling, next, false)
NAVIGATE(cniPreviousSibling, prev, false)
#undef NAVIGATE

CciElement* cniSearchFirstChild(int* rc, CciElement* element, int mode, int type,
                                const CciChar* name) {
  TAMRISK_FAULT_POINT("cniSearchFirstChild", rc, nullptr);
  REQUIRE(element != nullptr, rc, nullptr);
  // Only direct children are searched, not their descendants, and they have to be built before
  // `first` means anything.
  ensureChildren(element);
  return search(rc, element->first, true, mode, type, name);
}

CciElement* cniSearchLastChild(int* rc, CciElement* element, int mode, int type,
                               const CciChar* name) {
  TAMRISK_FAULT_POINT("cniSearchLastChild", rc, nullptr);
  REQUIRE(element != nullptr, rc, nullptr);
  ensureChildren(element);
  // Walks backwards from the last child, so of several matches the last one is returned.
  return search(rc, element->last, false, mode, type, name);
}

CciElement* cniSearchNextSibling(int* rc, CciElement* element, int mode, int type,
                                 const CciChar* name) {
  TAMRISK_FAULT_POINT("cniSearchNextSibling", rc, nullptr);
  REQUIRE(element != nullptr, rc, nullptr);
  // Starts behind the element, which is never its own match. Passing each match back in therefore
  // steps through the remaining ones until null.
  return search(rc, element->next, true, mode, type, name);
}

CciElement* cniSearchPreviousSibling(int* rc, CciElement* element, int mode, int type,
                                     const CciChar* name) {
  TAMRISK_FAULT_POINT("cniSearchPreviousSibling", rc, nullptr);
  REQUIRE(element != nullptr, rc, nullptr);
  // The nearest earlier match is returned, not the first one under the parent.
  return search(rc, element->prev, false, mode, type, name);
}

// ---- Structure ---------------------------------------------------------------------------------

CciElement* cniCreateElementAsFirstChild(int* rc, CciElement* parent) {
  TAMRISK_FAULT_POINT("cniCreateElementAsFirstChild", rc, nullptr);
  REQUIRE(parent != nullptr, rc, nullptr);
  return createRelative(rc, parent, 0);
}

CciElement* cniCreateElementAsLastChild(int* rc, CciElement* parent) {
  TAMRISK_FAULT_POINT("cniCreateElementAsLastChild", rc, nullptr);
  REQUIRE(parent != nullptr, rc, nullptr);
  return createRelative(rc, parent, 1);
}

CciElement* cniCreateElementAfter(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniCreateElementAfter", rc, nullptr);
  REQUIRE(element != nullptr, rc, nullptr);
  // A root, or the top of a detached subtree, has no siblings.
  if (element->parent == nullptr) {
    report(rc, CCI_FAILURE);
    return nullptr;
  }
  return createRelative(rc, element, 2);
}

CciElement* cniCreateElementBefore(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniCreateElementBefore", rc, nullptr);
  REQUIRE(element != nullptr, rc, nullptr);
  // The same rule as in cniCreateElementAfter, checked before a new element is made.
  if (element->parent == nullptr) {
    report(rc, CCI_FAILURE);
    return nullptr;
  }
  return createRelative(rc, element, 3);
}

CciElement* cniCreateElementAsLastChildUsingParser(int* rc, CciElement* parent,
                                                   const CciChar* parserName) {
  TAMRISK_FAULT_POINT("cniCreateElementAsLastChildUsingParser", rc, nullptr);
  REQUIRE(parent != nullptr && parserName != nullptr, rc, nullptr);
  // The name is looked up before the tree is touched, so an unknown parser leaves the parent
  // without a new child.
  Parser p = parserByName(
      std::u16string_view(reinterpret_cast<const char16_t*>(parserName), unitsLength(parserName)));
  if (p == Parser::None) {
    report(rc, CCI_NOT_FOUND);
    return nullptr;
  }
  CciElement* folder = createParserFolder(parent, p);
  report(rc, CCI_SUCCESS);
  return folder;
}

void cniDetach(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniDetach", rc, );
  REQUIRE(element != nullptr, rc, );
  // An element without a parent, such as a root or one detached before, cannot be detached: a
  // second call fails.
  if (element->parent == nullptr) {
    report(rc, CCI_FAILURE);
    return;
  }
  unlink(element);
  report(rc, CCI_SUCCESS);
}

void cniCopyElementTree(int* rc, CciElement* source, CciElement* target) {
  TAMRISK_FAULT_POINT("cniCopyElementTree", rc, );
  REQUIRE(source != nullptr && target != nullptr, rc, );
  try {
    // Running out of memory during the copy is reported as a failure instead of leaving through
    // the C interface as an exception.
    copyTree(source, target);
  } catch (const std::bad_alloc&) {
    report(rc, CCI_FAILURE);
    return;
  }
  report(rc, CCI_SUCCESS);
}

// ---- Name and type -----------------------------------------------------------------------------

int cniElementType(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementType", rc, 0);
  REQUIRE(element != nullptr, rc, 0);
  report(rc, CCI_SUCCESS);
  return element->type;
}

void cniSetElementType(int* rc, CciElement* element, int type) {
  TAMRISK_FAULT_POINT("cniSetElementType", rc, );
  REQUIRE(element != nullptr, rc, );
  // Only the type changes, yet the children are built first: otherwise the element would still be
  // written as its old text, without the new type.
  ensureChildren(element);
  element->type = type;
  report(rc, CCI_SUCCESS);
}

int cniElementName(int* rc, CciElement* element, CciChar* buffer, int bufferSize) {
  TAMRISK_FAULT_POINT("cniElementName", rc, 0);
  REQUIRE(element != nullptr && bufferSize >= 0, rc, 0);
  report(rc, CCI_SUCCESS);
  // The size is in bytes but the result in units: a name of 4 units returns 5 and needs 10 bytes
  // to arrive with its terminator.
  return copyUnits(element->name, element->nameLength, buffer, bufferSize);
}

void cniSetElementName(int* rc, CciElement* element, const CciChar* name) {
  TAMRISK_FAULT_POINT("cniSetElementName", rc, );
  REQUIRE(element != nullptr && name != nullptr, rc, );
  ensureChildren(element);
  // The length leaves out the terminator, which is what matches() compares against.
  setName(element, name, unitsLength(name));
  report(rc, CCI_SUCCESS);
}

// ---- Values ------------------------------------------------------------------------------------

int cniElementValueType(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementValueType", rc, 0);
  REQUIRE(element != nullptr, rc, 0);
  report(rc, CCI_SUCCESS);
  // The getters below accept only their own type, so this tells a caller which of them to use.
  return element->valueType;
}

CciBool cniElementBooleanValue(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementBooleanValue", rc, 0);
  // False is also the result for a wrong type or a null element; only the return code tells them
  // apart.
  return readFixed<CciBool>(rc, element, CCI_VALUE_TYPE_BOOL, CCI_VALUE_TYPE_BOOL,
                            [](const CciElement* e) { return e->value.boolean; });
}

int64_t cniElementIntegerValue(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementIntegerValue", rc, 0);
  return readFixed<int64_t>(rc, element, CCI_VALUE_TYPE_INTEGER, CCI_VALUE_TYPE_INTEGER,
                            [](const CciElement* e) { return e->value.integer; });
}

double cniElementRealValue(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementRealValue", rc, 0);
  return readFixed<double>(rc, element, CCI_VALUE_TYPE_REAL, CCI_VALUE_TYPE_REAL,
                           [](const CciElement* e) { return e->value.real; });
}

CciTime cniElementTimeValue(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementTimeValue", rc, CciTime{});
  return readFixed<CciTime>(rc, element, CCI_VALUE_TYPE_TIME, CCI_VALUE_TYPE_TIME,
                            [](const CciElement* e) { return e->value.time; });
}

CciTime cniElementGmtTimeValue(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementGmtTimeValue", rc, CciTime{});
  // Local and GMT times are stored in the same member and differ only in the type code, so neither
  // getter accepts the other's value and no time is shifted.
  return readFixed<CciTime>(rc, element, CCI_VALUE_TYPE_GMTTIME, CCI_VALUE_TYPE_GMTTIME,
                            [](const CciElement* e) { return e->value.time; });
}

CciDate cniElementDateValue(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementDateValue", rc, CciDate{});
  return readFixed<CciDate>(rc, element, CCI_VALUE_TYPE_DATE, CCI_VALUE_TYPE_DATE,
                            [](const CciElement* e) { return e->value.date; });
}

CciTimestamp cniElementTimestampValue(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementTimestampValue", rc, CciTimestamp{});
  return readFixed<CciTimestamp>(rc, element, CCI_VALUE_TYPE_TIMESTAMP, CCI_VALUE_TYPE_TIMESTAMP,
                                 [](const CciElement* e) { return e->value.timestamp; });
}

CciTimestamp cniElementGmtTimestampValue(int* rc, CciElement* element) {
  TAMRISK_FAULT_POINT("cniElementGmtTimestampValue", rc, CciTimestamp{});
  return readFixed<CciTimestamp>(rc, element, CCI_VALUE_TYPE_GMTTIMESTAMP,
                                 CCI_VALUE_TYPE_GMTTIMESTAMP,
                                 [](const CciElement* e) { return e->value.timestamp; });
}

int cniElementCharacterValue(int* rc, CciElement* element, CciChar* buffer, int bufferSize) {
  TAMRISK_FAULT_POINT("cniElementCharacterValue", rc, 0);
  // To read a text of unknown length, call with a null buffer for the count, then again with that
  // many units of room.
  return readUnits(rc, element, CCI_VALUE_TYPE_CHAR, buffer, bufferSize);
}

int cniElementDecimalValue(int* rc, CciElement* element, CciChar* buffer, int bufferSize) {
  TAMRISK_FAULT_POINT("cniElementDecimalValue", rc, 0);
  // The decimal comes back as the text it was stored as, so no digits are lost to rounding.
  return readUnits(rc, element, CCI_VALUE_TYPE_DECIMAL, buffer, bufferSize);
}

int cniElementByteArrayValue(int* rc, CciElement* element, CciByteArray* value) {
  TAMRISK_FAULT_POINT("cniElementByteArrayValue", rc, 0);
  REQUIRE(value != nullptr, rc, 0);
  // `value` is checked here because its fields are read for the call; the element is checked in
  // readBytes. `value->size` is the room on entry and is not updated: the full length is the
  // return value.
  return readBytes(rc, element, CCI_VALUE_TYPE_BYTEARRAY, value->pointer, value->size);
}

int cniElementBitArrayValue(int* rc, CciElement* element, CciBitArray* value) {
  TAMRISK_FAULT_POINT("cniElementBitArrayValue", rc, 0);
  REQUIRE(value != nullptr, rc, 0);
  // Handled just like a byte array: the size is used as a count of bytes, not of bits.
  return readBytes(rc, element, CCI_VALUE_TYPE_BITARRAY, value->pointer, value->size);
}

// Sets the value and its type code together, since the readers go by the code alone. A null
// element is reported by setFixedAllowed and nothing is stored.
#define SET_FIXED(fn, T, valueTypeCode, member)    \
  void fn(int* rc, CciElement* element, T value) { \
    TAMRISK_FAULT_POINT(#fn, rc, );                \
    if (!setFixedAllowed(rc, element)) return;     \
    element->value.member = value;                 \
    element->valueType = valueTypeCode;            \
  }
// Each row must name the same type code and member as the getter of that name, or a stored value
// would be refused or read from the wrong member.
SET_FIXED(cniSetElementBooleanValue, CciBool, CCI_VALUE_TYPE_BOOL, boolean)
SET_FIXED(cniSetElementIntegerValue, int64_t, CCI_VALUE_TYPE_INTEGER, integer)
SET_FIXED(cniSetElementRealValue, double, CCI_VALUE_TYPE_REAL, real)
SET_FIXED(cniSetElementTimeValue, CciTime, CCI_VALUE_TYPE_TIME, time)
SET_FIXED(cniSetElementGmtTimeValue, CciTime, CCI_VALUE_TYPE_GMTTIME, time)
SET_FIXED(cniSetElementDateValue, CciDate, CCI_VALUE_TYPE_DATE, date)
SET_FIXED(cniSetElementTimestampValue, CciTimestamp, CCI_VALUE_TYPE_TIMESTAMP, timestamp)
SET_FIXED(cniSetElementGmtTimestampValue, CciTimestamp, CCI_VALUE_TYPE_GMTTIMESTAMP, timestamp)
#undef SET_FIXED

void cniSetElementCharacterValue(int* rc, CciElement* element, const CciChar* value, int length) {
  TAMRISK_FAULT_POINT("cniSetElementCharacterValue", rc, );
  // The length is given, so the text needs no terminator and may contain zero units. Length 0
  // stores an empty text, and the pointer may then be null.
  REQUIRE(element != nullptr && length >= 0 && (value != nullptr || length == 0), rc, );
  ensureChildren(element);
  // Bytes first, then units: a length of 3 passes 6 and 3.
  setBuffer(element, CCI_VALUE_TYPE_CHAR, value, static_cast<size_t>(length) * sizeof(CciChar),
            static_cast<size_t>(length));
  report(rc, CCI_SUCCESS);
}

void cniSetElementDecimalValue(int* rc, CciElement* element, const CciChar* value) {
  TAMRISK_FAULT_POINT("cniSetElementDecimalValue", rc, );
  REQUIRE(element != nullptr && value != nullptr, rc, );
  size_t n = unitsLength(value);
  // Checked before the element is touched, so a refused text leaves its old value in place.
  if (!validDecimal(value, n)) {
    report(rc, CCI_CONVERSION_ERROR);
    return;
  }
  ensureChildren(element);
  setBuffer(element, CCI_VALUE_TYPE_DECIMAL, value, n * sizeof(CciChar), n);
  report(rc, CCI_SUCCESS);
}

void cniSetElementByteArrayValue(int* rc, CciElement* element, const CciByteArray* value) {
  TAMRISK_FAULT_POINT("cniSetElementByteArrayValue", rc, );
  REQUIRE(value != nullptr, rc, );
  // A null `value` is refused, but a null pointer inside it is accepted with size 0 and stores an
  // empty array.
  setBytes(rc, element, CCI_VALUE_TYPE_BYTEARRAY, value->pointer, value->size);
}

void cniSetElementBitArrayValue(int* rc, CciElement* element, const CciBitArray* value) {
  TAMRISK_FAULT_POINT("cniSetElementBitArrayValue", rc, );
  REQUIRE(value != nullptr, rc, );
  setBytes(rc, element, CCI_VALUE_TYPE_BITARRAY, value->pointer, value->size);
}

}  // extern "C"
