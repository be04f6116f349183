// cciUcsToMbs / cciMbsToUcs: UTF-16 <-> UTF-8, the only code page the broker speaks (1208).
// Both report the full converted length, never write past the target, and refuse malformed input
// (unpaired surrogates, invalid UTF-8 sequences, overlong forms) instead of guessing.
#include <cstddef>
#include <cstdint>

#include "runtime/utf8.h"
#include "tamrisk/plugin_api.h"

using tamrisk::broker::detail::nextUtf8;
using tamrisk::broker::detail::putUtf8;
using tamrisk::broker::detail::utf8Length;

namespace {

// The return code is optional: callers that pass null still get the result value.
void report(int* returnCode, int code) {
  if (returnCode != nullptr) *returnCode = code;
}

// Decodes one code point from UTF-16 at s[i]; advances i. -1 on an unpaired surrogate.
long nextUtf16(const CciChar* s, size_t& i) {
  unsigned u = s[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u > 0xDBFF) return -1;  // a low surrogate first
  // The units end in a zero, so a high surrogate that comes last reads that zero here and is
  // refused without running on.
  unsigned v = s[i];
  if (v < 0xDC00 || v > 0xDFFF) return -1;
  ++i;
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  return 0x10000 + ((long)(u - 0xD800) << 10) + (v - 0xDC00);
}

}  // namespace

extern "C" int cciUcsToMbs(int* returnCode, const CciChar* source, char* target, int targetSize,
                           int codepage) {
  // Nothing is written to the target on this path. When the code page and an argument are both
  // wrong, the code page decides the code reported.
  if (codepage != CCI_CODEPAGE_UTF8 || source == nullptr || targetSize < 0 ||
      (target == nullptr && targetSize > 0)) {
    report(returnCode, codepage != CCI_CODEPAGE_UTF8 ? CCI_CONVERSION_ERROR : CCI_INVALID_ARGUMENT);
    return -1;
  }
  size_t i = 0, written = 0, total = 0;
  bool cut = false;
  while (source[i] != 0) {
    long cp = nextUtf16(source, i);
    if (cp < 0) {
      // A refused text still leaves a terminated target, holding the characters converted before
      // the bad one.
      if (targetSize > 0) target[written < (size_t)targetSize ? written : targetSize - 1] = 0;
      report(returnCode, CCI_CONVERSION_ERROR);
      return -1;
    }
    size_t n = (size_t)utf8Length(cp);
    // The 1 keeps room for the terminator. Once one character has not fitted, `cut` also holds
    // back shorter ones after it, so the output is a prefix of the text.
    if (!cut && written + n + 1 <= (size_t)targetSize) {
      putUtf8(cp, target + written);
      written += n;
    } else {
      cut = true;
    }
    total += n;
  }
  if (targetSize > 0) target[written] = 0;
  // An empty text never sets `cut`, so a target of size 0, without room even for a terminator, is
  // tested for itself.
  report(returnCode, cut || targetSize == 0 ? CCI_BUFFER_TOO_SMALL : CCI_SUCCESS);
  return (int)total;
}

extern "C" int cciMbsToUcs(int* returnCode, const char* source, CciChar* target, int targetLength,
                           int codepage) {
  if (codepage != CCI_CODEPAGE_UTF8 || source == nullptr || targetLength < 0 ||
      (target == nullptr && targetLength > 0)) {
    report(returnCode, codepage != CCI_CODEPAGE_UTF8 ? CCI_CONVERSION_ERROR : CCI_INVALID_ARGUMENT);
    return -1;
  }
  const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
  size_t i = 0, written = 0, total = 0;
  bool cut = false;
  while (s[i] != 0) {
    // The source carries no length, so SIZE_MAX is passed and the loop ends at the zero byte.
    long cp = nextUtf8(s, SIZE_MAX, i);
    if (cp < 0) {
      if (targetLength > 0) target[written] = 0;
      report(returnCode, CCI_CONVERSION_ERROR);
      return -1;
    }
    // Lengths here count 16-bit units, not bytes, and a code point past 0xFFFF takes two that are
    // written together or not at all.
    size_t n = cp >= 0x10000 ? 2 : 1;
    if (!cut && written + n + 1 <= (size_t)targetLength) {
      if (n == 2) {
        target[written++] = (CciChar)(0xD800 + ((cp - 0x10000) >> 10));
        target[written++] = (CciChar)(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        target[written++] = (CciChar)cp;
      }
    } else {
      cut = true;
    }
    total += n;
  }
  if (targetLength > 0) target[written] = 0;
  report(returnCode, cut || targetLength == 0 ? CCI_BUFFER_TOO_SMALL : CCI_SUCCESS);
  // The terminator is not counted, so a target that holds the whole text needs one unit more than
  // this.
  return (int)total;
}
