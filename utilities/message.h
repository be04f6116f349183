/*
 * Message copy, XML body test, propagation to a named output terminal, hex text, and the
 * message-flow registry lookup.
 */
#ifndef TAMRISK_UTILITIES_MESSAGE_H
#define TAMRISK_UTILITIES_MESSAGE_H

#include "node/records.h"
#include "tamrisk/plugin_api.h"
#include "utilities/hex.h"
#include "utilities/locate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TT_SUCCESS, TT_FAILED_TO_GET_MESSAGE_ROOT or TT_FAILED_TO_COPY_MESSAGE. */
int copyMessage(CciMessage* newMsg, CciMessage* oldMsg);
/* TRUE when Root's last child has the element type 0x01000010. */
bool_t messageBodyIsXML(CciMessage* message);
/* TT_SUCCESS, TT_TERMINAL_DOES_NOT_EXIST, TT_PROPAGATION_EXCEPTION (exception still pending) or
 * TT_TERMINAL_NOT_ATTACHED; logs messages 6, 7 and 8 of the plug-in's catalogue. */
int propagateMessage(nodeContext_t* contextP, const CciChar* terminalName, CciMessage* message,
                     CciMessage* destinationList, CciMessage* exceptionList, bool_t newMessage);
messageFlow_t* findMessageFlow(const CciChar* name, messageFlow_t* anchorP);

#ifdef __cplusplus
}
#endif

#endif
