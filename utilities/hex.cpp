/*
 * Turns each byte into two digits by indexing a table with its halves: 0x4f gives "4f".
 */
#include "utilities/hex.h"

extern "C" void dispHex(const void* data, int length, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  char* cursor = out;
  for (int i = 0; i < length; ++i) {
    *cursor++ = kDigits[bytes[i] >> 4];
    *cursor++ = kDigits[bytes[i] & 0x0f];
  }
  *cursor = '\0';
}
