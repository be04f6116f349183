/*
 * Reads and changes descriptor fields of a broker message, and copies, measures and dumps whole
 * messages, through the cni calls. A field operation first finds its element, then reads or sets
 * the value; the swap functions save old values before they set new ones. The length and dump
 * functions use the message's own bit stream if it has one and otherwise write a WrittenCopy, so
 * they do not serialize the message passed in. The int functions answer a TT_ code, and each way
 * out traces its own reason number. No state is kept here between calls.
 */
#include "utilities/descriptor.h"

#include <climits>

#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/hex.h"
#include "utilities/message.h"
#include "utilities/names.h"

using namespace tamrisk::utilities;

namespace {

// Only the four character-array fields are named here; any other type reads "UNKNOWN".
const char* charArrayMatchText(MatchType matchType) {
  switch (matchType) {
    case MESSAGE_ID:
    case CORREL_ID:
    case REPLY_TO_QUEUE:
    case REPLY_TO_QUEUE_MANAGER:
      return matchTypeText(matchType);
    default:
      return "UNKNOWN";
  }
}

/* A temporary copy of a message whose bit stream has been written; deleted on every way out. */
class WrittenCopy {
 public:
  // Holds no message until make is called. Call make once per object: a second call would
  // overwrite copy_ and lose the first copy.
  WrittenCopy() = default;
  WrittenCopy(const WrittenCopy&) = delete;
  WrittenCopy& operator=(const WrittenCopy&) = delete;
  // Also runs after a failed make, where it frees a message that was created but not filled or
  // written; copy_ is null if none was created.
  ~WrittenCopy() {
    if (copy_ == nullptr) return;
    int rc = 0;
    cniDeleteMessage(&rc, copy_);
    TRACE_INFO_LINE("Message copy freed");
  }

  /* TT_SUCCESS, TT_FAILED_TO_COPY_MESSAGE or TT_FAILED_TO_SERIALIZE_MESSAGE. */
  int make(CciMessage* message) {
    // The copy is made in the context of the original. copy_ is set as soon as the message exists,
    // so the later failures can simply return and leave the deletion to the destructor.
    int rc = 0;
    CciMessageContext* context = cniGetMessageContext(&rc, message);
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("Failed to get message context (cniGetMessageContext rc=%d)", rc);
      return TT_FAILED_TO_COPY_MESSAGE;
    }
    copy_ = cniCreateMessage(&rc, context);
    if (rc != CCI_SUCCESS || copy_ == nullptr) {
      TRACE_ERROR_LINE("Failed to create new message (cniCreateMessage rc=%d)", rc);
      return TT_FAILED_TO_COPY_MESSAGE;
    }
    if (copyMessage(copy_, message) != TT_SUCCESS) {
      TRACE_ERROR_LINE("Failed to copy old message to new message");
      return TT_FAILED_TO_COPY_MESSAGE;
    }
    // Writing the copy gives it the bit stream whose size and address the callers ask for; the
    // original is not written.
    cniWriteBuffer(&rc, copy_);
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("Failed to serialize message to buffer (cniWriteBuffer rc=%d", rc);
      return TT_FAILED_TO_SERIALIZE_MESSAGE;
    }
    return TT_SUCCESS;
  }

  // Still owned by this object: the pointer, and any buffer address taken from it, must not be
  // used after the object goes out of scope.
  CciMessage* get() const { return copy_; }

 private:
  CciMessage* copy_ = nullptr;
};

/* Characters of a fixed-width field to set: the field's width, or fewer when the caller's text
 * ends sooner, so that a short name is never read past its terminator. */
int fieldLength(const CciChar* text, int width) {
  // UClen runs to the terminator, so text must have one even when it is longer than width. With
  // width 48, a 5-character name gives 5 and a 60-character one gives 48.
  const int length = UClen(text);
  return length < width ? length : width;
}

/* Reads one 24-byte id; false when the field is missing or unreadable. */
bool readId(CciMessage* message, MatchType matchType, unsigned char (&id)[MESSAGE_ID_LENGTH],
            CciElement** elementP) {
  *elementP = getMessageElement(message, matchType);
  // *elementP is set before either failure, so a caller that gets false can tell a missing field
  // (null) from one whose value could not be read (not null).
  if (*elementP == nullptr) return false;
  int rc = 0;
  CciByteArray value{id, MESSAGE_ID_LENGTH};
  cniElementByteArrayValue(&rc, *elementP, &value);
  return rc == CCI_SUCCESS;
}

}  // namespace

extern "C" int getMessageCharArrayValue(CciMessage* message, MatchType matchType, void* buffer,
                                        int* bufferLengthP, CciElement** elementPP) {
  TRACE_FUNCTION("getMessageCharArrayValue");
  TRACE_ENTRY("message=%.8x, matchType=%s, buffer=%.8x, *bufferLengthP=%d", TRACE_PTR(message),
              charArrayMatchText(matchType), TRACE_PTR(buffer),
              bufferLengthP != nullptr ? *bufferLengthP : 0);
  CciElement* element = getMessageElement(message, matchType);
  if (element == nullptr) {
    TRACE_ERROR_LINE("Message element not found in message");
    TRACE_RETURN_INT(1, TT_ELEMENT_NOT_FOUND);
    return TT_ELEMENT_NOT_FOUND;
  }
  // A missing, zero or negative size counts as 0, so any value of at least one byte or unit ends
  // in TT_BUFFER_TOO_SMALL.
  const int capacity = bufferLengthP != nullptr && *bufferLengthP > 0 ? *bufferLengthP : 0;
  int rc = 0;
  int fullLength = 0;
  int unitBytes = 1;
  if (matchType == MESSAGE_ID || matchType == CORREL_ID) {
    TRACE_INFO_LINE("Calling cniElementByteArrayValue");
    CciByteArray value{static_cast<CciByte*>(buffer), capacity};
    fullLength = cniElementByteArrayValue(&rc, element, &value);
  } else if (matchType == REPLY_TO_QUEUE || matchType == REPLY_TO_QUEUE_MANAGER) {
    TRACE_INFO_LINE("Calling cniElementCharacterValue");
    unitBytes = 2;
    // Names are sized in two-byte units: 48 units become 96 bytes. Above INT_MAX / 2 the doubling
    // would overflow, so the size is held at INT_MAX - 1, the largest even int.
    const int bytes = capacity > INT_MAX / 2 ? INT_MAX - 1 : capacity * 2;
    fullLength = cniElementCharacterValue(&rc, element, static_cast<CciChar*>(buffer), bytes);
  } else {
    TRACE_ERROR_LINE("Unknown data type specified, matchType = %d", matchType);
    TRACE_RETURN_INT(2, TT_INVALID_ELEMENT_TYPE_SPECIFIED);
    return TT_INVALID_ELEMENT_TYPE_SPECIFIED;
  }
  // A buffer that is too small is let through here, because the length check below can then report
  // the size that is needed.
  if (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL) {
    TRACE_ERROR_LINE("Failed to extract element value from message (rc=%d)", rc);
    TRACE_RETURN_INT(3, TT_ELEMENT_VALUE_NOT_RETRIEVED);
    return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  }
  // A value cut to the buffer (a name then also without its terminator) is not a value.
  if (fullLength > capacity) {
    // For example, a 48-character name with its terminator needs 49 units: a capacity of 48 is
    // refused and *bufferLengthP comes back as 49.
    TRACE_ERROR_LINE("Buffer size (%d) too small to return data (%d)", capacity, fullLength);
    if (bufferLengthP != nullptr) *bufferLengthP = fullLength;
    TRACE_RETURN_INT(4, TT_BUFFER_TOO_SMALL);
    return TT_BUFFER_TOO_SMALL;
  }
  *bufferLengthP = fullLength;
  if (elementPP != nullptr) *elementPP = element;
  TRACE_INFO_LINE("Element value retrieved, length is %d, value is...", fullLength);
  // The dump is measured in bytes, so a name's units are doubled: 49 units give 98 bytes.
  TRACE_HEX_DUMP(buffer, fullLength * unitBytes);
  TRACE_RETURN_INT(5, TT_SUCCESS);
  return TT_SUCCESS;
}

extern "C" CciMessage* createNewMessage(CciMessage* message) {
  TRACE_FUNCTION("createNewMessage");
  TRACE_ENTRY("message=%.8x", TRACE_PTR(message));
  // TRACE_RETURN_TYPE is given the address of the result, so the pointer needs a variable; it
  // stays null on the failure paths.
  CciMessage* result = nullptr;
  int rc = 0;
  CciMessageContext* context = cniGetMessageContext(&rc, message);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to get message context (cniGetMessageContext rc=%d)", rc);
    TRACE_RETURN_TYPE(1, "void *", &result);
    return nullptr;
  }
  CciMessage* created = cniCreateMessage(&rc, context);
  if (rc != CCI_SUCCESS || created == nullptr) {
    TRACE_ERROR_LINE("Failed to create new message (cniCreateMessage FAILED)");
    TRACE_RETURN_TYPE(2, "void *", &result);
    return nullptr;
  }
  // The first step that fails leaves its text here and the steps after it are skipped, so one
  // block below can trace the failure and delete the new message.
  const char* failure = nullptr;
  CciElement* newRoot = cniRootElement(&rc, created);
  if (rc != CCI_SUCCESS) failure = "cniRootElement for new message FAILED";
  CciElement* oldRoot = nullptr;
  if (failure == nullptr) {
    oldRoot = cniRootElement(&rc, message);
    if (rc != CCI_SUCCESS) failure = "cniRootElement for original message FAILED";
  }
  if (failure == nullptr) {
    cniCopyElementTree(&rc, oldRoot, newRoot);
    if (rc != CCI_SUCCESS) failure = "Failed to copy original message to new message";
  }
  if (failure != nullptr) {
    TRACE_ERROR_LINE("%s", failure);
    // The message was made here: it goes again rather than being left to no owner.
    cniDeleteMessage(&rc, created);
    TRACE_RETURN_TYPE(3, "void *", &result);
    return nullptr;
  }
  TRACE_INFO_LINE("New message successfully created from original");
  result = created;
  TRACE_RETURN_TYPE(4, "void *", &result);
  return result;
}

extern "C" CciElement* findChild(CciElement* currentElementP, const CciChar* elementName) {
  TRACE_FUNCTION("findChild");
  TRACE_ENTRY("currentElementP=%.8x, elementName=%S", TRACE_PTR(currentElementP),
              traceText(elementName));
  CciElement* result = nullptr;
  int rc = 0;
  // Starts with currentElementP itself and moves along its siblings, so to search the children of
  // an element the caller passes the first child. A null start gives null.
  for (CciElement* element = currentElementP; element != nullptr;
       element = cniNextSibling(&rc, element)) {
    const ElementName name(element);
    TRACE_INFO_LINE("Checking element name '%S'", name.get());
    if (UCcmp(name.get(), elementName) == 0) {
      result = element;
      break;
    }
  }
  TRACE_RETURN_TYPE(1, "void *", &result);
  return result;
}

extern "C" CciElement* findElementInTree(CciElement* currentElementP, const CciChar* elementName) {
  TRACE_FUNCTION("findElementInTree");
  TRACE_ENTRY("currentElementP=%.8x, elementName=%S", TRACE_PTR(currentElementP),
              traceText(elementName));
  CciElement* result = nullptr;
  int rc = 0;
  // In the first pass findChild already walks the whole rest of the chain, so a match anywhere is
  // found there: for elements A, B, C and the name C, A is compared and then findChild returns C.
  // Later passes happen only when nothing matches, and the loop then ends with null.
  for (CciElement* element = currentElementP; element != nullptr;) {
    const ElementName name(element);
    if (UCcmp(name.get(), elementName) == 0) {
      result = element;
      TRACE_RETURN_TYPE(1, "void *", &result);
      return result;
    }
    result = findChild(element, elementName);
    if (result != nullptr) {
      TRACE_RETURN_TYPE(2, "CciChar *", &result);
      return result;
    }
    element = cniNextSibling(&rc, element);
    TRACE_INFO_LINE("Next sibling at %.8x", TRACE_PTR(element));
  }
  TRACE_RETURN_TYPE(3, "CciChar *", &result);
  return result;
}

extern "C" int swapMessageIdAndCorrelId(CciMessage* message) {
  TRACE_FUNCTION("swapMessageIdAndCorrelId");
  TRACE_ENTRY("message=%.8x", TRACE_PTR(message));
  // Both ids are read into local arrays before either field is set; setting one first would
  // destroy the value the other needs. A failed read returns with the message unchanged.
  unsigned char correlId[MESSAGE_ID_LENGTH] = {0};
  unsigned char msgId[MESSAGE_ID_LENGTH] = {0};
  CciElement* correlIdElement = nullptr;
  CciElement* msgIdElement = nullptr;
  if (!readId(message, CORREL_ID, correlId, &correlIdElement)) {
    // readId leaves the element null only when the field is missing; both cases return the same
    // code, so the trace text is what tells them apart.
    if (correlIdElement == nullptr) {
      TRACE_ERROR_LINE("CorrelId element not found in message");
    } else {
      TRACE_ERROR_LINE("Failed to extract Correl Id from message");
    }
    TRACE_RETURN_INT(1, TT_CORRELID_NOT_FOUND);
    return TT_CORRELID_NOT_FOUND;
  }
  if (!readId(message, MESSAGE_ID, msgId, &msgIdElement)) {
    if (msgIdElement == nullptr) {
      TRACE_ERROR_LINE("MsgId element not found in message");
    } else {
      TRACE_ERROR_LINE("Failed to extract Message Id from message");
    }
    TRACE_RETURN_INT(2, TT_MESSAGE_ID_NOT_FOUND);
    return TT_MESSAGE_ID_NOT_FOUND;
  }
  // The guard skips the conversion to hex when no info record would be written.
  if (TRACE_ON(TRACE_INFO)) {
    // Two digits for each of the 24 bytes and the terminator: 49 characters.
    char hex[2 * MESSAGE_ID_LENGTH + 1];
    dispHex(correlId, MESSAGE_ID_LENGTH, hex);
    TraceMidArgs("CorrelId value is %s", hex);
    dispHex(msgId, MESSAGE_ID_LENGTH, hex);
    TraceMidArgs("MsgId value is %s", hex);
  }
  int rc = 0;
  TRACE_INFO_LINE("Setting CorrelId to...");
  TRACE_HEX_DUMP(msgId, MESSAGE_ID_LENGTH);
  CciByteArray newCorrelId{msgId, MESSAGE_ID_LENGTH};
  cniSetElementByteArrayValue(&rc, correlIdElement, &newCorrelId);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set CorrelId (cniSetElementByteArrayValue rc=%d)", rc);
    TRACE_RETURN_INT(3, TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS);
    return TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS;
  }
  TRACE_INFO_LINE("Setting MsgId to...");
  TRACE_HEX_DUMP(correlId, MESSAGE_ID_LENGTH);
  CciByteArray newMsgId{correlId, MESSAGE_ID_LENGTH};
  cniSetElementByteArrayValue(&rc, msgIdElement, &newMsgId);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set MsgId (cniSetElementByteArrayValue rc=%d)", rc);
    TRACE_RETURN_INT(4, TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS);
    return TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS;
  }
  TRACE_RETURN_INT(5, TT_SUCCESS);
  return TT_SUCCESS;
}

extern "C" int swapMessageReplyDetails(CciMessage* message, const CciChar* newReplyToQueue,
                                       const CciChar* newReplyToQueueManager,
                                       CciChar* oldReplyToQueue, int oldReplyToQueueLength,
                                       CciChar* oldReplyToQueueManager,
                                       int oldReplyToQueueManagerLength) {
  TRACE_FUNCTION("swapMessageReplyDetails");
  TRACE_ENTRY(
      "message=%.8x, newReplyToQueue='%S', newReplyToQueueManager='%S', oldReplyToQueue=%.8x, "
      "oldReplyToQueueManager=%.8x, oldReplyToQueueLength=%d, oldReplyToQueueManagerLength=%d",
      TRACE_PTR(message), traceText(newReplyToQueue), traceText(newReplyToQueueManager),
      TRACE_PTR(oldReplyToQueue), TRACE_PTR(oldReplyToQueueManager), oldReplyToQueueLength,
      oldReplyToQueueManagerLength);
  // The old names are saved before any field is set, since the setting overwrites them; a failed
  // save returns with the message unchanged. A null buffer skips the save of that name.
  if (oldReplyToQueue != nullptr) {
    // A working copy, as getMessageCharArrayValue overwrites it. The needed length is therefore
    // not passed back: a buffer of 48 units for a 49-unit value just ends in the error below.
    int length = oldReplyToQueueLength;
    if (getMessageCharArrayValue(message, REPLY_TO_QUEUE, oldReplyToQueue, &length, nullptr) !=
        TT_SUCCESS) {
      TRACE_ERROR_LINE("Failed to retrieve ReplyToQueue from message");
      TRACE_RETURN_INT(1, TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE);
      return TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE;
    }
    TRACE_INFO_LINE("ReplyToQueue '%S' (%d bytes) successfully extracted from old message",
                    oldReplyToQueue, length);
  } else {
    TRACE_INFO_LINE("Old ReplyToQueue name not saved");
  }
  if (oldReplyToQueueManager != nullptr) {
    int length = oldReplyToQueueManagerLength;
    if (getMessageCharArrayValue(message, REPLY_TO_QUEUE_MANAGER, oldReplyToQueueManager, &length,
                                 nullptr) != TT_SUCCESS) {
      TRACE_ERROR_LINE("Failed to retrieve ReplyToQueueManager from message");
      TRACE_RETURN_INT(2, TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE);
      return TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE;
    }
    TRACE_INFO_LINE("ReplyToQueueManager '%S' (%d bytes) successfully extracted from old message",
                    oldReplyToQueueManager, length);
  } else {
    TRACE_INFO_LINE("Old ReplyToQueueManager name not saved");
  }

  int rc = 0;
  cniRootElement(&rc, message);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("cniRootElement for message FAILED");
    TRACE_RETURN_INT(3, TT_FAILED_TO_GET_MESSAGE_ROOT);
    return TT_FAILED_TO_GET_MESSAGE_ROOT;
  }
  // Both elements are found before either is set, so a missing queue manager field does not leave
  // the message with only the queue replaced.
  CciElement* queue = getMessageElement(message, REPLY_TO_QUEUE);
  CciElement* queueManager = getMessageElement(message, REPLY_TO_QUEUE_MANAGER);
  if (queue == nullptr) {
    TRACE_RETURN_INT(4, TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE);
    return TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE;
  }
  if (queueManager == nullptr) {
    TRACE_RETURN_INT(5, TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE);
    return TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE;
  }
  TRACE_INFO_LINE("Setting ReplyToQueue to '%S'", traceText(newReplyToQueue));
  cniSetElementCharacterValue(&rc, queue, newReplyToQueue,
                              fieldLength(newReplyToQueue, REPLY_TO_NAME_LENGTH));
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set ReplyToQueue (cniSetElementByteArrayValue rc=%d)", rc);
    TRACE_RETURN_INT(6, TT_FAILED_TO_SET_REPLY_TO_QUEUE_IN_MESSAGE);
    return TT_FAILED_TO_SET_REPLY_TO_QUEUE_IN_MESSAGE;
  }
  TRACE_INFO_LINE("Setting ReplyToQueueManager to '%S'", traceText(newReplyToQueueManager));
  // The queue name has been set by now, and a failure here does not put the old one back.
  cniSetElementCharacterValue(&rc, queueManager, newReplyToQueueManager,
                              fieldLength(newReplyToQueueManager, REPLY_TO_NAME_LENGTH));
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set ReplyToQueueManager (cniSetElementByteArrayValue rc=%d)", rc);
    TRACE_RETURN_INT(7, TT_FAILED_TO_SET_REPLY_TO_QUEUE_MANAGER_IN_MESSAGE);
    return TT_FAILED_TO_SET_REPLY_TO_QUEUE_MANAGER_IN_MESSAGE;
  }
  TRACE_RETURN_INT(8, TT_SUCCESS);
  return TT_SUCCESS;
}

extern "C" int getMessageLength(CciMessage* message, int* lengthP) {
  TRACE_FUNCTION("getMessageLength");
  TRACE_ENTRY("message=%.8x", TRACE_PTR(message));
  int rc = 0;
  int length = cniBufferSize(&rc, message);
  WrittenCopy copy;
  // A size of 0 is taken to mean that no bit stream has been written yet. Otherwise copy stays
  // empty and its destructor does nothing.
  if (length == 0) {
    const int copyRc = copy.make(message);
    if (copyRc != TT_SUCCESS) {
      TRACE_RETURN_INT(1, copyRc);
      return copyRc;
    }
    length = cniBufferSize(&rc, copy.get());
  }
  TRACE_INFO_LINE("Message buffer: length=%d", length);
  *lengthP = length;
  TRACE_RETURN_INT(2, TT_SUCCESS);
  return TT_SUCCESS;
}

extern "C" void traceMessageBuffer(CciMessage* message) {
  TRACE_FUNCTION("traceMessageBuffer");
  TRACE_ENTRY("message=%.8x", TRACE_PTR(message));
  int rc = 0;
  const CciByte* start = cniBufferPointer(&rc, message);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("cniBufferPointer failed with rc=%d", rc);
    TRACE_RETURN_VOID(1);
    return;
  }
  int length = cniBufferSize(&rc, message);
  // Declared outside the if block because start may point into this copy's buffer: leaving the
  // block would delete the copy before the dump reads it.
  WrittenCopy copy;
  if (length == 0) {
    if (copy.make(message) != TT_SUCCESS) {
      TRACE_RETURN_VOID(2);
      return;
    }
    // start still belongs to the original message, so both address and size are fetched again from
    // the copy.
    start = cniBufferPointer(&rc, copy.get());
    if (rc != CCI_SUCCESS) {
      TRACE_ERROR_LINE("cniBufferPointer failed with rc=%d", rc);
      TRACE_RETURN_VOID(3);
      return;
    }
    length = cniBufferSize(&rc, copy.get());
  }
  TRACE_INFO_LINE("Message buffer: start=%.8x, length=%d, data is...", TRACE_PTR(start), length);
  if (start != nullptr) TRACE_HEX_DUMP(start, length);
  TRACE_RETURN_VOID(4);
}

extern "C" int setMessageFormat(CciMessage* message, const CciChar* format) {
  TRACE_FUNCTION("setMessageFormat");
  TRACE_ENTRY("message=%.8x, format=%S", TRACE_PTR(message), traceText(format));
  // Format is a child of the MQMD element, so the header is found first and its children are then
  // searched by name.
  CciElement* mqmd = getMessageElement(message, MQMD);
  if (mqmd == nullptr) {
    TRACE_ERROR_LINE("Failed to address MQMD element");
    TRACE_RETURN_INT(1, TT_FAILED_TO_GET_MESSAGE_MQMD);
    return TT_FAILED_TO_GET_MESSAGE_MQMD;
  }
  int rc = 0;
  CciElement* formatElement = cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME,
                                                  CCI_ELEMENT_TYPE_NAME_VALUE, FORMAT_VAL);
  if (formatElement == nullptr) {
    TRACE_ERROR_LINE("Failed to address Format element");
    TRACE_RETURN_INT(2, TT_FAILED_TO_GET_MESSAGE_FORMAT);
    return TT_FAILED_TO_GET_MESSAGE_FORMAT;
  }
  // MQSTR sets 5 characters; a format of 8 or more sets the first 8. The text needs a terminator
  // either way.
  cniSetElementCharacterValue(&rc, formatElement, format, fieldLength(format, FORMAT_LENGTH));
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to set Format (cniSetElementByteArrayValue rc=%d)", rc);
    TRACE_RETURN_INT(3, TT_FAILED_TO_SET_FORMAT_IN_MESSAGE);
    return TT_FAILED_TO_SET_FORMAT_IN_MESSAGE;
  }
  TRACE_RETURN_INT(4, TT_SUCCESS);
  return TT_SUCCESS;
}
