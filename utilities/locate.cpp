/*
 * Finds, creates and removes elements of a broker message tree. locateElementInMessage reads the
 * first word of a dotted path to choose a tree and hands the rest to locateElementInTree, which
 * resolves one component per call and recurses for what follows. A missing component is made by
 * createMissingElement, either as a plain child or, right below the root, as a new body after a
 * call to deleteMessageBody. getMessageElement is the second way in, by match type instead of
 * path, and deleteMessageBody relies on it to find the MQMD.
 */
#include "utilities/locate.h"

#include <cstdio>

#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/names.h"

using namespace tamrisk::utilities;

namespace {

/* The working copy of the remaining path: a fixed buffer of this many units, terminator included.
 */
constexpr int kWorkingCopyUnits = 257;

// Serves the entry traces only. A null pointer has its own label because callers may leave the
// type out, in which case locateElementInTree picks one itself.
const char* elementTypePText(const ElementType* elementTypeP) {
  if (elementTypeP == nullptr) return "null";
  switch (*elementTypeP) {
    case ELEMENT_TYPE_NAME:
      return "ELEMENT_TYPE_NAME";
    case ELEMENT_TYPE_VALUE:
      return "ELEMENT_TYPE_VALUE";
    default:
      return "ELEMENT_TYPE_NAME_VALUE";
  }
}

// Maps the caller's 1, 2 and 3 to the broker's own constants; the two sets must not be mixed. A
// value outside the three becomes 0.
int brokerTypeFor(ElementType elementType) {
  switch (elementType) {
    case ELEMENT_TYPE_NAME:
      return CCI_ELEMENT_TYPE_NAME;
    case ELEMENT_TYPE_VALUE:
      return CCI_ELEMENT_TYPE_VALUE;
    case ELEMENT_TYPE_NAME_VALUE:
      return CCI_ELEMENT_TYPE_NAME_VALUE;
    default:
      return 0;
  }
}

// Takes the broker's constants, not the ElementType values that elementTypePText takes.
const char* brokerTypeText(int elementType) {
  switch (elementType) {
    case CCI_ELEMENT_TYPE_NAME:
      return "CCI_ELEMENT_TYPE_NAME";
    case CCI_ELEMENT_TYPE_VALUE:
      return "CCI_ELEMENT_TYPE_VALUE";
    case CCI_ELEMENT_TYPE_NAME_VALUE:
      return "CCI_ELEMENT_TYPE_NAME_VALUE";
    default:
      return "CCI_ELEMENT_TYPE_UNKNOWN";
  }
}

/* The MQMD field a match type names: the name searched for and the labels of the trace lines. */
struct MqmdField {
  const CciChar* name;
  const char* missingLabel;
  const char* foundLabel;
};

// getMessageElement deals with the destination types, BODY and MQMD before it calls this, so the
// default is reached only by a number outside the enumeration. The two labels differ only for the
// ids, as in "Message Id" when missing and "MsgId" when found.
MqmdField mqmdFieldFor(MatchType matchType) {
  switch (matchType) {
    case MESSAGE_ID:
      return {MSG_ID_VAL, "Message Id", "MsgId"};
    case CORREL_ID:
      return {CORREL_ID_VAL, "Correl Id", "CorrelId"};
    case REPLY_TO_QUEUE:
      return {REPLY_TO_Q_VAL, "ReplyToQ", "ReplyToQ"};
    case REPLY_TO_QUEUE_MANAGER:
      return {REPLY_TO_QMGR_VAL, "ReplyToQMgr", "ReplyToQMgr"};
    case PUT_APPL_NAME:
      return {PUT_APPL_NAME_VAL, "PutApplName", "PutApplName"};
    default:
      return {EMPTY_VAL, "?", "?"};
  }
}

/* A missing path component: a new XML or BLOB body when the walk stands right below a tree's root,
 * otherwise a plain child. */
CciElement* createMissingElement(CciMessage* message, CciElement* currentElement,
                                 const CciChar* name, int brokerType,
                                 bool_t firstElementUnderRoot) {
  const bool isXml = UCcmp(name, XML_VAL) == 0;
  const bool isBlob = !isXml && UCcmp(name, BLOB_VAL) == 0;
  // Deeper down, XML and BLOB are ordinary names; only the first component below the root can
  // stand for a body. The broker type applies to plain children alone, since a body is created
  // through a parser.
  if (!firstElementUnderRoot || (!isXml && !isBlob)) {
    return createChildElement(currentElement, name, brokerType);
  }
  // Only one body per message: whatever follows the MQMD goes before the new body is made.
  deleteMessageBody(message);
  int rc = 0;
  // The parser argument decides the kind of body: a BLOB body is made with NONE_VAL, not with its
  // own name.
  CciElement* body =
      cniCreateElementAsLastChildUsingParser(&rc, currentElement, isXml ? XML_VAL : NONE_VAL);
  if (rc != CCI_SUCCESS) {
    if (isXml) {
      TRACE_ERROR_LINE(
          "Failed to create new message XML body (cniCreateElementAsLastChildUsingParser rc=%d)",
          rc);
    } else {
      TRACE_ERROR_LINE(
          "Failed to create new message BLOB body (cniCreateElementAsLastChildUsingParser rc=%d)",
          rc);
    }
    return nullptr;
  }
  if (isXml) {
    TRACE_INFO_LINE("New XML message body created at %.8x", TRACE_PTR(body));
  } else {
    TRACE_INFO_LINE("New BLOB message body created at %.8x", TRACE_PTR(body));
  }
  return body;
}

}  // namespace

const char* tamrisk::utilities::matchTypeText(int matchType) {
  switch (matchType) {
    case MESSAGE_ID:
      return "MESSAGE_ID";
    case CORREL_ID:
      return "CORREL_ID";
    case REPLY_TO_QUEUE:
      return "REPLY_TO_QUEUE";
    case REPLY_TO_QUEUE_MANAGER:
      return "REPLY_TO_QUEUE_MANAGER";
    case MQMD:
      return "MQMD";
    case BODY:
      return "BODY";
    case DESTINATION:
      return "DESTINATION";
    case MQ_DESTINATION_LIST:
      return "MQ_DESTINATION_LIST";
    case DESTINATION_DATA:
      return "DESTINATION_DATA";
    case PUT_APPL_NAME:
      return "PUT_APPL_NAME";
    default:
      return "unknown";
  }
}

// Returns the element at the path, or null if the path names no tree, a component is missing and
// may not be created, or a broker call fails. elementCreatedP is written only once the walk enters
// locateElementInTree, so for a bare tree name it keeps the value the caller gave it.
extern "C" CciElement* locateElementInMessage(CciMessage* message, const CciChar* elementName,
                                              bool_t createElement, ElementType* elementTypeP,
                                              int* elementCreatedP) {
  TRACE_FUNCTION("locateElementInMessage");
  TRACE_ENTRY("message=%.8x, elementName=%S, createElement=%s, elementTypeP=%s", TRACE_PTR(message),
              traceText(elementName), TRACE_BOOL(createElement), elementTypePText(elementTypeP));
  // Kept in a variable even where null is returned, because the return trace takes its address.
  CciElement* result = nullptr;
  CciElement* root = nullptr;
  int wordLength = 0;
  int rc = 0;

  // Compares only the leading word, so that "Root" and "Root.XML" both pass; wordLength then lets
  // the length test below tell the two apart.
  if (UCncmp(elementName, ROOT_VAL, ROOT_VAL.length()) == 0) {
    root = cniRootElement(&rc, message);
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("cniRootElement for message FAILED");
      // The exits of a function are numbered, so the trace shows which return was taken. A new
      // exit needs a number of its own.
      TRACE_RETURN_TYPE(1, "CciElement *", &result);
      return nullptr;
    }
    TRACE_INFO_LINE("Addressed  message root element at %.8x", TRACE_PTR(root));
    wordLength = ROOT_VAL.length();
  } else if (UCncmp(elementName, ENVIRONMENT_VAL, ENVIRONMENT_VAL.length()) == 0) {
    // The environment is a message in its own right, so its root takes two steps: first that
    // message, then its root element.
    CciMessage* environment = cniGetEnvironmentMessage(&rc, message);
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("cniGetEnvironmentMessage for message FAILED");
      TRACE_RETURN_TYPE(2, "CciElement *", &result);
      return nullptr;
    }
    root = cniRootElement(&rc, environment);
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("cniRootElement for message FAILED");
      TRACE_RETURN_TYPE(3, "CciElement *", &result);
      return nullptr;
    }
    wordLength = ENVIRONMENT_VAL.length();
  } else {
    TRACE_RETURN_TYPE(4, "CciElement *", &result);
    return nullptr;
  }

  // The path is the tree's name and nothing more, so the root itself is the answer; it is never
  // created.
  if (UClen(elementName) <= wordLength) {
    result = root;
    TRACE_RETURN_TYPE(5, "CciElement *", &result);
    return result;
  }
  const CciChar* separator = UCchr(elementName, SEPARATOR_VAL);
  if (separator == nullptr) {
    // "Rootless", "Environmental": a longer word, not a path into either tree.
    TRACE_ERROR_LINE("Element path '%S' names no tree", elementName);
    TRACE_RETURN_TYPE(6, "CciElement *", &result);
    return nullptr;
  }
  // For "Root.XML.message" this passes on "XML.message". The TRUE marks the first component as
  // standing right below the root, where a missing XML or BLOB becomes a new body.
  result = locateElementInTree(message, root, separator + 1, createElement, elementTypeP, TRUE,
                               elementCreatedP);
  TRACE_RETURN_TYPE(7, "CciElement *", &result);
  return result;
}

// Resolves the first component below currentElement, then calls itself with the found or created
// element and the rest of the path. With "message.uuid" the first call handles "message" and the
// second "uuid", which ends the walk because nothing follows it.
extern "C" CciElement* locateElementInTree(CciMessage* message, CciElement* currentElement,
                                           const CciChar* elementNameAndPath, bool_t createElement,
                                           ElementType* elementTypeP, bool_t firstElementUnderRoot,
                                           int* elementCreatedP) {
  TRACE_FUNCTION("locateElementInTree");
  TRACE_ENTRY(
      "message=%.8x, currentElement=%.8x, elementNameAndPath=%S, createElement=%s, "
      "elementType=%s, firstElementUnderRoot=%s",
      TRACE_PTR(message), TRACE_PTR(currentElement), traceText(elementNameAndPath),
      TRACE_BOOL(createElement), elementTypePText(elementTypeP), TRACE_BOOL(firstElementUnderRoot));
  CciElement* result = nullptr;
  // Cleared again at each level of the recursion, so what the caller finally reads concerns the
  // last component reached, not the ones above it.
  if (elementCreatedP != nullptr) *elementCreatedP = 0;

  // At most 256 units fit beside the terminator. The path only gets shorter on the way down, so
  // this refusal can come only in the outermost call, before anything has been created.
  const int remaining = UClen(elementNameAndPath);
  if (remaining >= kWorkingCopyUnits) {
    TRACE_ERROR_LINE("Element path of %d characters is longer than %d, returning NULL", remaining,
                     kWorkingCopyUnits - 1);
    TRACE_RETURN_TYPE(1, "CciElement *", &result);
    return nullptr;
  }
  CciChar name[kWorkingCopyUnits];
  name[0] = 0;
  if (elementNameAndPath != nullptr) UCcpy(name, elementNameAndPath);
  const CciChar* rest = nullptr;
  // The cut is made in the working copy because the caller's string is const, while rest points
  // into the original. For "message.uuid" the separator is at offset 7, so rest starts at offset
  // 8, "uuid".
  if (CciChar* separator = UCchr(name, SEPARATOR_VAL); separator != nullptr) {
    *separator = 0;
    rest = elementNameAndPath + (separator - name) + 1;
  }

  int rc = 0;
  CciElement* element =
      cniSearchFirstChild(&rc, currentElement, CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_NAME, name);
  // A missing component is recognised by the null result; rc is not consulted.
  if (element == nullptr) {
    if (!createElement) {
      TRACE_INFO_LINE("Requested element not found in message, returning NULL");
      TRACE_RETURN_TYPE(2, "CciElement *", &result);
      return nullptr;
    }
    // Set before the attempt, so 1 together with a null result means that creation was tried and
    // failed. Callers have to look at the result as well.
    if (elementCreatedP != nullptr) *elementCreatedP = 1;
    TRACE_INFO_LINE("Requested element not found in message, creating element");
    // By default a component with more path below it becomes a pure name and the last one a name
    // with a value. With "a.b" missing entirely, a gets CCI_ELEMENT_TYPE_NAME and b
    // CCI_ELEMENT_TYPE_NAME_VALUE. A type given by the caller replaces this for each plain child
    // created on the way, not only the last.
    int brokerType = rest != nullptr ? CCI_ELEMENT_TYPE_NAME : CCI_ELEMENT_TYPE_NAME_VALUE;
    if (elementTypeP != nullptr) brokerType = brokerTypeFor(*elementTypeP);
    element =
        createMissingElement(message, currentElement, name, brokerType, firstElementUnderRoot);
    // Elements that outer calls have already created stay in the tree.
    if (element == nullptr) {
      TRACE_RETURN_TYPE(3, "CciElement *", &result);
      return nullptr;
    }
  } else {
    TRACE_INFO_LINE("Element '%S' located at %.8x", name, TRACE_PTR(element));
  }

  if (rest == nullptr) {
    TRACE_INFO_LINE("End of path reached, returning element located at %.8x", TRACE_PTR(element));
    result = element;
    TRACE_RETURN_TYPE(4, "CciElement *", &result);
    return result;
  }
  // FALSE because the next component is no longer right below the root: an XML or BLOB there is
  // created as a plain child.
  result = locateElementInTree(message, element, rest, createElement, elementTypeP, FALSE,
                               elementCreatedP);
  TRACE_INFO_LINE("Returning element located at %.8x", TRACE_PTR(result));
  TRACE_RETURN_TYPE(5, "CciElement *", &result);
  return result;
}

// Handles the types in three groups: the destination folders, the body, and the MQMD with its
// fields. It never creates anything; whatever is missing on the way gives null.
extern "C" CciElement* getMessageElement(CciMessage* message, MatchType matchType) {
  TRACE_FUNCTION("getMessageElement");
  TRACE_ENTRY("message=%.8x, matchType=%s", TRACE_PTR(message), matchTypeText(matchType));
  void* result = nullptr;
  int rc = 0;
  CciElement* root = cniRootElement(&rc, message);

  // The three types name successive levels of one branch, Destination, MQDestinationList and
  // DestinationData, so a single descent serves them all and stops at the level asked for.
  if (matchType == DESTINATION || matchType == MQ_DESTINATION_LIST ||
      matchType == DESTINATION_DATA) {
    CciElement* destination = cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME,
                                                  CCI_ELEMENT_TYPE_NAME, DESTINATION_VAL);
    if (destination == nullptr) {
      TRACE_ERROR_LINE("Destination not found in message");
      TRACE_RETURN_TYPE(1, "void *", &result);
      return nullptr;
    }
    if (matchType == DESTINATION) {
      result = destination;
      TRACE_RETURN_TYPE(2, "void *", &result);
      return destination;
    }
    CciElement* list = cniSearchFirstChild(&rc, destination, CCI_COMPARE_MODE_NAME,
                                           CCI_ELEMENT_TYPE_NAME, MQ_DESTINATION_LIST_VAL);
    if (list == nullptr) {
      TRACE_ERROR_LINE("MQDestinationList not found in message");
      TRACE_RETURN_TYPE(3, "void *", &result);
      return nullptr;
    }
    if (matchType == MQ_DESTINATION_LIST) {
      result = list;
      TRACE_RETURN_TYPE(4, "void *", &result);
      return list;
    }
    CciElement* first = cniSearchFirstChild(&rc, list, CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_NAME,
                                            DESTINATION_DATA_VAL);
    if (first == nullptr) {
      TRACE_ERROR_LINE("DestinationData not found in message");
      TRACE_RETURN_TYPE(5, "void *", &result);
      return nullptr;
    }
    TRACE_INFO_LINE("First DestinationData element located at %.8x", TRACE_PTR(first));
    if (TRACE_ON(TRACE_INFO)) {
      // The walk over the other entries only feeds the trace.
      for (CciElement* next = cniSearchNextSibling(&rc, first, CCI_COMPARE_MODE_NAME,
                                                   CCI_ELEMENT_TYPE_NAME, DESTINATION_DATA_VAL);
           next != nullptr;
           next = cniSearchNextSibling(&rc, next, CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_NAME,
                                       DESTINATION_DATA_VAL)) {
        TraceMidArgs("Next DestinationData element located at %.8x", TRACE_PTR(next));
      }
    }
    result = first;
    TRACE_RETURN_TYPE(6, "void *", &result);
    return first;
  }

  if (matchType == BODY) {
    // The body is found by position, as the last child of the root, whatever its name. Callers
    // that need a certain kind of body must check the name themselves.
    CciElement* last = cniLastChild(&rc, root);
    if (last == nullptr) {
      TRACE_ERROR_LINE("Failed to address last child (cniLastChild rc=%d)", rc);
      TRACE_RETURN_TYPE(7, "void *", &result);
      return nullptr;
    }
    const ElementName name(last);
    // A last child without a name is not accepted as a body.
    if (!name.present()) {
      TRACE_ERROR_LINE("Element has no name");
      TRACE_RETURN_TYPE(8, "void *", &result);
      return nullptr;
    }
    TRACE_INFO_LINE("element name is %S", name.get());
    result = last;
    TRACE_RETURN_TYPE(9, "void *", &result);
    return last;
  }

  // Both the MQMD itself and its fields need this folder, so its absence ends the search for
  // either.
  CciElement* mqmd =
      cniSearchFirstChild(&rc, root, CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_NAME, MQMD_VAL);
  if (mqmd == nullptr) {
    TRACE_ERROR_LINE("MQMD not found in message");
    TRACE_RETURN_TYPE(10, "void *", &result);
    return nullptr;
  }
  if (matchType == MQMD) {
    result = mqmd;
    TRACE_RETURN_TYPE(11, "void *", &result);
    return mqmd;
  }
  const MqmdField field = mqmdFieldFor(matchType);
  // The fields are searched for as name-value elements, unlike the folders above, which are pure
  // names.
  CciElement* element = cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME,
                                            CCI_ELEMENT_TYPE_NAME_VALUE, field.name);
  if (element == nullptr) {
    TRACE_ERROR_LINE("%s not found in MQMD", field.missingLabel);
    TRACE_RETURN_TYPE(12, "void *", &result);
    return nullptr;
  }
  TRACE_INFO_LINE("%s element located at %.8x", field.foundLabel, TRACE_PTR(element));
  result = element;
  TRACE_RETURN_TYPE(13, "void *", &result);
  return element;
}

// Detaches everything that follows the MQMD under the root and leaves the MQMD and what precedes
// it alone. A message with nothing after the MQMD counts as success; one without an MQMD is
// refused, since there is then no point to delete from.
extern "C" int deleteMessageBody(CciMessage* message) {
  TRACE_FUNCTION("deleteMessageBody");
  TRACE_ENTRY("message=%.8x", TRACE_PTR(message));
  CciElement* mqmd = getMessageElement(message, MQMD);
  if (mqmd == nullptr) {
    TRACE_ERROR_LINE("Failed to address MQMD element");
    TRACE_RETURN_INT(1, TT_FAILED_TO_GET_MESSAGE_MQMD);
    return TT_FAILED_TO_GET_MESSAGE_MQMD;
  }
  int rc = 0;
  // Each round asks again for the sibling after the MQMD, because a detached element no longer
  // leads to the rest. With A and B following, A is detached, B moves up and is detached next, and
  // then the loop ends.
  for (CciElement* sibling = cniNextSibling(&rc, mqmd); sibling != nullptr;
       sibling = cniNextSibling(&rc, mqmd)) {
    if (TRACE_ON(TRACE_INFO)) {
      const ElementName name(sibling);
      if (name.present()) {
        TraceMidArgs("Deleting element with name %S", name.get());
      } else {
        TraceMidArgs("Deleting element with no name");
      }
    }
    cniDetach(&rc, sibling);
    // The loop has to stop here: a sibling that could not be detached would be found again in the
    // next round, without end.
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("Failed to detach sibling element (cniDetach rc=%d)", rc);
      TRACE_RETURN_INT(2, TT_FAILED_TO_DELETE_MESSAGE_BODY);
      return TT_FAILED_TO_DELETE_MESSAGE_BODY;
    }
  }
  TRACE_RETURN_INT(3, TT_SUCCESS);
  return TT_SUCCESS;
}

// Works in a fixed order: append the child, name it, set its type. Both the broker's return code
// and a null child count as failure to create.
extern "C" CciElement* createChildElement(CciElement* parentElementP, const CciChar* elementName,
                                          int elementType) {
  TRACE_FUNCTION("createChildElement");
  TRACE_ENTRY("parentElementP=%.8x, elementName=%S, elementType=%s", TRACE_PTR(parentElementP),
              traceText(elementName), brokerTypeText(elementType));
  CciElement* result = nullptr;
  // Affects only the wording of the trace below; an unknown type is still passed to the broker,
  // which decides whether to take it.
  const bool knownType = elementType == CCI_ELEMENT_TYPE_NAME ||
                         elementType == CCI_ELEMENT_TYPE_VALUE ||
                         elementType == CCI_ELEMENT_TYPE_NAME_VALUE;
  int rc = 0;
  CciElement* child = cniCreateElementAsLastChild(&rc, parentElementP);
  if (rc != CCI_SUCCESS || child == nullptr) {
    TRACE_ERROR_LINE("Failed to create child element (cniCreateElementAsLastChild rc=%d)", rc);
    TRACE_RETURN_TYPE(1, "CciElement *", &result);
    return nullptr;
  }
  // A pure value has no name, so a name given with that type is ignored. With the other types a
  // null name leaves the child unnamed.
  if (elementType != CCI_ELEMENT_TYPE_VALUE && elementName != nullptr) {
    cniSetElementName(&rc, child, elementName);
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("Failed to set child element name (cniSetElementName rc=%d)", rc);
      TRACE_RETURN_TYPE(2, "CciElement *", &result);
      return nullptr;
    }
  }
  cniSetElementType(&rc, child, elementType);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set child element type (cniSetElementType rc=%d)", rc);
    TRACE_RETURN_TYPE(3, "CciElement *", &result);
    return nullptr;
  }
  if (TRACE_ON(TRACE_INFO)) {
    char typeText[24];
    if (knownType) {
      TraceMidArgs("Child element type set to %s", brokerTypeText(elementType));
    } else {
      // An unknown type is shown as a number: " (0x", eight digits and ")" take 13 characters, 14
      // with the terminator, within the 24 of the buffer.
      snprintf(typeText, sizeof typeText, " (0x%.8x)", static_cast<unsigned int>(elementType));
      TraceMidArgs("Child element type set to %s", typeText);
    }
  }
  result = child;
  TRACE_RETURN_TYPE(4, "CciElement *", &result);
  return result;
}
