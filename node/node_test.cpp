// The built plug-in, loaded with dlopen through the broker runtime: nodes deployed with
// attributes, messages evaluated, what reaches each terminal, the log and the exceptions.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/harness/harness.h"

namespace tb = tamrisk::broker;
using tb::harness::Capture;
using tb::harness::Harness;

namespace {

const std::string kRequest = "<message><uuid></uuid></message>";
// The fixed 1 and the [89ab] digit are the version and variant of a time-based UUID, so other hex
// text of the right length does not pass.
const std::regex kSeparatedUuid(
    "[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// The same digits without hyphens: 12, then the version digit and 3, then the variant digit and
// 15, 32 in all. Used with regex_match, it also refuses a text that has separators.
const std::regex kPlainUuid("[0-9a-f]{12}1[0-9a-f]{3}[89ab][0-9a-f]{15}");
const std::string kBroker = "TAMRISK_BROKER";

// Filled once, when the suite loads the plug-in, so the load can be checked whichever test runs
// first.
std::vector<tb::LogEntry> loadLog;
std::vector<std::string> loadedClasses;

// The text a stored UUID reads as: the element's own character value, or its value child's.
std::string textAt(const tb::TreeNode& root, const std::string& path) {
  const tb::TreeNode* node = root.find(path);
  // A missing element or value yields a marker that neither UUID pattern matches, so the assertion
  // fails with the path in its output and no null pointer is followed.
  if (node == nullptr) return "<missing " + path + ">";
  if (node->value.type == CCI_VALUE_TYPE_CHAR) return node->value.text;
  if (!node->children.empty()) return node->children.front().value.text;
  return "<no value at " + path + ">";
}

// Picks the entries of one message number from the log, for tests in which other numbers may be
// logged as well.
std::vector<tb::LogEntry> entriesNumbered(int number) {
  std::vector<tb::LogEntry> found;
  for (const tb::LogEntry& entry : tb::logEntries()) {
    if (entry.messageNumber == number) found.push_back(entry);
  }
  return found;
}

// A harness with one UuidCreateNode labelled UUID1; "out" and "failure" are captured unless the
// test leaves them unattached.
class UuidNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tb::setLogStream(nullptr);
    // Cleared before the load, so that the copy taken right after it holds only what loading
    // wrote.
    tb::clearLog();
    loadedClasses = tb::loadPlugin(TAMRISK_PLUGIN_PATH);
    loadLog = tb::logEntries();
  }

  tb::Node& deploy(const Harness::Attributes& attributes, bool attachOut = true,
                   bool attachFailure = true) {
    // The old harness goes before the new one is built; a plain assignment would construct the
    // second while the first still existed. References to the earlier node and its captures must
    // not be used after this call.
    harness_.reset();
    harness_ = std::make_unique<Harness>();
    tb::Node& node = harness_->node("UuidCreateNode", "UUID1", attributes);
    // Null when the terminal is left unattached, so a test that asks for that must not read
    // through the pointer.
    out_ = attachOut ? &harness_->capture(node, "out") : nullptr;
    failure_ = attachFailure ? &harness_->capture(node, "failure") : nullptr;
    return node;
  }

  std::unique_ptr<Harness> harness_;
  Capture* out_ = nullptr;
  Capture* failure_ = nullptr;
};

// Checks the copies saved by SetUpTestSuite, not the current log, which later tests add to.
TEST_F(UuidNode, LoadingDefinesTheClassAndLogsMessage10) {
  EXPECT_EQ(loadedClasses, std::vector<std::string>{"UuidCreateNode"});
  ASSERT_EQ(loadLog.size(), 1u);
  const tb::LogEntry& entry = loadLog.front();
  EXPECT_EQ(entry.type, CCI_LOG_INFORMATION);
  EXPECT_EQ(entry.catalogue, "TRKV2_tamrisk");
  EXPECT_EQ(entry.messageNumber, 10);
  EXPECT_EQ(entry.function, "bipGetMessageflowNodeFactory()");
  EXPECT_EQ(entry.text, "Tamrisk Plugin Factory loading");
  EXPECT_EQ(entry.inserts, std::vector<std::string>{"TamriskPlugInFactory"});
}

// Each row gives the configured path, the separator setting and the place where the UUID must
// appear. The last two paths name no XML folder, yet the value lands under XML: "Root.uuid"
// becomes XML.uuid.
TEST_F(UuidNode, StampsTheClientRequest) {
  struct Case {
    const char* path;
    const char* separators;
    const char* stored;  // where the UUID lands in the output tree
  };
  const std::vector<Case> cases = {
      {"Root.XML.message.uuid", "true", "XML.message.uuid"},
      {"Root.XML.message.uuid", "false", "XML.message.uuid"},
      {"Root.uuid", "true", "XML.uuid"},  // rewritten into the XML body
      {"Root.message.uuid", "false", "XML.message.uuid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.separators);
    tb::Node& node = deploy({{"CopyValueTo", c.path}, {"IncludeSeparators", c.separators}});
    tb::Message request = Harness::xml(kRequest);
    // The dump taken before sending is compared afterwards, which proves that the node stamped a
    // copy and left the request as it was.
    const std::string before = request.tree().dump();

    harness_->send(node, request);

    ASSERT_EQ(out_->size(), 1u);
    EXPECT_TRUE(failure_->empty());
    const std::string text = textAt((*out_)[0].tree, c.stored);
    EXPECT_TRUE(
        std::regex_match(text, std::string(c.separators) == "true" ? kSeparatedUuid : kPlainUuid))
        << text;
    EXPECT_EQ(request.tree().dump(), before) << "the incoming message was changed";
    EXPECT_TRUE(harness_->log().empty());
  }
}

// The other tests read the element tree; this one reads the body written out as XML, where a value
// placed in the wrong kind of element could still go astray.
TEST_F(UuidNode, ClientRequestBodyCarriesTheUuidText) {
  tb::Node& node =
      deploy({{"CopyValueTo", "Root.XML.message.uuid"}, {"IncludeSeparators", "true"}});
  harness_->send(node, Harness::xml(kRequest));
  ASSERT_EQ(out_->size(), 1u);
  std::smatch match;
  const std::string& xml = (*out_)[0].xml;
  // The tags must follow one another directly, so an extra element beside uuid inside message
  // would break the match.
  ASSERT_TRUE(std::regex_search(xml, match, std::regex("<message><uuid>(.*)</uuid></message>")))
      << xml;
  EXPECT_TRUE(std::regex_match(match[1].str(), kSeparatedUuid)) << xml;
}

// The same request object is sent each time, so the texts can differ only through the generated
// UUID. A set of 50 from 50 messages means no repeats.
TEST_F(UuidNode, EveryMessageGetsAFreshUuid) {
  tb::Node& node = deploy({{"CopyValueTo", "Root.XML.message.uuid"}});
  tb::Message request = Harness::xml(kRequest);
  for (int i = 0; i < 50; ++i) harness_->send(node, request);
  ASSERT_EQ(out_->size(), 50u);
  std::set<std::string> seen;
  for (size_t i = 0; i < out_->size(); ++i)
    seen.insert(textAt((*out_)[i].tree, "XML.message.uuid"));
  EXPECT_EQ(seen.size(), 50u);
}

// The path asks for XML and the body is a BLOB: the output must lose the BLOB folder and gain the
// whole XML path. IncludeSeparators is not set, so the default plain form is expected.
TEST_F(UuidNode, BlobBodyIsReplacedByANewXmlBodyForAnXmlPath) {
  tb::Node& node = deploy({{"CopyValueTo", "Root.XML.message.uuid"}});
  tb::Message blob = Harness::blob("raw bytes");
  const std::string before = blob.tree().dump();
  harness_->send(node, blob);
  ASSERT_EQ(out_->size(), 1u);
  const tb::TreeNode& tree = (*out_)[0].tree;
  EXPECT_EQ(tree.child("BLOB"), nullptr);
  EXPECT_TRUE(std::regex_match(textAt(tree, "XML.message.uuid"), kPlainUuid)) << tree.dump();
  EXPECT_EQ(blob.tree().dump(), before);
}

TEST_F(UuidNode, DescriptorFieldsTakeTheFormTheBodyAndTheirValueCallFor) {
  struct Case {
    bool xmlBody;
    const char* field;
  };
  // In a message whose body is not XML, CorrelId (24 bytes) and AccountingToken (32 bytes) take
  // the raw UUID and zeros, and character fields keep their length. In an XML message every
  // element receives the whole text (the output node writes hexadecimal text in an id field as
  // its bytes).
  const std::vector<Case> cases = {{false, "CorrelId"},        {true, "CorrelId"},
                                   {false, "AccountingToken"}, {false, "ReplyToQ"},
                                   {false, "PutApplName"},     {true, "ReplyToQ"}};
  tb::Mqmd mqmd;
  // The full 48 characters leave room for the 36-character text and 12 blanks, while the six
  // characters of the next field force a cut.
  mqmd.ReplyToQ = std::string(48, 'Q');
  mqmd.PutApplName = "putapp";
  for (const Case& c : cases) {
    const std::string field = c.field;
    SCOPED_TRACE(field + (c.xmlBody ? " in an XML message" : " in a BLOB message"));
    tb::Node& node = deploy({{"CopyValueTo", "Root.MQMD." + field}, {"IncludeSeparators", "true"}});
    harness_->send(node, c.xmlBody ? Harness::xml(kRequest, mqmd) : Harness::blob("blob", mqmd));
    ASSERT_EQ(out_->size(), 1u);
    const tb::TreeNode* stored = (*out_)[0].tree.find("MQMD." + field);
    ASSERT_NE(stored, nullptr);
    // With an XML body the field's former type and length do not matter: even CorrelId, a byte
    // field in the BLOB case, must hold the whole 36-character text.
    if (c.xmlBody) {
      EXPECT_EQ(stored->value.type, CCI_VALUE_TYPE_CHAR);
      EXPECT_TRUE(std::regex_match(stored->value.text, kSeparatedUuid)) << stored->value.text;
    } else if (field == "CorrelId" || field == "AccountingToken") {
      const std::vector<uint8_t>& bytes = stored->value.bytes;
      ASSERT_EQ(stored->value.type, CCI_VALUE_TYPE_BYTEARRAY);
      ASSERT_EQ(bytes.size(), field == "CorrelId" ? 24u : 32u);
      EXPECT_EQ(bytes[6] >> 4, 1) << "version 1 in the UUID's seventh byte";
      // The bytes after the UUID must be zeros: 8 in the 24-byte field and 16 in the 32-byte one.
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.end()),
                std::vector<uint8_t>(bytes.size() - 16, 0));
    } else if (field == "ReplyToQ") {
      ASSERT_EQ(stored->value.text.size(), 48u);
      EXPECT_TRUE(std::regex_match(stored->value.text.substr(0, 36), kSeparatedUuid));
      EXPECT_EQ(stored->value.text.substr(36), std::string(12, ' '));
    } else {
      // Six digits are the cut text. The first hyphen would come ninth, so none shows although
      // separators are on.
      EXPECT_TRUE(std::regex_match(stored->value.text, std::regex("[0-9a-f]{6}")))
          << stored->value.text;
    }
  }
}

// Three causes, three log numbers: 14 for an element of an unsuitable type, 13 for a value the
// broker refuses, 11 for an element that cannot be found or made. Each must leave one entry and
// one message on "failure".
TEST_F(UuidNode, UnstorablePathsAreLoggedAndTheMessageGoesUnchangedToFailure) {
  struct Case {
    const char* path;
    const char* failing;  // a broker call made to fail, or null
    int number;
    std::string text;
    std::vector<std::string> inserts;
  };
  const std::vector<Case> cases = {
      {"Root.MQMD.Priority",
       nullptr,
       14,
       "The specified element for storing the UUID value is not suitable for this operation.  "
       "The syntax element is 'Root.MQMD.Priority'",
       {kBroker, "CopyValueTo", "'UuidCreateNode'", "Root.MQMD.Priority"}},
      {"Root.MQMD.ReplyToQ",
       "cniSetElementCharacterValue",
       13,
       "Failed to store UUID value in message at syntax element 'Root.MQMD.ReplyToQ'",
       {kBroker, "CopyValueTo", "'UuidCreateNode'", "Root.MQMD.ReplyToQ"}},
      // Nothing can be created, so the missing folder cannot be located.
      {"Root.Missing.uuid",
       "cniCreateElementAsLastChild",
       11,
       "Failed to locate specified syntax element 'Root.Missing.uuid' in message",
       {kBroker, "CopyValueTo", "Root.Missing.uuid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tb::Node& node = deploy({{"CopyValueTo", c.path}});
    tb::Message message = Harness::blob("blob");
    // Armed after the node is deployed, so the fault meets the evaluation and not the set-up.
    if (c.failing != nullptr) harness_->fail(c.failing, 1, CCI_FAILURE, 0);
    harness_->send(node, message);
    harness_->clearFaults();
    EXPECT_TRUE(out_->empty());
    ASSERT_EQ(failure_->size(), 1u);
    // The failure terminal must receive the message as it came in, without a half-built path or a
    // changed value.
    EXPECT_EQ((*failure_)[0].tree.dump(), message.tree().dump());
    std::vector<tb::LogEntry> entries = harness_->log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, CCI_LOG_ERROR);
    EXPECT_EQ(entries[0].catalogue, "TRKV2_tamrisk");
    EXPECT_EQ(entries[0].function, "evaluateUuidCreate");
    EXPECT_EQ(entries[0].messageNumber, c.number);
    EXPECT_EQ(entries[0].text, c.text);
    EXPECT_EQ(entries[0].inserts, c.inserts);
  }
}

// A missing path takes the same route as one that cannot be located: log message 11, here with an
// empty name between the quotes, and the message goes to "failure".
TEST_F(UuidNode, NodeWithoutAPathReportsAndSendsToFailure) {
  tb::Node& node = deploy({});
  harness_->send(node, Harness::xml(kRequest));
  EXPECT_TRUE(out_->empty());
  EXPECT_EQ(failure_->size(), 1u);
  std::vector<tb::LogEntry> entries = entriesNumbered(11);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Failed to locate specified syntax element '' in message");
}

// A message that reaches neither terminal is logged and handed back to the broker (exception 16)
// so that it is backed out rather than lost.
void expectBackedOut(Harness& harness, tb::Node& node, const tb::Message& message) {
  // ADD_FAILURE records a failure without throwing, so reaching it means that send returned
  // normally. The exception text must name the node and the result code.
  try {
    harness.send(node, message);
    ADD_FAILURE() << "no exception";
  } catch (const tb::BrokerException& e) {
    EXPECT_EQ(e.data().messageNumber, 16);
    EXPECT_EQ(e.data().text,
              "Node UuidCreateNode(UUID1) failed to evaluate the message (TT_PROPAGATION_ERROR)");
  }
}

TEST_F(UuidNode, UnattachedAndMissingTerminalsAreLoggedAndBackedOut) {
  {
    SCOPED_TRACE("out not attached");
    // The failure terminal stays attached and must stay empty: a message that cannot leave through
    // "out" is handed back, not diverted.
    tb::Node& node = deploy({{"CopyValueTo", "Root.XML.message.uuid"}}, /*attachOut=*/false);
    expectBackedOut(*harness_, node, Harness::xml(kRequest));
    std::vector<tb::LogEntry> entries = harness_->log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].messageNumber, 7);
    EXPECT_EQ(entries[0].text, "Requested terminal out is not attached in message flow");
    EXPECT_EQ(entries[0].inserts, (std::vector<std::string>{kBroker, "out"}));
    EXPECT_TRUE(failure_->empty());
  }
  {
    SCOPED_TRACE("failure not attached");
    // An integer field cannot take the UUID, so message 14 is logged first and then message 7 for
    // the terminal it should have gone to. With two entries expected, each is looked up by number.
    tb::Node& node = deploy({{"CopyValueTo", "Root.MQMD.Priority"}}, true, false);
    expectBackedOut(*harness_, node, Harness::blob("x"));
    EXPECT_EQ(entriesNumbered(14).size(), 1u);
    std::vector<tb::LogEntry> entries = entriesNumbered(7);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].inserts, (std::vector<std::string>{kBroker, "failure"}));
  }
  {
    SCOPED_TRACE("out never made");
    // Built by hand because the fault must be in place before the node is created, and deploy does
    // both in one step. This block reads neither out_ nor failure_, which deploy would have set.
    harness_ = std::make_unique<Harness>();
    harness_->fail("cniCreateOutputTerminal", 1, CCI_FAILURE);
    tb::Node& node = harness_->node("UuidCreateNode", "UUID1");
    harness_->clearFaults();
    node.setAttribute("CopyValueTo", "Root.XML.message.uuid");
    expectBackedOut(*harness_, node, Harness::xml(kRequest));
    // A terminal that was never made gives number 6, while one that exists without a connection
    // gives 7 as in the blocks above.
    std::vector<tb::LogEntry> entries = entriesNumbered(6);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "Requested terminal out does not exist in message flow");
    EXPECT_EQ(entries[0].inserts, (std::vector<std::string>{kBroker, "out"}));
  }
}

TEST_F(UuidNode, BrokerFailureDuringPropagationLogs8) {
  tb::Node& node = deploy({{"CopyValueTo", "Root.XML.message.uuid"}});
  harness_->fail("cniPropagate", 1, 3);
  // Not wrapped in a try, unlike the unattached cases: an exception from here would fail the test.
  // The code 3 given to the fault has to reappear in both the log text and its insert.
  harness_->send(node, Harness::xml(kRequest));
  std::vector<tb::LogEntry> entries = harness_->log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].messageNumber, 8);
  EXPECT_EQ(entries[0].text, "Failed to propagate message (rc=3)");
  EXPECT_EQ(entries[0].inserts, (std::vector<std::string>{kBroker, "3"}));
  EXPECT_TRUE(out_->empty());
}

TEST_F(UuidNode, ExceptionDownstreamIsRethrownAfterTheCopyIsReleased) {
  // Both routes hold a copy while a downstream node runs, so both must release it when that node
  // raises. The path decides the route: an XML element leads to "out", an integer field to
  // "failure".
  for (const char* terminal : {"out", "failure"}) {
    SCOPED_TRACE(terminal);
    tb::Node& node =
        deploy({{"CopyValueTo",
                 std::string(terminal) == "out" ? "Root.XML.message.uuid" : "Root.MQMD.Priority"}});
    Capture& raising = std::string(terminal) == "out" ? *out_ : *failure_;
    tb::ExceptionData downstream;
    downstream.type = CCI_USER_EXCEPTION;
    downstream.catalogue = "DOWNSTREAM";
    downstream.messageNumber = 4242;
    downstream.text = "downstream refused the message";
    downstream.inserts = {"first insert"};
    raising.raise(downstream);
    // Counts the messages the node deletes, failing none of them.
    harness_->fail("cniDeleteMessage", 1000, CCI_FAILURE);
    try {
      // An integer field of a BLOB message cannot take the UUID: that one goes to "failure".
      harness_->send(node,
                     std::string(terminal) == "out" ? Harness::xml(kRequest) : Harness::blob("x"));
      ADD_FAILURE() << "the downstream exception did not reach the broker";
    } catch (const tb::BrokerException& e) {
      // Number, text and inserts must be the downstream node's own; the node may not replace them
      // with its exception 16.
      EXPECT_EQ(e.data().messageNumber, 4242);
      EXPECT_EQ(e.data().text, "downstream refused the message");
      EXPECT_EQ(e.data().inserts, std::vector<std::string>{"first insert"});
    }
    // None would leave the copy behind, and two would release it twice.
    EXPECT_EQ(tb::faultCalls("cniDeleteMessage"), 1) << "output message released once";
    // The message had arrived at the terminal before the exception was raised, so the propagation
    // itself did take place.
    EXPECT_EQ(raising.size(), 1u);
  }
}

// Each of these calls is needed to make or fill the output message. When one fails there is
// nothing to send, so the exception is the only report: both terminals and the log stay empty.
TEST_F(UuidNode, MessageThatCanBeNeitherSentNorReportedIsBackedOut) {
  for (const char* failing : {"cniGetMessageContext", "cniCreateMessage", "cniCopyElementTree"}) {
    SCOPED_TRACE(failing);
    tb::Node& node = deploy({{"CopyValueTo", "Root.XML.message.uuid"}});
    harness_->fail(failing, 1, CCI_FAILURE);
    try {
      harness_->send(node, Harness::xml(kRequest));
      ADD_FAILURE() << "no exception";
    } catch (const tb::BrokerException& e) {
      EXPECT_EQ(e.data().type, CCI_RECOVERABLE_EXCEPTION);
      EXPECT_EQ(e.data().catalogue, "TRKV2_tamrisk");
      EXPECT_EQ(e.data().messageNumber, 16);
      EXPECT_EQ(e.data().text,
                "Node UuidCreateNode(UUID1) failed to evaluate the message "
                "(TT_FAILED_TO_CREATE_NEW_MESSAGE)");
      // The inserts carry the broker, the node with its label and the result code, the same facts
      // as the text, for a reader that formats the message from the catalogue.
      EXPECT_EQ(e.data().inserts, (std::vector<std::string>{kBroker, "UuidCreateNode(UUID1)",
                                                            "TT_FAILED_TO_CREATE_NEW_MESSAGE"}));
    }
    harness_->clearFaults();
    EXPECT_TRUE(out_->empty());
    EXPECT_TRUE(failure_->empty());
    EXPECT_TRUE(harness_->log().empty());
  }
}

TEST_F(UuidNode, CopyValueToIsValidated) {
  tb::Node& node = deploy({});
  // "Root.XMLDATA" is accepted although "Root.XML" is refused below: the XML folder counts only as
  // a whole name, and a longer name that starts alike is an ordinary element.
  for (const char* accepted : {"Root.XML.uuid", "Root.MQMD.CorrelId", "Root.A", "Root.XMLDATA"}) {
    EXPECT_NO_THROW(node.setAttribute("CopyValueTo", accepted)) << accepted;
    EXPECT_EQ(node.getAttribute("CopyValueTo"), accepted);
  }
  // Gives the node a valid path before the refusals, so that there is an accepted one to remain in
  // use afterwards.
  node.setAttribute("CopyValueTo", "Root.XML.message.uuid");
  // The prefix is case-sensitive and something must follow it. The order matters: "Root.XML."
  // comes last, and the check after the loop expects that text from the attribute table.
  for (const char* refused :
       {"Root.", "Root", "root.XML.uuid", "Environment.uuid", "", "Root.XML", "Root.XML."}) {
    SCOPED_TRACE(refused);
    try {
      node.setAttribute("CopyValueTo", refused);
      ADD_FAILURE() << "accepted";
    } catch (const tb::BrokerException& e) {
      EXPECT_EQ(e.data().type, CCI_CONFIGURATION_EXCEPTION);
      EXPECT_EQ(e.data().catalogue, "TRKV2_tamrisk");
      EXPECT_EQ(e.data().messageNumber, 12);
      EXPECT_EQ(e.data().function, "processAttribute");
      EXPECT_EQ(e.data().text,
                "The syntax element name specified in the CopyValueTo property of node "
                "UuidCreateNode(UUID1) is invalid. Valid names must begin with 'Root.' or "
                "'Root.XML.'");
      EXPECT_EQ(e.data().inserts,
                (std::vector<std::string>{kBroker, "CopyValueTo", "UuidCreateNode(UUID1)"}));
    }
  }
  // The refused text stays in the table while the last accepted path stays in use.
  EXPECT_EQ(node.getAttribute("CopyValueTo"), "Root.XML.");
  // The message is stamped at the path accepted before the loop, although getAttribute now returns
  // the refused text.
  harness_->send(node, Harness::xml(kRequest));
  ASSERT_EQ(out_->size(), 1u);
  EXPECT_TRUE(std::regex_match(textAt((*out_)[0].tree, "XML.message.uuid"), kPlainUuid));
  // A path too long for the attribute's storage is refused before it is looked at.
  EXPECT_THROW(node.setAttribute("CopyValueTo", "Root." + std::string(200, 'a')), tb::Error);
}

// CopyValueTo is listed only once it has been set, while IncludeSeparators is there from the start
// with its default.
TEST_F(UuidNode, AttributesReportedToTheBroker) {
  tb::Node& node = deploy({});
  EXPECT_EQ(node.attributeNames(), std::vector<std::string>{"IncludeSeparators"});
  EXPECT_EQ(node.getAttribute("IncludeSeparators"), "false");
  node.setAttribute("CopyValueTo", "Root.XML.uuid");
  node.setAttribute("IncludeSeparators", "TRUE");
  EXPECT_EQ(node.attributeNames(), (std::vector<std::string>{"IncludeSeparators", "CopyValueTo"}));
  // The setting is read without regard to case and kept in lower case, so "TRUE" comes back as
  // "true".
  EXPECT_EQ(node.getAttribute("IncludeSeparators"), "true");
  // The label can be read although attributeNames does not list it.
  EXPECT_EQ(node.getAttribute("label"), "UUID1");
  EXPECT_THROW(node.setAttribute("NoSuchAttribute", "x"), tb::Error);
}

// The entry is written when the node's context goes away, so the test has to destroy the harness
// before it reads the log.
TEST_F(UuidNode, DeletingTheNodeLogs9) {
  deploy({});
  harness_.reset();  // deletes the flow and its node contexts; the log keeps the entries
  std::vector<tb::LogEntry> entries = entriesNumbered(9);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, CCI_LOG_INFORMATION);
  EXPECT_EQ(entries[0].catalogue, "TRKV2_tamrisk");
  EXPECT_EQ(entries[0].function, "deleteNodeContext()");
  EXPECT_EQ(entries[0].text, "Successfully deleted node context for UuidCreateNode (UUID1)");
  // Class name and label are separate inserts here, unlike message 16, which joins them as
  // UuidCreateNode(UUID1).
  EXPECT_EQ(entries[0].inserts, (std::vector<std::string>{kBroker, "UuidCreateNode", "UUID1"}));
}

}  // namespace
