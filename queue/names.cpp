/*
 * Converts names between free text, blank-padded fixed-width fields and file paths, and bytes to
 * hexadecimal. The functions share no state, and only the directory lookup reads anything beyond
 * its arguments: the environment. The path builder escapes characters but does not check the name,
 * so validation is a separate step for the caller.
 */
#include "queue/names.h"

#include <cstdlib>
#include <cstring>

namespace tamrisk::queue {

std::string fieldText(const char* field, std::size_t width) {
  std::size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

namespace {
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '/' && c != '_' && c != '%') return false;
  }
  return true;
}

void padField(char* field, std::size_t width, std::string_view name) {
  // A longer name is cut without any sign: 50 characters into a field of 48 keep the first 48, and
  // the memset then fills nothing.
  std::size_t n = name.size() < width ? name.size() : width;
  std::memcpy(field, name.data(), n);
  std::memset(field + n, ' ', width - n);
}

std::string hexText(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0xF];
  }
  return s;
}

std::string dataDirectory() {
  if (const char* d = std::getenv("TAMRISK_DATA_DIR"); d != nullptr && *d != '\0') return d;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x != '\0') {
    return std::string(x) + "/tamrisk";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return std::string(h) + "/.local/state/tamrisk";
  }
  return {};
}

std::string managerBasePath(const std::string& dir, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = dir + "/qm-";
  for (char c : name) {
    if (alnum(c) || c == '_') {
      out += c;
    } else {
      // Where char is signed, a byte above 0x7F would shift to a negative index, hence the cast. A
      // '.' is 0x2E, so A.B ends as qm-A%2EB.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace tamrisk::queue
