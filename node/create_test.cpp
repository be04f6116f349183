// Storing a UUID in one syntax element: the text and byte forms, kept lengths, refused kinds and
// types, and the broker refusing the value.
#include "node/create.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "trace/retcodes.h"

namespace tb = tamrisk::broker;

namespace {

// Sixteen distinct bytes, each with its two hex digits alike, so a shifted, reordered or cut copy
// shows at once in a failed comparison.
constexpr uint8_t kUuidBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The same bytes in memory order, two lowercase digits each: 32 characters. The separated form
// adds hyphens after 8, 12, 16 and 20 digits, which makes 36.
const std::string kPlain = "00112233445566778899aabbccddeeff";
const std::string kSeparated = "00112233-4455-6677-8899-aabbccddeeff";

// Copies the bytes as a block instead of setting fields, so the record's memory order is that of
// kUuidBytes on a host of either byte order. The assertion holds the record to exactly 16 bytes,
// which the copy relies on.
uuid_record testUuid() {
  uuid_record uuid;
  static_assert(sizeof uuid == sizeof kUuidBytes);
  std::memcpy(&uuid, kUuidBytes, sizeof uuid);
  return uuid;
}

// The content a byte value of the given length must have after the store: the UUID's leading
// bytes, then zeros. Length 8 gives the first 8 bytes; length 24 gives all 16 and 8 zeros. The
// bound on the copy keeps it inside both arrays.
std::vector<uint8_t> uuidPrefix(size_t length) {
  std::vector<uint8_t> bytes(length, 0);
  std::memcpy(bytes.data(), kUuidBytes, length < 16 ? length : 16);
  return bytes;
}

// An element that carries its value itself, unlike nameElement, whose value sits in a child.
tb::TreeNode nameValue(const std::string& name, tb::Value value) {
  tb::TreeNode node;
  node.name = name;
  node.type = CCI_ELEMENT_TYPE_NAME_VALUE;
  node.value = std::move(value);
  return node;
}

// An element with a name but no value of its own; a UUID stored in it is looked for in its first
// child.
tb::TreeNode nameElement(const std::string& name, std::vector<tb::TreeNode> children = {}) {
  tb::TreeNode node;
  node.name = name;
  node.type = CCI_ELEMENT_TYPE_NAME;
  node.children = std::move(children);
  return node;
}

// The nameless child that holds a name element's value.
tb::TreeNode valueElement(tb::Value value) {
  tb::TreeNode node;
  node.type = CCI_ELEMENT_TYPE_VALUE;
  node.value = std::move(value);
  return node;
}

// One row of the table: the element before the store, the three flags in the order
// copyUuidValueToElement takes them, and the outcome.
struct StoreCase {
  const char* label;
  tb::TreeNode element;
  int newElement;
  int isXML;
  int separators;
  int result;
  tb::Value expected;  // the value the element (or its value child) holds afterwards
};

class StoreUuid : public ::testing::Test {
 protected:
  // A message whose body is a BLOB, with the element under test as Root's last child.
  CciElement* place(const tb::TreeNode& element) {
    // The fixture holds the message because the returned pointer is used after this method ends.
    // Each call assigns a new message, so a test must finish with one element before it places the
    // next.
    message_ = tb::Message::parse("BLOB", std::string_view("payload"));
    return tb::build(message_.root(), element);
  }
  // The element's own value, or that of its first child for a name element.
  static tb::Value stored(CciElement* element) {
    tb::TreeNode node = tb::snapshot(element);
    // A name element that got no child falls through to its own value, so a missing child shows as
    // a failed comparison and front() is not called on an empty list.
    if (node.type == CCI_ELEMENT_TYPE_NAME && !node.children.empty()) {
      return node.children.front().value;
    }
    return node.value;
  }
  // A fault is armed outside the fixture and would outlast it. The last test ends with one still
  // armed and relies on this, as does a test that stops early.
  void TearDown() override { tb::disarmFaults(); }

  tb::Message message_;
};

// The body form and the newElement flag are tried against character, byte, bit and missing values.
// Outside XML an existing value keeps its length: 40 characters take the 32-digit text and 8
// blanks, and 8 characters take only "00112233".
TEST_F(StoreUuid, WritesTheFormTheElementCallsForAndKeepsExistingLengths) {
  // A 48-character value less the 36 characters of the separated text leaves 12 blanks.
  const std::string blanks12(12, ' ');
  const std::vector<StoreCase> cases = {
      {"character value longer than the text is padded with blanks",
       nameValue("Target", tb::Value::ofChar(std::string(48, 'x'))), 0, 0, 1, TT_SUCCESS,
       tb::Value::ofChar(kSeparated + blanks12)},
      {"character value shorter than the text is cut",
       nameValue("Target", tb::Value::ofChar("abcdefgh")), 0, 0, 1, TT_SUCCESS,
       tb::Value::ofChar("00112233")},
      {"character value without separators",
       nameValue("Target", tb::Value::ofChar(std::string(40, 'x'))), 0, 0, 0, TT_SUCCESS,
       tb::Value::ofChar(kPlain + std::string(8, ' '))},
      {"24-byte array gets the 16 bytes and 8 zeros",
       nameValue("CorrelId", tb::Value::ofBytes(std::vector<uint8_t>(24, 0xee))), 0, 0, 1,
       TT_SUCCESS, tb::Value::ofBytes(uuidPrefix(24))},
      {"8-byte array gets the first 8 bytes",
       nameValue("Short", tb::Value::ofBytes(std::vector<uint8_t>(8, 0xee))), 0, 0, 1, TT_SUCCESS,
       tb::Value::ofBytes(uuidPrefix(8))},
      {"bit array is filled as bytes",
       nameValue("Bits", tb::Value::ofBits(std::vector<uint8_t>(20, 0xee))), 0, 0, 0, TT_SUCCESS,
       tb::Value::ofBits(uuidPrefix(20))},
      {"XML body replaces a character value whatever its length",
       nameValue("uuid", tb::Value::ofChar("old")), 0, 1, 1, TT_SUCCESS,
       tb::Value::ofChar(kSeparated)},
      {"new element takes the text even outside XML", nameValue("Fresh", tb::Value::none()), 1, 0,
       0, TT_SUCCESS, tb::Value::ofChar(kPlain)},
      {"empty XML name element gets a value child with the text", nameElement("uuid"), 0, 1, 1,
       TT_SUCCESS, tb::Value::ofChar(kSeparated)},
      {"name element with an existing value child, XML",
       nameElement("uuid", {valueElement(tb::Value::ofChar("previous text"))}), 0, 1, 0, TT_SUCCESS,
       tb::Value::ofChar(kPlain)},
      {"childless name element outside XML gets the text too", nameElement("Folder"), 0, 0, 1,
       TT_SUCCESS, tb::Value::ofChar(kSeparated)},
      {"name element whose value child holds bytes keeps its length",
       nameElement("Folder", {valueElement(tb::Value::ofBytes(std::vector<uint8_t>(4, 1)))}), 0, 0,
       0, TT_SUCCESS, tb::Value::ofBytes(uuidPrefix(4))},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.label);
    CciElement* element = place(c.element);
    uuid_record uuid = testUuid();
    EXPECT_EQ(copyUuidValueToElement(element, &uuid, c.newElement, c.isXML, c.separators),
              c.result);
    // Type, text and bytes are compared one by one, so a failure names the part that differs. The
    // type check also catches text stored where bytes had to stay.
    tb::Value value = stored(element);
    EXPECT_EQ(value.type, c.expected.type);
    EXPECT_EQ(value.text, c.expected.text);
    EXPECT_EQ(value.bytes, c.expected.bytes);
  }
}

// Both newElement and isXML are 0 in the table, so the element's own type decides. The row without
// a value is refused here, while the same kind of element is accepted in the test above with
// newElement set to 1.
TEST_F(StoreUuid, RefusesUnsuitableElementsAndWritesNothing) {
  const std::vector<std::pair<const char*, tb::TreeNode>> cases = {
      {"integer", nameValue("Target", tb::Value::ofInteger(42))},
      {"boolean", nameValue("Target", tb::Value::ofBool(true))},
      {"real", nameValue("Target", tb::Value::ofReal(2.5))},
      {"decimal", nameValue("Target", tb::Value::ofDecimal("12.5"))},
      {"date", nameValue("Target", tb::Value::ofDate({2024, 2, 29}))},
      {"time", nameValue("Target", tb::Value::ofTime({12, 30, 1.5f}))},
      {"timestamp", nameValue("Target", tb::Value::ofTimestamp({{2024, 2, 29}, {1, 2, 3.0f}}))},
      {"no value outside XML", nameValue("Target", tb::Value::none())},
      {"name element whose first child is a name element",
       nameElement("Target", {nameElement("Inner")})},
  };
  for (const auto& [label, element] : cases) {
    SCOPED_TRACE(label);
    CciElement* placed = place(element);
    uuid_record uuid = testUuid();
    EXPECT_EQ(copyUuidValueToElement(placed, &uuid, 0, 0, 1), TT_INVALID_ELEMENT_TYPE_SPECIFIED);
    tb::TreeNode after = tb::snapshot(placed);
    // Checking the value alone would miss a value child added before the refusal, so the number of
    // children is compared too.
    EXPECT_TRUE(after.value == element.value);
    EXPECT_EQ(after.children.size(), element.children.size());
  }

  // An element of a parser-specific kind (the XML declaration header) is no place for a value.
  tb::TreeNode header = nameValue("Header", tb::Value::ofChar("abc"));
  // The value is characters and the call below says XML, a pair that is accepted for a name-value
  // element; only the element's type can cause this refusal.
  header.type = CNI_XML_DTD_ELEMENT_TYPE;
  CciElement* placed = place(header);
  uuid_record uuid = testUuid();
  EXPECT_EQ(copyUuidValueToElement(placed, &uuid, 0, 1, 1), TT_INVALID_ELEMENT_TYPE_SPECIFIED);
  EXPECT_EQ(tb::snapshot(placed).value.text, "abc");
}

TEST_F(StoreUuid, ValueLongerThanTheWorkingBufferKeepsItsLength) {
  // 6,000 characters are 12,000 bytes: more than the 10,000-byte stack buffer.
  CciElement* element = place(nameValue("Long", tb::Value::ofChar(std::string(6000, 'x'))));
  uuid_record uuid = testUuid();
  ASSERT_EQ(copyUuidValueToElement(element, &uuid, 0, 0, 1), TT_SUCCESS);
  // The 36 characters of text are followed by 5,964 blanks, so the padding has to reach the end of
  // the large value.
  EXPECT_EQ(tb::snapshot(element).value.text, kSeparated + std::string(6000 - 36, ' '));

  // The byte form has its own length sum: 20,000 bytes are also beyond the stack buffer, and
  // 19,984 of them must come out as zeros.
  CciElement* bytes =
      place(nameValue("LongBytes", tb::Value::ofBytes(std::vector<uint8_t>(20000, 0x5a))));
  ASSERT_EQ(copyUuidValueToElement(bytes, &uuid, 0, 0, 1), TT_SUCCESS);
  EXPECT_EQ(tb::snapshot(bytes).value.bytes, uuidPrefix(20000));
}

TEST_F(StoreUuid, BrokerRefusingTheValueGives34) {
  // The setter names both the call made to fail and the trace label. Each row picks an element
  // whose form leads to that setter: text, byte array or bit array.
  struct Refusal {
    const char* setter;
    tb::TreeNode element;
    int isXML;
  };
  const std::vector<Refusal> cases = {
      {"cniSetElementCharacterValue", nameElement("uuid"), 1},
      {"cniSetElementCharacterValue", nameValue("Text", tb::Value::ofChar("abcdef")), 0},
      {"cniSetElementByteArrayValue",
       nameValue("CorrelId", tb::Value::ofBytes(std::vector<uint8_t>(24, 0))), 0},
      {"cniSetElementBitArrayValue", nameValue("Bits", tb::Value::ofBits({1, 2})), 0},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.setter);
    CciElement* element = place(c.element);
    tb::armFault({c.setter, 1, 1, CCI_FAILURE});
    uuid_record uuid = testUuid();
    EXPECT_EQ(copyUuidValueToElement(element, &uuid, 0, c.isXML, 1),
              TT_FAILED_TO_SET_ELEMENT_VALUE);
    // The count shows that the error came from the intended setter and that the store did not try
    // it a second time.
    EXPECT_EQ(tb::faultCalls(c.setter), 1);
    tb::disarmFaults();
  }

  // No value child can be made: nothing is handed to the broker's setter.
  CciElement* element = place(nameElement("uuid"));
  // The name element has no child to write to, so the store has to create one first; its failure
  // gives the same result code as a refused value.
  tb::armFault({"cniCreateElementAsLastChild", 1, 1, CCI_FAILURE});
  uuid_record uuid = testUuid();
  EXPECT_EQ(copyUuidValueToElement(element, &uuid, 0, 1, 1), TT_FAILED_TO_SET_ELEMENT_VALUE);
}

}  // namespace
