// UTF-8 encoding and decoding shared by the conversions, the trees and the XML writer. Private.
#ifndef TAMRISK_RUNTIME_UTF8_H
#define TAMRISK_RUNTIME_UTF8_H

#include <cstddef>
#include <string>

namespace tamrisk::broker::detail {

inline int utf8Length(long cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes utf8Length(cp) bytes.
inline void putUtf8(long cp, char* out) {
  switch (utf8Length(cp)) {
    case 1:
      out[0] = static_cast<char>(cp);
      break;
    case 2:
      out[0] = static_cast<char>(0xC0 | (cp >> 6));
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      break;
    case 3:
      out[0] = static_cast<char>(0xE0 | (cp >> 12));
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      break;
    default:
      out[0] = static_cast<char>(0xF0 | (cp >> 18));
      out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline void appendUtf8(std::string& out, long cp) {
  char bytes[4];
  putUtf8(cp, bytes);
  out.append(bytes, static_cast<size_t>(utf8Length(cp)));
}

// Decodes one code point from s[i] (s holds n bytes; a terminated string may pass SIZE_MAX, the
// terminator ends any sequence); advances i. -1 on a malformed, overlong or cut sequence, or an
// encoded surrogate.
inline long nextUtf8(const unsigned char* s, size_t n, size_t& i) {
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
    return -1;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= n) return -1;
    unsigned d = s[i];
    if ((d & 0xC0) != 0x80) return -1;
    ++i;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

}  // namespace tamrisk::broker::detail

#endif
