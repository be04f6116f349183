// Path walk, well-known elements, body removal, child creation, message copy, XML body test, hex
// text and the message-flow registry lookup, against the broker runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/harness/harness.h"
#include "testing/utilities_test_support.h"
#include "trace/retcodes.h"
#include "utilities/message.h"

using namespace tamrisk::broker;
using namespace tamrisk::broker::harness;
using namespace tamrisk::utilities::test;

namespace {

// GoogleTest builds a new fixture object for each test, so no two tests share a Harness.
class LocateTest : public ::testing::Test {
 protected:
  // Used to arm failures of broker calls. The number picks which call fails: fail("cniDetach", 2,
  // CCI_FAILURE) lets the first detach through and refuses the second.
  Harness h;
};

// With no path after the tree word there is nothing to walk or create, so the created flag is not
// written at all. The odd start value 7 shows this, since a written flag would be 0 or 1.
TEST_F(LocateTest, TreeWordAloneAddressesTheRootAndLeavesCreatedAlone) {
  Message m = Harness::xml("<message/>");
  int created = 7;
  EXPECT_EQ(locateElementInMessage(m.handle(), U(u"Root"), TRUE, nullptr, &created), m.root());

  int rc = 0;
  CciElement* environmentRoot = root(cniGetEnvironmentMessage(&rc, m.handle()));
  EXPECT_EQ(locateElementInMessage(m.handle(), U(u"Environment"), TRUE, nullptr, &created),
            environmentRoot);
  EXPECT_EQ(created, 7);
}

TEST_F(LocateTest, PathsThatNameNoTreeGiveNull) {
  Message m = Harness::xml("<message/>");
  // Each entry fails for its own reason: "Other" is no tree word, the empty path has no word, and
  // "Rootless" and "Environmentx" start with a tree word but have neither an exact match nor a '.'
  // after it. "Rooted.MQMD" below does resolve, because it has the '.'.
  for (const char16_t* path : {u"Other.x", u"Rootless", u"", u"Environmentx"}) {
    EXPECT_EQ(locateElementInMessage(m.handle(), U(path), TRUE, nullptr, nullptr), nullptr)
        << std::string(path, path + std::char_traits<char16_t>::length(path));
  }
  EXPECT_EQ(locateElementInMessage(m.handle(), nullptr, TRUE, nullptr, nullptr), nullptr);
  // Whatever stands between the word and the first '.' is ignored.
  EXPECT_EQ(locateElementInMessage(m.handle(), U(u"Rooted.MQMD"), FALSE, nullptr, nullptr),
            child(m.root(), u"MQMD"));
}

// A body of another format gives way to the one the path names. Root still has three children
// afterwards because the XML body takes the place of the blob instead of standing beside it. With
// no type given, the step on the way (message) becomes a name element and the leaf (uuid) a
// name-value element.
TEST_F(LocateTest, XmlPathOnBlobMessageReplacesTheBody) {
  Message m = Harness::blob("raw bytes");
  int created = 0;
  CciElement* uuid =
      locateElementInMessage(m.handle(), U(u"Root.XML.message.uuid"), TRUE, nullptr, &created);
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(created, 1);

  const TreeNode tree = m.tree();
  ASSERT_EQ(tree.children.size(), 3u) << tree.dump();
  EXPECT_EQ(tree.children[0].name, "Properties");
  EXPECT_EQ(tree.children[1].name, "MQMD");
  EXPECT_EQ(tree.children[2].name, "XML");
  EXPECT_EQ(tree.children[2].type, CNI_XML_BODY_ELEMENT_TYPE);
  const TreeNode* message = tree.find("XML.message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->type, CCI_ELEMENT_TYPE_NAME);
  ASSERT_EQ(message->children.size(), 1u);
  EXPECT_EQ(message->children[0].type, CCI_ELEMENT_TYPE_NAME_VALUE);
  EXPECT_EQ(typeOf(uuid), CCI_ELEMENT_TYPE_NAME_VALUE);
}

TEST_F(LocateTest, ExistingXmlBodyKeepsItsContentAndOnlyTheLeafIsCreated) {
  Message m = Harness::xml("<message><other>1</other></message>");
  // The body is remembered before the call so that the pointer comparison below can tell a kept
  // body from one removed and built again under the same name.
  CciElement* body = child(m.root(), u"XML");
  int created = 0;
  CciElement* uuid =
      locateElementInMessage(m.handle(), U(u"Root.XML.message.uuid"), TRUE, nullptr, &created);
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(child(m.root(), u"XML"), body);
  const TreeNode tree = m.tree();
  const TreeNode* message = tree.find("XML.message");
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->children.size(), 2u);
  EXPECT_EQ(message->children[0].name, "other");
  EXPECT_EQ(message->children[1].name, "uuid");
}

TEST_F(LocateTest, ExistingFieldIsFoundWithoutCreating) {
  Message m = Harness::xml("<message/>");
  const std::string before = m.tree().dump();
  // Starts at 1 so that the 0 expected below must have been written by the call: a walk beyond the
  // tree word reports "nothing created" explicitly.
  int created = 1;
  CciElement* correlId =
      locateElementInMessage(m.handle(), U(u"Root.MQMD.CorrelId"), TRUE, nullptr, &created);
  // The expected element is reached by a separate walk with child(). The check against null that
  // follows keeps two failed lookups from passing as equal.
  EXPECT_EQ(correlId, child(child(m.root(), u"MQMD"), u"CorrelId"));
  EXPECT_NE(correlId, nullptr);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(m.tree().dump(), before);
}

// The path ends at the body itself, so the new body is also the element returned. Asking for BLOB
// on an XML message drops the XML body, and its content with it.
TEST_F(LocateTest, BlobPathCreatesBodyWithTheNoneParser) {
  Message m = Harness::xml("<message/>");
  int created = 0;
  CciElement* blob = locateElementInMessage(m.handle(), U(u"Root.BLOB"), TRUE, nullptr, &created);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(child(m.root(), u"XML"), nullptr);
  int rc = 0;
  EXPECT_EQ(cniLastChild(&rc, m.root()), blob);
  EXPECT_EQ(nameOf(blob), u"BLOB");
}

// Body creation does not depend on an MQMD being there, although deleteMessageBody on its own
// reports TT_FAILED_TO_GET_MESSAGE_MQMD for such a message.
TEST_F(LocateTest, XmlBodyIsCreatedEvenWithoutAnMqmd) {
  Message m;  // a Root with no children
  CciElement* body = locateElementInMessage(m.handle(), U(u"Root.XML"), TRUE, nullptr, nullptr);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(typeOf(body), CNI_XML_BODY_ELEMENT_TYPE);
  int rc = 0;
  EXPECT_EQ(cniLastChild(&rc, m.root()), body);
}

// Two separators in a row are not merged: "a..b" is three steps, a, an element with an empty name,
// and b. Merging them would put b directly under a.
TEST_F(LocateTest, EmptyComponentIsANameLikeAnyOther) {
  Message m = Harness::xml("<message/>");
  CciElement* b = locateElementInMessage(m.handle(), U(u"Root.a..b"), TRUE, nullptr, nullptr);
  ASSERT_NE(b, nullptr);
  CciElement* empty = child(child(m.root(), u"a"), u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(child(empty, u"b"), b);
  // Found again, not created again.
  int created = 1;
  EXPECT_EQ(locateElementInMessage(m.handle(), U(u"Root.a..b"), TRUE, nullptr, &created), b);
  EXPECT_EQ(created, 0);
}

// With create set to FALSE a missing step ends the walk. The flag is still written, going from 5
// to 0, and the tree dump must match the one taken before the call.
TEST_F(LocateTest, MissingElementWithoutCreateGivesNullAndChangesNothing) {
  Message m = Harness::xml("<message/>");
  const std::string before = m.tree().dump();
  int created = 5;
  EXPECT_EQ(
      locateElementInMessage(m.handle(), U(u"Root.XML.message.uuid"), FALSE, nullptr, &created),
      nullptr);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(m.tree().dump(), before);
}

// A type passed by the caller replaces the default for the steps on the way as well as for the
// leaf. Without it, a would be a name element and only b a name-value element.
TEST_F(LocateTest, ChosenElementTypeServesEveryStep) {
  Message m = Harness::xml("<message/>");
  ElementType type = ELEMENT_TYPE_NAME_VALUE;
  CciElement* leaf =
      locateElementInMessage(m.handle(), U(u"Environment.a.b"), TRUE, &type, nullptr);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(typeOf(leaf), CCI_ELEMENT_TYPE_NAME_VALUE);
  int rc = 0;
  EXPECT_EQ(typeOf(cniParent(&rc, leaf)), CCI_ELEMENT_TYPE_NAME_VALUE);
}

// The limit applies to what follows "Root.", counted in characters and not in steps: 256 pass and
// 257 are refused. The third path has 128 separators and so 129 steps, 127 of them with empty
// names, yet at 130 units it is accepted.
TEST_F(LocateTest, RemainingPathOver256CharactersIsRefused) {
  Message m = Harness::xml("<message/>");
  const std::u16string fits = u"Root." + std::u16string(256, u'a');
  const std::u16string tooLong = u"Root." + std::u16string(257, u'a');
  const std::u16string manySteps = u"Root.a" + std::u16string(128, u'.') + u"b";  // 130 units
  EXPECT_EQ(locateElementInMessage(m.handle(), U(tooLong), TRUE, nullptr, nullptr), nullptr);
  // The refusal must come before anything is created, so no element with the long name, whole, may
  // be left under Root.
  EXPECT_EQ(child(m.root(), std::u16string(257, u'a')), nullptr);
  EXPECT_NE(locateElementInMessage(m.handle(), U(fits), TRUE, nullptr, nullptr), nullptr);
  EXPECT_NE(locateElementInMessage(m.handle(), U(manySteps), TRUE, nullptr, nullptr), nullptr);
}

// The old body is removed before the new one is made, so a failure in between loses it. The
// created flag is already 1 although the result is null, which means a caller must not read null
// as "message unchanged".
TEST_F(LocateTest, FailedBodyCreationLeavesTheOldBodyRemoved) {
  Message m = Harness::blob("raw");
  h.fail("cniCreateElementAsLastChildUsingParser", 1, CCI_FAILURE);
  int created = 0;
  EXPECT_EQ(locateElementInMessage(m.handle(), U(u"Root.XML.message"), TRUE, nullptr, &created),
            nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(child(m.root(), u"BLOB"), nullptr);
}

// Each tree has its own way to its root, so both are made to fail: cniRootElement for Root paths
// and cniGetEnvironmentMessage for Environment paths.
TEST_F(LocateTest, RootUnavailableGivesNull) {
  Message m = Harness::xml("<message/>");
  h.fail("cniRootElement", 1, CCI_FAILURE);
  EXPECT_EQ(locateElementInMessage(m.handle(), U(u"Root.MQMD"), FALSE, nullptr, nullptr), nullptr);
  h.fail("cniGetEnvironmentMessage", 1, CCI_FAILURE);
  EXPECT_EQ(locateElementInMessage(m.handle(), U(u"Environment.x"), TRUE, nullptr, nullptr),
            nullptr);
}

// ---- getMessageElement
// ---------------------------------------------------------------------------

TEST_F(LocateTest, MatchTypesFindTheirFields) {
  Mqmd mqmd;
  mqmd.ReplyToQ = "REPLY.Q";
  mqmd.ReplyToQMgr = "QM1";
  mqmd.PutApplName = "app";
  Message m = Harness::xml("<message/>", mqmd);
  CciElement* md = child(m.root(), u"MQMD");
  // Expected elements are found by name with child(), independently of getMessageElement.
  // DESTINATION expects null because this message has no such element, and 42 stands for a value
  // that is no match type.
  const struct {
    MatchType type;
    CciElement* expected;
  } cases[] = {
      {MESSAGE_ID, child(md, u"MsgId")},
      {CORREL_ID, child(md, u"CorrelId")},
      {REPLY_TO_QUEUE, child(md, u"ReplyToQ")},
      {REPLY_TO_QUEUE_MANAGER, child(md, u"ReplyToQMgr")},
      {PUT_APPL_NAME, child(md, u"PutApplName")},
      {MQMD, md},
      {BODY, child(m.root(), u"XML")},
      {DESTINATION, nullptr},
      {42, nullptr},
  };
  for (const auto& c : cases) {
    // Cases meant to find something must have a real expected element. Otherwise a field absent
    // from the tree would compare null with null and pass.
    if (c.type != DESTINATION && c.type != 42) {
      ASSERT_NE(c.expected, nullptr) << c.type;
    }
    EXPECT_EQ(getMessageElement(m.handle(), c.type), c.expected) << c.type;
  }
}

// BODY goes by position and does not check what it finds: with the MQMD as Root's only child, the
// MQMD itself is returned. Callers that need a real body have to check the element. An empty Root
// gives null.
TEST_F(LocateTest, BodyIsSimplyTheLastChildOfRoot) {
  Message m;
  build(m.root(), TreeNode{"MQMD", CCI_ELEMENT_TYPE_NAME, {}, {}});
  EXPECT_EQ(getMessageElement(m.handle(), BODY), child(m.root(), u"MQMD"));
  Message empty;
  EXPECT_EQ(getMessageElement(empty.handle(), BODY), nullptr);
  EXPECT_EQ(getMessageElement(empty.handle(), CORREL_ID), nullptr);
}

TEST_F(LocateTest, DestinationDataGivesTheFirstEntry) {
  Message m = Harness::xml("<message/>");
  TreeNode entry{"DestinationData", CCI_ELEMENT_TYPE_NAME, {}, {}};
  // The list holds three copies of entry, all with the same name. Only the first copy gets a
  // queuename below, and entry itself stays unchanged.
  TreeNode list{"MQDestinationList", CCI_ELEMENT_TYPE_NAME, {}, {entry, entry, entry}};
  list.children[0].children.push_back(
      TreeNode{"queuename", CCI_ELEMENT_TYPE_NAME_VALUE, Value::ofChar("first"), {}});
  CciElement* destination =
      build(m.root(), TreeNode{"Destination", CCI_ELEMENT_TYPE_NAME, {}, {list}});
  CciElement* mqList = child(destination, u"MQDestinationList");
  int rc = 0;
  EXPECT_EQ(getMessageElement(m.handle(), DESTINATION), destination);
  EXPECT_EQ(getMessageElement(m.handle(), MQ_DESTINATION_LIST), mqList);
  // Compared by pointer with the list's first child, since the name alone could not tell the three
  // entries apart.
  EXPECT_EQ(getMessageElement(m.handle(), DESTINATION_DATA), cniFirstChild(&rc, mqList));
}

// ---- deleteMessageBody and createChildElement ---------------------------------------------------

TEST_F(LocateTest, DeleteBodyDetachesEverythingAfterTheMqmd) {
  Message m = Harness::xml("<message/>");
  // Removal goes by position after the MQMD, not by name, so the XML body and this element both
  // go. Of four children, Properties and MQMD remain.
  build(m.root(), TreeNode{"", CCI_ELEMENT_TYPE_NAME, {}, {}});  // a nameless extra
  EXPECT_EQ(deleteMessageBody(m.handle()), TT_SUCCESS);
  const TreeNode tree = m.tree();
  ASSERT_EQ(tree.children.size(), 2u) << tree.dump();
  EXPECT_EQ(tree.children[1].name, "MQMD");

  // The MQMD marks where the body starts. Without it nothing is detached, and even a lone XML body
  // stays in place.
  Message noMqmd;
  build(noMqmd.root(), TreeNode{"XML", CNI_XML_BODY_ELEMENT_TYPE, {}, {}});
  EXPECT_EQ(deleteMessageBody(noMqmd.handle()), TT_FAILED_TO_GET_MESSAGE_MQMD);
  EXPECT_EQ(noMqmd.tree().children.size(), 1u);
}

// Elements are detached from front to back and nothing is put back on failure. The first detach
// removes XML and the second is refused, leaving Properties, MQMD and extra, so an error code here
// can mean a partly removed body.
TEST_F(LocateTest, RefusedDetachStopsWithElementsSoFarDetached) {
  Message m = Harness::xml("<message/>");
  build(m.root(), TreeNode{"extra", CCI_ELEMENT_TYPE_NAME, {}, {}});
  h.fail("cniDetach", 2, CCI_FAILURE);
  EXPECT_EQ(deleteMessageBody(m.handle()), TT_FAILED_TO_DELETE_MESSAGE_BODY);
  const TreeNode tree = m.tree();
  ASSERT_EQ(tree.children.size(), 3u) << tree.dump();
  EXPECT_EQ(tree.children[2].name, "extra");
}

TEST_F(LocateTest, CreateChildSetsNameAndAnyType) {
  Message m;
  CciElement* nameless = createChildElement(m.root(), nullptr, CCI_ELEMENT_TYPE_VALUE);
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(typeOf(nameless), CCI_ELEMENT_TYPE_VALUE);
  EXPECT_EQ(nameOf(nameless), u"");
  // A value element takes no name even when one is given.
  EXPECT_EQ(nameOf(createChildElement(m.root(), U(u"v"), CCI_ELEMENT_TYPE_VALUE)), u"");

  // The type is handed on as a plain number: 7 is stored and read back unchanged, and the name is
  // still set.
  CciElement* odd = createChildElement(m.root(), U(u"odd"), 7);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(typeOf(odd), 7);
  EXPECT_EQ(nameOf(odd), u"odd");
  int rc = 0;
  EXPECT_EQ(cniLastChild(&rc, m.root()), odd);
}

TEST_F(LocateTest, CreateChildFailuresGiveNullAndLeaveTheChild) {
  Message m;
  // Each round makes one of the three broker calls fail, so a null result is checked for every
  // step at which creation can stop.
  for (const char* operation :
       {"cniCreateElementAsLastChild", "cniSetElementName", "cniSetElementType"}) {
    h.fail(operation, 1, CCI_FAILURE);
    EXPECT_EQ(createChildElement(m.root(), U(u"x"), CCI_ELEMENT_TYPE_NAME), nullptr) << operation;
  }
  // Only the first failure made no child; the other two stay in the tree.
  EXPECT_EQ(m.tree().children.size(), 2u);
}

// ---- copyMessage, messageBodyIsXML --------------------------------------------------------------

TEST_F(LocateTest, CopyMessageCopiesTheWholeTree) {
  // The target starts with an empty Root, so equal dumps mean that everything in it came from the
  // source.
  Message source = Harness::xml("<message><uuid>x</uuid></message>");
  Message target;
  EXPECT_EQ(copyMessage(target.handle(), source.handle()), TT_SUCCESS);
  EXPECT_EQ(target.tree().dump(), source.tree().dump());
}

TEST_F(LocateTest, CopyMessageFailures) {
  Message source = Harness::xml("<message/>");
  Message target;
  // copyMessage asks for the new message's root first and the old one's second, so counts 1 and 2
  // reach both failures. They share one return code, and a caller cannot tell from it which
  // message failed.
  h.fail("cniRootElement", 1, CCI_FAILURE);
  EXPECT_EQ(copyMessage(target.handle(), source.handle()), TT_FAILED_TO_GET_MESSAGE_ROOT);
  h.fail("cniRootElement", 2, CCI_FAILURE);
  EXPECT_EQ(copyMessage(target.handle(), source.handle()), TT_FAILED_TO_GET_MESSAGE_ROOT);
  h.fail("cniCopyElementTree", 1, CCI_FAILURE);
  EXPECT_EQ(copyMessage(target.handle(), source.handle()), TT_FAILED_TO_COPY_MESSAGE);
}

TEST_F(LocateTest, XmlBodyTestLooksOnlyAtTheLastChildsType) {
  // The temporary Message lives until the end of the full expression, so its handle is still valid
  // while messageBodyIsXML runs.
  EXPECT_EQ(messageBodyIsXML(Harness::xml("<a/>").handle()), TRUE);
  EXPECT_EQ(messageBodyIsXML(Harness::blob("a").handle()), FALSE);
  // The MQMD is taken as the last child here too, but its type is not the XML body type, so the
  // answer is FALSE and not an error.
  Message mqmdLast;
  build(mqmdLast.root(), TreeNode{"MQMD", CCI_ELEMENT_TYPE_NAME, {}, {}});
  EXPECT_EQ(messageBodyIsXML(mqmdLast.handle()), FALSE);
  Message named;  // named XML but of another type: not XML
  build(named.root(), TreeNode{"XML", CCI_ELEMENT_TYPE_NAME, {}, {}});
  EXPECT_EQ(messageBodyIsXML(named.handle()), FALSE);
  Message empty;
  EXPECT_EQ(messageBodyIsXML(empty.handle()), FALSE);
}

// ---- dispHex and findMessageFlow
// -----------------------------------------------------------------

TEST(DispHex, TwoLowercaseDigitsPerByte) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
  // Two digits for each of 16 bytes plus the terminator: 16 * 2 + 1 = 33. The caller must supply
  // that much room, as dispHex is not told the buffer's size.
  char out[33];
  dispHex(bytes, 16, out);
  EXPECT_STREQ(out, "000102030405060708090a0b0c0d0e0f");
  // A byte with its top bit set must still give exactly two digits, "ab", with no sign extension.
  const unsigned char ab = 0xAB;
  char one[3];
  dispHex(&ab, 1, one);
  EXPECT_STREQ(one, "ab");
  // Filled with 'x' so that an empty string can only come from a terminator written by dispHex,
  // even for zero bytes.
  char none[2] = {'x', 'x'};
  dispHex(bytes, 0, none);
  EXPECT_STREQ(none, "");
  // The previous call left a terminator here, which would hide a missing write in the next one. A
  // negative count behaves like zero.
  none[0] = 'x';
  dispHex(bytes, -3, none);
  EXPECT_STREQ(none, "");
}

TEST(FindMessageFlow, ExactNameOrNull) {
  std::u16string names[] = {u"flowA", u"flowB"};
  // The anchor is only the head of the list. Its name stays null, which is harmless because the
  // search starts at anchor.next.
  messageFlow_t anchor{}, a{}, b{};
  a.name = const_cast<CciChar*>(U(names[0]));
  b.name = const_cast<CciChar*>(U(names[1]));
  anchor.next = &a;
  a.prev = &anchor;
  a.next = &b;
  b.prev = &a;
  EXPECT_EQ(findMessageFlow(U(u"flowB"), &anchor), &b);
  // "flow" is a prefix of both names, so a match on leading characters alone would wrongly find
  // flowA.
  EXPECT_EQ(findMessageFlow(U(u"flow"), &anchor), nullptr);
  messageFlow_t empty{};
  EXPECT_EQ(findMessageFlow(U(u"flowA"), &empty), nullptr);
}

}  // namespace
