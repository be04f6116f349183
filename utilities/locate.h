/*
 * Locating and creating syntax elements by dotted path ("Root.XML.message.uuid",
 * "Root.MQMD.CorrelId", "Environment.x"), well-known elements by match type, removal of the
 * message body and creation of a named, typed child. Everything returned belongs to the broker's
 * message tree; nothing here keeps state.
 */
#ifndef TAMRISK_UTILITIES_LOCATE_H
#define TAMRISK_UTILITIES_LOCATE_H

#include "tamrisk/plugin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TAMRISK_BOOL_T
#define TAMRISK_BOOL_T
typedef int bool_t;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#endif

/* The caller's choice of broker type for created elements. */
typedef int ElementType;
enum { ELEMENT_TYPE_NAME = 1, ELEMENT_TYPE_VALUE = 2, ELEMENT_TYPE_NAME_VALUE = 3 };

/* What getMessageElement looks for. (This header is not for code that uses the queuing API's
 * MQMD structure: the match type MQMD would collide with it.) */
typedef int MatchType;
enum {
  MESSAGE_ID = 0,
  CORREL_ID = 1,
  REPLY_TO_QUEUE = 2,
  REPLY_TO_QUEUE_MANAGER = 3,
  MQMD = 4,
  BODY = 5,
  DESTINATION = 6,
  MQ_DESTINATION_LIST = 7,
  DESTINATION_DATA = 8,
  PUT_APPL_NAME = 9
};

CciElement* locateElementInMessage(CciMessage* message, const CciChar* elementName,
                                   bool_t createElement, ElementType* elementTypeP,
                                   int* elementCreatedP);
CciElement* locateElementInTree(CciMessage* message, CciElement* currentElement,
                                const CciChar* elementNameAndPath, bool_t createElement,
                                ElementType* elementTypeP, bool_t firstElementUnderRoot,
                                int* elementCreatedP);
CciElement* getMessageElement(CciMessage* message, MatchType matchType);
int deleteMessageBody(CciMessage* message);
CciElement* createChildElement(CciElement* parentElementP, const CciChar* elementName,
                               int elementType);

#ifdef __cplusplus
}
#endif

#endif
