/*
 * Message-descriptor fields and whole messages: reading an id or reply-to name, swapping the
 * message and correlation ids, replacing the reply-to names, setting the format, measuring and
 * tracing a message's bit stream, copying a message, and finding an element along a sibling chain.
 */
#ifndef TAMRISK_UTILITIES_DESCRIPTOR_H
#define TAMRISK_UTILITIES_DESCRIPTOR_H

#include "tamrisk/plugin_api.h"
#include "utilities/locate.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MESSAGE_ID_LENGTH 24    /* bytes of a message id or correlation id */
#define REPLY_TO_NAME_LENGTH 48 /* characters set for a reply-to queue or queue manager */
#define FORMAT_LENGTH 8         /* characters set for the format */

/* The value of the MESSAGE_ID or CORREL_ID field (bytes) or of the REPLY_TO_QUEUE or
 * REPLY_TO_QUEUE_MANAGER field (CciChar) into buffer. *bufferLengthP: in, the buffer's size (bytes
 * for ids, CciChar units for names); out, the full length the broker reported (bytes; units with
 * the terminator). The element goes to *elementPP when given. TT_SUCCESS, TT_ELEMENT_NOT_FOUND,
 * TT_ELEMENT_VALUE_NOT_RETRIEVED, TT_INVALID_ELEMENT_TYPE_SPECIFIED (another match type), or
 * TT_BUFFER_TOO_SMALL when the value did not fit whole (the needed length in *bufferLengthP). */
int getMessageCharArrayValue(CciMessage* message, MatchType matchType, void* buffer,
                             int* bufferLengthP, CciElement** elementPP);
/* A new message in message's context holding a copy of its tree (delete with cniDeleteMessage);
 * null on failure, nothing left behind. */
CciMessage* createNewMessage(CciMessage* message);
/* The first element of the chain currentElementP, its next sibling, ... with that exact name. */
CciElement* findChild(CciElement* currentElementP, const CciChar* elementName);
/* The same result as findChild (children are not searched). */
CciElement* findElementInTree(CciElement* currentElementP, const CciChar* elementName);
/* TT_SUCCESS, TT_CORRELID_NOT_FOUND, TT_MESSAGE_ID_NOT_FOUND or
 * TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS (a failure setting the message id leaves the correlation
 * id already changed). */
int swapMessageIdAndCorrelId(CciMessage* message);
/* Saves the reply-to names into the old buffers when given (lengths in CciChar units) and sets
 * the new ones: REPLY_TO_NAME_LENGTH characters each, or up to the terminator of a shorter name. */
int swapMessageReplyDetails(CciMessage* message, const CciChar* newReplyToQueue,
                            const CciChar* newReplyToQueueManager, CciChar* oldReplyToQueue,
                            int oldReplyToQueueLength, CciChar* oldReplyToQueueManager,
                            int oldReplyToQueueManagerLength);
/* The size of the message's bit stream, writing a temporary copy when it has none yet. */
int getMessageLength(CciMessage* message, int* lengthP);
/* A hex dump of the message's bit stream in the trace. */
void traceMessageBuffer(CciMessage* message);
/* Sets MQMD.Format to FORMAT_LENGTH characters of format (fewer if it ends sooner). */
int setMessageFormat(CciMessage* message, const CciChar* format);

#ifdef __cplusplus
}
#endif

#endif
