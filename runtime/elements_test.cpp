// Syntax elements through the C interface: structure, searches, names, values and the length
// rules of the readers, deep copy and detach.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"

namespace tb = tamrisk::broker;

namespace {

// Drives the element and message calls of the C interface on live trees and checks answers
// together with return codes. Tests in the Elements group share a fixture whose message holds the
// tree; child() grows it below root and nameOf() reads names back. Reader tests fill their buffers
// with 0xEE bytes first, so whatever still shows that pattern was left alone by the reader. Copy
// tests compare whole trees through tb::snapshot, and the Messages tests cover contexts, ownership
// and host data.
const CciChar* U(const char16_t* s) { return reinterpret_cast<const CciChar*>(s); }

// The reader's count includes the terminator, so one unit is taken off: "abc" answers 4 and gives
// 3 units, a nameless element answers 1 and gives an empty string. The element must be valid and
// its name at most 127 units, because the count is the full length even when the buffer is too
// small.
std::u16string nameOf(CciElement* e) {
  CciChar buffer[128];
  int n = cniElementName(nullptr, e, buffer, sizeof buffer);
  return std::u16string(reinterpret_cast<char16_t*>(buffer), static_cast<size_t>(n - 1));
}

// Appends, so repeated calls build siblings in call order. The check is an EXPECT because the
// ASSERT macros return without a value and do not compile in a function that returns one.
CciElement* child(CciElement* parent, const char16_t* name, int type = CCI_ELEMENT_TYPE_NAME) {
  int rc = -1;
  CciElement* e = cniCreateElementAsLastChild(&rc, parent);
  EXPECT_EQ(rc, CCI_SUCCESS);
  cniSetElementName(&rc, e, U(name));
  cniSetElementType(&rc, e, type);
  return e;
}

class Elements : public ::testing::Test {
 protected:
  tb::Message message;
  // Must stay declared after message: members are initialised in declaration order, and this
  // initialiser calls message.handle().
  CciElement* root = cniRootElement(nullptr, message.handle());
};

TEST_F(Elements, ChildrenKeepTheirOrderWhereverTheyAreCreated) {
  CciElement* b = child(root, u"b");
  int rc = -1;
  CciElement* a = cniCreateElementAsFirstChild(&rc, root);
  cniSetElementName(&rc, a, U(u"a"));
  CciElement* d = child(root, u"d");
  // Inserted between b and d, which were neighbours until now, so the links of both have to
  // change.
  CciElement* c = cniCreateElementBefore(&rc, d);
  cniSetElementName(&rc, c, U(u"c"));
  CciElement* e = cniCreateElementAfter(&rc, d);
  cniSetElementName(&rc, e, U(u"e"));
  ASSERT_EQ(rc, CCI_SUCCESS);

  // Both directions are walked because next and previous links are separate; an insertion that
  // updated just one of them would pass a forward walk alone.
  std::u16string forward, backward;
  for (CciElement* x = cniFirstChild(nullptr, root); x; x = cniNextSibling(nullptr, x)) {
    forward += nameOf(x);
    EXPECT_EQ(cniParent(nullptr, x), root);
  }
  for (CciElement* x = cniLastChild(nullptr, root); x; x = cniPreviousSibling(nullptr, x)) {
    backward += nameOf(x);
  }
  EXPECT_EQ(forward, u"abcde");
  EXPECT_EQ(backward, u"edcba");
  EXPECT_EQ(cniNextSibling(nullptr, b), c);

  // A root has no siblings.
  EXPECT_EQ(cniCreateElementAfter(&rc, root), nullptr);
  EXPECT_EQ(rc, CCI_FAILURE);
}

TEST_F(Elements, NullHandlesAreRefusedNotFollowed) {
  int rc = 0;
  EXPECT_EQ(cniFirstChild(&rc, nullptr), nullptr);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  cniSetElementName(&rc, nullptr, U(u"x"));
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  EXPECT_EQ(cniRootElement(&rc, nullptr), nullptr);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  // A null return-code pointer is allowed.
  EXPECT_NE(cniRootElement(nullptr, message.handle()), nullptr);
}

TEST_F(Elements, CompareModesMatchNameTypeOrBoth) {
  // Two children share the name x but differ in type, so each search below shows by its result
  // which criteria were compared.
  child(root, u"x", CCI_ELEMENT_TYPE_NAME_VALUE);
  CciElement* xName = child(root, u"x", CCI_ELEMENT_TYPE_NAME);
  CciElement* yName = child(root, u"y", CCI_ELEMENT_TYPE_NAME);
  CciElement* first = cniFirstChild(nullptr, root);
  int rc = -1;

  // Name alone: the type argument is ignored.
  EXPECT_EQ(cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_NAME, U(u"x")),
            first);
  EXPECT_EQ(rc, CCI_SUCCESS);
  // Searches from the end: y is passed over and the second x is found, not the first.
  EXPECT_EQ(cniSearchLastChild(&rc, root, CCI_COMPARE_MODE_NAME, 0, U(u"x")), xName);
  // Type alone: the name is ignored.
  EXPECT_EQ(cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_TYPE, CCI_ELEMENT_TYPE_NAME, U(u"y")),
            xName);
  // Both.
  EXPECT_EQ(
      cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, U(u"x")),
      xName);
  // The first x has type NAME_VALUE, yet a search for VALUE finds nothing: types must be equal,
  // not merely overlap.
  EXPECT_EQ(
      cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_VALUE, U(u"x")),
      nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS);  // not found is not a failure
  // Siblings search from the element on, excluding it.
  EXPECT_EQ(cniSearchNextSibling(&rc, first, CCI_COMPARE_MODE_NAME, 0, U(u"x")), xName);
  // Only y follows the second x. The search neither returns its starting element nor wraps round
  // to the first child.
  EXPECT_EQ(cniSearchNextSibling(&rc, xName, CCI_COMPARE_MODE_NAME, 0, U(u"x")), nullptr);
  // Going backwards from y, the nearest x wins over the one further away.
  EXPECT_EQ(cniSearchPreviousSibling(&rc, yName, CCI_COMPARE_MODE_NAME, 0, U(u"x")), xName);
  // Names compare exactly: no prefix match, case matters.
  EXPECT_EQ(cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME, 0, U(u"X")), nullptr);
  EXPECT_EQ(cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME, 0, U(u"")), nullptr);
  // A null name also yields null, but as an invalid argument; the return code is what tells it
  // from a search without a match.
  EXPECT_EQ(cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME, 0, nullptr), nullptr);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

TEST_F(Elements, NameReaderReportsFullLengthAndNeverWritesPastTheBuffer) {
  CciElement* e = child(root, u"abcdef");
  CciElement* nameless = cniCreateElementAsLastChild(nullptr, root);
  struct Case {
    int bufferBytes;
    const char16_t* expected;  // what the buffer holds (terminated) or null when not terminated
    int units;                 // units written, terminator included when it fits
  };
  // The size is given in bytes and a unit takes two, so the units written are bufferBytes / 2
  // rounded down, at most 7: 14 gives 7, 12 gives 6, 5 gives 2, and 1 gives 0.
  const Case cases[] = {
      {14, u"abcdef", 7},  // exactly fits name and terminator
      {12, nullptr, 6},    // six units fit, no room for the terminator
      {5, nullptr, 2},     // odd byte counts: only whole units
      {1, nullptr, 0},    {0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferBytes);
    CciChar buffer[16];
    // Two 0xEE bytes make the unit 0xEEEE, which is neither a letter of the name nor the
    // terminator, so written and untouched units can be told apart.
    std::memset(buffer, 0xEE, sizeof buffer);
    int rc = -1;
    // The answer is 7 for every buffer size, six letters and the terminator, and a short buffer
    // still counts as success. A caller detects truncation by comparing the answer with its room.
    EXPECT_EQ(cniElementName(&rc, e, buffer, c.bufferBytes), 7);
    EXPECT_EQ(rc, CCI_SUCCESS);
    if (c.expected != nullptr) {
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), c.expected);
    }
    for (int i = 0; i < c.units; ++i) EXPECT_NE(buffer[i], 0xEEEE) << i;
    for (int i = c.units; i < 16; ++i) EXPECT_EQ(buffer[i], 0xEEEE) << "written past at " << i;
  }
  CciChar buffer[4];
  // A missing name reads as empty text: the terminator alone is written and counted.
  EXPECT_EQ(cniElementName(nullptr, nameless, buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 0);
  // A null buffer of size 0 asks for the length alone, so a caller can allocate before reading.
  EXPECT_EQ(cniElementName(nullptr, e, nullptr, 0), 7);
}

TEST_F(Elements, CharacterAndDecimalReadersCountTheTerminatorAndRespectTheStorage) {
  CciElement* c = child(root, u"c", CCI_ELEMENT_TYPE_NAME_VALUE);
  CciElement* d = child(root, u"d", CCI_ELEMENT_TYPE_NAME_VALUE);
  int rc = -1;
  cniSetElementCharacterValue(&rc, c, U(u"hello world"), 5);  // length in units, not terminated
  // The decimal comes back as the text it was set from; the trailing zero of "-12.50" survives.
  cniSetElementDecimalValue(&rc, d, U(u"-12.50"));
  ASSERT_EQ(rc, CCI_SUCCESS);

  CciChar buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  // Four bytes hold two units, yet the answer is 6: the five units of "hello" and the terminator.
  EXPECT_EQ(cniElementCharacterValue(&rc, c, buffer, 4), 6);  // 2 units offered
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(buffer[0], 'h');
  EXPECT_EQ(buffer[1], 'e');
  EXPECT_EQ(buffer[2], 0xEEEE);
  EXPECT_EQ(cniElementCharacterValue(&rc, c, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"hello");

  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(cniElementDecimalValue(&rc, d, buffer, 6), 7);
  EXPECT_EQ(buffer[2], '2');  // three whole units, no room for the terminator
  EXPECT_EQ(buffer[3], 0xEEEE);
  EXPECT_EQ(cniElementDecimalValue(&rc, d, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"-12.50");

  // Wrong type, malformed decimal.
  EXPECT_EQ(cniElementDecimalValue(&rc, c, buffer, sizeof buffer), 0);
  EXPECT_EQ(rc, CCI_WRONG_VALUE_TYPE);
  for (const char16_t* bad : {u"", u"1.2.3", u"12a", u"--1", u"1e", u"."}) {
    cniSetElementDecimalValue(&rc, d, U(bad));
    EXPECT_EQ(rc, CCI_CONVERSION_ERROR)
        << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  }
  // A refused set leaves the old value in place: "-12.50" is still six units and the terminator.
  EXPECT_EQ(cniElementDecimalValue(&rc, d, buffer, sizeof buffer), 7);  // unchanged
}

TEST_F(Elements, ByteAndBitArrayReadersReportTheFullByteCount) {
  CciElement* b = child(root, u"b", CCI_ELEMENT_TYPE_NAME_VALUE);
  CciElement* bits = child(root, u"bits", CCI_ELEMENT_TYPE_NAME_VALUE);
  CciByte id[24];
  // The bytes run from 1 to 24, so none equals the 0xEE filler and each position has its own
  // value.
  for (int i = 0; i < 24; ++i) id[i] = static_cast<CciByte>(i + 1);
  int rc = -1;
  CciByteArray in{id, 24};
  cniSetElementByteArrayValue(&rc, b, &in);
  CciBitArray bitsIn{id, 3};
  cniSetElementBitArrayValue(&rc, bits, &bitsIn);

  CciByte out[32];
  std::memset(out, 0xEE, sizeof out);
  // The size field of the array passed in is the room offered. Two bytes are written, while the
  // answer stays at the full 24.
  CciByteArray small{out, 2};
  EXPECT_EQ(cniElementByteArrayValue(&rc, b, &small), 24);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 0xEE);
  CciByteArray big{out, 32};
  EXPECT_EQ(cniElementByteArrayValue(&rc, b, &big), 24);
  EXPECT_EQ(std::memcmp(out, id, 24), 0);
  EXPECT_EQ(out[24], 0xEE);
  // With no room offered, the call still answers the stored length, here 3.
  CciBitArray bitsOut{out, 0};
  EXPECT_EQ(cniElementBitArrayValue(&rc, bits, &bitsOut), 3);
  // Byte and bit arrays both carry bytes but are separate value types, so neither is readable as
  // the other.
  EXPECT_EQ(cniElementBitArrayValue(&rc, b, &bitsOut), 0);
  EXPECT_EQ(rc, CCI_WRONG_VALUE_TYPE);
  CciByteArray negative{out, -1};
  EXPECT_EQ(cniElementByteArrayValue(&rc, b, &negative), 0);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

TEST_F(Elements, EachValueTypeReadsBackAndAValueReplacesTheOldOne) {
  CciElement* e = child(root, u"v", CCI_ELEMENT_TYPE_NAME_VALUE);
  int rc = -1;
  // An element has no value until one is set, even when its type is NAME_VALUE.
  EXPECT_EQ(cniElementValueType(&rc, e), CCI_VALUE_TYPE_UNKNOWN);
  EXPECT_EQ(cniElementIntegerValue(&rc, e), 0);
  EXPECT_EQ(rc, CCI_WRONG_VALUE_TYPE);

  cniSetElementBooleanValue(&rc, e, 1);
  EXPECT_EQ(cniElementValueType(nullptr, e), CCI_VALUE_TYPE_BOOL);
  EXPECT_EQ(cniElementBooleanValue(&rc, e), 1);
  // Too large for 32 bits, so a value cut down on the way in or out would not compare equal.
  cniSetElementIntegerValue(&rc, e, 5000000000LL);
  EXPECT_EQ(cniElementIntegerValue(&rc, e), 5000000000LL);
  // 0.5 has an exact binary form, which makes the plain equality check valid.
  cniSetElementRealValue(&rc, e, 0.5);
  EXPECT_EQ(cniElementRealValue(&rc, e), 0.5);
  cniSetElementTimeValue(&rc, e, CciTime{10, 50, 57.5f});
  EXPECT_EQ(cniElementTimeValue(&rc, e).minute, 50);
  // Local and GMT times are distinct types: the mismatched read answers a zero minute instead of
  // the stored 50, and reports the wrong type.
  EXPECT_EQ(cniElementGmtTimeValue(&rc, e).minute, 0);
  EXPECT_EQ(rc, CCI_WRONG_VALUE_TYPE);
  cniSetElementGmtTimeValue(&rc, e, CciTime{1, 2, 3});
  EXPECT_EQ(cniElementGmtTimeValue(&rc, e).hour, 1);
  cniSetElementDateValue(&rc, e, CciDate{2002, 9, 11});
  EXPECT_EQ(cniElementDateValue(&rc, e).day, 11);
  CciTimestamp ts{{2002, 9, 11}, {10, 50, 57}};
  cniSetElementTimestampValue(&rc, e, ts);
  EXPECT_EQ(cniElementTimestampValue(&rc, e).date.year, 2002);
  cniSetElementGmtTimestampValue(&rc, e, ts);
  EXPECT_EQ(cniElementValueType(nullptr, e), CCI_VALUE_TYPE_GMTTIMESTAMP);
  EXPECT_EQ(cniElementGmtTimestampValue(&rc, e).time.hour, 10);

  // A longer value after a shorter one and the other way round.
  cniSetElementCharacterValue(&rc, e, U(u"ab"), 2);
  cniSetElementCharacterValue(&rc, e, U(u"abcdefgh"), 8);
  // Shrinks from 8 units to 3. The answer of 4 and the text "xyz" show that nothing of the longer
  // value remains visible.
  cniSetElementCharacterValue(&rc, e, U(u"xyz"), 3);
  CciChar buffer[16];
  EXPECT_EQ(cniElementCharacterValue(&rc, e, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"xyz");
  cniSetElementCharacterValue(&rc, e, nullptr, 0);  // the empty text
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cniElementCharacterValue(&rc, e, buffer, sizeof buffer), 1);
  // Null is accepted above because the length is 0; a negative length is refused even with a valid
  // pointer.
  cniSetElementCharacterValue(&rc, e, U(u"x"), -1);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

TEST_F(Elements, CopyIsDeepAndIndependentOfItsSource) {
  tb::Message other;
  CciElement* a = child(root, u"a");
  CciElement* b = child(a, u"b", CCI_ELEMENT_TYPE_NAME_VALUE);
  cniSetElementCharacterValue(nullptr, b, U(u"text"), 4);
  CciElement* c = child(a, u"c", CCI_ELEMENT_TYPE_NAME_VALUE);
  CciByte bytes[3] = {1, 2, 3};
  CciByteArray array{bytes, 3};
  cniSetElementByteArrayValue(nullptr, c, &array);
  child(child(c, u"deep"), u"deeper");

  CciElement* target = cniRootElement(nullptr, other.handle());
  child(target, u"old");  // replaced by the copy
  int rc = -1;
  cniCopyElementTree(&rc, root, target);
  ASSERT_EQ(rc, CCI_SUCCESS);
  // Taken before the source changes, as the reference for both comparisons.
  tb::TreeNode before = tb::snapshot(root);
  EXPECT_EQ(tb::snapshot(target).dump(), before.dump());

  // Changing or deleting the source leaves the copy as it was.
  cniSetElementCharacterValue(nullptr, b, U(u"changed"), 7);
  cniSetElementName(nullptr, a, U(u"renamed"));
  // Moving the message out of the fixture and overwriting it drops the source tree. From here on
  // root, a, b and c must not be used; only target still belongs to a live message.
  tb::Message moved = std::move(message);
  moved = tb::Message();
  tb::TreeNode after = tb::snapshot(target);
  EXPECT_EQ(after.dump(), before.dump());
  EXPECT_EQ(after.find("a.b")->value.text, "text");
  EXPECT_EQ(after.find("a.c.deep.deeper")->type, CCI_ELEMENT_TYPE_NAME);
}

TEST_F(Elements, CopyOntoADescendantOfTheSourceTerminates) {
  CciElement* a = child(root, u"a");
  CciElement* b = child(a, u"b");
  child(b, u"c");
  // The target lies inside the source, so a copy that walked the live tree while filling b would
  // keep meeting its own output. The path root/a/b/c becomes root/a/a/b/c.
  cniCopyElementTree(nullptr, a, b);
  // b is replaced by a copy of a as it was: name a, children b(c).
  tb::TreeNode tree = tb::snapshot(root);
  EXPECT_NE(tree.find("a.a.b.c"), nullptr);
  EXPECT_EQ(tree.find("a.b"), nullptr);
}

TEST_F(Elements, DetachedElementsLeaveTheTreeAndStayUsableUntilTheMessageGoes) {
  CciElement* a = child(root, u"a");
  CciElement* b = child(root, u"b");
  CciElement* c = child(root, u"c");
  child(b, u"inner");
  int rc = -1;
  cniDetach(&rc, b);
  ASSERT_EQ(rc, CCI_SUCCESS);
  // Detaching the middle child joins its former neighbours in both directions.
  EXPECT_EQ(cniNextSibling(nullptr, a), c);
  EXPECT_EQ(cniPreviousSibling(nullptr, c), a);
  EXPECT_EQ(cniParent(nullptr, b), nullptr);
  EXPECT_EQ(nameOf(cniFirstChild(nullptr, b)), u"inner");  // the subtree went with it
  cniDetach(&rc, b);
  EXPECT_EQ(rc, CCI_FAILURE);  // already detached
  cniDetach(&rc, root);
  EXPECT_EQ(rc, CCI_FAILURE);
  // Removing the last child and then the only one left exercises both ends of the list; root's
  // first and last links must both end up null.
  cniDetach(&rc, c);
  cniDetach(&rc, a);
  EXPECT_EQ(cniFirstChild(nullptr, root), nullptr);
  EXPECT_EQ(cniLastChild(nullptr, root), nullptr);
  // Released with the message: the leak checker of the sanitizer build watches this.
}

TEST(Messages, ContextOwnsWhatANodeCreatedAndEnvironmentIsShared) {
  tb::Message input;
  int rc = -1;
  CciMessageContext* context = cniGetMessageContext(&rc, input.handle());
  ASSERT_NE(context, nullptr);
  CciMessage* made = cniCreateMessage(&rc, context);
  ASSERT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cniFirstChild(nullptr, cniRootElement(nullptr, made)), nullptr);
  // Deliberately never deleted, to leave the context something to release.
  CciMessage* forgotten = cniCreateMessage(&rc, context);
  cniSetElementName(
      nullptr, cniCreateElementAsLastChild(nullptr, cniRootElement(nullptr, forgotten)), U(u"x"));
  cniDeleteMessage(&rc, made);
  EXPECT_EQ(rc, CCI_SUCCESS);

  CciMessage* env1 = cniGetEnvironmentMessage(&rc, input.handle());
  // Asked through a different message of the same context, the environment is the same object, not
  // a copy.
  CciMessage* env2 = cniGetEnvironmentMessage(&rc, forgotten);
  EXPECT_EQ(env1, env2);
  EXPECT_EQ(nameOf(cniRootElement(nullptr, env1)), u"Environment");
  // Neither the host's message nor the environment is the plug-in's to delete.
  cniDeleteMessage(&rc, input.handle());
  EXPECT_EQ(rc, CCI_FAILURE);
  cniDeleteMessage(&rc, env1);
  EXPECT_EQ(rc, CCI_FAILURE);
  // `forgotten` is released with the input's context (checked by the leak checker).
}

TEST(Messages, HostDataReachesEveryMessageOfTheContextAndNoOther) {
  // Only the address matters: the pointer is handed back as given and merely compared.
  int unitOfWork = 0;
  tb::Message input;
  tb::Message other;
  EXPECT_EQ(tb::hostData(input.handle()), nullptr);
  input.setHostData(&unitOfWork);
  int rc = -1;
  // The new message is never given host data itself; it finds the pointer through the context it
  // shares with input.
  CciMessage* copy = cniCreateMessage(&rc, cniGetMessageContext(&rc, input.handle()));
  ASSERT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(tb::hostData(input.handle()), &unitOfWork);
  EXPECT_EQ(tb::hostData(copy), &unitOfWork);
  EXPECT_EQ(tb::hostData(other.handle()), nullptr);
  EXPECT_EQ(tb::hostData(nullptr), nullptr);
}

}  // namespace
