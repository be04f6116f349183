// AppendElementNode's own test, with tamrisk's node test helper: the node runs in-process on a
// message, no queue manager or flow host needed. Run by ctest; takes the library's path.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tamrisk/node_test.h"

namespace {

int failures = 0;

void expect(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH_OF_libappend_element_node.so\n", argv[0]);
    return 2;
  }
  using namespace tamrisk::node_test;
  NodeTest test;
  test.load(argv[1]);

  // The element is appended to the copy that goes to "out".
  Node& node = test.node("AppendElementNode", {{"ElementName", "checkedBy"}, {"Text", "sample"}});
  Result stamped = node.sendXml("<message><uuid>1</uuid></message>");
  expect(stamped.at("out").size() == 1 && stamped.at("failure").empty(), "one message on out");
  if (!stamped.at("out").empty()) {
    expect(stamped.at("out")[0].xml ==
               "<message><uuid>1</uuid><checkedBy>sample</checkedBy></message>",
           "appended element: " + stamped.at("out")[0].xml);
  }
  expect(node.attribute("ElementName") == "checkedBy", "ElementName reads back");

  // A body that is not XML goes to "failure" unchanged ...
  Result blob = node.sendBytes("not xml");
  expect(blob.at("out").empty() && blob.at("failure").size() == 1 &&
             blob.at("failure")[0].bytes == "not xml",
         "a BLOB goes to failure unchanged");

  // ... or, with nothing attached there, is refused with a broker exception.
  NodeOptions lone;
  lone.label = "LONE";
  lone.unattached = {"failure"};
  Result refused = test.node("AppendElementNode", {}, lone).sendBytes("not xml");
  expect(refused.exception && refused.exception->type == CCI_RECOVERABLE_EXCEPTION &&
             refused.exception->text == "AppendElementNode: the message has no XML body",
         "no XML body and no failure terminal raises");

  // An empty ElementName stops the deployment with the node's own text.
  NodeOptions empty;
  empty.label = "EMPTY";
  try {
    test.node("AppendElementNode", {{"ElementName", ""}}, empty);
    expect(false, "an empty ElementName is refused");
  } catch (const std::runtime_error& e) {
    expect(std::string(e.what()).find("ElementName must not be empty") != std::string::npos,
           std::string("refusal text: ") + e.what());
  }

  if (failures == 0) std::printf("append_element_node_test: all passed\n");
  return failures == 0 ? 0 : 1;
}
