// The parsers: XML bytes to a tree and back (names, character data, attributes, the document type
// header, escaping), the BLOB body, the MQMD and Properties folders, and cniWriteBuffer.
#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"

namespace tb = tamrisk::broker;

namespace {

// Turns message bodies and headers into element trees and back, and checks both directions. A test
// parses a message, looks at it through a TreeNode snapshot or changes it through the cni
// functions, then writes it out with bodyXml, body, mqmd or cniWriteBuffer. A parsed message holds
// Properties, MQMD and the body under its root, in that order, so the tests reach the body as the
// root's last child and the document element as that body's first child. Each test builds its own
// messages, so no state passes between them and they can run in any order.
const CciChar* U(const char16_t* s) { return reinterpret_cast<const CciChar*>(s); }

// Nothing touches the tree between parsing and writing, so a difference in the result means the
// tree or the writer lost something.
std::string roundTrip(std::string_view xml) {
  tb::Message m = tb::Message::parse("XML", xml);
  return tb::bodyXml(m.handle());
}

TEST(XmlParser, BuildsTagsCharacterDataAndAttributesInDocumentOrder) {
  tb::Message m =
      tb::Message::parse("XML", "<order id=\"7\" kind='x'>a<item>b</item>c<empty/></order>");
  tb::TreeNode tree = m.tree();
  // Sizes are asserted before the children are indexed, so a wrong tree ends the test instead of
  // reading past the vector.
  ASSERT_EQ(tree.children.size(), 3u);
  EXPECT_EQ(tree.children[0].name, "Properties");
  EXPECT_EQ(tree.children[1].name, "MQMD");
  const tb::TreeNode& body = tree.children[2];
  EXPECT_EQ(body.name, "XML");
  EXPECT_EQ(body.type, CNI_XML_BODY_ELEMENT_TYPE);
  ASSERT_EQ(body.children.size(), 1u);
  const tb::TreeNode& order = body.children[0];
  EXPECT_EQ(order.type, CCI_ELEMENT_TYPE_NAME);
  // Two attributes, the text "a", item, the text "c" and empty. Attributes come first, and text
  // between tags becomes an unnamed value element in its place.
  ASSERT_EQ(order.children.size(), 6u);
  EXPECT_EQ(order.children[0].name, "id");
  EXPECT_EQ(order.children[0].type, CNI_XML_ATTRIBUTE_ELEMENT_TYPE);
  EXPECT_EQ(order.children[0].value, tb::Value::ofChar("7"));
  EXPECT_EQ(order.children[1].name, "kind");
  EXPECT_EQ(order.children[2].type, CCI_ELEMENT_TYPE_VALUE);
  EXPECT_EQ(order.children[2].name, "");
  EXPECT_EQ(order.children[2].value, tb::Value::ofChar("a"));
  EXPECT_EQ(order.children[3].name, "item");
  // The text of a tag is a child of its element, not the element's own value.
  EXPECT_EQ(order.children[3].children.at(0).value, tb::Value::ofChar("b"));
  EXPECT_EQ(order.children[4].value, tb::Value::ofChar("c"));
  EXPECT_TRUE(order.children[5].children.empty());
}

TEST(XmlParser, EntitiesAndCdataArriveAsOneTextElement) {
  // Mixes plain text, named entities, a numeric reference and a CDATA section. An XML parser may
  // deliver such text in pieces, so they have to be joined to give a single child.
  tb::Message m = tb::Message::parse("XML", "<a>x &amp; &lt;y&gt; &#x20AC;<![CDATA[<raw>]]>z</a>");
  tb::TreeNode tree = m.tree();
  const tb::TreeNode* a = tree.find("XML.a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->children.size(), 1u);
  // The reference &#x20AC; arrives as the three UTF-8 bytes E2 82 AC, and <raw> stays text because
  // it stood in CDATA.
  EXPECT_EQ(a->children[0].value.text, "x & <y> \xE2\x82\xAC<raw>z");
}

TEST(XmlParser, RefusedDocumentsAreReportedWithWhereAndWhy) {
  // In turn: no document, an unclosed tag, a mismatched end tag, two roots, no element at all, a
  // repeated attribute, and invalid UTF-8, where C3 must be followed by a continuation byte and 28
  // is not one.
  const char* bad[] = {
      "", "<a>", "<a></b>", "<a/><b/>", "text", "<a x='1' x='2'/>", "<a>\xC3\x28</a>"};
  for (const char* text : bad) {
    // Names the document in any failure, since all of them share the same checks.
    SCOPED_TRACE(text);
    try {
      tb::Message::parse("XML", text);
      FAIL() << "accepted";
    } catch (const tb::Error& e) {
      EXPECT_NE(std::string(e.what()).find("XML parser refused the message body at line"),
                std::string::npos)
          << e.what();
    }
  }
  // A parser name the runtime does not know is refused as well, whatever the body holds.
  EXPECT_THROW(tb::Message::parse("JSON", "{}"), tb::Error);
}

TEST(XmlParser, ExternalEntitiesAreNeverRead) {
  // The body parses, but the file is not read into it.
  tb::Message m = tb::Message::parse(
      "XML", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>");
  std::string text = tb::bodyXml(m.handle());
  // Lines of that file start with an account name and a colon, so finding "root:" would show that
  // its content got in. What is written in place of the entity is left open.
  EXPECT_EQ(text.find("root:"), std::string::npos);
}

TEST(XmlParser, DeeplyNestedDocumentsAreRefused) {
  std::string deep;
  // The document is well formed, so its depth of 1500 is the only reason to refuse it. The test
  // shows that the limit lies below that, not where it is.
  for (int i = 0; i < 1500; ++i) deep += "<a>";
  for (int i = 0; i < 1500; ++i) deep += "</a>";
  EXPECT_THROW(tb::Message::parse("XML", deep), tb::Error);
}

TEST(XmlWriter, RoundTripsDocumentsItParsed) {
  // The comparison is byte for byte, so each document is spelled the way the writer spells it:
  // double quotes around attribute values and <a/> for an empty element.
  const char* documents[] = {
      "<message><uuid/></message>",
      "<a b=\"1\" c=\"two\">text<d>more</d>tail</a>",
      "<a>\n  <b>x</b>\n</a>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a/>",
      "<!DOCTYPE note SYSTEM \"note.dtd\"><note/>",
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x.dtd\"><html/>",
      "<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>t</a>",
      "<!--before--><a><!-- inside --><?target data?></a>",
      "<a>\xE2\x82\xAC \xF0\x9F\x98\x80</a>",  // beyond the first plane: a surrogate pair inside
  };
  for (const char* d : documents) EXPECT_EQ(roundTrip(d), d);
}

TEST(XmlWriter, EscapesWhatMarkupWouldMisread) {
  // In an attribute, an XML parser turns a literal newline, tab or carriage return into a space,
  // and in text it turns a carriage return into a newline. Written as references they survive the
  // next parse. Quotes need no escape in text, so they come back bare.
  EXPECT_EQ(roundTrip("<a q=\"&quot;&amp;&lt;&#10;&#9;&#13;\">&amp;&lt;&gt;\"'&#13;</a>"),
            "<a q=\"&quot;&amp;&lt;&#10;&#9;&#13;\">&amp;&lt;&gt;\"'&#13;</a>");
  // A value set through the interface is escaped too, and parses back to the same text.
  tb::Message m = tb::Message::parse("XML", "<a/>");
  CciElement* a = cniFirstChild(nullptr, cniLastChild(nullptr, m.root()));
  CciElement* v = cniCreateElementAsLastChild(nullptr, a);
  // As a value element it is written as text of <a>; with a name type it would become a tag of its
  // own.
  cniSetElementType(nullptr, v, CCI_ELEMENT_TYPE_VALUE);
  const char16_t text[] = u"</a><evil x='1'>&";
  // The length is in UTF-16 units and leaves out the terminator: 4 for the end tag, 12 for the
  // start tag and 1 for the ampersand.
  cniSetElementCharacterValue(nullptr, v, U(text), 17);
  std::string written = tb::bodyXml(m.handle());
  EXPECT_EQ(written, "<a>&lt;/a&gt;&lt;evil x='1'&gt;&amp;</a>");
  tb::TreeNode reparsed = tb::Message::parse("XML", written).tree();
  // Had the text been written raw, it would have closed <a> early and opened a second root.
  EXPECT_EQ(reparsed.find("XML.a")->children.at(0).value.text, "</a><evil x='1'>&");
}

TEST(XmlWriter, RefusesTreesThatAreNotWellFormedXml) {
  // Every call starts from a new message, adds one child to <a> and expects the whole body to be
  // refused.
  auto refuses = [](const char16_t* name, const char16_t* value) {
    tb::Message m = tb::Message::parse("XML", "<a/>");
    CciElement* a = cniFirstChild(nullptr, cniLastChild(nullptr, m.root()));
    CciElement* e = cniCreateElementAsLastChild(nullptr, a);
    cniSetElementType(nullptr, e, CCI_ELEMENT_TYPE_NAME_VALUE);
    if (name != nullptr) cniSetElementName(nullptr, e, U(name));
    // The length is found by looking for the zero unit, so each value must end with one; the lone
    // surrogate case counts 2.
    cniSetElementCharacterValue(nullptr, e, U(value), std::char_traits<char16_t>::length(value));
    int rc = -1;
    // The C function answers with size 0 and a failure code where the C++ one throws; both must
    // refuse the same tree.
    EXPECT_EQ(cniWriteBuffer(&rc, m.handle()), 0);
    EXPECT_EQ(rc, CCI_FAILURE);
    EXPECT_THROW(tb::bodyXml(m.handle()), tb::Error);
  };
  refuses(u"1abc", u"x");  // not an XML name
  refuses(u"a b", u"x");
  refuses(u"ok", u"bell\u0007");  // a character XML cannot carry
  const char16_t lone[] = {u'x', 0xD800, 0};
  refuses(u"ok", lone);  // an unpaired surrogate
}

TEST(XmlWriter, ValuesOfEveryTypeBecomeText) {
  tb::Message m = tb::Message::parse("XML", "<a/>");
  CciElement* a = cniFirstChild(nullptr, cniLastChild(nullptr, m.root()));
  // Returns the new element with its name and type set, so the caller only has to set a value of
  // the type under test.
  auto add = [&](const char16_t* name) {
    CciElement* e = cniCreateElementAsLastChild(nullptr, a);
    cniSetElementName(nullptr, e, U(name));
    cniSetElementType(nullptr, e, CCI_ELEMENT_TYPE_NAME_VALUE);
    return e;
  };
  cniSetElementIntegerValue(nullptr, add(u"i"), -42);
  cniSetElementBooleanValue(nullptr, add(u"b"), 0);
  cniSetElementRealValue(nullptr, add(u"r"), 0.5);
  cniSetElementDecimalValue(nullptr, add(u"d"), U(u"12.5"));
  CciByte bytes[2] = {0x01, 0xAB};
  CciByteArray array{bytes, 2};
  cniSetElementByteArrayValue(nullptr, add(u"x"), &array);
  cniSetElementDateValue(nullptr, add(u"dt"), CciDate{2002, 9, 11});
  // The spelling is part of the contract: booleans in capitals, bytes 01 AB as the lower-case hex
  // digits 01ab, and dates as year, month and day with leading zeros.
  EXPECT_EQ(tb::bodyXml(m.handle()),
            "<a><i>-42</i><b>FALSE</b><r>0.5</r><d>12.5</d><x>01ab</x><dt>2002-09-11</dt></a>");
}

TEST(BlobParser, HoldsTheBytesAsOneByteArrayNamedBlob) {
  // The length is given because the first byte is zero and would otherwise end the string at once.
  std::string bytes("\x00\x01binary\xff", 9);
  // The parser name "none" stands for the BLOB parser, so the folder and the element in it are
  // both called BLOB.
  tb::Message m = tb::Message::parse("none", bytes);
  tb::TreeNode tree = m.tree();
  const tb::TreeNode* blob = tree.find("BLOB.BLOB");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->value, tb::Value::ofBytes(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  EXPECT_EQ(m.body(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(cniBufferSize(nullptr, m.handle()), 9);  // the bit stream as parsed

  // A BLOB body holding text cannot be written as bytes: refused, not reinterpreted.
  cniSetElementCharacterValue(nullptr, cniFirstChild(nullptr, cniLastChild(nullptr, m.root())),
                              U(u"text"), 4);
  EXPECT_THROW(m.body(), tb::Error);
}

TEST(ParserFolders, CreatedEmptyByParserName) {
  tb::Message m;
  struct Case {
    const char16_t* parser;
    const char* name;
    int type;
  };
  // The parser's name and the folder's name differ for "none", and of these four only the XML body
  // has an element type of its own.
  const Case cases[] = {{u"XML", "XML", CNI_XML_BODY_ELEMENT_TYPE},
                        {u"none", "BLOB", CCI_ELEMENT_TYPE_NAME},
                        {u"MQMD", "MQMD", CCI_ELEMENT_TYPE_NAME},
                        {u"Properties", "Properties", CCI_ELEMENT_TYPE_NAME}};
  for (const Case& c : cases) {
    int rc = -1;
    CciElement* e = cniCreateElementAsLastChildUsingParser(&rc, m.root(), U(c.parser));
    ASSERT_EQ(rc, CCI_SUCCESS);
    // Each folder is appended after those created before it.
    EXPECT_EQ(cniLastChild(nullptr, m.root()), e);
    tb::TreeNode t = tb::snapshot(e);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.type, c.type);
    EXPECT_TRUE(t.children.empty());
  }
  int rc = -1;
  // An unknown parser name gives a null element and CCI_NOT_FOUND, with no exception.
  EXPECT_EQ(cniCreateElementAsLastChildUsingParser(&rc, m.root(), U(u"JSON")), nullptr);
  EXPECT_EQ(rc, CCI_NOT_FOUND);
}

TEST(ParserFolders, WriteBufferRendersTheBodyByItsParser) {
  tb::Message m;
  int rc = -1;
  EXPECT_EQ(cniWriteBuffer(&rc, m.handle()), 0);  // no body: an empty bit stream
  EXPECT_EQ(rc, CCI_SUCCESS);
  cniCreateElementAsLastChildUsingParser(nullptr, m.root(), U(u"MQMD"));
  // Created after the MQMD so that it is the last child; the descriptor does not appear in the
  // bytes written.
  CciElement* body = cniCreateElementAsLastChildUsingParser(nullptr, m.root(), U(u"XML"));
  CciElement* tag = cniCreateElementAsLastChild(nullptr, body);
  cniSetElementName(nullptr, tag, U(u"hello"));
  cniSetElementType(nullptr, tag, CCI_ELEMENT_TYPE_NAME_VALUE);
  cniSetElementCharacterValue(nullptr, tag, U(u"w\u00f6rld"), 5);
  // The pointer and size read below refer to the buffer this call fills.
  int size = cniWriteBuffer(&rc, m.handle());
  ASSERT_EQ(rc, CCI_SUCCESS);
  std::string expected = "<hello>w\xC3\xB6rld</hello>";
  // The size is in bytes, not characters: the five letters take 6 bytes in UTF-8, and with the two
  // tags the total is 21.
  ASSERT_EQ(size, static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cniBufferPointer(nullptr, m.handle())),
                        static_cast<size_t>(cniBufferSize(nullptr, m.handle()))),
            expected);
}

TEST(Mqmd, FieldsAreTypedAsTheQueuingApiDefinesThem) {
  tb::Mqmd in;
  // All 24 bytes differ, so a shifted, cut or reversed copy would show.
  for (int i = 0; i < 24; ++i) in.MsgId[i] = static_cast<uint8_t>(i);
  in.CorrelId[0] = 0xAB;
  in.ReplyToQ = "REPLY.Q";
  in.PutApplName = "tester";
  in.Priority = 4;
  tb::Message m = tb::Message::parse("BLOB", "x", in);
  tb::TreeNode tree = m.tree();
  const tb::TreeNode* mqmd = tree.child("MQMD");
  ASSERT_NE(mqmd, nullptr);
  EXPECT_EQ(mqmd->type, CCI_ELEMENT_TYPE_NAME);
  // The loop compares position by position, so the order in which the fields are created matters
  // as well as their names.
  const char* order[] = {"StrucId",        "Version",         "Report",           "MsgType",
                         "Expiry",         "Feedback",        "Encoding",         "CodedCharSetId",
                         "Format",         "Priority",        "Persistence",      "MsgId",
                         "CorrelId",       "BackoutCount",    "ReplyToQ",         "ReplyToQMgr",
                         "UserIdentifier", "AccountingToken", "ApplIdentityData", "PutApplType",
                         "PutApplName",    "PutDate",         "PutTime",          "ApplOriginData"};
  ASSERT_EQ(mqmd->children.size(), std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) {
    const tb::TreeNode& f = mqmd->children[i];
    EXPECT_EQ(f.name, order[i]);
    EXPECT_EQ(f.type, CCI_ELEMENT_TYPE_NAME_VALUE);
  }
  EXPECT_EQ(mqmd->child("MsgId")->value.type, CCI_VALUE_TYPE_BYTEARRAY);
  EXPECT_EQ(mqmd->child("MsgId")->value.bytes.size(), 24u);
  EXPECT_EQ(mqmd->child("CorrelId")->value.bytes.size(), 24u);
  EXPECT_EQ(mqmd->child("AccountingToken")->value.bytes.size(), 32u);
  // Format was not set above, so this is its default, kept with its padding to 8 characters; the
  // queue name carries no blanks.
  EXPECT_EQ(mqmd->child("Format")->value, tb::Value::ofChar("MQSTR   "));
  EXPECT_EQ(mqmd->child("ReplyToQ")->value, tb::Value::ofChar("REPLY.Q"));
  EXPECT_EQ(mqmd->child("Priority")->value, tb::Value::ofInteger(4));
  EXPECT_EQ(mqmd->child("Expiry")->value, tb::Value::ofInteger(-1));

  // Rebuilt from the tree, so the comparison covers both directions of the conversion.
  tb::Mqmd out = m.mqmd();
  EXPECT_EQ(out.MsgId, in.MsgId);
  EXPECT_EQ(out.CorrelId, in.CorrelId);
  EXPECT_EQ(out.ReplyToQ, "REPLY.Q");
  EXPECT_EQ(out.PutApplName, "tester");
  EXPECT_EQ(out.Priority, 4);

  // The node's search for a field, as the plug-in does it.
  CciElement* folder = cniSearchFirstChild(nullptr, m.root(), CCI_COMPARE_MODE_NAME,
                                           CCI_ELEMENT_TYPE_NAME, U(u"MQMD"));
  EXPECT_NE(cniSearchFirstChild(nullptr, folder, CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_NAME,
                                U(u"CorrelId")),
            nullptr);
}

TEST(Mqmd, FieldsTheTreeHoldsInAnotherFormAreRefusedNotCorrupted) {
  tb::Mqmd tooLong;
  // A queue name field holds 48 characters, so this is one too many; it is refused, not cut.
  tooLong.ReplyToQ = std::string(49, 'Q');
  EXPECT_THROW(tb::Message::parse("BLOB", "x", tooLong), tb::Error);

  tb::Message m = tb::Message::parse("BLOB", "x");
  CciElement* folder = cniSearchFirstChild(nullptr, m.root(), CCI_COMPARE_MODE_NAME, 0, U(u"MQMD"));
  CciElement* correl =
      cniSearchFirstChild(nullptr, folder, CCI_COMPARE_MODE_NAME, 0, U(u"CorrelId"));
  // Replaces the byte array with text that could be taken for hex digits, which must not be
  // converted silently.
  cniSetElementCharacterValue(nullptr, correl, U(u"0011"), 4);
  try {
    m.mqmd();
    FAIL() << "a CHAR CorrelId was accepted";
  } catch (const tb::Error& e) {
    EXPECT_EQ(std::string(e.what()), "MQMD field CorrelId holds CHAR, expected BYTEARRAY");
  }
  // A shorter byte array is padded with zeros, as the fixed field is.
  CciByte uuid[16];
  // Runs from F0 to FF, with no zero among the values, so the boundary between data and padding is
  // visible.
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<CciByte>(0xF0 + i % 16);
  CciByteArray array{uuid, 16};
  cniSetElementByteArrayValue(nullptr, correl, &array);
  tb::Mqmd read = m.mqmd();
  // Index 15 is the last byte supplied; indexes 16 to 23 are the padding that fills the field to
  // 24.
  EXPECT_EQ(read.CorrelId[15], 0xFF);
  EXPECT_EQ(read.CorrelId[16], 0);
  EXPECT_EQ(read.CorrelId[23], 0);
}

// A flow may leave the descriptor's fields in another order, or add one twice: each is read from
// the first element of its name, wherever it stands.
TEST(Mqmd, FieldsAreReadByNameInAnyOrderTheFirstOfARepeatedOne) {
  tb::Mqmd in;
  in.Priority = 4;
  in.CorrelId[0] = 0xAB;
  in.ReplyToQ = "REPLY.Q";
  tb::Message m = tb::Message::parse("BLOB", "x", in);
  CciElement* folder = cniSearchFirstChild(nullptr, m.root(), CCI_COMPARE_MODE_NAME, 0, U(u"MQMD"));
  // CorrelId moves to the end, ReplyToQ to the front; a second Priority follows the first.
  CciElement* correl =
      cniSearchFirstChild(nullptr, folder, CCI_COMPARE_MODE_NAME, 0, U(u"CorrelId"));
  // Once detached, the old element with AB must no longer be found. A new one with CD takes its
  // place at the end, so the value read tells which of them was used.
  cniDetach(nullptr, correl);
  CciElement* moved = cniCreateElementAsLastChild(nullptr, folder);
  cniSetElementName(nullptr, moved, U(u"CorrelId"));
  CciByte id[24] = {0xCD};
  CciByteArray array{id, 24};
  cniSetElementByteArrayValue(nullptr, moved, &array);
  CciElement* reply =
      cniSearchFirstChild(nullptr, folder, CCI_COMPARE_MODE_NAME, 0, U(u"ReplyToQ"));
  cniDetach(nullptr, reply);
  CciElement* front = cniCreateElementAsFirstChild(nullptr, folder);
  cniSetElementName(nullptr, front, U(u"ReplyToQ"));
  cniSetElementCharacterValue(nullptr, front, U(u"OTHER.Q"), 7);
  CciElement* priority =
      cniSearchFirstChild(nullptr, folder, CCI_COMPARE_MODE_NAME, 0, U(u"Priority"));
  // Placed directly after the first Priority, so the folder now holds 4 and then 9.
  CciElement* again = cniCreateElementAfter(nullptr, priority);
  cniSetElementName(nullptr, again, U(u"Priority"));
  cniSetElementIntegerValue(nullptr, again, 9);

  tb::Mqmd out = m.mqmd();
  // The moved fields give their new values, and the repeated one gives 4, not the later 9.
  EXPECT_EQ(out.CorrelId[0], 0xCD);
  EXPECT_EQ(out.ReplyToQ, "OTHER.Q");
  EXPECT_EQ(out.Priority, 4);
  EXPECT_EQ(out.Format, "MQSTR   ");  // the fields around the moved ones still read
  EXPECT_EQ(out.Expiry, -1);
}

TEST(Properties, HoldTheHostsEntriesInOrder) {
  // The empty third argument leaves the descriptor at its defaults; the list after it becomes the
  // Properties folder.
  tb::Message m = tb::Message::parse(
      "XML", "<a/>", {},
      {{"MessageDomain", tb::Value::ofChar("XML")}, {"Persistent", tb::Value::ofBool(true)}});
  tb::TreeNode tree = m.tree();
  const tb::TreeNode* p = tree.child("Properties");
  ASSERT_NE(p, nullptr);
  // Exactly the two entries given: the runtime adds none of its own.
  ASSERT_EQ(p->children.size(), 2u);
  EXPECT_EQ(p->children[0].name, "MessageDomain");
  EXPECT_EQ(p->children[1].value, tb::Value::ofBool(true));
}

}  // namespace
