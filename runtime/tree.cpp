// Message trees: the arena, element links, names, value storage, deep copy and message contexts.
#include <cstdlib>
#include <new>

#include "runtime/internal.h"
#include "runtime/utf8.h"

namespace tamrisk::broker::detail {

namespace {

// Recycled standard-size chunks. A message freed on another thread than the one that made it
// simply feeds that thread's cache.
struct ChunkCache {
  // Chunks beyond this count go back to malloc's heap, so an idle thread holds on to a bounded
  // amount of memory.
  static constexpr int kLimit = 256;
  void* chunks[kLimit];
  int count = 0;
  ~ChunkCache() {
    while (count > 0) std::free(chunks[--count]);
  }
};
thread_local ChunkCache chunkCache;

constexpr size_t kHeader = 32;  // keeps the usable part aligned for any value record

}  // namespace

// Starts a new chunk and serves the request from its front. The unused tail of the previous chunk
// is given up, since cur_ and end_ now describe the new one.
void* Arena::grow(size_t size, size_t align) {
  size_t usable = Arena::kChunkSize - kHeader;
  void* raw = nullptr;
  // Adding align covers the worst padding the rounding below can need. A request too large for a
  // standard chunk gets one of exactly size + align usable bytes, so it always fits.
  if (size + align <= usable) {
    // A recycled chunk still holds its old bytes, so whoever allocates must initialise the memory,
    // as initElement does.
    if (chunkCache.count > 0) raw = chunkCache.chunks[--chunkCache.count];
    if (raw == nullptr) raw = std::malloc(Arena::kChunkSize);
  } else {
    usable = size + align;
    raw = std::malloc(kHeader + usable);
  }
  if (raw == nullptr) throw std::bad_alloc();
  Chunk* chunk = static_cast<Chunk*>(raw);
  chunk->next = head_;
  chunk->size = usable;
  head_ = chunk;
  cur_ = static_cast<char*>(raw) + kHeader;
  end_ = cur_ + usable;
  // Rounds up to the next multiple of align, which must be a power of two: with align 8, an
  // address ending in 0x03 becomes 0x08.
  uintptr_t p = (reinterpret_cast<uintptr_t>(cur_) + (align - 1)) & ~(uintptr_t)(align - 1);
  cur_ = reinterpret_cast<char*>(p + size);
  return reinterpret_cast<void*>(p);
}

void Arena::release() {
  while (head_ != nullptr) {
    Chunk* next = head_->next;
    // Oversized chunks always record a larger size than this, so only standard ones enter the
    // cache that grow takes from.
    if (head_->size == Arena::kChunkSize - kHeader && chunkCache.count < ChunkCache::kLimit) {
      chunkCache.chunks[chunkCache.count++] = head_;
    } else {
      std::free(head_);
    }
    head_ = next;
  }
  cur_ = end_ = nullptr;
}

// ---- Text --------------------------------------------------------------------------------------

size_t unitsLength(const CciChar* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Throws on malformed input, whereas toUtf8 below substitutes a replacement character.
std::u16string toU16(std::string_view utf8) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t i = 0, n = utf8.size();
  while (i < n && s[i] < 0x80) ++i;
  if (i == n) {  // ASCII, as most names and descriptor fields are: widened in one go
    out.resize(n);
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<char16_t>(s[k]);
    return out;
  }
  // The byte count is an upper bound: no UTF-8 sequence yields more UTF-16 units than it has
  // bytes.
  out.reserve(n);
  out.assign(s, s + i);
  while (i < n) {
    // nextUtf8 advances i, so the start of the sequence is kept for the error text.
    size_t at = i;
    long cp = nextUtf8(s, n, i);
    if (cp < 0) throw Error(CCI_CONVERSION_ERROR, "invalid UTF-8 at byte " + std::to_string(at));
    if (cp >= 0x10000) {
      // Code points above the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is
      // 0xF600, whose top bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string toUtf8(const CciChar* u, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = u[i];
    // A high surrogate counts as a pair only when a low one follows within n; one in the last
    // position falls through to the replacement below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::string toUtf8(std::u16string_view units) {
  return toUtf8(reinterpret_cast<const CciChar*>(units.data()), units.size());
}

// ---- Elements ----------------------------------------------------------------------------------

namespace {

constexpr char16_t kRoot[] = u"Root";
constexpr char16_t kEnvironment[] = u"Environment";

// Arena and stack memory arrive with arbitrary content; zeroing leaves the element with null
// links, no name and every flag off.
void initElement(CciElement* e, CciMessage* message) {
  std::memset(static_cast<void*>(e), 0, sizeof(CciElement));
  e->message = message;
}

}  // namespace

// The new message goes to the head of its context's list, which is how freeContext finds it. With
// a null context it is on no list and must be freed by its holder.
CciMessage* newMessage(CciMessageContext* context) {
  auto* m = new CciMessage();
  initElement(&m->root, m);
  setStaticName(&m->root, kRoot);
  m->root.type = CCI_ELEMENT_TYPE_NAME;
  m->context = context;
  if (context != nullptr) {
    m->contextNext = context->messages;
    if (context->messages != nullptr) context->messages->contextPrev = m;
    context->messages = m;
  }
  return m;
}

void freeMessage(CciMessage* m) {
  if (m == nullptr) return;
  CciMessageContext* c = m->context;
  if (c != nullptr) {
    if (m->contextPrev != nullptr) {
      m->contextPrev->contextNext = m->contextNext;
    } else if (c->messages == m) {
      c->messages = m->contextNext;
    }
    if (m->contextNext != nullptr) m->contextNext->contextPrev = m->contextPrev;
  }
  delete m;
}

CciMessageContext* newContext() { return new CciMessageContext(); }

void freeContext(CciMessageContext* c) {
  if (c == nullptr) return;
  while (c->messages != nullptr) freeMessage(c->messages);
  delete c;
}

// Created on first request and then shared by every message of the context; null for a message
// without one. It sits on the context's message list, so freeContext releases it with the rest.
CciMessage* environmentOf(CciMessage* message) {
  CciMessageContext* c = message->context;
  if (c == nullptr) return nullptr;
  if (c->environment == nullptr) {
    c->environment = newMessage(c);
    c->environment->environment = true;
    setStaticName(&c->environment->root, kEnvironment);
  }
  return c->environment;
}

// The element is part of the message's arena and is not freed singly: unlinking it leaves its
// memory in place until the arena is released.
CciElement* newElement(CciMessage* message) {
  auto* e =
      static_cast<CciElement*>(message->arena.allocate(sizeof(CciElement), alignof(CciElement)));
  initElement(e, message);
  return e;
}

// The child must not be linked anywhere when it arrives: its old links are overwritten and former
// neighbours would still point at it.
void appendChild(CciElement* parent, CciElement* child) {
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->first = child;
  }
  parent->last = child;
  child->detached = false;
}

void insertAfter(CciElement* anchor, CciElement* e) {
  CciElement* parent = anchor->parent;
  e->parent = parent;
  e->prev = anchor;
  e->next = anchor->next;
  // With no following sibling the anchor was the last child, so the parent's last pointer has to
  // move; a parentless anchor has none to update.
  if (anchor->next != nullptr) {
    anchor->next->prev = e;
  } else if (parent != nullptr) {
    parent->last = e;
  }
  anchor->next = e;
  e->detached = false;
}

void insertBefore(CciElement* anchor, CciElement* e) {
  CciElement* parent = anchor->parent;
  e->parent = parent;
  e->next = anchor;
  e->prev = anchor->prev;
  if (anchor->prev != nullptr) {
    anchor->prev->next = e;
  } else if (parent != nullptr) {
    parent->first = e;
  }
  anchor->prev = e;
  e->detached = false;
}

// Takes the element out with its subtree still attached, so it can be inserted elsewhere in the
// same message.
void unlink(CciElement* e) {
  CciElement* parent = e->parent;
  if (e->prev != nullptr) {
    e->prev->next = e->next;
  } else if (parent != nullptr) {
    parent->first = e->next;
  }
  if (e->next != nullptr) {
    e->next->prev = e->prev;
  } else if (parent != nullptr) {
    parent->last = e->prev;
  }
  e->parent = e->next = e->prev = nullptr;
  e->detached = true;
}

// Copies the name into the arena without a terminator, so readers must go by nameLength. Earlier
// name units are never overwritten, which lets copyOwn share them between elements of one message.
void setName(CciElement* e, const CciChar* name, size_t length) {
  if (length == 0) {
    e->name = nullptr;
    e->nameLength = 0;
    e->staticName = false;
    return;
  }
  auto* units = static_cast<CciChar*>(e->message->arena.allocate(length * sizeof(CciChar), 2));
  std::memcpy(units, name, length * sizeof(CciChar));
  e->staticName = false;
  e->name = units;
  e->nameLength = static_cast<uint32_t>(length);
}

// Keeps the pointer without copying, so the text must outlive every element that uses it,
// including copies in other messages.
void setStaticName(CciElement* e, std::u16string_view name) {
  e->name = reinterpret_cast<const CciChar*>(name.data());
  e->nameLength = static_cast<uint32_t>(name.size());
  e->staticName = true;
}

// Sizes come twice: capacity counts bytes, length counts units. The CHAR value "abc" has bytes 6
// and units 3; for byte arrays copyOwn passes the same number for both.
void setBuffer(CciElement* e, int valueType, const void* data, size_t bytes, size_t units) {
  bool buffered = e->valueType == CCI_VALUE_TYPE_CHAR || e->valueType == CCI_VALUE_TYPE_DECIMAL ||
                  e->valueType == CCI_VALUE_TYPE_BYTEARRAY ||
                  e->valueType == CCI_VALUE_TYPE_BITARRAY;
  // Capacity is consulted only if the element already holds a buffered type. A shorter value
  // reuses the buffer and keeps its capacity, so a later value of the old size fits again without
  // growing the arena.
  if (!buffered || e->value.buffer.capacity < bytes) {
    void* target = bytes == 0 ? nullptr : e->message->arena.allocate(bytes, 2);
    if (bytes > 0) std::memcpy(target, data, bytes);
    e->value.buffer.data = target;
    e->value.buffer.capacity = static_cast<uint32_t>(bytes);
  } else if (bytes > 0) {
    // The new data may overlap the element's present buffer, for example when a value is set to
    // part of itself, which memcpy does not allow.
    std::memmove(e->value.buffer.data, data, bytes);
  }
  e->value.buffer.length = static_cast<uint32_t>(units);
  e->valueType = static_cast<uint8_t>(valueType);
}

namespace {

bool bufferedType(int t) {
  return t == CCI_VALUE_TYPE_CHAR || t == CCI_VALUE_TYPE_DECIMAL || t == CCI_VALUE_TYPE_BYTEARRAY ||
         t == CCI_VALUE_TYPE_BITARRAY;
}

// Keeps the texts `from`'s unbuilt elements point into alive as long as `to`.
void shareSources(const CciMessage* from, CciMessage* to) {
  for (const auto& source : from->sources) {
    bool held = false;
    for (const auto& mine : to->sources) held = held || mine == source;
    if (!held) to->sources.push_back(source);
  }
}

// Copies one element's own content (name, type, value, parser) onto another, which may live in a
// different message: names in static storage are shared, everything else is copied.
void copyOwn(const CciElement* s, CciElement* t) {
  if (s->name == nullptr || s->staticName || s->message == t->message) {
    t->name = s->name;
    t->nameLength = s->nameLength;
    t->staticName = s->staticName;
  } else {
    setName(t, s->name, s->nameLength);
  }
  t->type = s->type;
  t->parser = s->parser;
  t->unbuilt = s->unbuilt;
  t->raw = s->raw;
  t->rawLength = s->rawLength;
  // Within one message the raw pointer stays valid as it is; across messages whatever it points
  // into must be made to last as long as the target.
  if (s->unbuilt && s->message != t->message) {
    if (s->parser == Parser::Mqmd) {  // the record lives in its message's arena
      void* record = t->message->arena.allocate(s->rawLength, 1);
      std::memcpy(record, s->raw, s->rawLength);
      t->raw = static_cast<const char*>(record);
    } else {
      shareSources(s->message, t->message);
    }
  }
  if (bufferedType(s->valueType)) {
    size_t unit = (s->valueType == CCI_VALUE_TYPE_CHAR || s->valueType == CCI_VALUE_TYPE_DECIMAL)
                      ? sizeof(CciChar)
                      : 1;
    // Zero capacity makes setBuffer allocate for any non-empty value. Two elements must not share
    // a buffer, because setBuffer overwrites in place.
    t->valueType = 0;
    t->value.buffer.capacity = 0;
    setBuffer(t, s->valueType, s->value.buffer.data, s->value.buffer.length * unit,
              s->value.buffer.length);
  } else {
    t->valueType = s->valueType;
    t->value = s->value;
  }
}

}  // namespace

void buildChildren(CciElement* e) {
  if (!e->unbuilt) return;
  if (e->parser == Parser::Mqmd) {
    buildMqmdChildren(e);
  } else {
    buildXmlChildren(e);
  }
}

// Replaces the target's content and children with a copy of the source's. The walk follows links
// instead of recursing, so deep trees use no extra stack, and it builds nothing: unbuilt elements
// are copied as such.
void copyTree(const CciElement* source, CciElement* target) {
  // Build the copy off to the side first: the target may sit inside the source's subtree.
  CciMessage* m = target->message;
  CciElement holder;
  initElement(&holder, m);
  const CciElement* s = source->first;
  CciElement* parentCopy = &holder;
  while (s != nullptr) {
    CciElement* c = newElement(m);
    copyOwn(s, c);
    appendChild(parentCopy, c);
    if (s->first != nullptr) {
      s = s->first;
      parentCopy = c;
      continue;
    }
    // Climbs until an ancestor has a next sibling, moving parentCopy up in step. For children A
    // (holding B) and C: after B, s returns to A and parentCopy to the holder, then C is copied.
    // Reaching the source ends the walk, so its own siblings are left out.
    while (s != nullptr && s->next == nullptr) {
      s = s->parent;
      if (s == source) {
        s = nullptr;
        break;
      }
      parentCopy = parentCopy->parent;
    }
    if (s != nullptr) s = s->next;
  }
  // Preserve the source's own content before the target's children (which may include the source)
  // are detached.
  CciElement own;
  // Tied to the target's message, so that copyOwn places names and buffers in the arena where they
  // will stay.
  initElement(&own, m);
  copyOwn(source, &own);
  while (target->first != nullptr) unlink(target->first);
  // Only content is taken over; the target keeps its message, parent and siblings, and so its
  // place in the tree.
  target->name = own.name;
  target->nameLength = own.nameLength;
  target->staticName = own.staticName;
  target->type = own.type;
  target->parser = own.parser;
  target->unbuilt = own.unbuilt;
  target->raw = own.raw;
  target->rawLength = own.rawLength;
  target->valueType = own.valueType;
  target->value = own.value;
  target->first = holder.first;
  target->last = holder.last;
  // The top-level copies still name the holder as parent, which is a local about to go out of
  // scope.
  for (CciElement* c = target->first; c != nullptr; c = c->next) c->parent = target;
}

}  // namespace tamrisk::broker::detail
