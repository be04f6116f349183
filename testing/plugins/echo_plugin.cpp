// A small plug-in used by the runtime's loading tests and its demo program. Node class "EchoNode"
// (factory "EchoFactory"): copies each message, adds an element "echoedBy" holding
// "<broker>/<label>" under the XML body's root tag, and sends the copy to "out"; a message without
// an XML body goes unchanged to "failure". Attribute "Mode": "copy" (default) or "raise" (every
// message raises broker exception 42 of catalogue "ECHO").
//
// Written only against plugin_api.h, as any plug-in is: the broker's symbols are resolved when the
// runtime loads the library.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tamrisk/plugin_api.h"

namespace {

const CciChar kFactory[] = {'E', 'c', 'h', 'o', 'F', 'a', 'c', 't', 'o', 'r', 'y', 0};
const CciChar kClass[] = {'E', 'c', 'h', 'o', 'N', 'o', 'd', 'e', 0};
const CciChar kCatalogue[] = {'E', 'C', 'H', 'O', 0};
const CciChar kIn[] = {'i', 'n', 0};
const CciChar kOut[] = {'o', 'u', 't', 0};
const CciChar kFailure[] = {'f', 'a', 'i', 'l', 'u', 'r', 'e', 0};
const CciChar kEchoedBy[] = {'e', 'c', 'h', 'o', 'e', 'd', 'B', 'y', 0};
const CciChar kMode[] = {'M', 'o', 'd', 'e', 0};
const CciChar kLabel[] = {'l', 'a', 'b', 'e', 'l', 0};

// State of one node, created in createNodeContext and freed in deleteNodeContext. The terminals
// are only referred to, not released there.
struct Echo {
  CciNode* node;
  CciTerminal* out;
  CciTerminal* failure;
  // Empty until setAttribute receives "label", which can happen only after the context exists.
  std::u16string label;
  std::u16string broker;
  bool raise;
};

// Needs a non-null string ending in a zero unit; the terminator is not copied.
std::u16string text16(const CciChar* s) {
  std::u16string out;
  while (*s != 0) out.push_back(static_cast<char16_t>(*s++));
  return out;
}

// Used for log and exception inserts only, so a failed conversion yields "?" rather than stopping
// the report that needs the text.
std::string utf8(const std::u16string& s) {
  char buffer[512];
  int rc = 0;
  cciUcsToMbs(&rc, reinterpret_cast<const CciChar*>(s.c_str()), buffer, sizeof buffer,
              CCI_CODEPAGE_UTF8);
  return rc == CCI_SUCCESS ? std::string(buffer) : std::string("?");
}

CciContext* createNodeContext(CciFactory*, CciChar* nodeName, CciNode* node) {
  // Refuses other class names before anything is allocated or any terminal created, so there is
  // nothing to undo.
  if (text16(nodeName) != text16(kClass)) return nullptr;
  auto* e = new Echo{node, nullptr, nullptr, {}, {}, false};
  cniCreateInputTerminal(nullptr, node, kIn);
  e->out = cniCreateOutputTerminal(nullptr, node, kOut);
  e->failure = cniCreateOutputTerminal(nullptr, node, kFailure);
  // Zeroed so that each name reads as an empty string if the call below leaves it unwritten. Only
  // the first one is kept.
  CciChar names[4][128] = {};
  CniBrokerInfo info = {{names[0], sizeof names[0], 0},
                        {names[1], sizeof names[1], 0},
                        {names[2], sizeof names[2], 0},
                        {names[3], sizeof names[3], 0}};
  cniGetBrokerInfo(nullptr, node, &info);
  e->broker = text16(names[0]);
  return e;
}

void deleteNodeContext(CciContext* context) {
  auto* e = static_cast<Echo*>(context);
  // The label is converted before the context is deleted; the log call needs it as its insert.
  std::string label = utf8(e->label);
  cciLog(nullptr, CCI_LOG_INFORMATION, __FILE__, __LINE__, "deleteNodeContext", kCatalogue, 2,
         "echo node deleted", label.c_str(), nullptr);
  delete e;
}

int getAttributeName(CciContext*, int index, CciChar* buffer, int bufferSize) {
  // "Mode" at index 0 is the whole list; any other index answers not found. "label" is accepted by
  // setAttribute but not listed here.
  if (index != 0 || bufferSize < static_cast<int>(sizeof kMode)) return CNI_ATTRIBUTE_NOT_FOUND;
  std::memcpy(buffer, kMode, sizeof kMode);
  return 0;
}

int setAttribute(CciContext* context, CciChar* name, CciChar* value) {
  auto* e = static_cast<Echo*>(context);
  std::u16string n = text16(name), v = text16(value);
  if (n == text16(kLabel)) {
    e->label = v;
    return 0;
  }
  if (n != text16(kMode)) return CNI_ATTRIBUTE_NOT_FOUND;
  if (v == u"copy" || v == u"raise") {
    // Reached only for a valid value, so a refused one leaves the earlier mode in place.
    e->raise = v == u"raise";
    return 0;
  }
  std::string bad = utf8(v);
  // Leaves by an exception, so the function needs no return after it. A misspelt value thus fails
  // when the node is configured, not at its first message.
  cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, __FILE__, __LINE__, "setAttribute",
                    kCatalogue, 41, "Mode must be copy or raise", bad.c_str(), nullptr);
}

int getAttribute(CciContext* context, CciChar* name, CciChar* buffer, int bufsize) {
  auto* e = static_cast<Echo*>(context);
  if (text16(name) != text16(kMode)) return CNI_ATTRIBUTE_NOT_FOUND;
  std::u16string v = e->raise ? u"raise" : u"copy";
  // Counts the terminator: "copy" needs room for 5 units, "raise" for 6.
  if (bufsize < static_cast<int>(v.size()) + 1) return CNI_ATTRIBUTE_BUFFER_TOO_SMALL;
  std::memcpy(buffer, v.c_str(), (v.size() + 1) * sizeof(CciChar));
  return 0;
}

void evaluate(CciContext* context, CciMessage* destinationList, CciMessage* exceptionList,
              CciMessage* message) {
  auto* e = static_cast<Echo*>(context);
  int rc = 0;
  // Checked before the message is looked at, so in this mode nothing reaches either terminal.
  if (e->raise) {
    std::string label = utf8(e->label);
    cciThrowException(nullptr, CCI_RECOVERABLE_EXCEPTION, __FILE__, __LINE__, "evaluate",
                      kCatalogue, 42, "echo refused the message", label.c_str(), nullptr);
  }
  CciElement* root = cniRootElement(&rc, message);
  // The body is the last child of the root; whatever comes before it is carried along by the tree
  // copy but not examined.
  CciElement* body = cniLastChild(&rc, root);
  CciElement* top = nullptr;
  if (body != nullptr && cniElementType(&rc, body) == CNI_XML_BODY_ELEMENT_TYPE) {
    // Searches by type, not name, so any root tag matches and children of other types before it
    // are passed over. With no match, top stays null and the message goes to "failure".
    top = cniSearchFirstChild(&rc, body, CCI_COMPARE_MODE_TYPE, CCI_ELEMENT_TYPE_NAME, nullptr);
  }
  if (top == nullptr) {
    cniPropagate(&rc, e->failure, destinationList, exceptionList, message);
    // An exception from further down the flow is reported through rc; raising it again passes it
    // on to whoever sent the message here.
    if (rc == CCI_EXCEPTION) cciRethrowLastException(nullptr);
    return;
  }
  CciMessage* copy = cniCreateMessage(&rc, cniGetMessageContext(&rc, message));
  if (rc != CCI_SUCCESS) return;
  cniCopyElementTree(&rc, root, cniRootElement(nullptr, copy));
  // The tag is looked up again in the copy because top belongs to the input tree; stamping that
  // one would change the incoming message.
  CciElement* copyTop =
      cniSearchFirstChild(&rc, cniLastChild(nullptr, cniRootElement(nullptr, copy)),
                          CCI_COMPARE_MODE_TYPE, CCI_ELEMENT_TYPE_NAME, nullptr);
  CciElement* stamp = cniCreateElementAsLastChild(&rc, copyTop);
  cniSetElementName(&rc, stamp, kEchoedBy);
  cniSetElementType(&rc, stamp, CCI_ELEMENT_TYPE_NAME_VALUE);
  std::u16string text = e->broker + u"/" + e->label;
  // The length is passed in units, without a terminator: "TAMRISK_BROKER/E1" gives 17.
  cniSetElementCharacterValue(&rc, stamp, reinterpret_cast<const CciChar*>(text.data()),
                              static_cast<int>(text.size()));
  cniPropagate(&rc, e->out, destinationList, exceptionList, copy);
  // The copy is deleted before the rethrow, which would otherwise skip this and leak it. Passing
  // nullptr keeps the result of cniPropagate in rc for the test below.
  cniDeleteMessage(nullptr, copy);
  if (rc == CCI_EXCEPTION) cciRethrowLastException(nullptr);
}

// Positional, so the order must match the declaration. The functions have internal linkage and
// reach the runtime only through this table.
CniNodeFunctionTable table = {0,
                              {'N', 'V', 'F', 'T'},
                              1,
                              createNodeContext,
                              deleteNodeContext,
                              getAttributeName,
                              setAttribute,
                              getAttribute,
                              evaluate,
                              nullptr};

}  // namespace

// C linkage and default visibility keep the name unmangled and exported, so the loader can find it
// by that name.
extern "C" __attribute__((visibility("default"))) CciFactory* bipGetMessageflowNodeFactory() {
  int rc = 0;
  CciFactory* factory = cniCreateNodeFactory(&rc, kFactory);
  if (factory == nullptr) return nullptr;
  cniDefineNodeClass(&rc, factory, kClass, &table);
  return factory;
}
