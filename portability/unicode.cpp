// CciChar strings: the standard string jobs on 16-bit units, the mixed 8/16-bit formatter and the
// UTF-8 conversions (always through the broker, code page 1208).
#include "portability/unicode.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kCodePage = 1208;
constexpr size_t kSpecificationRoom = 100;  // one conversion specification, terminator included
constexpr size_t kFixedConversionBytes = 10002;  // serves CciChar arguments of up to 10,001 units

char* mapInPlace(char* s, const char* map) {
  if (s == nullptr) return s;
  for (char* p = s; *p; ++p) *p = map[static_cast<unsigned char>(*p)];
  return s;
}

// Output cursor over the caller's buffer: counts everything, writes only what fits.
struct Sink {
  char* out;
  size_t room;  // bytes available including the terminator; SIZE_MAX when the caller vouches
  size_t length = 0;

  char* cursor() const { return length < room ? out + length : nullptr; }
  size_t left() const { return length < room ? room - length : 0; }

  void put(char c) {
    if (length + 1 < room) out[length] = c;
    ++length;
  }
  void terminate() {
    if (room == 0) return;
    out[length < room ? length : room - 1] = 0;
  }
  // Formats one conversion at the cursor, bounded by what is left.
  template <typename T>
  void print(const char* specification, T value) {
    char scratch[1];
    char* at = cursor();
    size_t n = left();
    if (at == nullptr) at = scratch, n = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int written = snprintf(at, n, specification, value);
#pragma GCC diagnostic pop
    if (written > 0) length += static_cast<size_t>(written);
  }
};

// Copies the conversion specification, keeping only what the standard printf reads for one
// argument of the letter's type (flags, width, precision, 'h'): a stray '%', '*' or length letter
// would make printf read arguments that were never passed.
void sanitiseSpecification(const char* begin, const char* letter, char printfLetter,
                           char (&work)[kSpecificationRoom]) {
  size_t n = 0;
  work[n++] = '%';
  for (const char* p = begin + 1; p < letter && n < kSpecificationRoom - 2; ++p) {
    if (strchr("-+ #0123456789.h", *p) != nullptr && *p != 0) work[n++] = *p;
  }
  work[n++] = printfLetter;
  work[n] = 0;
}

// Converts a CciChar argument to UTF-8 and prints it with the specification. The fixed buffer is
// sized for the UTF-8 form, so text outside ASCII is printed whole instead of cut.
void printCciString(Sink& sink, const char* specification, const CciChar* s) {
  if (s == nullptr) {
    sink.print(specification, "");
    return;
  }
  int rc = 0;
  int bytes = cciUcsToMbs(&rc, s, nullptr, 0, kCodePage);
  if (bytes < 0) {  // not convertible (an unpaired surrogate): print nothing for it
    sink.print(specification, "");
    return;
  }
  char fixed[kFixedConversionBytes];
  char* text = fixed;
  size_t need = static_cast<size_t>(bytes) + 1;
  if (need > sizeof fixed) text = static_cast<char*>(malloc(need));
  if (text == nullptr) {
    sink.print(specification, "");
    return;
  }
  if (UCToStr(s, text, static_cast<int>(need), nullptr) == nullptr) text[0] = 0;
  sink.print(specification, text);
  if (text != fixed) free(text);
}

}  // namespace

extern "C" {

// The maps are built by the preprocessor so they are plain constant arrays, fixed at compile time.
#define TAMRISK_PRINTABLE(b) ((b) >= 0x20 && (b) <= 0x7E ? (char)(b) : '.')
#define TAMRISK_UPPER(b) ((b) >= 'a' && (b) <= 'z' ? (char)((b) - 'a' + 'A') : TAMRISK_PRINTABLE(b))
#define TAMRISK_LOWER(b) ((b) >= 'A' && (b) <= 'Z' ? (char)((b) - 'A' + 'a') : TAMRISK_PRINTABLE(b))
#define TAMRISK_ROW(f, r)                                                                         \
  f((r) + 0), f((r) + 1), f((r) + 2), f((r) + 3), f((r) + 4), f((r) + 5), f((r) + 6), f((r) + 7), \
      f((r) + 8), f((r) + 9), f((r) + 10), f((r) + 11), f((r) + 12), f((r) + 13), f((r) + 14),    \
      f((r) + 15)
#define TAMRISK_TABLE(f)                                                                          \
  {                                                                                               \
    TAMRISK_ROW(f, 0x00), TAMRISK_ROW(f, 0x10), TAMRISK_ROW(f, 0x20), TAMRISK_ROW(f, 0x30),       \
        TAMRISK_ROW(f, 0x40), TAMRISK_ROW(f, 0x50), TAMRISK_ROW(f, 0x60), TAMRISK_ROW(f, 0x70),   \
        TAMRISK_ROW(f, 0x80), TAMRISK_ROW(f, 0x90), TAMRISK_ROW(f, 0xA0), TAMRISK_ROW(f, 0xB0),   \
        TAMRISK_ROW(f, 0xC0), TAMRISK_ROW(f, 0xD0), TAMRISK_ROW(f, 0xE0), TAMRISK_ROW(f, 0xF0), 0 \
  }

const char char_map[257] = TAMRISK_TABLE(TAMRISK_PRINTABLE);
const char char_mapUpper[257] = TAMRISK_TABLE(TAMRISK_UPPER);
const char char_mapLower[257] = TAMRISK_TABLE(TAMRISK_LOWER);

int UClen(const CciChar* s) {
  if (s == nullptr) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

// Shared by UCcmp and UCncmp: a limit below 0 means no limit.
static int compareUnits(const CciChar* s1, const CciChar* s2, long limit) {
  long compared = 0;
  while (*s1 && *s2) {
    if (*s1 < *s2) return -1;
    if (*s1 > *s2) return 1;
    ++s1, ++s2;
    if (limit >= 0 && ++compared >= limit) return 0;
  }
  if (*s1) return 1;
  if (*s2) return -1;
  return 0;
}

int UCcmp(const CciChar* s1, const CciChar* s2) {
  if (s1 == nullptr || s2 == nullptr) return -1;
  return compareUnits(s1, s2, -1);
}

int UCncmp(const CciChar* s1, const CciChar* s2, int n) {
  if (s1 == nullptr || s2 == nullptr || n < 1) return -1;
  return compareUnits(s1, s2, n);
}

CciChar* UCchr(const CciChar* s, int ch) {
  if (s == nullptr) return nullptr;
  CciChar unit = static_cast<CciChar>(ch);
  for (; *s; ++s) {
    if (*s == unit) return const_cast<CciChar*>(s);
  }
  return nullptr;
}

CciChar* UCstr(const CciChar* haystack, const CciChar* needle) {
  if (haystack == nullptr) return nullptr;
  int needleLength = UClen(needle);
  for (; *haystack; ++haystack) {
    if (UCncmp(haystack, needle, needleLength) == 0) return const_cast<CciChar*>(haystack);
  }
  return nullptr;
}

CciChar* UCcpy(CciChar* dst, const CciChar* src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  while ((*dst = *src) != 0) ++dst, ++src;
  return dst;
}

CciChar* UCncpy(CciChar* dst, const CciChar* src, int n) {
  if (dst == nullptr || src == nullptr) return nullptr;
  int copied = 0;
  while (*src && copied < n) {
    *dst++ = *src++;
    ++copied;
  }
  *dst = 0;
  return dst;
}

CciChar* UCcat(CciChar* dst, const CciChar* src) {
  if (dst == nullptr) return nullptr;
  if (src == nullptr) return dst;
  return UCcpy(dst + UClen(dst), src);
}

int UCvsnprintf(char* out, size_t outSize, const char* format, va_list args) {
  if (out == nullptr) outSize = 0;
  Sink sink{out, outSize};
  if (format == nullptr) format = "";
  const char* f = format;
  while (*f) {
    if (*f != '%') {
      sink.put(*f++);
      continue;
    }
    const char* letter = f + 1;
    while (*letter && strchr("Ssdxc", *letter) == nullptr) ++letter;
    if (*letter == 0) break;  // a '%' without a letter ends the formatting
    char work[kSpecificationRoom];
    switch (*letter) {
      case 'S':
        sanitiseSpecification(f, letter, 's', work);
        printCciString(sink, work, va_arg(args, const CciChar*));
        break;
      case 's': {
        sanitiseSpecification(f, letter, 's', work);
        const char* s = va_arg(args, const char*);
        sink.print(work, s ? s : "(null)");
        break;
      }
      case 'c':
        sanitiseSpecification(f, letter, 'c', work);
        sink.print(work, static_cast<int>(static_cast<unsigned char>(va_arg(args, int))));
        break;
      default:
        sanitiseSpecification(f, letter, *letter, work);
        sink.print(work, va_arg(args, int));
        break;
    }
    f = letter + 1;
  }
  sink.terminate();
  return sink.length > INT_MAX ? INT_MAX : static_cast<int>(sink.length);
}

int UCsprintf(char* out, const char* format, ...) {
  if (out == nullptr) return 0;
  va_list args;
  va_start(args, format);
  UCvsnprintf(out, SIZE_MAX, format, args);
  va_end(args);
  return 0;
}

int UCsnprintf(char* out, int outSize, const char* format, ...) {
  if (out == nullptr || outSize <= 0) return 0;
  va_list args;
  va_start(args, format);
  UCvsnprintf(out, static_cast<size_t>(outSize), format, args);
  va_end(args);
  return 0;
}

char* UCToStr(const CciChar* src, char* dst, int dstBytes, int* lenOut) {
  int rc = 0;
  int length = cciUcsToMbs(&rc, src, dst, dstBytes, kCodePage);
  if (rc == CCI_CONVERSION_ERROR || rc == CCI_INVALID_ARGUMENT || length < 0) return nullptr;
  if (lenOut) *lenOut = length;
  return dst;
}

CciChar* CciString(const char* s) {
  if (s == nullptr) s = "";
  size_t n = strlen(s) + 1;
  auto* block = static_cast<CciChar*>(malloc(2 * n));
  if (block == nullptr) return nullptr;
  block[0] = 0;
  int rc = 0;
  cciMbsToUcs(&rc, s, block, static_cast<int>(n), kCodePage);
  return block;
}

CciChar* strToUC(const char* s, int /*length*/, CciChar* dst, int* lenOut) {
  if (dst == nullptr) return nullptr;
  CciChar* converted = CciString(s);
  if (converted == nullptr) {
    dst[0] = 0;
  } else {
    UCcpy(dst, converted);
    free(converted);
  }
  if (lenOut) *lenOut = UClen(dst);
  return dst;
}

void intToUC(int value, CciChar* dst) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  strToUC(text, 0, dst, nullptr);
}

int UCToInt(const CciChar* s) {
  if (s == nullptr) return 0;
  // Digits are single UTF-8 bytes: the unit count suffices for every number atoi can read, and a
  // longer text is cut at a character boundary.
  size_t bytes = static_cast<size_t>(UClen(s)) + 1;
  char* text = static_cast<char*>(malloc(bytes));
  if (text == nullptr) return 0;
  text[0] = 0;
  int value = UCToStr(s, text, static_cast<int>(bytes), nullptr) ? atoi(text) : 0;
  free(text);
  return value;
}

CciChar* UCdup(const CciChar* s) {
  if (s == nullptr) return nullptr;
  auto* copy = static_cast<CciChar*>(malloc(2 * (static_cast<size_t>(UClen(s)) + 1)));
  if (copy == nullptr) return nullptr;
  UCcpy(copy, s);
  return copy;
}

int UCisNumeric(const CciChar* s) {
  static const CciChar numericMask[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0};
  if (s == nullptr) return 1;
  for (; *s; ++s) {
    if (UCchr(numericMask, *s) == nullptr) return 0;
  }
  return 1;
}

char* upperCase(char* s) { return mapInPlace(s, char_mapUpper); }

char* lowerCase(char* s) { return mapInPlace(s, char_mapLower); }

}  // extern "C"
