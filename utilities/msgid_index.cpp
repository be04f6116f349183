/*
 * Keeps message ids in a sorted linked list and finds them again by walking it. Insertion and
 * search compare all 24 bytes with memcmp, and the search can stop early only because insertion
 * keeps the order. The anchor must exist, with a null nextP for an empty list.
 */
#include "utilities/msgid_index.h"

#include <cstdlib>
#include <cstring>

#include "trace/trace.h"

extern "C" msgIdIndexElement_t* updateMsgIdIndex(const void* messageId,
                                                 msgIdIndexElement_t* indexAnchorP) {
  TRACE_FUNCTION("updateMsgIdIndex");
  TRACE_ENTRY("messageId=%.8x", TRACE_PTR(messageId));
  TRACE_INFO_LINE("New message index value is...");
  TRACE_HEX_DUMP(messageId, 24);
  TRACE_INFO_LINE("About to allocate storage for new message index element");
  // Zeroed storage gives ownerData its promised start value of zero.
  auto* entryP = static_cast<msgIdIndexElement_t*>(calloc(1, sizeof(msgIdIndexElement_t)));
  if (entryP == nullptr) {
    TRACE_ERROR_LINE("Failed to allocate new index element");
    TRACE_RETURN_TYPE(1, "msgIdIndexElement_t *", &entryP);
    return nullptr;
  }
  TRACE_INFO_LINE("Allocated new index element at %.8x", TRACE_PTR(entryP));
  memcpy(entryP->msgId, messageId, sizeof entryP->msgId);

  msgIdIndexElement_t* currentP = indexAnchorP;
  for (;;) {
    TRACE_INFO_LINE("Processing index element at %.8x", TRACE_PTR(currentP));
    // Looks one record ahead so that currentP stays the predecessor needed for linking. Equal ids
    // do not stop the walk: adding 20 to 10, 20, 30 puts it between the old 20 and 30.
    if (currentP->nextP == nullptr ||
        memcmp(entryP->msgId, currentP->nextP->msgId, sizeof entryP->msgId) < 0) {
      TRACE_INFO_LINE("Inserting new element");
      break;
    }
    currentP = currentP->nextP;
  }
  // The new record must take over the successor before currentP->nextP is overwritten, or the rest
  // of the list would be lost.
  entryP->nextP = currentP->nextP;
  entryP->previousP = currentP;
  if (currentP->nextP != nullptr) currentP->nextP->previousP = entryP;
  currentP->nextP = entryP;
  TRACE_RETURN_TYPE(2, "msgIdIndexElement_t *", &entryP);
  return entryP;
}

extern "C" msgIdIndexElement_t* findMsgIndexElement(const void* id,
                                                    msgIdIndexElement_t* indexAnchorP) {
  TRACE_FUNCTION("findMsgIndexElement");
  TRACE_ENTRY("id=%.8x, indexAnchorP=%.8x", TRACE_PTR(id), TRACE_PTR(indexAnchorP));
  msgIdIndexElement_t* result = nullptr;
  for (msgIdIndexElement_t* entryP = indexAnchorP->nextP; entryP != nullptr;
       entryP = entryP->nextP) {
    TRACE_INFO_LINE("Processing index element at %.8x", TRACE_PTR(entryP));
    const int order = memcmp(id, entryP->msgId, sizeof entryP->msgId);
    if (order == 0) {
      TRACE_INFO_LINE("Found a match");
      result = entryP;
      break;
    }
    // In ascending order no later record can match: searching 20 in 10, 30, 40 ends at 30.
    if (order < 0) {
      TRACE_INFO_LINE("Gone past value being searched for");
      break;
    }
  }
  TRACE_RETURN_TYPE(1, "msgIdIndexElement_t *", &result);
  return result;
}
