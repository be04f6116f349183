/*
 * Internal to the utilities: the element and parser names the unit searches for, kept as CciChar
 * constants, and a reader for element names of any length. Not for use outside utilities/.
 */
#ifndef TAMRISK_UTILITIES_NAMES_H
#define TAMRISK_UTILITIES_NAMES_H

#include <cstddef>
#include <vector>

#include "tamrisk/plugin_api.h"

namespace tamrisk::utilities {

/* An ASCII literal widened to CciChar at compile time. */
template <std::size_t N>
struct CciLiteral {
  CciChar text[N]{};
  constexpr CciLiteral(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = static_cast<CciChar>(s[i]);
  }
  constexpr operator const CciChar*() const { return text; }
  static constexpr int length() { return static_cast<int>(N - 1); }
};

inline constexpr CciLiteral DESTINATION_VAL{"Destination"};
inline constexpr CciLiteral MQ_DESTINATION_LIST_VAL{"MQDestinationList"};
inline constexpr CciLiteral DESTINATION_DATA_VAL{"DestinationData"};
inline constexpr CciLiteral MQMD_VAL{"MQMD"};
inline constexpr CciLiteral MSG_ID_VAL{"MsgId"};
inline constexpr CciLiteral CORREL_ID_VAL{"CorrelId"};
inline constexpr CciLiteral PUT_APPL_NAME_VAL{"PutApplName"};
inline constexpr CciLiteral REPLY_TO_Q_VAL{"ReplyToQ"};
inline constexpr CciLiteral REPLY_TO_QMGR_VAL{"ReplyToQMgr"};
inline constexpr CciLiteral EMPTY_VAL{""};
inline constexpr CciLiteral ROOT_VAL{"Root"};
inline constexpr CciLiteral ENVIRONMENT_VAL{"Environment"};
inline constexpr CciLiteral XML_VAL{"XML"};
inline constexpr CciLiteral BLOB_VAL{"BLOB"};
inline constexpr CciLiteral NONE_VAL{"none"};
inline constexpr CciLiteral NULL_VAL{"null"};
inline constexpr CciLiteral FORMAT_VAL{"Format"};
inline constexpr CciChar SEPARATOR_VAL = u'.';

/* A CciChar string for "%S" in a trace line: "null" stands in for a null pointer. */
inline const CciChar* traceText(const CciChar* s) {
  return s ? s : static_cast<const CciChar*>(NULL_VAL);
}

/*
 * An element's name read whole and always terminated. Names of up to 256 units use the inline
 * buffer; a longer name is read again into heap storage of its full size, so no name is cut or
 * left without its terminator.
 */
class ElementName {
 public:
  explicit ElementName(CciElement* element);
  const CciChar* get() const { return heap_.empty() ? inline_ : heap_.data(); }
  /* The size the broker reported: units plus the terminator; 1 or less means no name. */
  int reportedSize() const { return size_; }
  bool present() const { return size_ > 1; }
  /* Units before the terminator. */
  int length() const { return size_ > 1 ? size_ - 1 : 0; }

 private:
  static constexpr int kInlineUnits = 257;
  CciChar inline_[kInlineUnits];
  std::vector<CciChar> heap_;
  int size_ = 0;
};

/*
 * Scratch storage of N elements on the caller's stack, and on the heap only when a call needs
 * more: most values and names are short.
 */
template <typename T, std::size_t N>
class WorkArea {
 public:
  /* Room for `count` elements, or null when that many cannot be had. */
  T* reserve(std::size_t count) {
    if (count <= N) return inline_;
    try {
      heap_.resize(count);
    } catch (...) {
      return nullptr;
    }
    return heap_.data();
  }

 private:
  T inline_[N];
  std::vector<T> heap_;
};

/* A value reader's report is usable when it succeeded, or when only the storage offered was short
 * (readers report the full length either way). */
inline bool readerOk(int rc) { return rc == CCI_SUCCESS || rc == CCI_BUFFER_TOO_SMALL; }

/* Reads a byte array (or, with `bits`, a bit array) into `size` bytes at `storage`; the full byte
 * count, the broker's code in *rc. */
int readArrayValue(CciElement* element, bool bits, CciByte* storage, int size, int* rc);

/* Makes room for `required` bytes at the write position of a growing block (by the block's growth
 * rule); false when the room cannot be had (storage exhausted or a size beyond a signed 32-bit
 * byte count), the block then being unchanged. */
bool ensureRoom(long long required, char** bufferP, char** currentPosP, int* bufferLengthP);

/* The name of a match type in trace lines ("MESSAGE_ID", "CORREL_ID", ...; "unknown" for a value
   that is none). */
const char* matchTypeText(int matchType);

}  // namespace tamrisk::utilities

#endif
