// The plug-in's entry point, node contexts, attribute processing and the evaluation entry.
#include "node/tamrisk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "node/create.h"
#include "node/internal.h"
#include "node/plugin.h"
#include "portability/unicode.h"
#include "trace/trace.h"
#include "utilities/message.h"

using tamrisk_node::MutexHold;

extern "C" {

// Connects the broker to the UuidCreateNode class. Loading runs bipGetMessageflowNodeFactory,
// which creates the process-wide mutex, fills the callback table and defines the class; the broker
// then works through the callbacks to create a context, set its attributes, evaluate messages and
// delete it. Attribute text is stored in the context's table first, and the settings derived from
// it go to its deployedNode. tamriskMutex guards changes to the two linked lists, the node count
// and those settings. Errors leave through cciThrowException, which the code expects not to
// return, so any lock must be released and the trace indentation reset beforehand.
const CciChar PLUGIN_MESSAGE_CATALOGUE_VAL[] = {'T', 'R', 'K', 'V', '2', '_', 't', 'a',
                                                'm', 'r', 'i', 's', 'k', 0};
const CciChar UUID_CREATE_NODE_VAL[] = {'U', 'u', 'i', 'd', 'C', 'r', 'e', 'a',
                                        't', 'e', 'N', 'o', 'd', 'e', 0};
const CciChar ATTR_COPY_VALUE_TO_VAL[] = {'C', 'o', 'p', 'y', 'V', 'a', 'l', 'u', 'e', 'T', 'o', 0};
const CciChar ATTR_INCLUDE_SEPARATORS_VAL[] = {'I', 'n', 'c', 'l', 'u', 'd', 'e', 'S', 'e',
                                               'p', 'a', 'r', 'a', 't', 'o', 'r', 's', 0};
const CciChar ATTR_INCLUDE_SEPARATORS_DEFAULT_VALUE_VAL[] = {'f', 'a', 'l', 's', 'e', 0};
const CciChar ATTR_LABEL_VAL[] = {'l', 'a', 'b', 'e', 'l', 0};
const CciChar ATTR_USER_TRACE_LEVEL_VAL[] = {'u', 's', 'e', 'r', 'T', 'r', 'a', 'c',
                                             'e', 'L', 'e', 'v', 'e', 'l', 0};
const CciChar ATTR_TRACE_LEVEL_VAL[] = {'t', 'r', 'a', 'c', 'e', 'L', 'e', 'v', 'e', 'l', 0};
const CciChar ATTR_USER_TRACE_FILTER_VAL[] = {'u', 's', 'e', 'r', 'T', 'r', 'a', 'c',
                                              'e', 'F', 'i', 'l', 't', 'e', 'r', 0};
const CciChar ATTR_TRACE_FILTER_VAL[] = {'t', 'r', 'a', 'c', 'e', 'F', 'i', 'l', 't', 'e', 'r', 0};
const CciChar TERM_IN_VAL[] = {'i', 'n', 0};
const CciChar TERM_OUT_VAL[] = {'o', 'u', 't', 0};
const CciChar TERM_FAILURE_VAL[] = {'f', 'a', 'i', 'l', 'u', 'r', 'e', 0};
const CciChar ROOT_DOT_VAL[] = {'R', 'o', 'o', 't', '.', 0};
const CciChar ROOT_DOT_MQMD_DOT_VAL[] = {'R', 'o', 'o', 't', '.', 'M', 'Q', 'M', 'D', '.', 0};
const CciChar ROOT_DOT_PROPERTIES_DOT_VAL[] = {'R', 'o', 'o', 't', '.', 'P', 'r', 'o', 'p',
                                               'e', 'r', 't', 'i', 'e', 's', '.', 0};
const CciChar ROOT_DOT_XML_VAL[] = {'R', 'o', 'o', 't', '.', 'X', 'M', 'L', 0};
const CciChar ROOT_DOT_XML_DOT_VAL[] = {'R', 'o', 'o', 't', '.', 'X', 'M', 'L', '.', 0};
const CciChar NULL_LITERAL_VAL[] = {'n', 'u', 'l', 'l', 0};
const CciChar TAMRISK_PLUGIN_FACTORY_VAL[] = {'T', 'a', 'm', 'r', 'i', 's', 'k', 'P', 'l', 'u', 'g',
                                              'I', 'n', 'F', 'a', 'c', 't', 'o', 'r', 'y', 0};
const CciChar PATH_SEPARATOR_VAL[] = {'.', 0};

int currentPID = 0;
// Created once by bipGetMessageflowNodeFactory and needed by the context callbacks, so the factory
// must have run before any of them.
threadMutex_t tamriskMutex = nullptr;
int brokerInfoObtained = 0;
// The three identity names stay empty until the first node context is created; a message issued
// while the factory loads for the first time therefore carries an empty broker name.
char brokerName[257] = "";
char executionGroupName[257] = "";
char queueManagerName[49] = "";
// Changed only together with the deployed-node list and under the same lock, so that the count
// matches the list.
int numUuidCreateNodes = 0;
// List head that carries no flow itself. Contexts borrow the name of an entry, so an entry has to
// outlive every context that points to it.
messageFlow_t messageFlowAnchor = {nullptr, nullptr, nullptr};

// List head that is not a node. Because the first real entry has this as its prev, unlinking needs
// no special case for the front of the list.
static deployedNode_t tamriskAnchor = {nullptr, 0, nullptr, nullptr};
deployedNode_t* tamriskAnchorP = &tamriskAnchor;

// Weak, so that a test program linking this unit may define its own variable name.
__attribute__((weak, visibility("default"))) const char* callersTraceEnvironmentVariable =
    "TAMRISK_PLUGIN_TRACE";

}  // extern "C"

namespace {

// Kept for the life of the process: the broker holds on to the table of the class it defined.
CniNodeFunctionTable nodeFunctionTable = {0,
                                          {'N', 'V', 'F', 'T'},
                                          CNI_FUNCTION_TABLE_VERSION,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr};

// Units in each broker-information buffer: 300 bytes plus one unit that the broker never writes,
// so a name that fills the buffer still ends in a terminator.
constexpr int kBrokerInfoBytes = 300;
// With two-byte units this is 300 / 2 + 1 = 151, of which the broker is told about the first 150.
constexpr int kBrokerInfoUnits = kBrokerInfoBytes / 2 + 1;

// UTF-8 form of a broker name into a fixed field: cut at a character boundary, always terminated,
// empty when the name cannot be converted.
void fillIdentityField(const CciChar* name, char* field, int fieldBytes) {
  // The first byte is cleared on failure so that no partly converted name is left; fieldBytes must
  // be at least 1 for either write to stay inside the field.
  if (UCToStr(name, field, fieldBytes, nullptr) == nullptr) field[0] = 0;
  field[fieldBytes - 1] = 0;
}

}  // namespace

extern "C" {

// Runs when the broker loads the plug-in. Each step depends on the one before: the mutex must
// exist before a callback can run, and the table must be filled before the class is defined with
// it. A failure ends in an exception, or in a null factory when the broker gave no exception to
// pass on.
CciFactory* bipGetMessageflowNodeFactory(void) {
  TRACE_FUNCTION("bipGetMessageflowNodeFactory");
  TRACE_ENTRY("void");

  currentPID = (int)getpid();
  TRACE_INFO_LINE("<------------------------------------------------------>");
  TRACE_INFO_LINE("<**** Start of tamrisk deployment (pid=%d) ****>", currentPID);
  TRACE_INFO_LINE("<------------------------------------------------------>");

  TRACE_INFO_LINE("About to create tamriskMutex");
  // A second load in one process keeps the first mutex: threads may be holding it.
  if (tamriskMutex == nullptr && threadCreateMutex(0, &tamriskMutex) != 0) {
    // Back to null so that a later load tries again instead of taking a failed creation for an
    // existing mutex.
    tamriskMutex = nullptr;
    const char* resource = "tamriskMutex";
    char text[128];
    snprintf(text, sizeof text, "Tamrisk Plugin Factory failed to create resource %s", resource);
    // The throw leaves without passing a trace return, so the nesting depth is reset here;
    // otherwise later trace lines would stay indented.
    TRACE_RESET_INDENTATION();
    // The inserts are variable arguments and end with a null pointer. The cast makes sure that a
    // pointer-sized null is passed, which a plain 0 would not guarantee.
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE_NAME__, __LINE__,
                      "bipGetMessageflowNodeFactory()", PLUGIN_MESSAGE_CATALOGUE_VAL, 3, text,
                      brokerName, "TamriskPlugInFactory", resource, (const char*)nullptr);
  }

  // Filled in before cniDefineNodeClass is handed the table's address. Callbacks not assigned here
  // remain null.
  nodeFunctionTable.createNodeContext = createNodeContext;
  nodeFunctionTable.deleteNodeContext = deleteNodeContext;
  nodeFunctionTable.getAttributeName = getAttributeName;
  nodeFunctionTable.setAttribute = setAttribute;
  nodeFunctionTable.getAttribute = getAttribute;
  nodeFunctionTable.evaluate = evaluate;

  int rc = 0;
  CciFactory* factory = cniCreateNodeFactory(&rc, TAMRISK_PLUGIN_FACTORY_VAL);
  if (factory == nullptr) {
    // An exception already raised by the broker is passed on as it is, which keeps its original
    // cause; with any other code the caller just receives a null factory.
    if (rc == CCI_EXCEPTION) {
      CciExceptionData exceptionData;
      memset(&exceptionData, 0, sizeof exceptionData);
      cciGetLastExceptionData(&rc, &exceptionData);
      TRACE_RESET_INDENTATION();
      cciRethrowLastException(nullptr);
    }
    return nullptr;
  }

  cniDefineNodeClass(&rc, factory, UUID_CREATE_NODE_VAL, &nodeFunctionTable);
  if (rc != CCI_SUCCESS) {
    TRACE_ERROR_LINE("Failed to create UuidCreate node (cniDefineNodeClass rc=%d)", rc);
    TRACE_RESET_INDENTATION();
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE_NAME__, __LINE__,
                      "bipGetMessageflowNodeFactory()", PLUGIN_MESSAGE_CATALOGUE_VAL, 2,
                      "Tamrisk Plugin Factory failed to create UuidCreate node", brokerName,
                      "TamriskPlugInFactory", "UuidCreateNode", (const char*)nullptr);
  }

  TRACE_INFO_LINE("About to issue cciLog success message");
  // The result is not examined: the class is already defined, and a message that cannot be logged
  // is no reason to refuse the load.
  cciLog(&rc, CCI_LOG_INFORMATION, __FILE_NAME__, __LINE__, "bipGetMessageflowNodeFactory()",
         PLUGIN_MESSAGE_CATALOGUE_VAL, 10, "Tamrisk Plugin Factory loading", "TamriskPlugInFactory",
         (const char*)nullptr);

  TRACE_RETURN_TYPE(2, "void *", &factory);
  return factory;
}

// Builds a context in stages: ask the broker for its names, find or add the message flow, allocate
// the context, then set up the tables and defaults of a UuidCreateNode. Returns null when memory
// for the context or its node data runs out, and throws for a class name it does not know.
CciContext* createNodeContext(CciFactory* factoryObject, CciChar* nodeName, CciNode* nodeObject) {
  TRACE_FUNCTION("createNodeContext");
  TRACE_ENTRY("factoryObject=%.8x, nodeName=%S, nodeObject=%.8x", TRACE_PTR(factoryObject),
              nodeName, TRACE_PTR(nodeObject));

  // Zeroed so that a name the broker does not supply reads as an empty string.
  CciChar brokerBuffer[kBrokerInfoUnits] = {};
  CciChar executionGroupBuffer[kBrokerInfoUnits] = {};
  CciChar flowBuffer[kBrokerInfoUnits] = {};
  CciChar queueManagerBuffer[kBrokerInfoUnits] = {};
  CniBrokerInfo brokerInfo = {{brokerBuffer, kBrokerInfoBytes, 0},
                              {executionGroupBuffer, kBrokerInfoBytes, 0},
                              {flowBuffer, kBrokerInfoBytes, 0},
                              {queueManagerBuffer, kBrokerInfoBytes, 0}};

  TRACE_INFO_LINE("About to call cniGetBrokerInfo");
  // Done before anything is allocated or locked, so leaving at this point would leave nothing to
  // undo.
  cniGetBrokerInfo(nullptr, nodeObject, &brokerInfo);

  // Four bytes per unit is ample, as UTF-8 takes at most three bytes for one 16-bit unit. This
  // copy serves the trace only; the lookup uses the 16-bit name.
  char flowText[4 * kBrokerInfoUnits];
  fillIdentityField(flowBuffer, flowText, sizeof flowText);
  TRACE_INFO_LINE("Extracted messageFlowName is '%s'", flowText);
  CciChar flowName[257];
  tamrisk_node::copyUnitsBounded(flowName, flowBuffer, 256);

  messageFlow_t* flowP;
  {
    // Lookup and insertion share one lock. If it were released in between, two threads creating
    // the first nodes of the same flow could both miss it and add it twice.
    MutexHold hold(tamriskMutex);
    flowP = findMessageFlow(flowName, &messageFlowAnchor);
    if (flowP == nullptr) {
      flowP = (messageFlow_t*)calloc(1, sizeof(messageFlow_t));
      if (flowP != nullptr) flowP->name = UCdup(flowName);
      // An entry without a name could not be found again, so it is dropped rather than linked. The
      // context is still created, with a null flowName.
      if (flowP != nullptr && flowP->name == nullptr) {
        free(flowP);
        flowP = nullptr;
      }
      if (flowP != nullptr) {
        // The new entry's own links are set before its neighbours are changed. The old first
        // entry, if there is one, must point back to the newcomer.
        flowP->next = messageFlowAnchor.next;
        flowP->prev = &messageFlowAnchor;
        if (messageFlowAnchor.next != nullptr) messageFlowAnchor.next->prev = flowP;
        messageFlowAnchor.next = flowP;
      }
    }
    // Filled under the lock so that two first contexts on two threads cannot write the cache at
    // the same time; it never changes afterwards, so readers need no lock.
    if (brokerInfoObtained == 0) {
      fillIdentityField(brokerBuffer, brokerName, sizeof brokerName);
      fillIdentityField(executionGroupBuffer, executionGroupName, sizeof executionGroupName);
      fillIdentityField(queueManagerBuffer, queueManagerName, sizeof queueManagerName);
      brokerInfoObtained = 1;
      TRACE_INFO_LINE("Extracted brokerName is '%s'", brokerName);
      TRACE_INFO_LINE("Extracted executionGroupName is '%s'", executionGroupName);
      TRACE_INFO_LINE("Extracted queueManagerName is '%s'", queueManagerName);
    }
  }
  TRACE_INFO_LINE("Current messageFlow entry at %.8x", TRACE_PTR(flowP));

  // Zeroed memory matters here: a null label, a null deployedNode and a nodeType of 0 are what the
  // other callbacks test for.
  nodeContext_t* contextP = (nodeContext_t*)calloc(1, sizeof(nodeContext_t));
  if (contextP == nullptr) {
    TRACE_RETURN_TYPE(1, "void *", &contextP);
    return nullptr;
  }
  TRACE_INFO_LINE("Context structure allocated at %.8x", TRACE_PTR(contextP));
  contextP->nodeObject = nodeObject;
  contextP->flowName = flowP != nullptr ? flowP->name : nullptr;

  TRACE_INFO_LINE("<===========================>");
  TRACE_INFO_LINE("%S node current", nodeName);
  TRACE_INFO_LINE("<===========================>");

  if (UCcmp(nodeName, UUID_CREATE_NODE_VAL) == 0) {
    contextP->nodeType = NODE_TYPE_UUID_CREATE;
    contextP->nodeName = UCdup(nodeName);
    contextP->deployedNode = (deployedNode_t*)calloc(1, sizeof(deployedNode_t));
    // One branch serves both failures, since free accepts null. Neither the context nor its entry
    // is in a shared list yet, so releasing the memory is enough.
    if (contextP->nodeName == nullptr || contextP->deployedNode == nullptr) {
      free(contextP->deployedNode);
      free(contextP->nodeName);
      free(contextP);
      contextP = nullptr;
      TRACE_RETURN_TYPE(2, "void *", &contextP);
      return nullptr;
    }

    // The 1 marks the node's own attributes, which getAttributeName reports once they are set;
    // those entered with 0 can be set and read but are not listed. The names must be in the table
    // before any value is stored, because an unknown name is refused.
    insertAttributeTableEntry(contextP, nodeName, 1, ATTR_COPY_VALUE_TO_VAL,
                              CCI_VALUE_TYPE_BYTEARRAY);
    insertAttributeTableEntry(contextP, nodeName, 1, ATTR_INCLUDE_SEPARATORS_VAL,
                              CCI_VALUE_TYPE_BOOL);
    insertAttributeTableEntry(contextP, nodeName, 0, ATTR_LABEL_VAL, CCI_VALUE_TYPE_BYTEARRAY);
    insertAttributeTableEntry(contextP, nodeName, 0, ATTR_USER_TRACE_LEVEL_VAL,
                              CCI_VALUE_TYPE_BYTEARRAY);
    insertAttributeTableEntry(contextP, nodeName, 0, ATTR_TRACE_LEVEL_VAL,
                              CCI_VALUE_TYPE_BYTEARRAY);
    insertAttributeTableEntry(contextP, nodeName, 0, ATTR_USER_TRACE_FILTER_VAL,
                              CCI_VALUE_TYPE_BYTEARRAY);
    insertAttributeTableEntry(contextP, nodeName, 0, ATTR_TRACE_FILTER_VAL,
                              CCI_VALUE_TYPE_BYTEARRAY);
    insertInputTerminalListEntry(contextP, TERM_IN_VAL);
    insertOutputTerminalListEntry(contextP, TERM_OUT_VAL);
    insertOutputTerminalListEntry(contextP, TERM_FAILURE_VAL);

    {
      // Linked only after the last early return, so no failure path has to unlink the entry again.
      // The inner scope ends the lock before setAttribute below, which takes the same mutex
      // through processAttribute.
      MutexHold hold(tamriskMutex);
      deployedNode_t* entryP = contextP->deployedNode;
      entryP->next = tamriskAnchorP->next;
      entryP->prev = tamriskAnchorP;
      if (tamriskAnchorP->next != nullptr) tamriskAnchorP->next->prev = entryP;
      tamriskAnchorP->next = entryP;
      ++numUuidCreateNodes;
      TRACE_INFO_LINE("Global count of UuidCreate nodes incremented to %d", numUuidCreateNodes);
    }

    TRACE_INFO_LINE("Setting default values");
    // The default takes the normal route, so both the table and deployedNode receive it: the
    // stored "false" becomes includeSeparators 0. It also counts as a set value, so the attribute
    // is listed even if the broker never supplies one.
    setAttribute(contextP, const_cast<CciChar*>(ATTR_INCLUDE_SEPARATORS_VAL),
                 const_cast<CciChar*>(ATTR_INCLUDE_SEPARATORS_DEFAULT_VALUE_VAL));

    TRACE_RETURN_TYPE(3, "void *", &contextP);
    return contextP;
  }

  TRACE_ERROR_LINE("Unrecognised node");
  char text[1024];
  char quotedName[512];
  // Both texts are built in local buffers before the throw, because the message needs the name in
  // char form as well as in the sentence.
  UCsnprintf(text, sizeof text, "Unrecognised node ('%S') passed to createContext()", nodeName);
  UCsnprintf(quotedName, sizeof quotedName, "'%S'", nodeName);
  // Nothing but the context itself was made for a class of another plug-in.
  free(contextP);
  TRACE_RESET_INDENTATION();
  // Control must not come back from this call: the context is already freed and the function has
  // no value to return.
  cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE_NAME__, __LINE__, "createNodeContext()",
                    PLUGIN_MESSAGE_CATALOGUE_VAL, 5, text, brokerName, quotedName,
                    (const char*)nullptr);
}

// Undoes createNodeContext in reverse: the node leaves the shared list first, and only then is the
// memory private to the context released. The flow name is not freed, as it belongs to the
// registry. A null context is accepted and ignored.
void deleteNodeContext(CciContext* dataP) {
  TRACE_FUNCTION("deleteNodeContext");
  TRACE_ENTRY("dataP=%.8x", TRACE_PTR(dataP));
  nodeContext_t* contextP = (nodeContext_t*)dataP;
  if (contextP == nullptr) {
    TRACE_RETURN_VOID(1);
    return;
  }

  TRACE_INFO_LINE("About to lock tamriskMutex");
  // Held while the links and the count change, so another thread never follows a link to an entry
  // that is about to be freed.
  threadMutexLock(tamriskMutex);
  deployedNode_t* entryP = contextP->deployedNode;
  if (contextP->nodeType == NODE_TYPE_UUID_CREATE && entryP != nullptr) {
    TRACE_INFO_LINE("Processing deployed tamrisk at %.8x", TRACE_PTR(entryP));
    // For a linked entry prev is never null, as the first one points back to the anchor; next is
    // null at the end of the list.
    if (entryP->prev != nullptr) entryP->prev->next = entryP->next;
    if (entryP->next != nullptr) entryP->next->prev = entryP->prev;
    if (entryP->copyValueTo != nullptr) {
      TRACE_INFO_LINE("Freeing deployed tamrisk copy location name");
      free(entryP->copyValueTo);
    }
    TRACE_INFO_LINE("Freeing deployed tamrisk at %.8x", TRACE_PTR(entryP));
    free(entryP);
    contextP->deployedNode = nullptr;
    --numUuidCreateNodes;
    TRACE_INFO_LINE("Number of tamrisk create nodes decremented to %d", numUuidCreateNodes);
  }
  TRACE_INFO_LINE("About to unlock tamriskMutex");
  threadMutexUnlock(tamriskMutex);

  deleteAttributeTableEntries(contextP);
  deleteAllTerminalListEntries(contextP);

  // The label is converted now because the log message further down needs it after the context has
  // been freed.
  char labelText[257];
  // The null test comes first so that UCToStr is never given a missing label. A label that cannot
  // be converted is also shown as "null".
  if (contextP->label == nullptr ||
      UCToStr(contextP->label, labelText, sizeof labelText, nullptr) == nullptr) {
    strcpy(labelText, "null");
  }
  labelText[sizeof labelText - 1] = 0;
  // Points to a literal and not into the context, so it stays valid after the frees below.
  const char* classText =
      contextP->nodeType == NODE_TYPE_UUID_CREATE ? "UuidCreateNode" : "unknown";

  free(contextP->nodeName);
  free(contextP->label);
  free(contextP);

  // Large enough for the longest case: 38 characters of lead-in, 14 for the class, 256 for the
  // label and 3 for the brackets and space make 311.
  char text[512];
  snprintf(text, sizeof text, "Successfully deleted node context for %s (%s)", classText,
           labelText);
  // Passed as an argument and not as the format, since a label may contain percent signs.
  TRACE_INFO_LINE("%s", text);
  int rc = 0;
  cciLog(&rc, CCI_LOG_INFORMATION, __FILE_NAME__, __LINE__, "deleteNodeContext()",
         PLUGIN_MESSAGE_CATALOGUE_VAL, 9, text, brokerName, classText, labelText,
         (const char*)nullptr);
  TRACE_RETURN_VOID(2);
}

// Stores the text, then lets processAttribute derive the node's settings from it. A refused value
// returns the store's code and changes no setting. The result of processAttribute is not needed,
// as it either returns 0 or throws.
int setAttribute(CciContext* dataP, CciChar* attributeName, CciChar* attributeValue) {
  TRACE_FUNCTION("setAttribute");
  TRACE_ENTRY("dataP=%.8x, attributeName=%S, attributeValue='%S'", TRACE_PTR(dataP), attributeName,
              attributeValue);
  nodeContext_t* contextP = (nodeContext_t*)dataP;
  int rc = commonSetAttribute(contextP, attributeName, attributeValue);
  if (rc != 0) {
    TRACE_RETURN_TYPE(1, "int", &rc);
    return rc;
  }
  processAttribute(contextP, attributeName, attributeValue);
  TRACE_RETURN_TYPE(2, "int", &rc);
  return 0;
}

// Works from the value held in the table, not from attributeValue, which is only traced, so
// commonSetAttribute must have succeeded first. Names other than CopyValueTo and IncludeSeparators
// pass through without effect.
int processAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                     const CciChar* attributeValue) {
  TRACE_FUNCTION("processAttribute");
  TRACE_ENTRY("contextP=%.8x, attributeName=%S, attributeValue='%S'", TRACE_PTR(contextP),
              attributeName, attributeValue);

  TRACE_INFO_LINE("About to lock tamriskMutex");
  threadMutexLock(tamriskMutex);
  // Checked once under the lock; both branches below dereference deployedNode and rely on it.
  bool uuidNode = contextP->nodeType == NODE_TYPE_UUID_CREATE && contextP->deployedNode != nullptr;

  if (uuidNode && UCcmp(attributeName, ATTR_COPY_VALUE_TO_VAL) == 0) {
    CciChar path[257];
    // Capacity in units, terminator included; the call replaces it with the length it found.
    int pathUnits = 257;
    if (getStringAttribute(contextP, ATTR_COPY_VALUE_TO_VAL, &pathUnits, path) == 0) {
      int rootDotLength = UClen(ROOT_DOT_VAL);
      // There must be something after "Root.", and the XML folder alone is not enough. "Root.A"
      // and "Root.XML.uuid" pass, while "Root.", "Root.XML" and "Root.XML." are rejected, as is
      // any path with another beginning.
      bool valid = UClen(path) > rootDotLength && UCncmp(path, ROOT_DOT_VAL, rootDotLength) == 0 &&
                   UCcmp(path, ROOT_DOT_XML_VAL) != 0 && UCcmp(path, ROOT_DOT_XML_DOT_VAL) != 0;
      if (valid) {
        TRACE_INFO_LINE("Copying syntax element path '%S' to deployed tamrisk", path);
        CciChar* copyP = UCdup(path);
        // Without room for the new path the node keeps the one it had rather than losing it.
        if (copyP != nullptr) {
          free(contextP->deployedNode->copyValueTo);
          contextP->deployedNode->copyValueTo = copyP;
        }
      } else {
        TRACE_INFO_LINE("Invalid value specified for %s attribute", "CopyValueTo");
        // Missing names are replaced by the text "null" because both are formatted with %S below.
        const CciChar* labelP = contextP->label != nullptr ? contextP->label : NULL_LITERAL_VAL;
        const CciChar* nodeNameP =
            contextP->nodeName != nullptr ? contextP->nodeName : NULL_LITERAL_VAL;
        char text[1024];
        UCsnprintf(text, sizeof text,
                   "The syntax element name specified in the %S property of node %S(%S) is "
                   "invalid. Valid names must begin with 'Root.' or 'Root.XML.'",
                   ATTR_COPY_VALUE_TO_VAL, nodeNameP, labelP);
        TRACE_ERROR_LINE("%s", text);
        // The inserts of the exception are char strings, so the 16-bit names are converted first,
        // while the lock still protects this context's data.
        char attributeText[64];
        char nodeText[512];
        UCsnprintf(attributeText, sizeof attributeText, "%S", ATTR_COPY_VALUE_TO_VAL);
        UCsnprintf(nodeText, sizeof nodeText, "%S(%S)", nodeNameP, labelP);
        // This lock is taken by a plain call, with no object to release it when the exception
        // leaves. Without the unlock, the next thread to want the mutex would wait forever.
        threadMutexUnlock(tamriskMutex);
        TRACE_RESET_INDENTATION();
        cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, __FILE_NAME__, __LINE__,
                          "processAttribute", PLUGIN_MESSAGE_CATALOGUE_VAL, 12, text, brokerName,
                          attributeText, nodeText, (const char*)nullptr);
      }
    }
  }

  if (uuidNode && UCcmp(attributeName, ATTR_INCLUDE_SEPARATORS_VAL) == 0) {
    int value = 0;
    // The reader turns the stored text into 0 for exactly "false" and 1 for anything else. If it
    // fails, the node keeps its present setting.
    if (getBooleanAttribute(contextP, ATTR_INCLUDE_SEPARATORS_VAL, &value) == 0) {
      contextP->deployedNode->includeSeparators = value;
      TRACE_INFO_LINE("%S value set to %s", attributeName, TRACE_BOOL(value));
    }
  }

  TRACE_INFO_LINE("About to unlock tamriskMutex");
  threadMutexUnlock(tamriskMutex);
  TRACE_RETURN_INT(1, 0);
  return 0;
}

// Checks that the context belongs to a UuidCreateNode, hands the message to evaluateUuidCreate and
// turns any result but TT_SUCCESS into an exception. The callback returns nothing, so throwing is
// its only way to report a failure to the broker.
void evaluate(CciContext* dataP, CciMessage* destinationList, CciMessage* exceptionList,
              CciMessage* message) {
  TRACE_FUNCTION("evaluate");
  TRACE_ENTRY("dataP=%.8x, destinationList=%.8x, exceptionList=%.8x, message=%.8x",
              TRACE_PTR(dataP), TRACE_PTR(destinationList), TRACE_PTR(exceptionList),
              TRACE_PTR(message));
  nodeContext_t* contextP = (nodeContext_t*)dataP;
  // The substitute gives UCcmp a real string to compare; a context without a name then fails the
  // check and is reported as 'null'.
  const CciChar* nodeNameP = contextP->nodeName != nullptr ? contextP->nodeName : NULL_LITERAL_VAL;
  TRACE_INFO_LINE("nodeName='%S'", nodeNameP);

  // Both parts are needed: the name selects the class, and the deployedNode holds the settings for
  // this node.
  if (UCcmp(nodeNameP, UUID_CREATE_NODE_VAL) != 0 || contextP->deployedNode == nullptr) {
    TRACE_ERROR_LINE("Unrecognised node");
    char text[1024];
    char quotedName[512];
    UCsnprintf(text, sizeof text, "Unrecognised node ('%S') passed to evaluate()", nodeNameP);
    UCsnprintf(quotedName, sizeof quotedName, "'%S'", nodeNameP);
    TRACE_RESET_INDENTATION();
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE_NAME__, __LINE__, "evaluate",
                      PLUGIN_MESSAGE_CATALOGUE_VAL, 4, text, brokerName, quotedName,
                      (const char*)nullptr);
  }

  TRACE_INFO_LINE(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>");
  TRACE_INFO_LINE(">>>>>>>>>>>  UuidCreate  >>>>>>>>>>>>");
  TRACE_INFO_LINE(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>");
  int rc = evaluateUuidCreate(contextP, destinationList, exceptionList, message);

  // Any other result means the message reached neither terminal (no UUID, no copy, or a terminal
  // that is missing or not attached): hand it back to the broker as an exception so that it is
  // backed out, and in the end moved to a backout queue, instead of lost.
  if (rc != TT_SUCCESS) {
    const CciChar* labelP = contextP->label != nullptr ? contextP->label : NULL_LITERAL_VAL;
    char nodeText[512];
    UCsnprintf(nodeText, sizeof nodeText, "%S(%S)", nodeNameP, labelP);
    // The result's name goes into the trace, the message text and the inserts, so the reason can
    // be read without looking up a number.
    const char* rcName = RetCodeToString(rc);
    char text[1024];
    snprintf(text, sizeof text, "Node %s failed to evaluate the message (%s)", nodeText, rcName);
    TRACE_ERROR_LINE("%s", text);
    TRACE_RESET_INDENTATION();
    // Raised as recoverable, unlike the fatal exception above: here one message failed, whereas
    // there the context itself was unusable.
    cciThrowException(nullptr, CCI_RECOVERABLE_EXCEPTION, __FILE_NAME__, __LINE__, "evaluate",
                      PLUGIN_MESSAGE_CATALOGUE_VAL, EVALUATION_FAILED_MESSAGE, text, brokerName,
                      nodeText, rcName, (const char*)nullptr);
  }
  TRACE_RETURN_VOID(1);
}

}  // extern "C"
