// The evaluation pipeline of a UuidCreateNode and the storing of the UUID in a syntax element.
#include "node/create.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "node/internal.h"
#include "node/tamrisk.h"
#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/hex.h"
#include "utilities/locate.h"
#include "utilities/message.h"

namespace {

// The three sizes hang together: 16 bytes give 32 hex digits, and four hyphens bring the separated
// form to 36. None of them counts a terminator, so buffers for the text add one.
constexpr int kUuidBytes = 16;
constexpr int kPlainTextLength = 32;
constexpr int kSeparatedTextLength = 36;
// Largest existing value, in bytes, that is rewritten from the stack buffer. At two bytes per unit
// this covers character values of up to 5000 characters; anything longer goes to the heap.
constexpr int kWorkingBufferBytes = 10000;

// Owns the output message of one evaluation: released on every path, also when a broker exception
// passes through on its way back to the broker.
class OutputMessage {
 public:
  // Takes over the message: from here on only release() or the destructor deletes it. Copying is
  // disabled because two owners would delete the same message twice.
  explicit OutputMessage(CciMessage* message) : message_(message) {}
  ~OutputMessage() { release(); }
  OutputMessage(const OutputMessage&) = delete;
  OutputMessage& operator=(const OutputMessage&) = delete;
  CciMessage* get() const { return message_; }
  // Clearing the pointer makes a second call do nothing, so callers can release early and still
  // let the destructor run. After this, get() returns null and the message must not be used.
  void release() {
    if (message_ == nullptr) return;
    int rc = 0;
    cniDeleteMessage(&rc, message_);
    message_ = nullptr;
  }

 private:
  CciMessage* message_;
};

bool beginsWith(const CciChar* text, const CciChar* prefix) {
  return UCncmp(text, prefix, UClen(prefix)) == 0;
}

// The configured path as the walk must see it in a message whose body is XML: every path outside
// the MQMD, the properties and the XML body is taken to mean the XML body.
void addXmlQualifier(CciChar* path) {
  if (beginsWith(path, ROOT_DOT_MQMD_DOT_VAL) || beginsWith(path, ROOT_DOT_PROPERTIES_DOT_VAL)) {
    return;
  }
  TRACE_INFO_LINE("Checking path '%S' for XML qualifier", path);
  // A path that already names the XML body is left alone, so running this twice changes nothing
  // more.
  if (beginsWith(path, ROOT_DOT_XML_DOT_VAL)) return;
  TRACE_INFO_LINE("Adding XML qualifier to path");
  CciChar rewritten[EVALUATION_PATH_UNITS];
  // The two copies share one limit: the second may use only what the first left of
  // EVALUATION_PATH_UNITS - 1, which keeps a unit free for the terminator.
  int used =
      tamrisk_node::copyUnitsBounded(rewritten, ROOT_DOT_XML_DOT_VAL, EVALUATION_PATH_UNITS - 1);
  // The first component is dropped and the XML prefix takes its place. With a dot as separator,
  // "Body.order.id" keeps "order.id" behind the prefix. A path with no separator has nothing after
  // its first component, so restP points at the terminator and the result is the prefix alone.
  const CciChar* restP = UCchr(path, PATH_SEPARATOR_VAL[0]);
  restP = restP != nullptr ? restP + 1 : path + UClen(path);
  tamrisk_node::copyUnitsBounded(rewritten + used, restP, EVALUATION_PATH_UNITS - 1 - used);
  // The new path is built in a separate array because restP still points into the old one. The
  // result goes back in place, so the caller's buffer must hold EVALUATION_PATH_UNITS units.
  UCcpy(path, rewritten);
  TRACE_INFO_LINE("Modified path is '%S'", path);
}

// The path as configured, as the log inserts carry it.
void pathText(const CciChar* path, char* out, int outBytes) {
  // A failed conversion gives an empty insert instead of leaving the buffer unset, and the last
  // byte is forced to zero so the text ends inside the buffer. This needs outBytes to be at least
  // 1.
  if (UCToStr(path, out, outBytes, nullptr) == nullptr) out[0] = 0;
  out[outBytes - 1] = 0;
}

// Used for tracing only; the decision on which kinds are accepted is made in
// copyUuidValueToElement.
const char* elementKindName(int kind) {
  switch (kind) {
    case CCI_ELEMENT_TYPE_NAME:
      return "CCI_ELEMENT_TYPE_NAME";
    case CCI_ELEMENT_TYPE_NAME_VALUE:
      return "CCI_ELEMENT_TYPE_NAME_VALUE";
    case CCI_ELEMENT_TYPE_VALUE:
      return "CCI_ELEMENT_TYPE_VALUE";
    default:
      return "UNKNOWN";
  }
}

// Used for tracing only. It also names types that cannot take a UUID, such as INTEGER, because the
// trace line is written before copyUuidValueToElement refuses them.
const char* valueTypeName(int valueType) {
  switch (valueType) {
    case CCI_VALUE_TYPE_BYTEARRAY:
      return "BYTEARRAY";
    case CCI_VALUE_TYPE_BITARRAY:
      return "BITARRAY";
    case CCI_VALUE_TYPE_DECIMAL:
      return "DECIMAL";
    case CCI_VALUE_TYPE_CHAR:
      return "CHAR";
    case CCI_VALUE_TYPE_BOOL:
      return "BOOL";
    case CCI_VALUE_TYPE_INTEGER:
      return "INTEGER";
    case CCI_VALUE_TYPE_REAL:
      return "REAL";
    case CCI_VALUE_TYPE_TIME:
      return "TIME";
    case CCI_VALUE_TYPE_GMTTIME:
      return "GMTTIME";
    case CCI_VALUE_TYPE_DATE:
      return "DATE";
    case CCI_VALUE_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case CCI_VALUE_TYPE_GMTTIMESTAMP:
      return "GMTTIMESTAMP";
    default:
      return "(default) UNKNOWN";
  }
}

// Renders the UUID as lowercase hex text, hyphenated 8-4-4-4-12 when asked, straight into CciChar
// (the text is ASCII, so each byte is one unit). Returns the text's length.
int renderUuidText(const uuid_record* uuidP, int includeSeparators, CciChar* out) {
  // The caller's array must hold the text and its terminator: 33 units without hyphens, 37 with
  // them. The copy at the end stops at the zero byte, so both source buffers have to be
  // terminated.
  char plain[2 * kUuidBytes + 1];
  dispHex(uuidP, kUuidBytes, plain);
  const char* text = plain;
  char separated[kSeparatedTextLength + 1];
  if (includeSeparators) {
    TRACE_INFO_LINE("Adding hyphens as separators");
    int o = 0;
    for (int i = 0; i < kPlainTextLength; ++i) {
      // The index counts digits of the plain text, not positions in the output. At i = 8 the
      // hyphen lands at position 8 and the digit at 9; after the fourth hyphen the output runs
      // four ahead, so o ends at 36.
      if (i == 8 || i == 12 || i == 16 || i == 20) separated[o++] = '-';
      separated[o++] = plain[i];
    }
    separated[o] = 0;
    TRACE_INFO_LINE("Uuid: %s (with separators: %s", plain, separated);
    text = separated;
  }
  int length = 0;
  for (; text[length] != 0; ++length) out[length] = (CciChar)(unsigned char)text[length];
  out[length] = 0;
  return length;
}

// Maps the result of copyUuidValueToElement to a catalogue message: 13 when the value could not be
// set, 14 when the element is unsuitable, 15 for any other code. The path passed in is the
// configured one, not the XML-qualified one, so the log shows what was set on the node.
void logStoreFailure(int result, const CciChar* nodeNameP, const CciChar* configuredPath) {
  int messageNumber;
  const char* format;
  if (result == TT_FAILED_TO_SET_ELEMENT_VALUE) {
    messageNumber = 13;
    format = "Failed to store UUID value in message at syntax element '%S'";
  } else if (result == TT_INVALID_ELEMENT_TYPE_SPECIFIED) {
    messageNumber = 14;
    format =
        "The specified element for storing the UUID value is not suitable for this operation.  "
        "The syntax element is '%S'";
  } else {
    messageNumber = 15;
    format =
        "Unknown error occurred when storing the UUID value at the specified syntax element '%S'";
  }
  char text[1024];
  UCsnprintf(text, sizeof text, format, configuredPath);
  char quotedNode[512];
  UCsnprintf(quotedNode, sizeof quotedNode, "'%S'",
             nodeNameP != nullptr ? nodeNameP : NULL_LITERAL_VAL);
  char pathInsert[257];
  pathText(configuredPath, pathInsert, sizeof pathInsert);
  int rc = 0;
  // The text and the inserts are separate: the catalogue number selects the message, and the
  // inserts follow in the order that message expects. The null pointer ends the variable list and
  // must stay last.
  cciLog(&rc, CCI_LOG_ERROR, __FILE_NAME__, __LINE__, "evaluateUuidCreate",
         PLUGIN_MESSAGE_CATALOGUE_VAL, messageNumber, text, brokerName, "CopyValueTo", quotedNode,
         pathInsert, (const char*)nullptr);
}

// Also reached when the node has no configured path, in which case the quoted path is empty.
// Unlike logStoreFailure, it passes no node name, so the path is the second insert here and the
// third there.
void logNotLocated(const CciChar* configuredPath) {
  char text[1024];
  UCsnprintf(text, sizeof text, "Failed to locate specified syntax element '%S' in message",
             configuredPath);
  char pathInsert[257];
  pathText(configuredPath, pathInsert, sizeof pathInsert);
  int rc = 0;
  cciLog(&rc, CCI_LOG_ERROR, __FILE_NAME__, __LINE__, "evaluateUuidCreate",
         PLUGIN_MESSAGE_CATALOGUE_VAL, 11, text, brokerName, "CopyValueTo", pathInsert,
         (const char*)nullptr);
}

// The evaluation's result after a propagation. A broker exception raised downstream is handed
// back to the broker (the output message is already released); other failures were logged by the
// propagation and end the evaluation with TT_PROPAGATION_ERROR.
int propagationResult(int propagated, const char* terminalText) {
  if (propagated == TT_SUCCESS) return TT_SUCCESS;
  TRACE_ERROR_LINE("Failed to propagate message to '%s' terminal", terminalText);
  if (propagated == TT_PROPAGATION_EXCEPTION) {
    TRACE_INFO_LINE("About to rethrow exception, resetting trace indentation");
    // The rethrow leaves without passing the TRACE_RETURN_INT in evaluateUuidCreate, so the
    // indentation has to be put back before it.
    TRACE_RESET_INDENTATION();
    cciRethrowLastException(nullptr);
  }
  return TT_PROPAGATION_ERROR;
}

}  // namespace

extern "C" {

// Works on a copy of the input: the copy with the UUID stored goes to 'out', while a path that
// cannot be located or a failed store sends the untouched input to 'failure'. The return value
// then tells how that propagation went, so TT_SUCCESS does not prove that a UUID was stored.
// Failures before the copy is ready return their own code and propagate nothing.
int evaluateUuidCreate(nodeContext_t* contextP, CciMessage* destinationList,
                       CciMessage* exceptionList, CciMessage* message) {
  TRACE_FUNCTION("evaluateUuidCreate");
  TRACE_ENTRY("contextP=%.8x, destinationList=%.8x, exceptionList=%.8x, message=%.8x",
              TRACE_PTR(contextP), TRACE_PTR(destinationList), TRACE_PTR(exceptionList),
              TRACE_PTR(message));

  // The generator is thread-safe and takes no lock, so the UUID is made outside the mutex. The
  // path and the flag are taken in one hold of it: the attribute functions may replace (and
  // release) the path on another thread at any time.
  uuid_record uuid;
  CciChar configuredPath[EVALUATION_PATH_UNITS];
  int includeSeparators;
  // The result is kept and tested only after the mutex is released, so the locked section has a
  // single way out.
  const int uuidResult = uuid_create(&uuid);
  tamrisk_node::lockBriefly(tamriskMutex);
  tamrisk_node::copyUnitsBounded(configuredPath, contextP->deployedNode->copyValueTo,
                                 tamrisk_node::kAttributeTextUnits);
  includeSeparators = contextP->deployedNode->includeSeparators;
  threadMutexUnlock(tamriskMutex);
  // Result 2 gets its own code for the hardware address; any other nonzero result becomes
  // TT_FAILED. No message exists yet, so nothing needs releasing.
  if (uuidResult != 0) {
    int rc = uuidResult == 2 ? TT_FAILED_TO_GET_MACHINE_HARDWARE_ADDRESS : TT_FAILED;
    TRACE_RETURN_INT(1, rc);
    return rc;
  }
  TRACE_INFO_LINE("Generated UUID value is...");
  TRACE_HEX_DUMP(&uuid, kUuidBytes);

  int rc = 0;
  CciMessageContext* messageContext = cniGetMessageContext(&rc, message);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to get message context (cniGetMessageContext rc=%d)", rc);
    TRACE_RETURN_INT(2, TT_FAILED_TO_CREATE_NEW_MESSAGE);
    return TT_FAILED_TO_CREATE_NEW_MESSAGE;
  }
  TRACE_INFO_LINE("Message context got at %.8x", TRACE_PTR(messageContext));

  CciMessage* created = cniCreateMessage(&rc, messageContext);
  if (rc != CCI_SUCCESS || created == nullptr) {
    TRACE_ERROR_LINE("Failed to create new message (cniCreateMessage rc=%d)", rc);
    TRACE_RETURN_INT(3, TT_FAILED_TO_CREATE_NEW_MESSAGE);
    return TT_FAILED_TO_CREATE_NEW_MESSAGE;
  }
  OutputMessage output(created);
  TRACE_INFO_LINE("New message created at %.8x", TRACE_PTR(created));

  if (copyMessage(output.get(), message) != TT_SUCCESS) {
    TRACE_ERROR_LINE("Failed to copy old message to new message");
    output.release();
    TRACE_RETURN_INT(4, TT_FAILED_TO_CREATE_NEW_MESSAGE);
    return TT_FAILED_TO_CREATE_NEW_MESSAGE;
  }

  CciChar path[EVALUATION_PATH_UNITS];
  // addXmlQualifier rewrites its argument, so the walk gets its own copy and configuredPath stays
  // as configured for the log messages.
  UCcpy(path, configuredPath);
  // This one answer is used twice: it decides whether the path is qualified, and it makes
  // copyUuidValueToElement write text whatever the element held before.
  bool_t isXML = messageBodyIsXML(output.get());
  int newElement = 0;
  CciElement* elementP = nullptr;
  // A node that never received a valid path has nothing to locate: it reports, as for any path
  // that cannot be located, rather than walking an empty path.
  if (path[0] != 0) {
    if (isXML) addXmlQualifier(path);
    elementP = locateElementInMessage(output.get(), path, TRUE, nullptr, &newElement);
  }

  bool stored = false;
  if (elementP == nullptr) {
    logNotLocated(configuredPath);
  } else {
    int storeResult = copyUuidValueToElement(elementP, &uuid, newElement, isXML, includeSeparators);
    if (storeResult != TT_SUCCESS) {
      logStoreFailure(storeResult, contextP->nodeName, configuredPath);
    } else {
      stored = true;
    }
  }

  if (stored) {
    TRACE_INFO_LINE("Propagating message to 'out' terminal");
    int propagated = propagateMessage(contextP, TERM_OUT_VAL, output.get(), destinationList,
                                      exceptionList, TRUE);
    // Released before the result is examined, since propagationResult may rethrow. The destructor
    // then finds a null pointer and does nothing.
    output.release();
    int result = propagationResult(propagated, "out");
    TRACE_RETURN_INT(5, result);
    return result;
  }

  // The copy may already have been changed by the walk or by a partly completed store, so it is
  // discarded and the original message goes to 'failure'.
  output.release();
  TRACE_INFO_LINE("About to propagate message at %.8x to 'failure' terminal", TRACE_PTR(message));
  int propagated =
      propagateMessage(contextP, TERM_FAILURE_VAL, message, destinationList, exceptionList, FALSE);
  int result = propagationResult(propagated, "failure");
  TRACE_RETURN_INT(6, result);
  return result;
}

// Stores in one of two ways. In an XML body, or where no value existed before, the element
// receives the complete UUID text. Otherwise the existing value keeps its type and length, and the
// UUID is cut or padded to fit; only character, byte array and bit array values can be overwritten
// like this.
int copyUuidValueToElement(CciElement* elementP, const uuid_record* uuidP, int newElement,
                           int isXML, int includeSeparators) {
  TRACE_FUNCTION("copyUuidValueToElement");
  TRACE_ENTRY("elementP=%.8x, uuidP=%.8x, newElement=%s, includeSeparators=%s", TRACE_PTR(elementP),
              TRACE_PTR(uuidP), TRACE_BOOL(newElement), TRACE_BOOL(includeSeparators));

  int rc = 0;
  int kind = cniElementType(&rc, elementP);
  TRACE_INFO_LINE("elementType is %s", elementKindName(kind));
  if (kind != CCI_ELEMENT_TYPE_NAME && kind != CCI_ELEMENT_TYPE_VALUE &&
      kind != CCI_ELEMENT_TYPE_NAME_VALUE) {
    TRACE_ERROR_LINE("Element type is not suitable for storing UUID value");
    TRACE_RETURN_INT(1, TT_INVALID_ELEMENT_TYPE_SPECIFIED);
    return TT_INVALID_ELEMENT_TYPE_SPECIFIED;
  }

  CciElement* targetP = elementP;
  int valueType = CCI_VALUE_TYPE_UNKNOWN;
  // A value child made here holds nothing yet: it takes the text, as a new element does.
  bool childCreated = false;
  // A name element carries its value in a child, so the store is aimed at the first child. If that
  // child is itself not a value element, for instance when the name is a folder of other names,
  // the element is refused and nothing is overwritten.
  if (kind == CCI_ELEMENT_TYPE_NAME) {
    CciElement* childP = cniFirstChild(&rc, elementP);
    if (childP != nullptr) {
      TRACE_INFO_LINE("Child element exists at %.8x", TRACE_PTR(childP));
      if (cniElementType(&rc, childP) != CCI_ELEMENT_TYPE_VALUE) {
        TRACE_ERROR_LINE("Element type is not suitable for storing UUID value");
        TRACE_RETURN_INT(2, TT_INVALID_ELEMENT_TYPE_SPECIFIED);
        return TT_INVALID_ELEMENT_TYPE_SPECIFIED;
      }
      valueType = cniElementValueType(&rc, childP);
      TRACE_INFO_LINE("valueType is %d", valueType);
    } else {
      TRACE_INFO_LINE("Child element being created");
      childP = createChildElement(elementP, nullptr, CCI_ELEMENT_TYPE_VALUE);
      if (childP == nullptr) {
        TRACE_ERROR_LINE("Failed to set UUID value into specified element");
        TRACE_RETURN_INT(3, TT_FAILED_TO_SET_ELEMENT_VALUE);
        return TT_FAILED_TO_SET_ELEMENT_VALUE;
      }
      TRACE_INFO_LINE("Child element created at %.8x", TRACE_PTR(childP));
      childCreated = true;
    }
    targetP = childP;
  } else {
    valueType = cniElementValueType(&rc, elementP);
  }

  // When this holds, the old type and length are ignored: a five-character value in an XML body is
  // replaced by all 32 or 36 characters. It must also cover a child created above, whose valueType
  // is still CCI_VALUE_TYPE_UNKNOWN and would be refused further down.
  bool asText = isXML || newElement || childCreated;
  CciChar uuidText[kSeparatedTextLength + 1];
  int uuidTextLength = 0;
  // Byte and bit arrays take the raw 16 bytes, so no text is rendered for them.
  if (asText || valueType == CCI_VALUE_TYPE_CHAR) {
    uuidTextLength = renderUuidText(uuidP, includeSeparators, uuidText);
  }

  if (asText) {
    TRACE_INFO_LINE("setting CHAR value into message");
    cniSetElementCharacterValue(&rc, targetP, uuidText, uuidTextLength);
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("Failed to set UUID value into specified element");
      TRACE_RETURN_INT(4, TT_FAILED_TO_SET_ELEMENT_VALUE);
      return TT_FAILED_TO_SET_ELEMENT_VALUE;
    }
    TRACE_INFO_LINE("UUID value successfully assigned to new element");
    TRACE_RETURN_INT(5, TT_SUCCESS);
    return TT_SUCCESS;
  }

  TRACE_INFO_LINE("element value type is %s", valueTypeName(valueType));
  // The existing value's length decides the stored length; the broker reports it in full however
  // small the buffer handed to it.
  long lengthBytes;
  int lengthUnits = 0;
  if (valueType == CCI_VALUE_TYPE_BYTEARRAY || valueType == CCI_VALUE_TYPE_BITARRAY) {
    CciByte probe[2];
    CciByteArray probeArray = {probe, (int32_t)sizeof probe};
    int bytes = valueType == CCI_VALUE_TYPE_BYTEARRAY
                    ? cniElementByteArrayValue(&rc, targetP, &probeArray)
                    : cniElementBitArrayValue(&rc, targetP, (CciBitArray*)&probeArray);
    // Zero or a negative answer counts as an empty value, which stays empty after the store.
    lengthBytes = bytes > 0 ? bytes : 0;
  } else if (valueType == CCI_VALUE_TYPE_CHAR) {
    CciChar probe[1];
    // The answer counts the terminator; the value keeps exactly its own characters.
    int units = cniElementCharacterValue(&rc, targetP, probe, (int)sizeof probe) - 1;
    // For a 20-character value the answer is 21, giving 20 units and 40 bytes. An empty value
    // gives 0, and a negative answer is raised to 0 so that the sizes below never go negative.
    lengthUnits = units > 0 ? units : 0;
    lengthBytes = 2L * lengthUnits;
  } else {
    TRACE_ERROR_LINE("Element type is not suitable for storing UUID value");
    TRACE_RETURN_INT(6, TT_INVALID_ELEMENT_TYPE_SPECIFIED);
    return TT_INVALID_ELEMENT_TYPE_SPECIFIED;
  }
  // Doubling the unit count can exceed an int where long is wider, and the array structures hold
  // their size as int32_t. The check has to come before the casts below.
  if (lengthBytes > INT_MAX) {
    TRACE_ERROR_LINE("Failed to set UUID value into specified element");
    TRACE_RETURN_INT(7, TT_FAILED_TO_SET_ELEMENT_VALUE);
    return TT_FAILED_TO_SET_ELEMENT_VALUE;
  }

  // The alignment is needed because the character branch writes to this byte buffer through a
  // CciChar pointer.
  alignas(CciChar) CciByte localBuffer[kWorkingBufferBytes];
  CciByte* uuidBufferP = localBuffer;
  bool onHeap = lengthBytes > kWorkingBufferBytes;
  if (onHeap) {
    uuidBufferP = (CciByte*)malloc((size_t)lengthBytes);
    if (uuidBufferP == nullptr) {
      TRACE_ERROR_LINE("Failed to set UUID value into specified element");
      TRACE_RETURN_INT(8, TT_FAILED_TO_SET_ELEMENT_VALUE);
      return TT_FAILED_TO_SET_ELEMENT_VALUE;
    }
    TRACE_INFO_LINE("%d bytes allocated for uuidBufferP at %.8x", (int)lengthBytes,
                    TRACE_PTR(uuidBufferP));
  }

  if (valueType == CCI_VALUE_TYPE_CHAR) {
    CciChar* units = (CciChar*)uuidBufferP;
    // Blanks first, then the text over them, so the value keeps its length. With hyphens, a
    // 40-character value gets 36 characters and 4 blanks, while a 20-character one gets only the
    // first 20 characters of the UUID.
    for (int i = 0; i < lengthUnits; ++i) units[i] = ' ';
    int copied = uuidTextLength < lengthUnits ? uuidTextLength : lengthUnits;
    memcpy(units, uuidText, (size_t)copied * sizeof(CciChar));
    cniSetElementCharacterValue(&rc, targetP, units, lengthUnits);
  } else {
    // Same rule in binary, with zero bytes as padding: a 20-byte value holds the 16 UUID bytes and
    // 4 zeros, an 8-byte value the first 8 bytes of the UUID.
    memset(uuidBufferP, 0, (size_t)lengthBytes);
    memcpy(uuidBufferP, uuidP, (size_t)(lengthBytes < kUuidBytes ? lengthBytes : kUuidBytes));
    CciByteArray value = {uuidBufferP, (int32_t)lengthBytes};
    if (valueType == CCI_VALUE_TYPE_BYTEARRAY) {
      cniSetElementByteArrayValue(&rc, targetP, &value);
    } else {
      CciBitArray bits = {uuidBufferP, (int32_t)lengthBytes};
      cniSetElementBitArrayValue(&rc, targetP, &bits);
    }
  }

  // Freed before rc is tested, so the failure return and the success return both leave no buffer
  // behind.
  if (onHeap) free(uuidBufferP);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set UUID value into specified element");
    TRACE_RETURN_INT(9, TT_FAILED_TO_SET_ELEMENT_VALUE);
    return TT_FAILED_TO_SET_ELEMENT_VALUE;
  }
  TRACE_INFO_LINE("UUID value successfully assigned to element");
  if (onHeap) TRACE_INFO_LINE("uuidBufferP free'd");
  TRACE_RETURN_INT(10, TT_SUCCESS);
  return TT_SUCCESS;
}

}  // extern "C"
