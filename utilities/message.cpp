/*
 * Copies one message's element tree into another, tests a message for an XML body, and looks up a
 * message flow by name in a linked list. The three functions do not call each other and keep no
 * state. Each reports failure only through its result, with the details going to the trace.
 */
#include "utilities/message.h"

#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/names.h"

using namespace tamrisk::utilities;

// Both roots are fetched before anything is copied, so a root failure leaves the target untouched.
// Note the argument order: this function takes the target first, while cniCopyElementTree takes
// the source first.
extern "C" int copyMessage(CciMessage* newMsg, CciMessage* oldMsg) {
  TRACE_FUNCTION("copyMessage");
  TRACE_ENTRY("newMsg=%.8x, oldMsg=%.8x", TRACE_PTR(newMsg), TRACE_PTR(oldMsg));
  int rc = 0;
  CciElement* newRoot = cniRootElement(&rc, newMsg);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("cniRootElement for new message FAILED");
    TRACE_RETURN_INT(1, TT_FAILED_TO_GET_MESSAGE_ROOT);
    return TT_FAILED_TO_GET_MESSAGE_ROOT;
  }
  CciElement* oldRoot = cniRootElement(&rc, oldMsg);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("cniRootElement for old message FAILED");
    TRACE_RETURN_INT(2, TT_FAILED_TO_GET_MESSAGE_ROOT);
    return TT_FAILED_TO_GET_MESSAGE_ROOT;
  }
  cniCopyElementTree(&rc, oldRoot, newRoot);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to copy old message to new message");
    TRACE_RETURN_INT(3, TT_FAILED_TO_COPY_MESSAGE);
    return TT_FAILED_TO_COPY_MESSAGE;
  }
  TRACE_INFO_LINE("Old message successfully copied to new");
  TRACE_RETURN_INT(4, TT_SUCCESS);
  return TT_SUCCESS;
}

// FALSE covers a body of another type, an empty Root and a failed root lookup alike; only the
// trace tells them apart.
extern "C" bool_t messageBodyIsXML(CciMessage* message) {
  TRACE_FUNCTION("messageBodyIsXML");
  TRACE_ENTRY("message=%.8x", TRACE_PTR(message));
  bool_t result = FALSE;
  int rc = 0;
  CciElement* root = cniRootElement(&rc, message);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("cniRootElement for message FAILED");
    TRACE_RETURN_TYPE(1, "bool_t", &result);
    return result;
  }
  CciElement* body = cniLastChild(&rc, root);
  if (body == nullptr) {
    TRACE_ERROR_LINE("Failed to address last child (cniLastChild rc=%d)", rc);
    TRACE_RETURN_TYPE(2, "bool_t", &result);
    return result;
  }
  if (cniElementType(&rc, body) == CNI_XML_BODY_ELEMENT_TYPE) {
    TRACE_INFO_LINE("Message body is XML format");
    result = TRUE;
  }
  TRACE_RETURN_TYPE(3, "bool_t", &result);
  return result;
}

// The anchor's own name is never compared. A null anchor or an empty list gives null, and with
// duplicate names the entry nearest the anchor wins.
extern "C" messageFlow_t* findMessageFlow(const CciChar* name, messageFlow_t* anchorP) {
  TRACE_FUNCTION("findMessageFlow");
  TRACE_ENTRY("name=%S", traceText(name));
  messageFlow_t* result = nullptr;
  for (messageFlow_t* entry = anchorP != nullptr ? anchorP->next : nullptr; entry != nullptr;
       entry = entry->next) {
    TRACE_INFO_LINE("Processing message flow entry at %.8x", TRACE_PTR(entry));
    if (UCcmp(entry->name, name) == 0) {
      TRACE_INFO_LINE("Found a match");
      result = entry;
      break;
    }
  }
  TRACE_RETURN_TYPE(1, "messageFlow_t *", &result);
  return result;
}
