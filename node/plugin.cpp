// Attribute table and terminal lists of a node context.
#include "node/plugin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "node/internal.h"
#include "portability/unicode.h"
#include "trace/trace.h"

using tamrisk_node::kAttributeTextUnits;

extern "C" {
// The texts are spelled out unit by unit because an ordinary string literal is made of char, not
// CciChar. The closing 0 is needed: UClen, UCcmp and UCcpy get no length and depend on it.
const CciChar P_TRUE_VAL[] = {'t', 'r', 'u', 'e', 0};
const CciChar P_FALSE_VAL[] = {'f', 'a', 'l', 's', 'e', 0};
const CciChar P_NULL_STRING_VAL[] = {0};
const CciChar P_ATTR_LABEL_VAL[] = {'l', 'a', 'b', 'e', 'l', 0};
}

namespace {

constexpr int kAttributeNameUnits = 127;  // the inline name field holds 128 units
constexpr int kTerminalNameUnits = 255;   // the inline name field holds 256 units
// Room for 128 two-byte units: the 127 that commonSetAttribute accepts at most, plus the
// terminator. This size and kAttributeTextUnits have to change together.
constexpr int kTextValueBytes = 256;

// Bytes to allocate for a value of the given type. An integer gets text storage because it is kept
// as the text it was set with and parsed only when getIntegerAttribute reads it. The answer 0
// marks an unknown type, which insertAttributeTableEntry refuses.
int valueStorageSize(int type) {
  switch (type) {
    case CCI_VALUE_TYPE_BOOL:
      return (int)sizeof(int);
    case CCI_VALUE_TYPE_INTEGER:
    case CCI_VALUE_TYPE_BYTEARRAY:
      return kTextValueBytes;
    default:
      return 0;
  }
}

// Linear search from the head of the table. Inserts go in at the head and do not look for
// duplicates, so of two entries with the same name the newer one is found. A null context or name
// gives null, which the callers report as a missing attribute.
attributeTableEntry_t* findAttribute(nodeContext_t* contextP, const CciChar* attributeName) {
  if (contextP == nullptr || attributeName == nullptr) return nullptr;
  for (attributeTableEntry_t* entryP = contextP->attributeTable; entryP != nullptr;
       entryP = entryP->next) {
    if (UCcmp(entryP->name, attributeName) == 0) return entryP;
  }
  return nullptr;
}

// Shared by the input and output inserts; the flag picks both the broker call and the list, so a
// handle always lands in the list of its own direction. The new entry becomes the head, and as
// names are not compared, a repeated name hides the older entry from findTerminal.
terminalListEntry_t* insertTerminal(nodeContext_t* contextP, const CciChar* terminalName,
                                    bool input) {
  if (contextP == nullptr || terminalName == nullptr) return nullptr;
  // A name that does not fit the entry is refused: a cut name would create a different terminal.
  if (UClen(terminalName) > kTerminalNameUnits) {
    TRACE_ERROR_LINE("Terminal name too long");
    return nullptr;
  }
  // Allocated before the broker is asked for the terminal, so running out of memory cannot leave a
  // terminal that has no entry in the list.
  terminalListEntry_t* entryP = (terminalListEntry_t*)calloc(1, sizeof(terminalListEntry_t));
  if (entryP == nullptr) return nullptr;
  UCcpy(entryP->name, terminalName);
  int rc = 0;
  if (input) {
    entryP->handle = cniCreateInputTerminal(&rc, contextP->nodeObject, terminalName);
    entryP->next = contextP->inputTerminals;
    contextP->inputTerminals = entryP;
  } else {
    entryP->handle = cniCreateOutputTerminal(&rc, contextP->nodeObject, terminalName);
    entryP->next = contextP->outputTerminals;
    contextP->outputTerminals = entryP;
  }
  return entryP;
}

// The typed readers' lookup: the attribute's text into `text`, or false (traced) when the node has
// no such attribute or no value for it.
bool readAttributeText(nodeContext_t* contextP, const CciChar* attributeName, CciChar* text,
                       int units) {
  // The cast only fits getAttribute's signature, which takes a non-const name; the name is just
  // compared and traced there. Any nonzero result ends up as false, a buffer that is too small
  // included, so callers of the typed readers cannot tell the cases apart.
  if (getAttribute(contextP, const_cast<CciChar*>(attributeName), text, units) == 0) return true;
  TRACE_ERROR_LINE("attribute '%S' not found", attributeName);
  return false;
}

CciTerminal* findTerminal(terminalListEntry_t* entryP, const CciChar* terminalName) {
  for (; entryP != nullptr; entryP = entryP->next) {
    if (UCcmp(entryP->name, terminalName) == 0) return entryP->handle;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Adds an attribute without a value: calloc leaves valueSet at 0, so getAttribute reports it as
// not found until commonSetAttribute stores something. The custom flag decides whether
// getAttributeName lists it. The node name is used for the trace only. The table owns the entry
// and its value storage until deleteAttributeTableEntries.
attributeTableEntry_t* insertAttributeTableEntry(nodeContext_t* contextP, const CciChar* nodeName,
                                                 int custom, const CciChar* attributeName,
                                                 int type) {
  TRACE_FUNCTION("insertAttributeTableEntry");
  TRACE_ENTRY("contextP=%.8x, nodeName=%S, attributeName=%S, type=%d", TRACE_PTR(contextP),
              nodeName, attributeName, type);
  attributeTableEntry_t* entryP = nullptr;
  int size = valueStorageSize(type);
  // Only the three known types, and names that fit the entry's field, are taken.
  if (contextP == nullptr || attributeName == nullptr || size == 0 ||
      UClen(attributeName) > kAttributeNameUnits) {
    // The number in a return trace identifies the exit taken, so each exit of a function has its
    // own.
    TRACE_RETURN_TYPE(1, "attributeTableEntry_t *", &entryP);
    return nullptr;
  }
  entryP = (attributeTableEntry_t*)calloc(1, sizeof(attributeTableEntry_t));
  if (entryP == nullptr) {
    TRACE_RETURN_TYPE(2, "attributeTableEntry_t *", &entryP);
    return nullptr;
  }
  entryP->type = type;
  entryP->custom = custom;
  entryP->value = calloc(1, (size_t)size);
  if (entryP->value == nullptr) {
    free(entryP);
    // Cleared before the trace call, which is given the address of this variable and would
    // otherwise see a pointer to freed storage.
    entryP = nullptr;
    TRACE_RETURN_TYPE(3, "attributeTableEntry_t *", &entryP);
    return nullptr;
  }
  UCcpy(entryP->name, attributeName);
  // Linked in only after every allocation has succeeded, so the table never holds an entry without
  // value storage.
  entryP->next = contextP->attributeTable;
  contextP->attributeTable = entryP;
  TRACE_RETURN_TYPE(4, "attributeTableEntry_t *", &entryP);
  return entryP;
}

void deleteAttributeTableEntries(nodeContext_t* contextP) {
  TRACE_FUNCTION("deleteAttributeTableEntries");
  TRACE_ENTRY("contextP=%.8x", TRACE_PTR(contextP));
  attributeTableEntry_t* entryP = contextP != nullptr ? contextP->attributeTable : nullptr;
  while (entryP != nullptr) {
    // The link has to be read before the entry is freed, as it lies inside the entry.
    attributeTableEntry_t* nextP = entryP->next;
    TRACE_INFO_LINE("processing table entry (%S) at %.8x", entryP->name, TRACE_PTR(entryP));
    if (entryP->value != nullptr) {
      TRACE_INFO_LINE("Releasing storage for entry value at %.8x", TRACE_PTR(entryP->value));
      free(entryP->value);
    }
    TRACE_INFO_LINE("Releasing storage for table entry at %.8x", TRACE_PTR(entryP));
    free(entryP);
    entryP = nextP;
  }
  // Cleared although the context is about to go: a table never outlives what it points to.
  if (contextP != nullptr) contextP->attributeTable = nullptr;
  TRACE_RETURN_VOID(1);
}

terminalListEntry_t* insertInputTerminalListEntry(nodeContext_t* contextP,
                                                  const CciChar* terminalName) {
  TRACE_FUNCTION("insertInputTerminalListEntry");
  TRACE_ENTRY("contextP=%.8x, terminalName=%S", TRACE_PTR(contextP), terminalName);
  terminalListEntry_t* entryP = insertTerminal(contextP, terminalName, true);
  TRACE_RETURN_TYPE(1, "terminalListEntry_t *", &entryP);
  return entryP;
}

terminalListEntry_t* insertOutputTerminalListEntry(nodeContext_t* contextP,
                                                   const CciChar* terminalName) {
  TRACE_FUNCTION("insertOutputTerminalListEntry");
  TRACE_ENTRY("contextP=%.8x, terminalName=%S", TRACE_PTR(contextP), terminalName);
  terminalListEntry_t* entryP = insertTerminal(contextP, terminalName, false);
  TRACE_RETURN_TYPE(1, "terminalListEntry_t *", &entryP);
  return entryP;
}

// Frees a whole chain starting at the given entry. The anchor is passed by value, so the caller's
// own pointer still holds the old address afterwards and must be cleared there, as
// deleteAllTerminalListEntries does.
void deleteTerminalListEntries(terminalListEntry_t* anchorP) {
  TRACE_FUNCTION("deleteTerminalListEntries");
  TRACE_ENTRY("anchorP=%.8x", TRACE_PTR(anchorP));
  while (anchorP != nullptr) {
    terminalListEntry_t* nextP = anchorP->next;
    TRACE_INFO_LINE("processing entry '%S' at %.8x", anchorP->name, TRACE_PTR(anchorP));
    free(anchorP);
    anchorP = nextP;
  }
  TRACE_RETURN_VOID(1);
}

// Each list head is set to null after its chain is freed, so a second call finds nothing to do and
// a later handle lookup answers null instead of walking freed entries.
void deleteAllTerminalListEntries(nodeContext_t* contextP) {
  TRACE_FUNCTION("deleteAllTerminalListEntries");
  TRACE_ENTRY("contextP=%.8x", TRACE_PTR(contextP));
  if (contextP != nullptr && contextP->inputTerminals != nullptr) {
    TRACE_INFO_LINE("Deleting input terminals");
    deleteTerminalListEntries(contextP->inputTerminals);
    contextP->inputTerminals = nullptr;
  }
  if (contextP != nullptr && contextP->outputTerminals != nullptr) {
    TRACE_INFO_LINE("Deleting output terminals");
    deleteTerminalListEntries(contextP->outputTerminals);
    contextP->outputTerminals = nullptr;
  }
  TRACE_RETURN_VOID(1);
}

CciTerminal* getInputTerminalHandle(nodeContext_t* contextP, const CciChar* terminalName) {
  TRACE_FUNCTION("getInputTerminalHandle");
  TRACE_ENTRY("contextP=%.8x, terminalName=%S", TRACE_PTR(contextP), terminalName);
  CciTerminal* handle =
      contextP != nullptr ? findTerminal(contextP->inputTerminals, terminalName) : nullptr;
  TRACE_RETURN_TYPE(1, "void *", &handle);
  return handle;
}

CciTerminal* getOutputTerminalHandle(nodeContext_t* contextP, const CciChar* terminalName) {
  TRACE_FUNCTION("getOutputTerminalHandle");
  TRACE_ENTRY("contextP=%.8x, terminalName=%S", TRACE_PTR(contextP), terminalName);
  CciTerminal* handle =
      contextP != nullptr ? findTerminal(contextP->outputTerminals, terminalName) : nullptr;
  TRACE_RETURN_TYPE(1, "void *", &handle);
  return handle;
}

// Gives every attribute as text, whatever its type, and is the one place where the typed readers
// get their values. The buffer is written only on success; on each error it stays as it was.
int getAttribute(CciContext* dataP, CciChar* attributeName, CciChar* buffer, int bufsize) {
  TRACE_FUNCTION("getAttribute");
  TRACE_ENTRY("contextP=%.8x, attributeName=%S, buffer=%.8x, bufsize=%d", TRACE_PTR(dataP),
              attributeName, TRACE_PTR(buffer), bufsize);
  attributeTableEntry_t* entryP = findAttribute((nodeContext_t*)dataP, attributeName);
  if (entryP == nullptr) {
    TRACE_RETURN_INT(1, PLUGIN_ATTRIBUTE_NOT_FOUND);
    return PLUGIN_ATTRIBUTE_NOT_FOUND;
  }
  TRACE_INFO_LINE("Found matching entry at %.8x", TRACE_PTR(entryP));
  // Keeps an attribute that was never set apart from one set to an empty text: the first is not
  // found, the second succeeds with an empty string.
  if (!entryP->valueSet) {
    TRACE_INFO_LINE("Value is not set");
    TRACE_RETURN_INT(2, PLUGIN_ATTRIBUTE_NOT_FOUND);
    return PLUGIN_ATTRIBUTE_NOT_FOUND;
  }

  const CciChar* text = nullptr;
  switch (entryP->type) {
    case CCI_VALUE_TYPE_BYTEARRAY:
      TRACE_INFO_LINE("Type is CCI_VALUE_TYPE_BYTEARRAY");
      text = (const CciChar*)entryP->value;
      break;
    case CCI_VALUE_TYPE_INTEGER:
      TRACE_INFO_LINE("Type is CCI_VALUE_TYPE_INTEGER");
      text = (const CciChar*)entryP->value;
      break;
    case CCI_VALUE_TYPE_BOOL:
      TRACE_INFO_LINE("Type is CCI_VALUE_TYPE_BOOL");
      // A boolean is stored as an int, so its text is made here. Readers therefore see exactly
      // "true" or "false", not the wording that was passed to commonSetAttribute.
      text = *(const int*)entryP->value ? P_TRUE_VAL : P_FALSE_VAL;
      break;
    default:
      TRACE_ERROR_LINE("Type not recognised");
      TRACE_RETURN_INT(3, PLUGIN_ATTRIBUTE_NOT_FOUND);
      return PLUGIN_ATTRIBUTE_NOT_FOUND;
  }
  // The terminator counts too: "true" has 4 units and needs a bufsize of 5, while 4 is refused.
  if (buffer == nullptr || UClen(text) + 1 > bufsize) {
    TRACE_RETURN_INT(4, PLUGIN_BUFFER_TOO_SMALL);
    return PLUGIN_BUFFER_TOO_SMALL;
  }
  UCcpy(buffer, text);
  TRACE_INFO_LINE("Value is '%S'", buffer);
  TRACE_RETURN_INT(5, 0);
  return 0;
}

// The index counts only custom attributes that have a value, from 0 and in table order, which is
// newest first. If A and then B were inserted and both qualify, index 0 gives B and index 1 gives
// A. Setting a further attribute can shift the indexes, so a listing should not be mixed with
// changes.
int getAttributeName(CciContext* dataP, int index, CciChar* buffer, int bufferSize) {
  TRACE_FUNCTION("getAttributeName");
  TRACE_ENTRY("contextP=%.8x, index=%d, buffer=%.8x, bufferSize=%d", TRACE_PTR(dataP), index,
              TRACE_PTR(buffer), bufferSize);
  nodeContext_t* contextP = (nodeContext_t*)dataP;
  int count = 0;
  for (attributeTableEntry_t* entryP = contextP != nullptr ? contextP->attributeTable : nullptr;
       entryP != nullptr; entryP = entryP->next) {
    if (!entryP->valueSet || !entryP->custom) {
      TRACE_INFO_LINE("Ignoring unset or non-custom attribute name '%S'", entryP->name);
      continue;
    }
    // The count goes up for each qualifying entry, matched or not. With index 1 the first such
    // entry compares 0 and is passed over, the second compares 1 and is returned. A negative index
    // matches nothing and ends as not found.
    if (count++ != index) continue;
    TRACE_INFO_LINE("Returning name '%S'", entryP->name);
    // The broker's buffer is never written past its size: a name that does not fit is refused.
    if (buffer == nullptr || UClen(entryP->name) + 1 > bufferSize) {
      TRACE_RETURN_INT(1, PLUGIN_BUFFER_TOO_SMALL);
      return PLUGIN_BUFFER_TOO_SMALL;
    }
    UCcpy(buffer, entryP->name);
    TRACE_RETURN_INT(2, 0);
    return 0;
  }
  TRACE_RETURN_INT(3, PLUGIN_ATTRIBUTE_NOT_FOUND);
  return PLUGIN_ATTRIBUTE_NOT_FOUND;
}

// Stores a value for an attribute that is already in the table; it never adds one. A refused value
// returns before the entry is touched, so the former value and its valueSet flag stay in force.
int commonSetAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                       const CciChar* attributeValue) {
  TRACE_FUNCTION("commonSetAttribute");
  TRACE_ENTRY("contextP=%.8x, attributeName=%S, attributeValue='%S'", TRACE_PTR(contextP),
              attributeName, attributeValue);
  attributeTableEntry_t* entryP = findAttribute(contextP, attributeName);
  if (entryP == nullptr) {
    TRACE_RETURN_INT(1, PLUGIN_ATTRIBUTE_NOT_FOUND);
    return PLUGIN_ATTRIBUTE_NOT_FOUND;
  }
  // A null value is treated as an empty text, so the length check and the comparisons below always
  // have a string to work on.
  if (attributeValue == nullptr) attributeValue = P_NULL_STRING_VAL;

  switch (entryP->type) {
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_INTEGER:
      // A text that does not fit the value storage is refused whole: a cut CopyValueTo path would
      // name another element, a cut label another node.
      if (UClen(attributeValue) > kAttributeTextUnits) {
        TRACE_ERROR_LINE("Value of attribute %S is longer than %d characters", attributeName,
                         kAttributeTextUnits);
        TRACE_RETURN_INT(2, PLUGIN_BUFFER_TOO_SMALL);
        return PLUGIN_BUFFER_TOO_SMALL;
      }
      if (entryP->type == CCI_VALUE_TYPE_BYTEARRAY && UCcmp(attributeName, P_ATTR_LABEL_VAL) == 0) {
        // The context keeps its own copy of the label besides the one in the table. The copy is
        // made before the old label is freed, so if memory runs out both the old label and the
        // table value remain.
        CciChar* labelP = UCdup(attributeValue);
        if (labelP == nullptr) {
          TRACE_RETURN_INT(3, PLUGIN_ATTRIBUTE_NOT_FOUND);
          return PLUGIN_ATTRIBUTE_NOT_FOUND;
        }
        free(contextP->label);
        contextP->label = labelP;
      }
      UCcpy((CciChar*)entryP->value, attributeValue);
      break;
    case CCI_VALUE_TYPE_BOOL:
      // Only the text "false" stores 0. Every other text stores 1, the empty one included.
      if (UCcmp(attributeValue, P_FALSE_VAL) == 0) {
        TRACE_INFO_LINE("Value is 'false'");
        *(int*)entryP->value = 0;
      } else {
        TRACE_INFO_LINE("Value is 'true'");
        *(int*)entryP->value = 1;
      }
      break;
    default:
      break;
  }
  entryP->valueSet = 1;
  TRACE_RETURN_INT(4, 0);
  return 0;
}

// The length goes in as the room in units and comes back as the text length without terminator:
// with room for 4, the value "out" fits and 3 is returned. On failure the text is emptied and the
// length set to 0.
int getStringAttribute(nodeContext_t* contextP, const CciChar* attributeName, int* bufferLengthP,
                       CciChar* buffer) {
  TRACE_FUNCTION("getStringAttribute");
  TRACE_ENTRY("contextP=%.8x, attributeName=%S, *bufferLengthP=%d", TRACE_PTR(contextP),
              attributeName, bufferLengthP != nullptr ? *bufferLengthP : 0);
  // A null length pointer counts as no room. getAttribute then refuses even an empty text, which
  // needs one unit, so the success path below is never reached with a null pointer.
  int size = bufferLengthP != nullptr ? *bufferLengthP : 0;
  if (!readAttributeText(contextP, attributeName, buffer, size)) {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    if (bufferLengthP != nullptr) *bufferLengthP = 0;
    TRACE_RETURN_INT(1, 1);
    return 1;
  }
  *bufferLengthP = UClen(buffer);
  TRACE_INFO_LINE("Returning string '%S'", buffer);
  TRACE_RETURN_INT(2, 0);
  return 0;
}

int getBooleanAttribute(nodeContext_t* contextP, const CciChar* attributeName, int* valueP) {
  TRACE_FUNCTION("getBooleanAttribute");
  TRACE_ENTRY("contextP=%.8x, attributeName=%S", TRACE_PTR(contextP), attributeName);
  // More than the 127 units and terminator that commonSetAttribute can store, so a stored value is
  // not turned down for its size.
  CciChar text[200];
  if (!readAttributeText(contextP, attributeName, text, 200)) {
    TRACE_RETURN_INT(1, 1);
    return 1;
  }
  *valueP = UCcmp(text, P_TRUE_VAL) == 0 ? 1 : 0;
  TRACE_INFO_LINE("Returning value %s", TRACE_BOOL(*valueP));
  TRACE_RETURN_INT(2, 0);
  return 0;
}

// The number is parsed from the stored text on each call. commonSetAttribute checks only the
// length of an integer's text, so what a non-numeric text yields is up to UCToInt.
int getIntegerAttribute(nodeContext_t* contextP, const CciChar* attributeName, int* valueP) {
  TRACE_FUNCTION("getIntegerAttribute");
  TRACE_ENTRY("contextP=%.8x, attributeName=%S", TRACE_PTR(contextP), attributeName);
  CciChar text[200];
  if (!readAttributeText(contextP, attributeName, text, 200)) {
    TRACE_RETURN_INT(1, 1);
    return 1;
  }
  *valueP = UCToInt(text);
  TRACE_INFO_LINE("Returning value %d", *valueP);
  TRACE_RETURN_INT(2, 0);
  return 0;
}

// Reads an attribute whose text is a string of hex digits and returns the text those digits
// encode; convertNameFromHex does the decoding.
int getHexAttribute(nodeContext_t* contextP, const CciChar* attributeName, int* bufferLengthP,
                    CciChar* buffer) {
  TRACE_FUNCTION("getHexAttribute");
  TRACE_ENTRY("contextP=%.8x, attributeName=%S, *bufferLengthP=%d", TRACE_PTR(contextP),
              attributeName, bufferLengthP != nullptr ? *bufferLengthP : 0);
  CciChar hexText[2000] = {};
  if (!readAttributeText(contextP, attributeName, hexText, 2000)) {
    buffer[0] = 0;
    *bufferLengthP = 0;
    TRACE_RETURN_INT(1, 1);
    return 1;
  }
  // An attribute set to an empty text is a success with length 0, whereas a missing one returns 1
  // with the same empty result.
  if (hexText[0] == 0) {
    buffer[0] = 0;
    *bufferLengthP = 0;
    TRACE_RETURN_INT(2, 0);
    return 0;
  }
  CciChar decoded[257];
  // Passed in bytes, because convertNameFromHex halves it to get units: 257 two-byte units are 514
  // bytes, which become 257 units again.
  int decodedLength = (int)sizeof decoded;
  if (convertNameFromHex(hexText, &decodedLength, decoded) != 0) {
    // Decoding goes into a local array first, so on this exit the caller's buffer and length are
    // unchanged. The return value has to be checked before either is used.
    TRACE_RETURN_INT(3, 1);
    return 1;
  }
  *bufferLengthP = decodedLength;
  UCcpy(buffer, decoded);
  TRACE_INFO_LINE("returning string length %d", decodedLength);
  TRACE_RETURN_INT(4, 0);
  return 0;
}

// Turns pairs of hex digits into bytes and reads those bytes as UTF-8. "4a6F" gives the pairs 4a
// and 6F, the bytes 0x4A and 0x6F, and so the text "Jo" with length 2. The length goes in as the
// buffer's size in bytes and comes out as the number of decoded bytes; it changes only on success.
int convertNameFromHex(const CciChar* inHexString, int* bufferLengthP, CciChar* buffer) {
  TRACE_FUNCTION("convertNameFromHex");
  TRACE_ENTRY("inHexString=%S, bufferLength=%d, buffer=%.8x", inHexString,
              bufferLengthP != nullptr ? *bufferLengthP : 0, TRACE_PTR(buffer));
  // Holds 256 digits and a terminator. That makes at most 128 bytes, hence the 129 of the decoded
  // array below; the three sizes and the length check belong together.
  char hexText[257];
  int length = 0;
  if (UCToStr(inHexString, hexText, sizeof hexText, &length) == nullptr) {
    TRACE_RETURN_INT(1, 1);
    return 1;
  }
  TRACE_INFO_LINE("Length of input string is %d", length);
  if (length > 256) {
    TRACE_ERROR_LINE("Input string is too long");
    TRACE_RETURN_INT(2, 1);
    return 1;
  }
  // The span stops at the first character that is not a hex digit, so it equals the length only if
  // all are digits: "48x6" spans 2 of 4 and is refused. Without this, strtol would quietly read a
  // bad pair as a shorter number or 0.
  if (strspn(hexText, "0123456789abcdefABCDEF") != (size_t)length) {
    TRACE_RETURN_INT(3, 1);
    return 1;
  }

  TRACE_INFO_LINE("Converting hex characters");
  char decoded[129];
  int count = 0;
  for (int i = 0; i < length; i += 2) {
    // A last, unpaired digit pairs with the terminator: "4" reads as the byte 4.
    char pair[3] = {hexText[i], hexText[i + 1], 0};
    upperCase(pair);
    TRACE_INFO_LINE("Processing hexString '%s'", pair);
    decoded[count] = (char)strtol(pair, nullptr, 16);
    TRACE_INFO_LINE("Processed hexString '%s' to '%c'", pair, decoded[count]);
    ++count;
  }
  decoded[count] = 0;
  TRACE_INFO_LINE("Processed stringName is '%s'", decoded);
  TRACE_INFO_LINE("Length of converted string is %d", count);

  // The caller's room (in bytes) bounds the converted text; bytes that are not UTF-8 fail.
  int roomUnits = bufferLengthP != nullptr ? *bufferLengthP / 2 : 0;
  int rc = 0;
  int units = roomUnits > 0 ? cciMbsToUcs(&rc, decoded, buffer, roomUnits, CCI_CODEPAGE_UTF8) : -1;
  // Room below one unit skips the conversion and arrives here as -1. A result that takes up all
  // the room is refused along with the failed conversions.
  if (units < 0 || units >= roomUnits || rc != 0) {
    TRACE_RETURN_INT(4, 1);
    return 1;
  }
  *bufferLengthP = count;
  TRACE_RETURN_INT(5, 0);
  return 0;
}

}  // extern "C"
