/*
 * The plug-in's entry point, node functions and process-wide state (source unit tamrisk).
 */
#ifndef TAMRISK_NODE_TAMRISK_H
#define TAMRISK_NODE_TAMRISK_H

#include "broker/plugin_api.h"
#include "node/records.h"
#include "portability/threads.h"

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

/* The exported entry point. */
__attribute__((visibility("default"))) CciFactory* bipGetMessageflowNodeFactory(void);

/* Node functions handed to the broker in the function table. */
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
