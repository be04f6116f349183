// Descriptor fields and whole-message helpers, and the message-id index.
#include "utilities/descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/harness/harness.h"
#include "testing/utilities_test_support.h"
#include "trace/retcodes.h"
#include "utilities/msgid_index.h"

using namespace tamrisk::broker;
using namespace tamrisk::broker::harness;
using namespace tamrisk::utilities::test;

namespace {

// The two ids share no byte value: MsgId runs from 0x00 to 0x17 and CorrelId from 0xc0 to 0xd7. A
// swapped, half-copied or wrongly chosen id therefore cannot compare equal by accident.
Mqmd descriptor() {
  Mqmd mqmd;
  for (int i = 0; i < 24; ++i) {
    mqmd.MsgId[i] = static_cast<uint8_t>(i);
    mqmd.CorrelId[i] = static_cast<uint8_t>(0xc0 + i);
  }
  mqmd.ReplyToQ = "OLD.Q";
  mqmd.ReplyToQMgr = "OLD.QM";
  mqmd.PutApplName = "app";
  return mqmd;
}

class DescriptorTest : public ::testing::Test {
 protected:
  // Declared before the message so that it is constructed first and destroyed last; m is built
  // while the harness already exists.
  Harness h;
  Message m = Harness::xml("<message/>", descriptor());
};

TEST_F(DescriptorTest, IdsAndNamesAreRead) {
  unsigned char id[24] = {0};
  int length = 24;
  CciElement* element = nullptr;
  // The last argument is optional: here it receives the element the value was read from, further
  // down it is null.
  EXPECT_EQ(getMessageCharArrayValue(m.handle(), CORREL_ID, id, &length, &element), TT_SUCCESS);
  EXPECT_EQ(length, 24);
  EXPECT_EQ(element, child(child(m.root(), u"MQMD"), u"CorrelId"));
  EXPECT_EQ(0, memcmp(id, descriptor().CorrelId.data(), 24));

  CciChar queue[64];
  // The length goes in as the buffer's capacity and comes back as the amount written, so it has to
  // be set again before the next call.
  length = 64;
  EXPECT_EQ(getMessageCharArrayValue(m.handle(), REPLY_TO_QUEUE, queue, &length, nullptr),
            TT_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(queue)), u"OLD.Q");
  EXPECT_EQ(length, 6);  // units with the terminator
}

TEST_F(DescriptorTest, CharArrayFailures) {
  unsigned char buffer[64];
  // Both are valid match types for getMessageElement, but neither names an id or a reply-to field,
  // so the value getter refuses them.
  for (MatchType other : {MQMD, PUT_APPL_NAME}) {
    int length = 64;
    EXPECT_EQ(getMessageCharArrayValue(m.handle(), other, buffer, &length, nullptr),
              TT_INVALID_ELEMENT_TYPE_SPECIFIED);
  }
  int length = 10;  // too small for a 24-byte id: refused, not cut
  EXPECT_EQ(getMessageCharArrayValue(m.handle(), MESSAGE_ID, buffer, &length, nullptr),
            TT_BUFFER_TOO_SMALL);
  // The refusal reports the size needed, 24 in place of the 10 passed in, so a caller can retry
  // with a large enough buffer.
  EXPECT_EQ(length, 24);
  length = 24;
  // Makes the first call from here on fail, which shows that a failed read is told apart from a
  // missing element and a short buffer.
  h.fail("cniElementByteArrayValue", 1, CCI_FAILURE);
  EXPECT_EQ(getMessageCharArrayValue(m.handle(), MESSAGE_ID, buffer, &length, nullptr),
            TT_ELEMENT_VALUE_NOT_RETRIEVED);
  EXPECT_EQ(length, 24);
  // A message with no descriptor at all: the lookup fails before any value is read.
  Message bare;
  EXPECT_EQ(getMessageCharArrayValue(bare.handle(), MESSAGE_ID, buffer, &length, nullptr),
            TT_ELEMENT_NOT_FOUND);
}

TEST_F(DescriptorTest, IdsAreSwapped) {
  EXPECT_EQ(swapMessageIdAndCorrelId(m.handle()), TT_SUCCESS);
  // descriptor() builds the same values afresh on each call, so it serves as the record of what
  // the message held before the swap.
  EXPECT_EQ(m.mqmd().MsgId, descriptor().CorrelId);
  EXPECT_EQ(m.mqmd().CorrelId, descriptor().MsgId);
}

TEST_F(DescriptorTest, SwapFailures) {
  Message noCorrelId = Harness::xml("<message/>", descriptor());
  int rc = 0;
  cniDetach(&rc, child(child(noCorrelId.root(), u"MQMD"), u"CorrelId"));
  EXPECT_EQ(swapMessageIdAndCorrelId(noCorrelId.handle()), TT_CORRELID_NOT_FOUND);
  // A missing correlation id has to be noticed before anything is written, or the message id would
  // already be overwritten here.
  EXPECT_EQ(noCorrelId.mqmd().MsgId, descriptor().MsgId);

  // The second set fails: the correlation id already holds the message id.
  h.fail("cniSetElementByteArrayValue", 2, CCI_FAILURE);
  EXPECT_EQ(swapMessageIdAndCorrelId(m.handle()), TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS);
  EXPECT_EQ(m.mqmd().CorrelId, descriptor().MsgId);
  // Nothing is rolled back: after the half-done swap both fields hold 0x00 to 0x17, and the old
  // correlation id is no longer in the message.
  EXPECT_EQ(m.mqmd().MsgId, descriptor().MsgId);
}

TEST_F(DescriptorTest, ReplyDetailsAreReplacedAndTheOldOnesSaved) {
  // Nine characters and 39 blanks make 48, the full width of the field; the assertion below guards
  // that sum.
  const std::u16string queue = u"NEW.QUEUE" + std::u16string(39, u' ');
  ASSERT_EQ(queue.size(), 48u);
  // 48 units for a full-width name and one for the terminator.
  CciChar oldQueue[49];
  CciChar oldManager[49];
  EXPECT_EQ(
      swapMessageReplyDetails(m.handle(), U(queue), U(u"NEWQM"), oldQueue, 49, oldManager, 49),
      TT_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(oldQueue)), u"OLD.Q");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(oldManager)), u"OLD.QM");
  // A full-width name is set whole; a short one up to its terminator, never past it.
  EXPECT_EQ(m.mqmd().ReplyToQ, "NEW.QUEUE" + std::string(39, ' '));
  EXPECT_EQ(m.mqmd().ReplyToQMgr, "NEWQM");

  // Null buffers with size 0 mean that the old names are not wanted; the new ones are set all the
  // same.
  EXPECT_EQ(swapMessageReplyDetails(m.handle(), U(u"Q2"), U(u"M2"), nullptr, 0, nullptr, 0),
            TT_SUCCESS);
  EXPECT_EQ(m.mqmd().ReplyToQ, "Q2");
  EXPECT_EQ(m.mqmd().ReplyToQMgr, "M2");

  CciChar tooSmall[2];  // "Q2" needs three units with its terminator
  EXPECT_EQ(swapMessageReplyDetails(m.handle(), U(u"Q3"), U(u"M3"), tooSmall, 2, nullptr, 0),
            TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE);
  // The old queue name is saved before the new one is set, so a failed save leaves the message as
  // it was, still with "Q2".
  EXPECT_EQ(m.mqmd().ReplyToQ, "Q2");
  // The queue is set first and the manager second, so failing the second call leaves the new queue
  // "Q4" beside the old manager "M2".
  h.fail("cniSetElementCharacterValue", 2, CCI_FAILURE);
  EXPECT_EQ(swapMessageReplyDetails(m.handle(), U(u"Q4"), U(u"M4"), nullptr, 0, nullptr, 0),
            TT_FAILED_TO_SET_REPLY_TO_QUEUE_MANAGER_IN_MESSAGE);
  EXPECT_EQ(m.mqmd().ReplyToQ, "Q4");
  EXPECT_EQ(m.mqmd().ReplyToQMgr, "M2");
}

TEST_F(DescriptorTest, FormatIsSet) {
  EXPECT_EQ(setMessageFormat(m.handle(), U(u"MQHRF2  ")), TT_SUCCESS);
  EXPECT_EQ(m.mqmd().Format, "MQHRF2  ");
  // Two different failures are kept apart: no MQMD at all here, and an MQMD without its Format
  // field below.
  Message bare;
  EXPECT_EQ(setMessageFormat(bare.handle(), U(u"MQSTR   ")), TT_FAILED_TO_GET_MESSAGE_MQMD);
  int rc = 0;
  cniDetach(&rc, child(child(m.root(), u"MQMD"), u"Format"));
  EXPECT_EQ(setMessageFormat(m.handle(), U(u"MQSTR   ")), TT_FAILED_TO_GET_MESSAGE_FORMAT);
}

TEST_F(DescriptorTest, LengthUsesTheBitStreamOrOneTemporaryCopy) {
  Message built;  // no bit stream yet
  build(built.root(), TreeNode{"BLOB", CCI_ELEMENT_TYPE_NAME, {}, {}});
  h.fail("cniCreateMessage", 1000, CCI_FAILURE);  // never fires; counts the calls
  h.fail("cniDeleteMessage", 1000, CCI_FAILURE);
  int length = 0;
  EXPECT_EQ(getMessageLength(m.handle(), &length), TT_SUCCESS);
  // Ten bytes, the body text alone; the descriptor does not count towards the length.
  EXPECT_EQ(length, static_cast<int>(std::strlen("<message/>")));
  EXPECT_EQ(faultCalls("cniCreateMessage"), 0);

  length = 0;
  // Without a bit stream the message has to be serialised through a temporary message, which must
  // be deleted again: one creation, one deletion.
  EXPECT_EQ(getMessageLength(built.handle(), &length), TT_SUCCESS);
  EXPECT_EQ(faultCalls("cniCreateMessage"), 1);
  EXPECT_EQ(faultCalls("cniDeleteMessage"), 1);

  // Even when serialising fails, the temporary message must go, so both counts rise together to 2.
  h.fail("cniWriteBuffer", 1, CCI_FAILURE);
  EXPECT_EQ(getMessageLength(built.handle(), &length), TT_FAILED_TO_SERIALIZE_MESSAGE);
  EXPECT_EQ(faultCalls("cniCreateMessage"), 2);
  EXPECT_EQ(faultCalls("cniDeleteMessage"), 2);
  traceMessageBuffer(built.handle());  // the same procedure for the trace: copies, then deletes
  EXPECT_EQ(faultCalls("cniDeleteMessage"), faultCalls("cniCreateMessage"));
}

TEST_F(DescriptorTest, NewMessageIsACopyOrNothing) {
  CciMessage* copy = createNewMessage(m.handle());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(snapshot(root(copy)).dump(), m.tree().dump());
  int rc = 0;
  // The caller owns the new message and has to delete it.
  cniDeleteMessage(&rc, copy);

  h.fail("cniDeleteMessage", 1000, CCI_FAILURE);  // counts the calls
  h.fail("cniCopyElementTree", 1, CCI_FAILURE);
  EXPECT_EQ(createNewMessage(m.handle()), nullptr);
  EXPECT_EQ(faultCalls("cniDeleteMessage"), 1);  // the half-made message went again
}

TEST_F(DescriptorTest, ChildIsFoundAlongTheSiblingChain) {
  // Builds p with the children a, b and c, where a has a child of its own called "hidden".
  CciElement* parent = build(m.root(), TreeNode{"p", CCI_ELEMENT_TYPE_NAME, {}, {}});
  for (const char* n : {"a", "b", "c"}) {
    TreeNode node{n, CCI_ELEMENT_TYPE_NAME, {}, {}};
    if (std::string(n) == "a") node.children.push_back({"hidden", CCI_ELEMENT_TYPE_NAME, {}, {}});
    build(parent, node);
  }
  int rc = 0;
  CciElement* first = cniFirstChild(&rc, parent);
  CciElement* second = cniNextSibling(&rc, first);
  // The first argument is the sibling to start from, not the parent: starting at a, the search
  // moves along the chain to b.
  EXPECT_EQ(findChild(first, U(u"b")), second);
  EXPECT_EQ(findElementInTree(first, U(u"b")), second);
  EXPECT_EQ(findChild(second, U(u"a")), nullptr);      // only following siblings
  EXPECT_EQ(findChild(first, U(u"hidden")), nullptr);  // never children
  EXPECT_EQ(findElementInTree(first, U(u"hidden")), nullptr);
  EXPECT_EQ(findChild(nullptr, U(u"a")), nullptr);
}

// ---- message-id index ---------------------------------------------------------------------------

struct Id {
  // Only the first and last bytes vary. Ids that differ in byte 23 alone show that comparison
  // covers all 24 bytes.
  unsigned char bytes[24] = {0};
  Id(unsigned char first, unsigned char last = 0) {
    bytes[0] = first;
    bytes[23] = last;
  }
};

class MsgIdIndexTest : public ::testing::Test {
 protected:
  // The anchor is a member and not from the heap, so freeing starts at the record after it. The
  // next pointer is read before the record holding it is freed.
  ~MsgIdIndexTest() override {
    for (msgIdIndexElement_t* e = anchor.nextP; e != nullptr;) {
      msgIdIndexElement_t* next = e->nextP;
      free(e);
      e = next;
    }
  }
  // Gives the chain as text, first and last byte of each id: Id(1, 2) becomes "0102 ". That is
  // five characters and a terminator, within the eight of the buffer.
  std::string order() const {
    std::string out;
    for (const msgIdIndexElement_t* e = anchor.nextP; e != nullptr; e = e->nextP) {
      char text[8];
      snprintf(text, sizeof text, "%02x%02x ", e->msgId[0], e->msgId[23]);
      out += text;
    }
    return out;
  }
  msgIdIndexElement_t anchor{};
};

TEST_F(MsgIdIndexTest, FirstRecordHangsFromTheAnchor) {
  // The Id is a temporary that ends with this statement, so a record must not depend on the
  // caller's bytes afterwards.
  msgIdIndexElement_t* e = updateMsgIdIndex(Id(7).bytes, &anchor);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(anchor.nextP, e);
  EXPECT_EQ(e->nextP, nullptr);
  EXPECT_EQ(e->previousP, &anchor);
  EXPECT_EQ(e->ownerData, 0u);
}

TEST_F(MsgIdIndexTest, KeptInUnsignedByteOrderWithLinksBothWays) {
  // Inserted out of order on purpose. 0x80 after 0x7f would come out first if bytes were compared
  // as signed, and the two ids that differ only in their last byte arrive in reverse.
  for (const Id& id : {Id(3), Id(1), Id(2), Id(0x80), Id(0x7f), Id(1, 0x02), Id(1, 0x01)}) {
    updateMsgIdIndex(id.bytes, &anchor);
  }
  EXPECT_EQ(order(), "0100 0101 0102 0200 0300 7f00 8000 ");
  for (msgIdIndexElement_t* e = anchor.nextP; e != nullptr; e = e->nextP) {
    if (e->nextP != nullptr) {
      EXPECT_EQ(e->nextP->previousP, e);
    }
  }
}

TEST_F(MsgIdIndexTest, EqualIdsKeepTheirOrderAndTheOldestIsFound) {
  msgIdIndexElement_t* first = updateMsgIdIndex(Id(5).bytes, &anchor);
  // An equal id gets a record of its own, placed after the existing one, and a search returns the
  // earlier of the two.
  msgIdIndexElement_t* second = updateMsgIdIndex(Id(5).bytes, &anchor);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->nextP, second);
  EXPECT_EQ(findMsgIndexElement(Id(5).bytes, &anchor), first);
}

TEST_F(MsgIdIndexTest, MissesStopAtTheFirstGreaterId) {
  EXPECT_EQ(findMsgIndexElement(Id(1).bytes, &anchor), nullptr);
  updateMsgIdIndex(Id(2).bytes, &anchor);
  updateMsgIdIndex(Id(4).bytes, &anchor);
  // The misses cover each position: 1 lies before the first record, 3 between two records and 9
  // past the last.
  EXPECT_EQ(findMsgIndexElement(Id(1).bytes, &anchor), nullptr);
  EXPECT_EQ(findMsgIndexElement(Id(3).bytes, &anchor), nullptr);
  EXPECT_EQ(findMsgIndexElement(Id(9).bytes, &anchor), nullptr);
  EXPECT_NE(findMsgIndexElement(Id(4).bytes, &anchor), nullptr);
}

}  // namespace
