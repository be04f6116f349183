// Arbitrary bytes as a serialised block to rebuild: must be rebuilt or refused, never read past.
// The first byte chooses whether the block's top element is created; the rest is the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/runtime.h"
#include "utilities/serialise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int includeFirstElement = data[0] & 1;
  // A copy of exactly the block's length, so that any read past its end is caught.
  const size_t length = size - 1;
  std::unique_ptr<char[]> block(new char[length == 0 ? 1 : length]);
  if (length > 0) memcpy(block.get(), data + 1, length);
  tamrisk::broker::Message message;
  inflateSerialisedBlock(message.root(), block.get(), static_cast<int>(length),
                         includeFirstElement);
  return 0;
}
