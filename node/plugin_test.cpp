// The attribute table of a node context: storing, reporting and reading values back, buffer
// limits, and hex decoding.
#include "node/plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "portability/unicode.h"

namespace {

// Exercises the attribute functions against a node context, and the hex decoder by itself. The
// fixture registers five attributes in a zeroed context; its tests store text through
// commonSetAttribute and read it back through getAttribute or the typed readers. A new fixture is
// built for every test, so no stored value carries over. The text helpers convert one char to one
// unit, which is right for ASCII only. A pointer from uc is valid only while its string lives: the
// temporary in uc(u16(...)) lasts to the end of the full expression, so it may be passed to a call
// but not kept.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
const CciChar* uc(const std::u16string& s) { return reinterpret_cast<const CciChar*>(s.c_str()); }
CciChar* ucMutable(std::u16string& s) { return reinterpret_cast<CciChar*>(s.data()); }
std::string narrow(const CciChar* s) {
  std::string out;
  for (; *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

// A context holding the UuidCreateNode attribute set, registered in the node's order.
class AttributeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::u16string nodeName = u16("UuidCreateNode");
    struct Attribute {
      const char* name;
      int custom;
      int type;
    };
    // Insertion order matters: getAttributeName reports the latest insertion first, which the
    // index checks below depend on. A custom value of 0 keeps label and traceLevel out of that
    // report.
    for (const Attribute& a : std::vector<Attribute>{{"CopyValueTo", 1, CCI_VALUE_TYPE_BYTEARRAY},
                                                     {"IncludeSeparators", 1, CCI_VALUE_TYPE_BOOL},
                                                     {"label", 0, CCI_VALUE_TYPE_BYTEARRAY},
                                                     {"traceLevel", 0, CCI_VALUE_TYPE_BYTEARRAY},
                                                     {"Count", 1, CCI_VALUE_TYPE_INTEGER}}) {
      // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs on the
      // entries already inserted.
      ASSERT_NE(
          insertAttributeTableEntry(&context_, uc(nodeName), a.custom, uc(u16(a.name)), a.type),
          nullptr);
    }
  }
  void TearDown() override {
    deleteAttributeTableEntries(&context_);
    // The label is a separate allocation owned by the context, so it is released apart from the
    // table. The context itself is a fixture member and must not be freed.
    free(context_.label);
  }

  int set(const std::string& name, const std::string& value) {
    return commonSetAttribute(&context_, uc(u16(name)), uc(u16(value)));
  }
  // getAttribute's answer, and the text when it answered 0.
  std::pair<int, std::string> get(const std::string& name, int bufsize = 128) {
    // Prefilled with nonzero units, so a terminator that narrow finds was written by getAttribute.
    // The extra unit lies beyond the size announced to the call.
    std::vector<CciChar> buffer(static_cast<size_t>(bufsize) + 1, 0xffff);
    std::u16string n = u16(name);
    int rc = getAttribute(&context_, ucMutable(n), buffer.data(), bufsize);
    return {rc, rc == 0 ? narrow(buffer.data()) : std::string()};
  }
  std::pair<int, std::string> nameAt(int index, int bufferSize = 128) {
    std::vector<CciChar> buffer(static_cast<size_t>(bufferSize) + 1, 0);
    int rc = getAttributeName(&context_, index, buffer.data(), bufferSize);
    return {rc, rc == 0 ? narrow(buffer.data()) : std::string()};
  }

  // Value-initialised, so the table and the label start as null pointers.
  nodeContext_t context_{};
};

TEST_F(AttributeTable, ReportsOnlySetCustomAttributesNewestFirst) {
  EXPECT_EQ(nameAt(0).first, PLUGIN_ATTRIBUTE_NOT_FOUND);
  ASSERT_EQ(set("IncludeSeparators", "false"), 0);
  ASSERT_EQ(set("label", "UUID1"), 0);
  ASSERT_EQ(set("traceLevel", "none"), 0);
  // Three attributes are set, but label and traceLevel are not custom, which leaves one name at
  // index 0 and nothing at index 1.
  EXPECT_EQ(nameAt(0), std::make_pair(0, std::string("IncludeSeparators")));
  EXPECT_EQ(nameAt(1).first, PLUGIN_ATTRIBUTE_NOT_FOUND);

  ASSERT_EQ(set("CopyValueTo", "Root.XML.uuid"), 0);
  EXPECT_EQ(nameAt(0).second, "IncludeSeparators");
  // CopyValueTo was set last yet comes second: the position follows insertion into the table, not
  // the time of setting.
  EXPECT_EQ(nameAt(1).second, "CopyValueTo");
  EXPECT_EQ(nameAt(2).first, PLUGIN_ATTRIBUTE_NOT_FOUND);
  // "IncludeSeparators" needs 18 units with its terminator: it is never cut into a small buffer.
  EXPECT_EQ(nameAt(0, 17).first, PLUGIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(nameAt(0, 18).second, "IncludeSeparators");
}

TEST_F(AttributeTable, BooleanIsFalseOnlyForTheExactTextFalse) {
  const std::vector<std::pair<std::string, int>> cases = {{"true", 1}, {"TRUE", 1}, {"False", 1},
                                                          {"yes", 1},  {"", 1},     {"false", 0}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ASSERT_EQ(set("IncludeSeparators", text), 0);
    // Neither 0 nor 1, so a reader that left the output untouched would be noticed.
    int value = -1;
    ASSERT_EQ(getBooleanAttribute(&context_, uc(u16("IncludeSeparators")), &value), 0);
    EXPECT_EQ(value, expected);
    // The text read back is the normalised form, not the input: "TRUE" and even the empty string
    // come back as "true".
    EXPECT_EQ(get("IncludeSeparators").second, expected ? "true" : "false");
  }
}

TEST_F(AttributeTable, MissingOrUnsetAttributesAnswer65AndReadersFail) {
  EXPECT_EQ(get("label").first, PLUGIN_ATTRIBUTE_NOT_FOUND);
  EXPECT_EQ(get("NoSuchAttribute").first, PLUGIN_ATTRIBUTE_NOT_FOUND);
  EXPECT_EQ(set("NoSuchAttribute", "x"), PLUGIN_ATTRIBUTE_NOT_FOUND);

  int value = 7;
  EXPECT_EQ(getBooleanAttribute(&context_, uc(u16("IncludeSeparators")), &value), 1);
  // On failure the boolean reader leaves the caller's variable alone, whereas the string reader
  // below clears both its length and its text.
  EXPECT_EQ(value, 7);
  CciChar text[16] = {'j', 'u', 'n', 'k', 0};
  int length = 16;
  EXPECT_EQ(getStringAttribute(&context_, uc(u16("CopyValueTo")), &length, text), 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(text[0], 0);
}

TEST_F(AttributeTable, TextNeedsRoomForItsTerminator) {
  ASSERT_EQ(set("CopyValueTo", "Root.A"), 0);
  EXPECT_EQ(get("CopyValueTo", 6).first, PLUGIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(get("CopyValueTo", 7), std::make_pair(0, std::string("Root.A")));

  CciChar text[8];
  // The length goes in as the capacity in units, terminator included, and comes out as the number
  // of characters without it: 8 in, 6 out for "Root.A".
  int length = 8;
  ASSERT_EQ(getStringAttribute(&context_, uc(u16("CopyValueTo")), &length, text), 0);
  EXPECT_EQ(length, 6);
  length = 6;
  EXPECT_EQ(getStringAttribute(&context_, uc(u16("CopyValueTo")), &length, text), 1);
}

TEST_F(AttributeTable, OverlongValuesAreRefusedAndTheOldValueStays) {
  ASSERT_EQ(set("CopyValueTo", "Root.A"), 0);
  const std::string longest = "Root." + std::string(122, 'a');  // 127 characters: fits
  EXPECT_EQ(set("CopyValueTo", longest), 0);
  EXPECT_EQ(get("CopyValueTo").second, longest);
  // With 128 characters the terminator would be the 129th unit, one more than a value may take.
  EXPECT_EQ(set("CopyValueTo", longest + "b"), PLUGIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(get("CopyValueTo").second, longest);

  ASSERT_EQ(set("label", "first"), 0);
  EXPECT_EQ(set("label", std::string(200, 'L')), PLUGIN_BUFFER_TOO_SMALL);
  // The refusal must also leave the context's own copy of the label as it was, not just the
  // table's value.
  EXPECT_EQ(narrow(context_.label), "first");

  // Names that do not fit their field are not taken.
  EXPECT_EQ(insertAttributeTableEntry(&context_, nullptr, 1, uc(u16(std::string(128, 'n'))),
                                      CCI_VALUE_TYPE_BOOL),
            nullptr);
  // The name would fit here; it is the type that is refused, as the table stores only boolean,
  // integer and byte array values.
  EXPECT_EQ(insertAttributeTableEntry(&context_, nullptr, 1, uc(u16("Real")), CCI_VALUE_TYPE_REAL),
            nullptr);
}

TEST_F(AttributeTable, LabelIsCopiedIntoTheContextAndReplaced) {
  ASSERT_EQ(set("label", "first"), 0);
  ASSERT_EQ(set("label", "second"), 0);
  ASSERT_NE(context_.label, nullptr);
  EXPECT_EQ(narrow(context_.label), "second");
  // The label is kept twice, in the context and in the table, and both have to show the latest
  // value.
  EXPECT_EQ(get("label").second, "second");
}

TEST_F(AttributeTable, IntegerReaderTakesTheDecimalText) {
  ASSERT_EQ(set("Count", "-125"), 0);
  int value = 0;
  ASSERT_EQ(getIntegerAttribute(&context_, uc(u16("Count")), &value), 0);
  EXPECT_EQ(value, -125);
}

// Digits are taken in pairs, and a digit left over at the end becomes a unit of its own: "414"
// gives 0x41 and 0x04. One bad character refuses the whole name, even after a good pair as in
// "41G2".
TEST(HexNames, DecodesPairsAndRefusesOtherCharacters) {
  struct Case {
    const char* hex;
    int result;
    std::u16string text;
    int count;
  };
  const std::vector<Case> cases = {
      {"4142", 0, u"AB", 2}, {"414", 0, std::u16string(u"A") + char16_t(4), 2},
      {"6a6B", 0, u"jk", 2}, {"41G2", 1, u"", 0},
      {"4 42", 1, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    CciChar buffer[257] = {};
    // Passed in as a size in bytes, but returned as a count of decoded characters.
    int length = static_cast<int>(sizeof buffer);
    std::u16string hex = u16(c.hex);
    ASSERT_EQ(convertNameFromHex(uc(hex), &length, buffer), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), c.text);
      EXPECT_EQ(length, c.count);
    }
  }

  // The decoded text is bounded by the room the caller gives (in bytes).
  CciChar small[2] = {};
  // Room for two units, while the six digits below decode to three.
  int room = static_cast<int>(sizeof small);
  std::u16string hex = u16("414243");
  EXPECT_EQ(convertNameFromHex(uc(hex), &room, small), 1);
  // More than 256 hex digits are refused.
  hex = u16(std::string(258, 'a'));
  CciChar buffer[257];
  // The 258 digits would decode to 129 units and fit easily in 257, so this refusal comes from the
  // limit on digits and not from the room.
  room = static_cast<int>(sizeof buffer);
  EXPECT_EQ(convertNameFromHex(uc(hex), &room, buffer), 1);
}

}  // namespace
