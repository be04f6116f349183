// Arbitrary bytes as a text-form serialised block to turn into XML: converted or refused, never
// read past, and the reported length always within what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "utilities/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> block(new char[size == 0 ? 1 : size]);
  if (size > 0) memcpy(block.get(), data, size);
  char* xml = nullptr;
  int length = -1;
  buildXMLFromSerialisedTree(block.get(), static_cast<int>(size), &xml, &length);
  if (xml != nullptr && length > 0) {
    // Touch every byte reported, so that a length past the text is caught.
    volatile char sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<char>(sum + xml[i]);
  }
  if (length < 0) abort();
  free(xml);
  return 0;
}
