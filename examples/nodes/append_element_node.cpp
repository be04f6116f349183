// AppendElementNode: a small node for authors to start from.
//
// It takes an XML message, appends one element holding a fixed text to the body's root tag and
// sends the result on. With ElementName "checkedBy" and Text "sample", the message
//   <message><uuid>...</uuid></message>
// leaves as
//   <message><uuid>...</uuid><checkedBy>sample</checkedBy></message>
//
//   attributes  ElementName  name of the appended element (default "note"); must not be empty
//               Text         its text (default empty)
//   terminals   in           the message arrives here
//               out          the changed copy goes on here
//               failure      a message without an XML body goes here unchanged; when nothing is
//                            attached to it, the node raises a broker exception instead
//
// The library is written only against tamrisk/plugin_api.h and links nothing of tamrisk: the
// broker functions (cni*, cci*) are resolved from the flow host when it loads the library.
#include <cstring>
#include <new>
#include <string>

#include "tamrisk/plugin_api.h"

namespace {

// The interface speaks UTF-16 (CciChar). u"..." literals have the same size and order.
using Text16 = std::u16string;
const CciChar* cci(const Text16& s) { return reinterpret_cast<const CciChar*>(s.c_str()); }
Text16 text16(const CciChar* s) { return Text16(reinterpret_cast<const char16_t*>(s)); }

const Text16 kFactoryName = u"SampleNodesFactory";
const Text16 kClassName = u"AppendElementNode";
const Text16 kCatalogue = u"SampleNodes";  // message source of our log entries and exceptions

// Message numbers of our log entries and exceptions.
constexpr int kMsgBadAttribute = 1;
constexpr int kMsgNoXmlBody = 2;
constexpr int kMsgNoMessage = 3;
constexpr int kMsgNotDefined = 4;

// The attributes, in the order getAttributeName reports them.
const Text16 kElementName = u"ElementName";
const Text16 kText = u"Text";
// Set by the broker on every node after createNodeContext; not reported as one of ours.
const Text16 kLabel = u"label";

// Answers of the attribute functions: 0, CNI_ATTRIBUTE_BUFFER_TOO_SMALL, CNI_ATTRIBUTE_NOT_FOUND.
constexpr int kAttributeOk = 0;

// One node of the flow. The broker may run evaluate on several threads at once for the same
// node, so evaluate only reads the context; attributes are set while the flow is deployed.
struct AppendElementNode {
  CciTerminal* out = nullptr;
  CciTerminal* failure = nullptr;
  Text16 label;
  Text16 elementName = u"note";
  Text16 text;
};

// UTF-8 copy of a CciChar text, for log inserts and exception texts (8-bit strings).
std::string utf8(const Text16& s) {
  int rc = CCI_SUCCESS;
  int length = cciUcsToMbs(&rc, cci(s), nullptr, 0, CCI_CODEPAGE_UTF8);  // measure first
  if (length < 0) return "?";
  std::string result(static_cast<size_t>(length) + 1, '\0');
  cciUcsToMbs(&rc, cci(s), result.data(), length + 1, CCI_CODEPAGE_UTF8);
  result.resize(static_cast<size_t>(length));
  return result;
}

// ---- The node function table: what the broker calls ---------------------------------------

// Called once per node of this class in a flow: make the terminals and our own record.
CciContext* createNodeContext(CciFactory*, CciChar* className, CciNode* node) {
  if (text16(className) != kClassName) return nullptr;  // a class we did not define
  auto* self = new (std::nothrow) AppendElementNode;
  if (self == nullptr) return nullptr;  // the broker reports the node as not created
  cniCreateInputTerminal(nullptr, node, cci(u"in"));
  self->out = cniCreateOutputTerminal(nullptr, node, cci(u"out"));
  self->failure = cniCreateOutputTerminal(nullptr, node, cci(u"failure"));
  return self;
}

// Called when the flow is taken down; the context is ours to free.
void deleteNodeContext(CciContext* context) { delete static_cast<AppendElementNode*>(context); }

// The broker asks for the names of our attributes with index 0, 1, ... until we answer non-zero.
int getAttributeName(CciContext*, int index, CciChar* buffer, int bufferSize) {
  const Text16* names[] = {&kElementName, &kText};
  if (index < 0 || index >= 2) return CNI_ATTRIBUTE_NOT_FOUND;
  size_t bytes = (names[index]->size() + 1) * sizeof(CciChar);
  if (bufferSize < 0 || static_cast<size_t>(bufferSize) < bytes)
    return CNI_ATTRIBUTE_BUFFER_TOO_SMALL;
  std::memcpy(buffer, cci(*names[index]), bytes);
  return kAttributeOk;
}

// Called for each attribute the flow file gives (after the label). A value we cannot use is a
// configuration exception: the broker refuses to deploy the flow and shows our text.
int setAttribute(CciContext* context, CciChar* name, CciChar* value) {
  auto* self = static_cast<AppendElementNode*>(context);
  Text16 n = text16(name), v = text16(value);
  if (n == kLabel) {
    self->label = v;
  } else if (n == kText) {
    self->text = v;
  } else if (n == kElementName) {
    if (v.empty()) {
      std::string label = utf8(self->label);
      cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, __FILE__, __LINE__, "setAttribute",
                        cci(kCatalogue), kMsgBadAttribute,
                        "AppendElementNode: ElementName must not be empty", label.c_str(),
                        "ElementName", nullptr);
    }
    self->elementName = v;
  } else {
    return CNI_ATTRIBUTE_NOT_FOUND;
  }
  return kAttributeOk;
}

// Copies the attribute's value into buffer (bufsize in bytes); CNI_ATTRIBUTE_BUFFER_TOO_SMALL asks
// for a larger buffer.
int getAttribute(CciContext* context, CciChar* name, CciChar* buffer, int bufsize) {
  auto* self = static_cast<AppendElementNode*>(context);
  Text16 n = text16(name);
  const Text16* value = n == kElementName ? &self->elementName : n == kText ? &self->text : nullptr;
  if (value == nullptr) return CNI_ATTRIBUTE_NOT_FOUND;
  size_t bytes = (value->size() + 1) * sizeof(CciChar);
  if (bufsize < 0 || static_cast<size_t>(bufsize) < bytes) return CNI_ATTRIBUTE_BUFFER_TOO_SMALL;
  std::memcpy(buffer, cci(*value), bytes);
  return kAttributeOk;
}

// The body's root tag: the first name element under the XML body folder (the last child of
// Root), or null when the message has no XML body.
CciElement* xmlRootTag(CciMessage* message) {
  int rc = CCI_SUCCESS;
  CciElement* body = cniLastChild(&rc, cniRootElement(&rc, message));
  if (body == nullptr || cniElementType(&rc, body) != CNI_XML_BODY_ELEMENT_TYPE) return nullptr;
  return cniSearchFirstChild(&rc, body, CCI_COMPARE_MODE_TYPE, CCI_ELEMENT_TYPE_NAME, nullptr);
}

// Called for every message that reaches "in". The input message belongs to the broker and is
// not changed: the node builds a copy, changes that, propagates it and deletes it.
void evaluate(CciContext* context, CciMessage* destinationList, CciMessage* exceptionList,
              CciMessage* message) {
  auto* self = static_cast<const AppendElementNode*>(context);
  int rc = CCI_SUCCESS;

  if (xmlRootTag(message) == nullptr) {
    if (!cniIsTerminalAttached(&rc, self->failure)) {
      // Raising ends this message's unit of work: the flow host backs it out.
      std::string label = utf8(self->label);
      cciThrowException(nullptr, CCI_RECOVERABLE_EXCEPTION, __FILE__, __LINE__, "evaluate",
                        cci(kCatalogue), kMsgNoXmlBody,
                        "AppendElementNode: the message has no XML body", label.c_str(), nullptr);
    }
    cniPropagate(&rc, self->failure, destinationList, exceptionList, message);
    // A node downstream raised an exception: pass it on to our caller unchanged.
    if (rc == CCI_EXCEPTION) cciRethrowLastException(nullptr);
    return;
  }

  CciMessage* copy = cniCreateMessage(&rc, cniGetMessageContext(&rc, message));
  if (copy == nullptr) {
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE__, __LINE__, "evaluate", cci(kCatalogue),
                      kMsgNoMessage, "AppendElementNode: no output message", nullptr);
  }
  cniCopyElementTree(&rc, cniRootElement(&rc, message), cniRootElement(&rc, copy));
  CciElement* tag = cniCreateElementAsLastChild(&rc, xmlRootTag(copy));
  cniSetElementType(&rc, tag, CCI_ELEMENT_TYPE_NAME);
  cniSetElementName(&rc, tag, cci(self->elementName));
  if (!self->text.empty()) {
    // An XML tag's text is a nameless value element under it.
    CciElement* value = cniCreateElementAsLastChild(&rc, tag);
    cniSetElementType(&rc, value, CCI_ELEMENT_TYPE_VALUE);
    cniSetElementCharacterValue(&rc, value, cci(self->text), static_cast<int>(self->text.size()));
  }
  cniPropagate(&rc, self->out, destinationList, exceptionList, copy);
  int propagated = rc;
  cniDeleteMessage(nullptr, copy);  // before any rethrow, which does not return
  if (propagated == CCI_EXCEPTION) cciRethrowLastException(nullptr);
}

// The broker keeps a pointer to the table: it lives as long as the library.
CniNodeFunctionTable functionTable = {0,
                                      {'N', 'V', 'F', 'T'},
                                      CNI_FUNCTION_TABLE_VERSION,
                                      createNodeContext,
                                      deleteNodeContext,
                                      getAttributeName,
                                      setAttribute,
                                      getAttribute,
                                      evaluate,
                                      nullptr};

}  // namespace

// The library's one exported symbol: the broker calls it once after loading the library.
// A library may define several classes on its factory; the broker then creates nodes of them by
// class name through the table given for each.
extern "C" __attribute__((visibility("default"))) CciFactory* bipGetMessageflowNodeFactory() {
  int rc = CCI_SUCCESS;
  CciFactory* factory = cniCreateNodeFactory(&rc, cci(kFactoryName));
  if (factory == nullptr) return nullptr;
  cniDefineNodeClass(&rc, factory, cci(kClassName), &functionTable);
  if (rc != CCI_SUCCESS) {
    // Logged rather than thrown: the library still loads, and the flow file naming the class
    // fails with "unknown node class".
    cciLog(nullptr, CCI_LOG_ERROR, __FILE__, __LINE__, "bipGetMessageflowNodeFactory",
           cci(kCatalogue), kMsgNotDefined, "AppendElementNode could not be defined", nullptr);
  }
  return factory;
}
