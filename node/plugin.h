/*
 * Attribute table and terminal lists of a node context (source unit plugin). Nothing here locks:
 * a context's table and lists belong to that node.
 * Results: 0 success; 65 attribute missing, unset or index past the end; 22 caller's buffer too
 * small. The typed readers answer 0 or 1.
 */
#ifndef TAMRISK_NODE_PLUGIN_H
#define TAMRISK_NODE_PLUGIN_H

#include "node/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLUGIN_ATTRIBUTE_NOT_FOUND CNI_ATTRIBUTE_NOT_FOUND
#define PLUGIN_BUFFER_TOO_SMALL CNI_ATTRIBUTE_BUFFER_TOO_SMALL

/* "true", "false", "" and "label". */
extern const CciChar P_TRUE_VAL[];
extern const CciChar P_FALSE_VAL[];
extern const CciChar P_NULL_STRING_VAL[];
extern const CciChar P_ATTR_LABEL_VAL[];

/* Fixed fields are never overrun: an attribute name over 127 units or a terminal name over 255 is
 * refused by the insert functions (null); commonSetAttribute refuses a text value over 127 units
 * with PLUGIN_BUFFER_TOO_SMALL and stores nothing; getAttributeName answers
 * PLUGIN_BUFFER_TOO_SMALL when the name does not fit bufferSize units. */

attributeTableEntry_t* insertAttributeTableEntry(nodeContext_t* contextP, const CciChar* nodeName,
                                                 int custom, const CciChar* attributeName,
                                                 int type);
void deleteAttributeTableEntries(nodeContext_t* contextP);
terminalListEntry_t* insertInputTerminalListEntry(nodeContext_t* contextP,
                                                  const CciChar* terminalName);
terminalListEntry_t* insertOutputTerminalListEntry(nodeContext_t* contextP,
                                                   const CciChar* terminalName);
void deleteAllTerminalListEntries(nodeContext_t* contextP);
void deleteTerminalListEntries(terminalListEntry_t* anchorP);
CciTerminal* getInputTerminalHandle(nodeContext_t* contextP, const CciChar* terminalName);
CciTerminal* getOutputTerminalHandle(nodeContext_t* contextP, const CciChar* terminalName);

/* Node functions 5 and 3 of the function table. bufsize counts CciChar units. */
int getAttribute(CciContext* contextP, CciChar* attributeName, CciChar* buffer, int bufsize);
int getAttributeName(CciContext* contextP, int index, CciChar* buffer, int bufferSize);
int commonSetAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                       const CciChar* attributeValue);
int getStringAttribute(nodeContext_t* contextP, const CciChar* attributeName, int* bufferLengthP,
                       CciChar* buffer);
int getBooleanAttribute(nodeContext_t* contextP, const CciChar* attributeName, int* valueP);
int getIntegerAttribute(nodeContext_t* contextP, const CciChar* attributeName, int* valueP);
int getHexAttribute(nodeContext_t* contextP, const CciChar* attributeName, int* bufferLengthP,
                    CciChar* buffer);
int convertNameFromHex(const CciChar* inHexString, int* bufferLengthP, CciChar* buffer);

#ifdef __cplusplus
}
#endif

#endif
