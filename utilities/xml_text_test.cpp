// XML text from serialised text-form blocks: the documented shapes, growth past a kilobyte, deep
// nesting, non-ASCII names, and refusal of blocks that are not whole.
#include "utilities/xml_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/harness/harness.h"
#include "testing/utilities_test_support.h"
#include "trace/retcodes.h"
#include "utilities/serialise.h"

using namespace tamrisk::broker;
using namespace tamrisk::broker::harness;
using namespace tamrisk::utilities::test;

namespace {

// The outcome of one conversion, with the text copied so that no test has to free the buffer.
struct Converted {
  int rc;
  std::string xml;
};

Converted convert(const std::string& block) {
  char* xml = nullptr;
  // Stays -1 only if the conversion never reports a length.
  int length = -1;
  const int rc =
      buildXMLFromSerialisedTree(block.data(), static_cast<int>(block.size()), &xml, &length);
  // The text has no terminator, so it is copied by its length. A missing buffer shows up as
  // "<null>" and cannot be mistaken for an empty document.
  Converted out{rc, xml != nullptr ? std::string(xml, static_cast<size_t>(length)) : "<null>"};
  // The buffer belongs to the caller after a failure too, so it is released whatever the return
  // code.
  free(xml);
  return out;
}

// A text-form record written by hand: name (may be empty) and, for value types, its text.
std::string record(int32_t depth, int32_t type, const std::u16string& name,
                   const std::string* value = nullptr) {
  const int32_t flags =
      (name.empty() ? 0 : SERIALISED_FLAG_NAME) | (value ? SERIALISED_FLAG_VALUE : 0);
  // The length covers the name and its terminator but not the value: "doc" adds four units, or
  // eight bytes. An empty name adds nothing, not even a terminator.
  const int32_t headerLength =
      SERIALISED_HEADER_SIZE + (name.empty() ? 0 : static_cast<int32_t>(name.size() + 1) * 2);
  const serialisedElementHeader_t header{headerLength, depth, flags, type,
                                         value ? CCI_VALUE_TYPE_CHAR : 0};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  if (!name.empty())
    bytes.append(reinterpret_cast<const char*>(name.c_str()), (name.size() + 1) * 2);
  // The size plus one takes in the zero byte that ends the value in a block.
  if (value) bytes.append(value->c_str(), value->size() + 1);
  return bytes;
}
std::string name(int32_t depth, const std::u16string& n) {
  return record(depth, CCI_ELEMENT_TYPE_NAME, n);
}
std::string nameValue(int32_t depth, const std::u16string& n, const std::string& v) {
  return record(depth, CCI_ELEMENT_TYPE_NAME_VALUE, n, &v);
}
// Value records carry no name, so the name flag stays clear and the text follows the header
// directly.
std::string value(int32_t depth, const std::string& v) {
  return record(depth, CCI_ELEMENT_TYPE_VALUE, u"", &v);
}

TEST(XmlText, DocumentedShapes) {
  // In the third case d has depth 1, so it closes c at depth 2 and then b at depth 1. The element
  // a stays open until the block ends. Markup characters in values pass through unchanged, and an
  // empty name still gets its brackets.
  const struct {
    std::string block;
    std::string xml;
  } cases[] = {
      {name(0, u"doc") + nameValue(1, u"id", "7") + name(1, u"item") + value(2, "abc"),
       "<doc><id>7</id><item>abc</item></doc>"},
      {name(0, u"doc") + name(1, u"a") + name(1, u"b") + value(2, "x"),
       "<doc><a></a><b>x</b></doc>"},
      {name(0, u"a") + name(1, u"b") + name(2, u"c") + value(3, "z") + name(1, u"d"),
       "<a><b><c>z</c></b><d></d></a>"},
      {"", ""},
      {name(0, u"v") + value(1, "a<b&c"), "<v>a<b&c</v>"},
      {name(0, u"") + value(1, "x"), "<>x</>"},
      {name(0, u"\u00e9t\u00e9") + value(1, "\xe2\x82\xac"),
       "<\xc3\xa9t\xc3\xa9>\xe2\x82\xac</\xc3\xa9t\xc3\xa9>"},
      // A jump of two levels and siblings of the top record close as the same walk would.
      {name(0, u"a") + value(2, "deep") + name(0, u"b"), "<a>deep</a><b></b>"},
  };
  for (const auto& c : cases) {
    const Converted out = convert(c.block);
    EXPECT_EQ(out.rc, TT_SUCCESS) << c.xml;
    EXPECT_EQ(out.xml, c.xml);
  }
}

TEST(XmlText, BlockFromABrokerTree) {
  Harness h;
  Message m = Harness::xml("<doc><id>7</id><item>abc</item><empty/></doc>");
  CciElement* doc = child(child(m.root(), u"XML"), u"doc");
  char* block = nullptr;
  int length = 0;
  // The block comes from the serialiser rather than the helpers above, so this checks that the two
  // sides agree on the record layout.
  ASSERT_EQ(serialiseSyntaxElements(doc, TRUE, TRUE, &block, &length), TT_SUCCESS);
  const Converted out = convert(std::string(block, static_cast<size_t>(length)));
  free(block);
  EXPECT_EQ(out.rc, TT_SUCCESS);
  // The empty element comes back as a pair of tags, because a name record does not tell whether
  // children will follow.
  EXPECT_EQ(out.xml, "<doc><id>7</id><item>abc</item><empty></empty></doc>");
}

TEST(XmlText, TextGrowsPastTheFirstKilobyteAndLongNamesFit) {
  // The start tag alone takes 602 bytes and each item 53, so the eighth item passes 1024 bytes.
  // All 50 items and the end tag bring the text to 3855 bytes, with the long name needed again at
  // the very end.
  const std::u16string longName(600, u'n');
  std::string block = name(0, longName);
  std::string expected = "<" + std::string(600, 'n') + ">";
  for (int i = 0; i < 50; ++i) {
    block += nameValue(1, u"item", std::string(40, 'v'));
    expected += "<item>" + std::string(40, 'v') + "</item>";
  }
  expected += "</" + std::string(600, 'n') + ">";
  const Converted out = convert(block);
  EXPECT_EQ(out.rc, TT_SUCCESS);
  EXPECT_EQ(out.xml, expected);
}

TEST(XmlText, DeepNestingNeedsNoDeepStack) {
  // Every record is one level deeper than the last, so nothing is closed before the block ends.
  // All 100000 entries are then open at once, and the end tags are written in a single loop.
  constexpr int kDepth = 100000;
  std::string block;
  std::string open, close;
  for (int d = 0; d < kDepth; ++d) {
    block += name(d, u"e");
    open += "<e>";
    close += "</e>";
  }
  const Converted out = convert(block);
  EXPECT_EQ(out.rc, TT_SUCCESS);
  EXPECT_EQ(out.xml, open + close);
}

TEST(XmlText, OtherElementTypesStopTheConversion) {
  // The type is refused before any text is written, so the buffer exists but is empty.
  const Converted body = convert(record(0, CNI_XML_BODY_ELEMENT_TYPE, u"XML"));
  EXPECT_EQ(body.rc, TT_UNKNOWN_ELEMENT_TYPE);
  EXPECT_EQ(body.xml, "");
  // What was written before the record stays.
  const Converted later = convert(name(0, u"a") + record(1, 0x05000018, u"dtd"));
  EXPECT_EQ(later.rc, TT_UNKNOWN_ELEMENT_TYPE);
  // The end tag is missing on purpose: a failed conversion releases its open elements without
  // closing them.
  EXPECT_EQ(later.xml, "<a>");
}

TEST(XmlText, BlocksThatAreNotWholeAreRefused) {
  const std::string good = name(0, u"doc") + nameValue(1, u"id", "7");
  // Cuts the block at every possible byte, through the fixed part, the name and the value.
  for (size_t length = 1; length < good.size(); ++length) {
    if (length == name(0, u"doc").size()) continue;  // a whole, shorter block
    const std::string prefix = good.substr(0, length);
    EXPECT_EQ(convert(prefix).rc, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE) << length;
  }
  std::string noTerminator = name(0, u"doc");
  // Changes one of the two bytes of the name's final zero unit, so the name no longer ends where
  // its header says.
  noTerminator[noTerminator.size() - 2] = 'x';
  std::string headerPastEnd = name(0, u"doc");
  // The header length is the first field, so this claims a header that reaches beyond the block.
  headerPastEnd[0] = 100;
  std::string badHeader = name(0, u"doc");
  badHeader[0] = 21;  // odd: half a unit of name
  // Half of a surrogate pair is not valid UTF-16 and has no UTF-8 form, so the name cannot be
  // converted.
  std::string unpaired = record(0, CCI_ELEMENT_TYPE_NAME, u"\xd800");
  // The last block is refused in a different place: the conversion stops in front of depth -1 and
  // reports success, and the builder then notices that records are left over.
  for (const std::string& block :
       {noTerminator, headerPastEnd, badHeader, unpaired, name(0, u"a") + name(-1, u"b")}) {
    EXPECT_EQ(convert(block).rc, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
  }
  char* xml = nullptr;
  int length = 0;
  // The pointer is valid, so only the negative length can cause the refusal. A buffer is still
  // allocated, which is why the length must be 0 and the buffer freed.
  EXPECT_EQ(buildXMLFromSerialisedTree("", -4, &xml, &length),
            TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
  EXPECT_EQ(length, 0);
  free(xml);
}

}  // namespace
