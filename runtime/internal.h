// The runtime's own records behind the opaque handles of plugin_api.h. Private to the library:
// plug-ins and the host see only the C interface and runtime.h.
#ifndef TAMRISK_RUNTIME_INTERNAL_H
#define TAMRISK_RUNTIME_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk::broker::detail {

// Which parser owns a folder: decides how cniWriteBuffer renders the body.
enum class Parser : uint8_t { None = 0, Xml, Blob, Mqmd, Properties };

// Bump allocator owning every element, name and value of one message. Freed in one go with the
// message, which is what makes detached elements impossible to leak. Chunks of the standard size
// are recycled through a small per-thread cache so that a message costs no malloc in the steady
// state.
class Arena {
 public:
  static constexpr size_t kChunkSize = 4096;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release(); }

  void* allocate(size_t size, size_t align = alignof(std::max_align_t)) {
    uintptr_t p = (reinterpret_cast<uintptr_t>(cur_) + (align - 1)) & ~(uintptr_t)(align - 1);
    if (cur_ == nullptr || p + size > reinterpret_cast<uintptr_t>(end_)) return grow(size, align);
    cur_ = reinterpret_cast<char*>(p + size);
    return reinterpret_cast<void*>(p);
  }
  void release();

 private:
  struct Chunk {
    Chunk* next;
    size_t size;  // usable bytes after the header
  };
  void* grow(size_t size, size_t align);

  Chunk* head_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace tamrisk::broker::detail

using tamrisk::broker::detail::Arena;
using tamrisk::broker::detail::Parser;

// One syntax element. Children form a doubly linked list under their parent.
struct CciElement {
  CciMessage* message;  // the message whose arena holds the element
  CciElement* parent;
  CciElement* first;
  CciElement* last;
  CciElement* next;
  CciElement* prev;
  const CciChar* name;  // not terminated; points into the arena or into static storage
  uint32_t nameLength;
  int32_t type;
  uint8_t valueType;  // CCI_VALUE_TYPE_*
  Parser parser;
  bool detached;
  bool staticName;  // name points to static storage and may be shared by copies
  // Parsed on demand: the children are not built yet. Anything that reads the children or changes
  // the element builds them first (ensureChildren). For an MQMD folder (parser Mqmd) `raw` holds
  // the descriptor's record (mqmd.cpp) in the element's own message's arena, and a copy into
  // another message copies the record. For XML `raw` holds the element's own text (start tag to
  // end tag; the whole document for the body folder) in one of its message's sources, all of it
  // in the subset parseXmlOnDemand accepts; the writer copies the text of an element still
  // unbuilt.
  bool unbuilt;
  const char* raw;
  uint32_t rawLength;
  union {
    CciBool boolean;
    int64_t integer;
    double real;
    CciTime time;
    CciDate date;
    CciTimestamp timestamp;
    struct {
      void* data;       // CciChar units for CHAR and DECIMAL, bytes for the arrays
      uint32_t length;  // units or bytes
      uint32_t capacity;
    } buffer;
  } value;
};

struct CciMessageContext;

struct CciMessage {
  Arena arena;
  CciElement root;
  CciMessageContext* context = nullptr;
  std::vector<CciByte> bitstream;  // as last parsed or written
  // The texts unbuilt elements of this message point into: the body it was parsed from, and those
  // of messages unbuilt elements were copied from.
  std::vector<std::shared_ptr<const std::string>> sources;
  // Messages created in one context are listed so the context can release the ones a node forgot.
  CciMessage* contextPrev = nullptr;
  CciMessage* contextNext = nullptr;
  bool environment = false;
  bool hostOwned = false;  // the host's input message: cniDeleteMessage refuses it
};

// One invocation of a flow: the messages of that invocation, its environment tree and the
// destination and exception lists. Used by one thread at a time.
struct CciMessageContext {
  CciMessage* messages = nullptr;  // list of live messages created in the context
  CciMessage* environment = nullptr;
  CciMessage* destinationList = nullptr;
  CciMessage* exceptionList = nullptr;
  void* hostData = nullptr;  // the host's own, for example the unit of work of the invocation
};

struct NodeClass;

struct CciFactory {
  std::u16string name;
};

struct CciTerminal {
  CciNode* node;
  std::u16string name;
  bool input;
  std::vector<CciTerminal*> attached;  // for an output terminal: the input terminals it feeds
};

struct CciNode {
  NodeClass* nodeClass = nullptr;  // null for a built-in node
  CciContext* context = nullptr;
  tamrisk::broker::Node* owner = nullptr;
  std::vector<std::unique_ptr<CciTerminal>> inputs;
  std::vector<std::unique_ptr<CciTerminal>> outputs;
};

struct NodeClass {
  std::u16string name;
  CciFactory* factory;
  CniNodeFunctionTable* table;
};

namespace tamrisk::broker::detail {

inline void report(int* returnCode, int code) {
  if (returnCode != nullptr) *returnCode = code;
}

// UTF-16 helpers; the interface speaks UTF-16, the host UTF-8.
size_t unitsLength(const CciChar* s);
std::u16string toU16(std::string_view utf8);    // throws Error on invalid UTF-8
std::string toUtf8(std::u16string_view units);  // unpaired surrogates become U+FFFD
std::string toUtf8(const CciChar* units, size_t length);
// Calls use(units, count) with `utf8` as UTF-16; short ASCII text (names, descriptor and property
// values) is widened on the stack, anything else goes through toU16 (and its errors).
template <typename Use>
void withUnits(std::string_view utf8, Use&& use) {
  constexpr size_t kShort = 64;
  if (utf8.size() <= kShort) {
    CciChar units[kShort];
    size_t n = 0;
    while (n < utf8.size() && static_cast<unsigned char>(utf8[n]) < 0x80) {
      units[n] = static_cast<CciChar>(utf8[n]);
      ++n;
    }
    if (n == utf8.size()) return use(static_cast<const CciChar*>(units), n);
  }
  std::u16string u = toU16(utf8);
  use(reinterpret_cast<const CciChar*>(u.data()), u.size());
}

inline std::u16string_view nameOf(const CciElement* e) {
  return {reinterpret_cast<const char16_t*>(e->name), e->nameLength};
}
const char* valueTypeName(int valueType);  // "CHAR", "INTEGER", ... for messages

// Element and message plumbing shared by the C operations, the parsers and the host API.
CciMessage* newMessage(CciMessageContext* context);
void freeMessage(CciMessage* message);
CciElement* newElement(CciMessage* message);
void appendChild(CciElement* parent, CciElement* child);
void insertAfter(CciElement* anchor, CciElement* element);
void insertBefore(CciElement* anchor, CciElement* element);
void unlink(CciElement* element);
void setName(CciElement* element, const CciChar* name, size_t length);
void setStaticName(CciElement* element, std::u16string_view name);  // name must outlive the process
void setBuffer(CciElement* element, int valueType, const void* data, size_t bytes, size_t units);
void copyTree(const CciElement* source, CciElement* target);
CciMessageContext* newContext();
void freeContext(CciMessageContext* context);
CciMessage* environmentOf(CciMessage* message);

// Parsers. parseXml / writeXml throw Error with a clear text on bad input.
void parseXml(CciMessage* message, CciElement* body, std::string_view text);
// Parses on demand: when `text` lies in the subset of XML whose tree and rewritten text this
// runtime can derive straight from the text (see xml_on_demand.cpp), leaves `body` unbuilt over it
// and returns true; otherwise returns false and changes nothing (parse it whole: parseXml).
bool parseXmlOnDemand(CciMessage* message, CciElement* body, std::string_view text);
// Builds the children of an unbuilt element: exactly those parseXml gives the same text, or
// buildMqmd the same descriptor.
void buildChildren(CciElement* element);
void buildXmlChildren(CciElement* element);
// The MQMD folder's elements for a descriptor; throws Error for a text longer than its field.
void buildMqmd(CciElement* folder, const tamrisk::broker::Mqmd& mqmd);
// Leaves `folder` unbuilt over a record of `mqmd` and returns true when the record can hold it
// (every text ASCII and within its field); otherwise returns false and changes nothing.
bool mqmdOnDemand(CciElement* folder, const tamrisk::broker::Mqmd& mqmd);
void buildMqmdChildren(CciElement* folder);
inline void ensureChildren(CciElement* element) {
  if (element->unbuilt) buildChildren(element);
}
inline void ensureChildren(const CciElement* element) {
  ensureChildren(const_cast<CciElement*>(element));  // building is invisible to readers
}
// An unbuilt element whose `raw` is XML text (not a descriptor record).
inline bool unbuiltXml(const CciElement* element) {
  return element->unbuilt && element->parser != Parser::Mqmd;
}
// Appends what writeXml writes for the unbuilt `element` (the body folder or a tag), from its text.
void writeUnbuilt(const CciElement* element, std::string& out);
void writeXml(const CciElement* body, std::string& out);
std::string valueText(const CciElement* element);  // the value as text; empty without a value
CciElement* createParserFolder(CciElement* parent, Parser parser);
Parser parserByName(std::u16string_view name);
void writeBody(CciMessage* message, std::vector<CciByte>& out);  // throws Error

// Exceptions: the C++ exception that carries a broker exception through plug-in frames.
struct Raised {};
void setPending(const ExceptionData& data);
void clearPending();
bool hasPending();
const ExceptionData* pending();
[[noreturn]] void raise(const ExceptionData& data);

// Fault injection: a relaxed load on every C call; the rest runs only while rules are armed.
extern std::atomic<bool> faultsArmed;
int faultCheck(const char* function);  // 0, or the return code to answer

}  // namespace tamrisk::broker::detail

// Every C operation starts with this: answer an injected fault, if any, with `failed`.
#define TAMRISK_FAULT_POINT(name, returnCode, failed)                                  \
  do {                                                                                 \
    if (tamrisk::broker::detail::faultsArmed.load(std::memory_order_relaxed)) {        \
      if (int injected_ = tamrisk::broker::detail::faultCheck(name); injected_ != 0) { \
        tamrisk::broker::detail::report(returnCode, injected_);                        \
        return failed;                                                                 \
      }                                                                                \
    }                                                                                  \
  } while (0)

#endif
