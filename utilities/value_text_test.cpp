// Element values as text: every value type, measuring, exact buffers, and the retrieval wrappers.
#include "utilities/value_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/harness/harness.h"
#include "testing/utilities_test_support.h"
#include "trace/retcodes.h"

using namespace tamrisk::broker;
using namespace tamrisk::broker::harness;
using namespace tamrisk::utilities::test;

namespace {

// Each test gets a Harness and a Message of its own, so elements built in one test cannot be seen
// by another.
class ValueTextTest : public ::testing::Test {
 protected:
  // Builds an element named "v" under the message's root. The default type lets it carry a value
  // directly, while tests about element types pass another one.
  CciElement* element(const Value& value, int type = CCI_ELEMENT_TYPE_NAME_VALUE) {
    return build(m.root(), TreeNode{"v", type, value, {}});
  }

  // The text formatDataValueForXML gives, measured first and then written into exact storage.
  std::string text(CciElement* e) {
    // No text has length -1. If measuring left it untouched, the string below would be asked for
    // an impossible size and throw, so the omission could not pass as an empty text.
    int length = -1;
    EXPECT_EQ(formatDataValueForXML(e, nullptr, 0, &length), TT_SUCCESS);
    std::string out(static_cast<size_t>(length), '\0');
    int written = -1;
    // The capacity is exactly the measured length, so a formatter that needed room for a
    // terminator would fail here. For an empty text, data() is still not null, which keeps this
    // call a write rather than a second measurement.
    EXPECT_EQ(formatDataValueForXML(e, out.data(), length, &written), TT_SUCCESS);
    EXPECT_EQ(written, length);
    return out;
  }

  Harness h;
  Message m;
};

// Reals show the six significant digits of "%g": 1234567.0 becomes 1.23457e+06, while 0.5 stays as
// it is. Hours, minutes, months and days are padded to two digits but seconds are not, hence
// 09:05:7.5.
TEST_F(ValueTextTest, EveryValueTypeHasItsTextForm) {
  const struct {
    Value value;
    std::string expected;
  } cases[] = {
      {Value::ofBool(false), "FALSE"},
      {Value::ofBool(true), "TRUE"},
      {Value::ofInteger(-42), "-42"},
      {Value::ofInteger(5000000000LL), "5000000000"},
      {Value::ofReal(1234567.0), "1.23457e+06"},
      {Value::ofReal(0.5), "0.5"},
      {Value::ofDecimal("12.5"), "12.5"},
      {Value::ofDecimal("1.5"), "1.5"},
      {Value::ofChar("x"), "x"},
      {Value::ofChar("a<b&c"), "a<b&c"},
      {Value::ofChar("\xc3\xa9\xe2\x82\xac"),
       "\xc3\xa9\xe2\x82\xac"},  // two characters, five bytes
      {Value::ofChar(""), ""},
      {Value::ofTime({9, 5, 7.5f}), "09:05:7.5"},
      {Value::ofTime({23, 59, 0.0f}, true), "23:59:0"},
      {Value::ofDate({2002, 9, 11}), "2002-09-11"},
      {Value::ofDate({12345, 1, 2}), "12345-01-0"},  // always cut to ten characters
      {Value::ofTimestamp({{2002, 9, 11}, {10, 50, 57.0f}}), "2002-09-11 10:50:57"},
      {Value::ofTimestamp({{2002, 9, 11}, {10, 50, 57.25f}}, true), "2002-09-11 10:50:57.25"},
      {Value::ofBytes({0x01, 0xAB}), "01ab"},
      {Value::ofBytes({}), ""},
      {Value::ofBits({0xF0}), "f0"},
  };
  // The value type goes into the failure message because the texts alone do not always tell which
  // row failed: the empty character value and the empty byte array both expect "".
  for (const auto& c : cases) {
    EXPECT_EQ(text(element(c.value)), c.expected) << "value type " << c.value.type;
  }
}

// Both values are far longer than those in the table: 5000 characters of one byte each, and 700
// bytes that double to 1400 hex digits. Going through text() checks that measuring and writing
// agree at these sizes too.
TEST_F(ValueTextTest, LongValuesLeaveTheStackWorkArea) {
  const std::string longText(5000, 'q');
  EXPECT_EQ(text(element(Value::ofChar(longText))), longText);
  std::string hex;
  for (int i = 0; i < 700; ++i) hex += "5a";
  EXPECT_EQ(text(element(Value::ofBytes(std::vector<uint8_t>(700, 0x5a)))), hex);
}

TEST_F(ValueTextTest, MeasuringWritesNothingAndExactStorageGetsNoTerminator) {
  CciElement* e = element(Value::ofBool(false));
  int length = 0;
  EXPECT_EQ(formatDataValueForXML(e, nullptr, 0, &length), TT_SUCCESS);
  EXPECT_EQ(length, 5);

  char buffer[8] = "#######";
  int written = 0;
  // Five bytes is just enough for FALSE. The two # characters that follow must survive, which
  // shows that no zero byte is written after the E.
  EXPECT_EQ(formatDataValueForXML(e, buffer, 5, &written), TT_SUCCESS);
  EXPECT_EQ(std::string(buffer, 7), "FALSE##");

  char small[8] = "#######";
  int needed = 0;
  // With one byte too few nothing is written, not even the part that would fit, and the caller
  // learns the size to retry with.
  EXPECT_EQ(formatDataValueForXML(e, small, 4, &needed), TT_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 5);
  EXPECT_EQ(std::string(small, 7), "#######");
}

TEST_F(ValueTextTest, ElementWithoutAValueHasNoText) {
  CciElement* e = element(Value::none());
  // 77 is a marker: a failed measurement must leave the caller's length alone.
  int length = 77;
  EXPECT_EQ(formatDataValueForXML(e, nullptr, 0, &length), TT_ELEMENT_HAS_NO_VALUE);
  EXPECT_EQ(length, 77);
}

TEST_F(ValueTextTest, UnreadableValueIsReportedNotFormatted) {
  CciElement* e = element(Value::ofInteger(7));
  // The element does hold an integer, so the failure can come only from reading it. That keeps
  // this code distinct from the one for an element without a value.
  h.fail("cniElementIntegerValue", 1, CCI_FAILURE);
  int length = 0;
  EXPECT_EQ(formatDataValueForXML(e, nullptr, 0, &length), TT_ELEMENT_VALUE_NOT_RETRIEVED);
}

TEST_F(ValueTextTest, RetrieveGivesANewTerminatedString) {
  char* value = nullptr;
  int valueLength = 0;
  EXPECT_EQ(retrieveElementValue(element(Value::ofInteger(-42)), FALSE, &value, &valueLength),
            TT_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "-42");
  // Three characters and the terminator, unlike formatDataValueForXML, which would report 3 for
  // the same value.
  EXPECT_EQ(valueLength, 4);
  free(value);
}

TEST_F(ValueTextTest, NameElementAnswersOnlyThroughAFirstValueChild) {
  TreeNode withValue{"n", CCI_ELEMENT_TYPE_NAME, {}, {}};
  withValue.children.push_back({"", CCI_ELEMENT_TYPE_VALUE, Value::ofChar("x"), {}});
  CciElement* named = build(m.root(), withValue);

  // This element does have a value child, but behind a name child. Only the first child counts, so
  // the "y" must not be found.
  TreeNode valueLater{"n2", CCI_ELEMENT_TYPE_NAME, {}, {}};
  valueLater.children.push_back({"inner", CCI_ELEMENT_TYPE_NAME, {}, {}});
  valueLater.children.push_back({"", CCI_ELEMENT_TYPE_VALUE, Value::ofChar("y"), {}});
  CciElement* later = build(m.root(), valueLater);
  CciElement* empty = build(m.root(), TreeNode{"n3", CCI_ELEMENT_TYPE_NAME, {}, {}});

  char* value = nullptr;
  int valueLength = 0;
  EXPECT_EQ(retrieveElementValue(named, TRUE, &value, &valueLength), TT_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "x");
  EXPECT_EQ(valueLength, 2);
  free(value);

  // The failing calls below share these two outputs. Null and -1 must still be there at the end,
  // which proves that none of them stored anything.
  value = nullptr;
  valueLength = -1;
  // The same element has just answered "x", so the flag alone makes the difference here.
  EXPECT_EQ(retrieveElementValue(named, FALSE, &value, &valueLength), TT_ELEMENT_HAS_NO_VALUE);
  EXPECT_EQ(retrieveElementValue(later, TRUE, &value, &valueLength), TT_ELEMENT_HAS_NO_VALUE);
  EXPECT_EQ(retrieveElementValue(empty, TRUE, &value, &valueLength), TT_ELEMENT_HAS_NO_VALUE);
  // The element carries a character value, yet its type is refused before that value counts for
  // anything.
  EXPECT_EQ(retrieveElementValue(element(Value::ofChar("z"), CNI_XML_BODY_ELEMENT_TYPE), TRUE,
                                 &value, &valueLength),
            TT_UNKNOWN_ELEMENT_TYPE);
  EXPECT_EQ(retrieveElementValue(element(Value::none()), TRUE, &value, &valueLength),
            TT_ELEMENT_HAS_NO_VALUE);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(valueLength, -1);
}

TEST_F(ValueTextTest, ValueAtAPath) {
  Mqmd mqmd;
  mqmd.ReplyToQ = "REPLY.Q";
  Message xml = Harness::xml("<message><uuid>abc</uuid></message>", mqmd);
  char* value = nullptr;
  int valueLength = 0;
  EXPECT_EQ(
      getValueFromSyntaxTree(xml.handle(), U(u"Root.XML.message.uuid"), TRUE, &value, &valueLength),
      TT_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "abc");
  free(value);
  value = nullptr;
  EXPECT_EQ(
      getValueFromSyntaxTree(xml.handle(), U(u"Root.MQMD.ReplyToQ"), FALSE, &value, &valueLength),
      TT_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "REPLY.Q");
  free(value);

  // The tree is compared as a whole before and after, since a lookup that created the missing
  // element could still report that it was not found.
  const std::string before = xml.tree().dump();
  EXPECT_EQ(
      getValueFromSyntaxTree(xml.handle(), U(u"Root.XML.message.none"), TRUE, &value, &valueLength),
      TT_ELEMENT_NOT_FOUND);
  EXPECT_EQ(xml.tree().dump(), before);  // nothing created on the way
}

}  // namespace
