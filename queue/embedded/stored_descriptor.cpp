/*
 * Converts a message descriptor to and from the form a row stores. Packing sorts each 4-byte word
 * into one of two bitmaps or a literal list, and keeps that result only if it came out shorter
 * than the descriptor. Reading picks the form by length alone, then checks a packed one strictly,
 * since its bytes come from the store.
 */
#include "queue/embedded/stored_descriptor.h"

#include <cstring>

namespace tamrisk::queue::embedded {

namespace {

// A packed descriptor: a bitmap of the words that are all zeros, one of those all blanks (bit k
// of byte k / 8 for word k, unused bits clear, no word in both), then every other word in order.
constexpr std::size_t kWords = sizeof(MQMD) / 4;
static_assert(sizeof(MQMD) % 4 == 0, "a descriptor is whole words");
constexpr std::size_t kMapBytes = (kWords + 7) / 8;
constexpr std::size_t kHeader = 2 * kMapBytes;
constexpr std::uint32_t kBlanks = 0x20202020;

std::uint32_t wordAt(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

void StoredDescriptor::pack(const MQMD& md) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(&md);
  // Sized for the worst case, where every word is literal and `o` ends at kHeader + sizeof(MQMD).
  std::uint8_t out[kHeader + sizeof(MQMD)] = {};
  std::uint8_t* zeros = out;
  std::uint8_t* blanks = out + kMapBytes;
  std::size_t o = kHeader;
  for (std::size_t k = 0; k < kWords; ++k) {
    const std::uint32_t w = wordAt(in + 4 * k);
    const auto bit = static_cast<std::uint8_t>(1u << (k % 8));
    if (w == 0) {
      zeros[k / 8] |= bit;
    } else if (w == kBlanks) {
      blanks[k / 8] |= bit;
    } else {
      std::memcpy(out + o, in + 4 * k, 4);
      o += 4;
    }
  }
  // A tie must be stored whole: packed bytes of exactly sizeof(MQMD) would be read back as a whole
  // descriptor.
  const bool packs = o < sizeof(MQMD);
  std::memcpy(data_, packs ? out : in, packs ? o : sizeof(MQMD));
  size_ = packs ? o : sizeof(MQMD);
}

// On false `md` may already be partly overwritten, because words are written as they are decoded.
bool unpackDescriptor(const void* stored, std::size_t size, MQMD& md) {
  if (stored == nullptr) return false;
  auto* out = reinterpret_cast<std::uint8_t*>(&md);
  if (size == sizeof(MQMD)) {
    std::memcpy(out, stored, sizeof(MQMD));
    return true;
  }
  if (size < kHeader) return false;
  const auto* in = static_cast<const std::uint8_t*>(stored);
  const std::uint8_t* zeros = in;
  const std::uint8_t* blanks = in + kMapBytes;
  // Bits in use in the last map byte: a remainder of 1 gives 0x01, a remainder of 0 gives 0xff.
  constexpr auto kLastMask = static_cast<std::uint8_t>((1u << (kWords % 8 == 0 ? 8 : kWords % 8)) - 1);
  for (std::size_t i = 0; i < kMapBytes; ++i) {
    const std::uint8_t used = i + 1 == kMapBytes ? kLastMask : 0xff;
    if ((zeros[i] & blanks[i]) != 0 || ((zeros[i] | blanks[i]) & ~used) != 0) return false;
  }
  std::size_t i = kHeader;
  for (std::size_t k = 0; k < kWords; ++k) {
    const auto bit = static_cast<std::uint8_t>(1u << (k % 8));
    std::uint8_t* word = out + 4 * k;
    if ((zeros[k / 8] & bit) != 0) {
      std::memset(word, 0, 4);
    } else if ((blanks[k / 8] & bit) != 0) {
      std::memset(word, ' ', 4);
    } else {
      // `i` starts at no more than `size` and advances only past this check, so the subtraction
      // cannot wrap.
      if (size - i < 4) return false;
      std::memcpy(word, in + i, 4);
      i += 4;
    }
  }
  return i == size;
}

}  // namespace tamrisk::queue::embedded
