/*
 * The records that hold a node's state between the broker's calls: the node context handed to the
 * broker, its attribute table and terminal lists, the deployed-node entry of a UuidCreateNode, and
 * the message-flow registry entry.
 */
#ifndef TAMRISK_NODE_RECORDS_H
#define TAMRISK_NODE_RECORDS_H

#include "tamrisk/plugin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct attributeTableEntry {
  void* value; /* value storage of the type's size, owned */
  int type;    /* CCI_VALUE_TYPE_BOOL, _INTEGER or _BYTEARRAY */
  CciChar name[128];
  int valueSet;
  int custom;
  struct attributeTableEntry* next;
} attributeTableEntry_t;

typedef struct terminalListEntry {
  struct terminalListEntry* next;
  CciTerminal* handle;
  CciChar name[256];
} terminalListEntry_t;

typedef struct deployedNode {
  CciChar* copyValueTo; /* validated CopyValueTo path, owned; null until one is accepted */
  int includeSeparators;
  struct deployedNode* next;
  struct deployedNode* prev;
} deployedNode_t;

typedef struct nodeContext {
  CciNode* nodeObject;
  attributeTableEntry_t* attributeTable;
  terminalListEntry_t* inputTerminals;
  terminalListEntry_t* outputTerminals;
  CciChar* nodeName; /* owned; set only for UuidCreateNode */
  CciChar* label;    /* owned; null until the broker sets "label" */
  CciChar* flowName; /* borrowed from the message-flow registry */
  int nodeType;      /* 1 for a UuidCreateNode */
  deployedNode_t* deployedNode;
} nodeContext_t;

typedef struct messageFlow {
  CciChar* name; /* owned */
  struct messageFlow* next;
  struct messageFlow* prev;
} messageFlow_t;

#define NODE_TYPE_UUID_CREATE 1

#ifdef __cplusplus
}
#endif

#endif
