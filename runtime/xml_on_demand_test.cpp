// XML parsed on demand against XML parsed whole: for the bodies of the example flows and of the
// runtime and flow tests, and for bodies at the edges of the plain subset, both ways give the same
// errors, the same written text and the same tree, with and without a node's work in between.
#include <gtest/gtest.h>

#include <string>

#include "testing/xml_parsing_test_support.h"

namespace tb = tamrisk::broker;
using tb::testing::xmlPathsDiffer;
using tb::testing::XmlWork;

namespace {

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<n>";
  for (int i = 0; i < depth; ++i) s += "</n>";
  return s;
}

const std::vector<std::string>& bodies() {
  static const std::vector<std::string> all = {
      // The example flows' and the benchmarks' messages.
      "<message><uuid/></message>",
      "<message><uuid></uuid></message>",
      "<message><seq>25</seq><uuid></uuid></message>",
      "<message><uuid>1</uuid><checkedBy>sample</checkedBy></message>",
      "<message/>",
      "<message>hello</message>",
      "<message><other>1</other></message>",
      // The runtime's and the flow tests' bodies.
      "<a/>",
      "<a>1</a>",
      "<a><b>1</b></a>",
      "<a><b><c>z</c></b><d></d></a>",
      "<a><i>-42</i><b>FALSE</b><r>0.5</r><d>12.5</d><x>01ab</x><dt>2002-09-11</dt></a>",
      "<a>\n  <b>x</b>\n</a>",
      "<a>\xE2\x82\xAC \xF0\x9F\x98\x80</a>",
      "<a>x &amp; &lt;y&gt; &#x20AC;<![CDATA[<raw>]]>z</a>",
      "<customer><name>Ada Example</name><email>ada@example.org</email></customer>",
      "<doc><a></a><b>x</b></doc>",
      "<doc><id>7</id><item>abc</item><empty></empty></doc>",
      "<hello>w\xC3\xB6rld</hello>",
      "<m><id>1</id><echoedBy>B\xC3\x89ROKER/E1</echoedBy></m>",
      "<order id=\"7\" kind='x'>a<item>b</item>c<empty/></order>",
      // Refused, each with its own error.
      "",
      "<a>",
      "<a></b>",
      "<a/><b/>",
      "text",
      "<a x='1' x='2'/>",
      "<a x=\"1\" x=\"2\"/>",
      "<a>\xC3\x28</a>",
      "<a>deep</a><b></b>",
      "<message><uuid></uuid>",
      "<v>a<b&c</v>",
      "<a>&nbsp;</a>",
      "<a>\x01</a>",
      "<a>\xEF\xBF\xBE</a>",
      "<1a/>",
      "<a></a>x",
      " <?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>",
      nested(1001),
      // At the edges of the subset, and just outside it.
      nested(1000),
      nested(32),
      nested(33),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a>b</a>\n",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?><a/>",
      "<?xml version=\"1.0\"?><a/>",
      "<?xml version='1.0' encoding='UTF-8'?><a/>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>",
      "\xEF\xBB\xBF<a/>",
      "\n\t <a/> \n",
      "<a x=\"&amp;&lt;&gt;&quot;'\" y=\"\xC3\xA9\"><b z=\"\"></b></a>",
      "<a x=\"1\"></a>",
      "<a x=\"a\tb\"/>",
      "<a x=\"a&#10;b\"/>",
      "<a>&quot;\"'</a>",
      "<a>x\r\ny</a>",
      "<a>]]&gt;</a>",
      "<a >x</a >",
      "<a/ >",
      "<a:b/>",
      "<_a.b-c9><_/></_a.b-c9>",
      "<a><!-- note --><b/></a>",
      "<a><?pi data?></a>",
      "<!DOCTYPE a><a/>",
      "<a>\xC2\x85\x7F</a>",
      "<a><b></b><c></c></a>",
      "<a><b></b></a><!---->",
      "<message><uuid>x</uuid><uuid>y</uuid></message>",
      "<message a=\"1\"><seq>1</seq><uuid></uuid><tail>t<u/></tail></message>",
  };
  return all;
}

const std::vector<XmlWork>& works() {
  static const std::vector<XmlWork> all = {
      {},
      {.copyFirst = true, .stampPath = {}},
      {.stampPath = {u"XML", u"message", u"uuid"}},
      {.copyFirst = true, .stampPath = {u"XML", u"message", u"uuid"}},
      {.stampPath = {u"XML", u"*", u"x"}},
      {.copyFirst = true, .stampPath = {u"XML", u"*", u"*"}},
      {.stampPath = {u"XML", u"*", u"*", u"*"}},
      {.copyFirst = true, .stampPath = {u"MQMD", u"CorrelId"}},
      {.stampPath = {u"MQMD", u"*"}},
  };
  return all;
}

TEST(XmlOnDemand, BothWaysAgreeOnEveryBodyWithAndWithoutNodeWork) {
  for (const std::string& body : bodies()) {
    for (size_t w = 0; w < works().size(); ++w) {
      EXPECT_EQ(xmlPathsDiffer(body, works()[w]), "")
          << "body '" << body.substr(0, 120) << "', work " << w;
    }
  }
}

TEST(XmlOnDemand, AStampIsWrittenIntoTheTextAroundIt) {
  // What the flows depend on, spelled out: the rest of the body comes back as it was.
  tb::Message m = tb::Message::parse(
      "XML",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<message a=\"&quot;\"><seq>1</seq>"
      "<uuid></uuid><tail>&amp;<u></u></tail></message>\n");
  tb::Message out;
  int rc = 0;
  cniCopyElementTree(&rc, m.root(), out.root());
  ASSERT_EQ(rc, CCI_SUCCESS);
  m = tb::Message();  // the parsed text must outlive its source message
  CciElement* e = out.root();
  for (const char16_t* name : {u"XML", u"message", u"uuid"}) {
    e = cniSearchFirstChild(&rc, e, CCI_COMPARE_MODE_NAME, 0,
                            reinterpret_cast<const CciChar*>(name));
    ASSERT_NE(e, nullptr);
  }
  cniSetElementCharacterValue(&rc, e, reinterpret_cast<const CciChar*>(u"u-1"), 3);
  std::vector<uint8_t> body = out.body();
  EXPECT_EQ(std::string(body.begin(), body.end()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><message a=\"&quot;\"><seq>1</seq>"
            "<uuid>u-1</uuid><tail>&amp;<u/></tail></message>");
}

}  // namespace
