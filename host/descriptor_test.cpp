/*
 * Checks the descriptor conversions in both directions and the rule that turns hexadecimal text
 * into byte fields. The plain conversions are tested on values alone: text to bytes, and MQMD to
 * broker::Mqmd and back. For the put path, messageWith builds a real message tree and overwrites
 * one MQMD field, and descriptorForPut then reads that tree. That shows the byte-field rule being
 * applied to the descriptor it returns while the tree itself stays as the flow left it.
 */
#include "host/descriptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tamrisk::host {
namespace {

using ::testing::HasSubstr;

// The first row mixes letter case and is two bytes short of its field, so it also pins the zeros
// to the right: 0a 1b 00 00. The last row shows that a blank, unlike a hyphen, is not skipped.
TEST(HexBytes, FollowTheDocumentedRule) {
  const struct {
    const char* text;
    std::size_t width;
    std::optional<std::vector<uint8_t>> bytes;
  } cases[] = {
      {"0a1B", 4, std::vector<uint8_t>{0x0a, 0x1b, 0, 0}},
      // A UUID in either text form gives the same 16 bytes.
      {"00112233-4455-6677-8899-aabbccddeeff", 16,
       std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                            0xcc, 0xdd, 0xee, 0xff}},
      {"00112233445566778899aabbccddeeff", 16,
       std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                            0xcc, 0xdd, 0xee, 0xff}},
      {"abc", 4, std::nullopt},         // odd number of digits
      {"hello", 24, std::nullopt},      // not hexadecimal
      {"", 24, std::nullopt},           // nothing to write
      {"0011223344", 4, std::nullopt},  // more bytes than the field holds
      {"00 11", 4, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesFromHexText(c.text, c.width), c.bytes) << c.text;
  // 0x00 and 0x0f would come out a digit short if leading zeros were dropped.
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexText(bytes, 4), "000fa0ff");
}

TEST(QueueDescriptor, RoundTripsThroughTheBrokerForm) {
  MQMD md = {MQMD_DEFAULT};
  md.Persistence = MQPER_PERSISTENT;
  md.BackoutCount = 2;
  // The first byte of one id and the last byte of the other are set, so a copy that is shifted or
  // stops early shows up.
  md.MsgId[0] = 0xab;
  md.CorrelId[23] = 0xcd;
  // The name fills all 8 bytes and leaves no room for a NUL, which is why the checks below build
  // strings with an explicit length.
  std::memcpy(md.Format, MQFMT_STRING, 8);
  std::memcpy(md.ReplyToQ, "REPLY.Q", 7);  // NUL after it, as a C program leaves it
  // Padded with blanks where ReplyToQ has NULs, so both kinds of padding are stripped in one test.
  std::memset(md.PutApplName, ' ', sizeof md.PutApplName);
  std::memcpy(md.PutApplName, "putget", 6);

  broker::Mqmd tree = fromQueueDescriptor(md);
  EXPECT_EQ(tree.Persistence, MQPER_PERSISTENT);
  EXPECT_EQ(tree.BackoutCount, 2);
  EXPECT_EQ(tree.MsgId[0], 0xab);
  EXPECT_EQ(tree.CorrelId[23], 0xcd);
  EXPECT_EQ(tree.Format, "MQSTR   ");  // the blanks are part of the format name
  EXPECT_EQ(tree.ReplyToQ, "REPLY.Q");
  EXPECT_EQ(tree.PutApplName, "putget");

  MQMD back = toQueueDescriptor(tree);
  EXPECT_EQ(back.Version, MQMD_VERSION_1);
  EXPECT_EQ(back.Persistence, MQPER_PERSISTENT);
  EXPECT_EQ(0, std::memcmp(back.MsgId, md.MsgId, sizeof md.MsgId));
  EXPECT_EQ(0, std::memcmp(back.CorrelId, md.CorrelId, sizeof md.CorrelId));
  EXPECT_EQ(std::string(back.Format, 8), "MQSTR   ");
  // 7 characters and 41 blanks make the 48 of the field; the NULs of the original do not come
  // back.
  EXPECT_EQ(std::string(back.ReplyToQ, 48), "REPLY.Q" + std::string(41, ' '));
}

TEST(QueueDescriptor, OverlongTextIsCutToItsField) {
  broker::Mqmd tree;
  tree.ReplyToQ = std::string(60, 'R');
  MQMD md = toQueueDescriptor(tree);
  EXPECT_EQ(std::string(md.ReplyToQ, 48), std::string(48, 'R'));
  EXPECT_EQ(md.ReplyToQMgr[0], ' ');  // the next field is untouched
}

// A message whose MQMD field `name` has been given `value`, as a node would store it.
broker::Message messageWith(const char* name, const broker::Value& value) {
  broker::Message message = broker::Message::parse("BLOB", std::string_view("body"));
  int rc = 0;
  std::u16string mqmd = u"MQMD";
  // Widens char by char, which is right only for ASCII field names.
  std::u16string field(name, name + std::strlen(name));
  CciElement* folder = cniSearchFirstChild(&rc, message.root(), CCI_COMPARE_MODE_NAME, 0,
                                           reinterpret_cast<const CciChar*>(mqmd.c_str()));
  CciElement* element = cniSearchFirstChild(&rc, folder, CCI_COMPARE_MODE_NAME, 0,
                                            reinterpret_cast<const CciChar*>(field.c_str()));
  // EXPECT_ and not ASSERT_, because the fatal form needs a function that returns void.
  EXPECT_NE(element, nullptr) << name;
  broker::writeValue(element, value);
  return message;
}

TEST(DescriptorForPut, TurnsUuidTextInCorrelIdIntoItsBytes) {
  auto message =
      messageWith("CorrelId", broker::Value::ofChar("00112233-4455-6677-8899-aabbccddeeff"));
  broker::Mqmd md = descriptorForPut(message.handle());
  // Only 16 of the 24 bytes are listed; the language sets the other 8 to zero, which is the
  // padding the rule asks for.
  const std::array<uint8_t, 24> expected{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(md.CorrelId, expected);
  // The flow's own message keeps its text.
  const broker::TreeNode tree = message.tree();
  ASSERT_NE(tree.find("MQMD.CorrelId"), nullptr);
  EXPECT_EQ(tree.find("MQMD.CorrelId")->value.type, CCI_VALUE_TYPE_CHAR);
}

TEST(DescriptorForPut, KeepsBytesAndRefusesTextThatIsNotBytes) {
  std::vector<uint8_t> bytes(24, 0x5a);
  auto plain = messageWith("MsgId", broker::Value::ofBytes(bytes));
  EXPECT_EQ(descriptorForPut(plain.handle()).MsgId[23], 0x5a);

  auto text = messageWith("CorrelId", broker::Value::ofChar("not an id"));
  // Caught by hand rather than with EXPECT_THROW, because the text must name both the field and
  // the refused value.
  try {
    descriptorForPut(text.handle());
    FAIL() << "accepted";
  } catch (const broker::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("CorrelId"));
    EXPECT_THAT(e.what(), HasSubstr("not an id"));
  }
}

}  // namespace
}  // namespace tamrisk::host
