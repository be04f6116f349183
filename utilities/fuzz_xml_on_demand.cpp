// Arbitrary bodies through both ways of parsing XML: whole, and on demand with what no node built
// written back from the text (the descriptor folder likewise built at once or when looked into).
// The first byte picks the node work in between (none, a copy into a message of its own, a stamp
// at one of a few paths); any difference in errors, written text, descriptor read or final tree
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "testing/xml_parsing_test_support.h"

namespace {

using tamrisk::broker::testing::XmlWork;

XmlWork workFor(uint8_t choice) {
  static const std::vector<std::u16string> paths[] = {
      {},
      {u"XML", u"message", u"uuid"},
      {u"XML", u"*", u"x"},
      {u"XML", u"*", u"*"},
      {u"XML", u"*", u"*", u"*"},
      {u"XML", u"*", u"*", u"y", u"z"},
      {u"MQMD", u"CorrelId"},
      {u"MQMD", u"*"},
  };
  XmlWork work;
  work.copyFirst = (choice & 0x80) != 0;
  work.stampPath = paths[(choice & 0x7F) % std::size(paths)];
  return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string difference = tamrisk::broker::testing::xmlPathsDiffer(body, workFor(data[0]));
  if (!difference.empty()) {
    std::fprintf(stderr, "%s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
