/*
 * The evaluation of one message by a UuidCreateNode (source unit create): generate a UUID, copy
 * the message, store the UUID at the node's CopyValueTo element and propagate the copy to "out",
 * or route the unchanged message to "failure" with a broker log entry.
 */
#ifndef TAMRISK_NODE_CREATE_H
#define TAMRISK_NODE_CREATE_H

#include "node/records.h"
#include "tamrisk/plugin_api.h"
#include "uuid/time_uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for any stored CopyValueTo path (at most 127 units) with "Root.XML." put in front. */
#define EVALUATION_PATH_UNITS 257

/* TT_SUCCESS once the message went to "out" or (logged) to "failure"; TT_FAILED or
 * TT_FAILED_TO_GET_MACHINE_HARDWARE_ADDRESS when no UUID could be made;
 * TT_FAILED_TO_CREATE_NEW_MESSAGE when the output message could not be made or filled (nothing
 * logged, nothing sent); TT_PROPAGATION_ERROR when the propagation failed. A broker exception
 * raised during the propagation is rethrown after the output message has been released. Makes the
 * UUID without a lock (the generator is thread-safe) and reads the node's path and separator flag
 * under tamriskMutex (one hold per message). A node without a path reports log message 11, as for
 * a path that cannot be located. The text form an XML body calls for applies to elements of that
 * body only: a descriptor or properties field keeps the form of its own value. */
int evaluateUuidCreate(nodeContext_t* contextP, CciMessage* destinationList,
                       CciMessage* exceptionList, CciMessage* message);

/* Writes the UUID into the element: as text (32 characters, 36 with separators) when the body is
 * XML, the element is new or it holds characters; as raw bytes into an existing byte or bit array.
 * An existing value keeps its length (text padded with blanks, bytes with zeros, or cut).
 * TT_SUCCESS, TT_INVALID_ELEMENT_TYPE_SPECIFIED (nothing written) or
 * TT_FAILED_TO_SET_ELEMENT_VALUE (the broker refused the value, or no room could be had). */
int copyUuidValueToElement(CciElement* elementP, const uuid_record* uuidP, int newElement,
                           int isXML, int includeSeparators);

#ifdef __cplusplus
}
#endif

#endif
