// cciUcsToMbs / cciMbsToUcs: UTF-16 <-> UTF-8, the only code page the broker speaks (1208).
// Both report the full converted length, never write past the target, and refuse malformed input
// (unpaired surrogates, invalid UTF-8 sequences, overlong forms) instead of guessing.
#include <cstddef>

#include "broker/plugin_api.h"

namespace {

// The pointer is optional: a caller that passes null still sees an error as the result -1, but can
// tell a cut only by comparing the returned length with its buffer.
void report(int* returnCode, int code) {
  if (returnCode != nullptr) *returnCode = code;
}

// Decodes one code point from UTF-16 at s[i]; advances i. -1 on an unpaired surrogate.
long nextUtf16(const CciChar* s, size_t& i) {
  unsigned u = s[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u > 0xDBFF) return -1;  // a low surrogate first
  // Reading one unit ahead stays inside the string: after a trailing high surrogate this is the
  // terminator, which fails the range test below.
  unsigned v = s[i];
  if (v < 0xDC00 || v > 0xDFFF) return -1;
  ++i;
  // Each half carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  return 0x10000 + ((long)(u - 0xD800) << 10) + (v - 0xDC00);
}

int utf8Length(long cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes exactly utf8Length(cp) bytes and no terminator, so the caller checks the room first.
// U+20AC becomes E2 82 AC.
void putUtf8(long cp, char* out) {
  switch (utf8Length(cp)) {
    case 1: out[0] = (char)cp; break;
    case 2:
      out[0] = (char)(0xC0 | (cp >> 6));
      out[1] = (char)(0x80 | (cp & 0x3F));
      break;
    case 3:
      out[0] = (char)(0xE0 | (cp >> 12));
      out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
      out[2] = (char)(0x80 | (cp & 0x3F));
      break;
    default:
      out[0] = (char)(0xF0 | (cp >> 18));
      out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
      out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
      out[3] = (char)(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point from UTF-8 at s[i]; advances i. -1 on a malformed sequence.
long nextUtf8(const unsigned char* s, size_t& i) {
  unsigned c = s[i++];
  if (c < 0x80) return c;
  int extra;
  long cp, minimum;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte in lead position (80 to BF) or a byte from F8 up.
    return -1;
  }
  for (int k = 0; k < extra; ++k) {
    unsigned d = s[i];
    if ((d & 0xC0) != 0x80) return -1;  // also stops at the terminator
    ++i;
    cp = (cp << 6) | (d & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80. Four bytes can hold values
  // up to 0x1FFFFF, hence the upper limit.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

}  // namespace

extern "C" int cciUcsToMbs(int* returnCode, const CciChar* source, char* target, int targetSize,
                           int codepage) {
  if (codepage != CCI_CODEPAGE_UTF8 || source == nullptr || targetSize < 0 ||
      (target == nullptr && targetSize > 0)) {
    // A wrong code page takes precedence when other arguments are bad too.
    report(returnCode, codepage != CCI_CODEPAGE_UTF8 ? CCI_CONVERSION_ERROR : CCI_INVALID_ARGUMENT);
    return -1;
  }
  size_t i = 0, written = 0, total = 0;
  bool cut = false;
  while (source[i] != 0) {
    long cp = nextUtf16(source, i);
    if (cp < 0) {
      if (targetSize > 0) target[written < (size_t)targetSize ? written : targetSize - 1] = 0;
      report(returnCode, CCI_CONVERSION_ERROR);
      return -1;
    }
    size_t n = (size_t)utf8Length(cp);
    // The 1 keeps room for the terminator. After the first character that does not fit, nothing
    // more is written, even if a shorter one would fit, so the target holds an unbroken prefix of
    // whole characters. With size 4, lengths 2, 3, 1 store only the first, and the result is 6.
    if (!cut && written + n + 1 <= (size_t)targetSize) {
      putUtf8(cp, target + written);
      written += n;
    } else {
      cut = true;
    }
    total += n;
  }
  if (targetSize > 0) target[written] = 0;
  // Size 0 reports too small even for an empty source, since the terminator has no room; a null
  // target with size 0 thus asks for the length.
  report(returnCode, cut || targetSize == 0 ? CCI_BUFFER_TOO_SMALL : CCI_SUCCESS);
  return (int)total;
}

// Lengths here count CciChar units, not bytes, and exclude the terminator.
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
    long cp = nextUtf8(s, i);
    if (cp < 0) {
      // What was converted before the bad sequence stays in the target, terminated.
      if (targetLength > 0) target[written] = 0;
      report(returnCode, CCI_CONVERSION_ERROR);
      return -1;
    }
    // A surrogate pair is stored whole or not at all.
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
  return (int)total;
}
