/*
 * The plug-in's entry point, node functions and process-wide state (source unit tamrisk).
 */
#ifndef TAMRISK_NODE_TAMRISK_H
#define TAMRISK_NODE_TAMRISK_H

#include "node/records.h"
#include "portability/threads.h"
#include "tamrisk/plugin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const CciChar PLUGIN_MESSAGE_CATALOGUE_VAL[];
extern const CciChar UUID_CREATE_NODE_VAL[];
extern const CciChar ATTR_COPY_VALUE_TO_VAL[];
extern const CciChar ATTR_INCLUDE_SEPARATORS_VAL[];
extern const CciChar ATTR_INCLUDE_SEPARATORS_DEFAULT_VALUE_VAL[];
extern const CciChar ATTR_LABEL_VAL[];
extern const CciChar ATTR_USER_TRACE_LEVEL_VAL[];
extern const CciChar ATTR_TRACE_LEVEL_VAL[];
extern const CciChar ATTR_USER_TRACE_FILTER_VAL[];
extern const CciChar ATTR_TRACE_FILTER_VAL[];
extern const CciChar TERM_IN_VAL[];
extern const CciChar TERM_OUT_VAL[];
extern const CciChar TERM_FAILURE_VAL[];
extern const CciChar ROOT_DOT_VAL[];
extern const CciChar ROOT_DOT_MQMD_DOT_VAL[];
extern const CciChar ROOT_DOT_PROPERTIES_DOT_VAL[];
extern const CciChar ROOT_DOT_XML_VAL[];
extern const CciChar ROOT_DOT_XML_DOT_VAL[];
extern const CciChar NULL_LITERAL_VAL[];
extern const CciChar TAMRISK_PLUGIN_FACTORY_VAL[];
extern const CciChar PATH_SEPARATOR_VAL[]; /* "." */

/* Message number of the exception evaluate raises when a message could be neither sent on nor
 * reported (no UUID, no output message): the broker then backs the message out. */
#define EVALUATION_FAILED_MESSAGE 16

/* Process-wide state. */
extern int currentPID;
extern threadMutex_t tamriskMutex;
extern int brokerInfoObtained;
extern char brokerName[257];
extern char executionGroupName[257];
extern char queueManagerName[49];
extern deployedNode_t* tamriskAnchorP;
extern int numUuidCreateNodes;
extern messageFlow_t messageFlowAnchor;

/* The name of the trace environment variable, "TAMRISK_PLUGIN_TRACE" (declared in trace/trace.h).
 * Defined weak, so that a program that links this unit may define its own. */

/* The exported entry point. Creates tamriskMutex (once per process), the factory and the node
 * class, and logs message 10; raises message 3 or 2, or rethrows the broker's exception. */
__attribute__((visibility("default"))) CciFactory* bipGetMessageflowNodeFactory(void);

/* Node functions handed to the broker in the function table. createNodeContext raises message 5
 * for a class other than UuidCreateNode; setAttribute (through processAttribute) raises message 12
 * for an invalid CopyValueTo path; evaluate raises message 4 for a foreign context and
 * EVALUATION_FAILED_MESSAGE as above, and rethrows an exception raised downstream. */
CciContext* createNodeContext(CciFactory* factoryObject, CciChar* nodeName, CciNode* nodeObject);
void deleteNodeContext(CciContext* dataP);
int setAttribute(CciContext* dataP, CciChar* attributeName, CciChar* attributeValue);
int processAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                     const CciChar* attributeValue);
void evaluate(CciContext* dataP, CciMessage* destinationList, CciMessage* exceptionList,
              CciMessage* message);

#ifdef __cplusplus
}
#endif

#endif
