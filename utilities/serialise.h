/*
 * Serialised syntax-element blocks: a subtree of broker elements as one contiguous block of packed
 * records in document order, and the rebuilding of elements from such a block.
 *
 * A record is a 20-byte fixed part (serialisedElementHeader_t, native byte order, no alignment:
 * copy it out before reading), then with SERIALISED_FLAG_NAME the name as 16-bit units and a
 * 16-bit terminator, then with SERIALISED_FLAG_VALUE the value area at offset headerLength. The
 * value area is text and one zero byte in the text form; in the binary form it is by value type:
 * BOOL 1 byte; INTEGER, REAL 8; TIME, GMTTIME, DATE 12; TIMESTAMP, GMTTIMESTAMP 24; CHAR the units
 * and a terminator; DECIMAL, BYTEARRAY, BITARRAY a signed 32-bit byte count and that many bytes.
 * Blocks are handed over with their length; there is no header, padding or end mark.
 */
#ifndef TAMRISK_UTILITIES_SERIALISE_H
#define TAMRISK_UTILITIES_SERIALISE_H

#include <stdint.h>

#include "tamrisk/plugin_api.h"
#include "utilities/locate.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ONE_KBYTE 1024

#define SERIALISED_FLAG_NAME 1     /* a name follows the fixed part */
#define SERIALISED_FLAG_VALUE 2    /* a value area follows the header */
#define SERIALISED_FLAG_CHILDREN 4 /* the element had a child when written (even one left out) */

typedef struct serialisedElementHeader {
  int32_t headerLength; /* 20, or 20 + 2 * (name units + 1) with a name */
  int32_t depth;        /* 0 for the element the serialisation started from */
  int32_t flags;
  int32_t elementType;
  int32_t valueType; /* 0 without a value */
} serialisedElementHeader_t;

#define SERIALISED_HEADER_SIZE 20

/* Writes the subtree of copyFromElement as a new block (release with free) and its length.
 * storeAsXML nonzero: values as text; ignoreDTD nonzero: DTD header elements and their subtrees are
 * left out. On failure the outputs are not set and nothing is kept: TT_UNKNOWN_ELEMENT_TYPE, a code
 * of formatDataValueForXML, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE (a value could not be read) or
 * TT_INSUFFICIENT_GLOBAL_STORAGE (the block could not grow, or would pass 2 GB). */
int serialiseSyntaxElements(CciElement* copyFromElement, int storeAsXML, int ignoreDTD,
                            char** outputBufferP, int* dataLengthP);
/* Appends the records of elementP's subtree to a growing block; *treeDepthP is elementP's depth. */
int deflateAllSyntaxElements(CciElement* elementP, int storeAsXML, int ignoreDTD, char** bufferP,
                             char** currentPosP, int* bufferLengthP, int* treeDepthP);
/* Appends the one record of elementP at depth *treeDepthP. */
int deflateSyntaxElement(CciElement* elementP, int storeAsXML, char** bufferP, char** currentPosP,
                         int* bufferLengthP, int* treeDepthP);

/* Rebuilds the element of the record at *currentPosP and advances past it. *elementPP and
 * *treeDepthP (the reference element and its depth) are kept by the caller between the records
 * of one block; the first call passes firstElement TRUE. With includeFirstElement FALSE the first
 * record's value goes to the reference element itself. A record that does not lie wholly inside
 * buffer .. buffer + bufferLength, a name without its terminator or a length field out of range
 * gives TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE before anything is created; otherwise
 * TT_FAILED_TO_GET_PARENT_ELEMENT or TT_FAILED_TO_CREATE_NEW_ELEMENT. On failure the position,
 * reference element and depth are unchanged; elements made by earlier calls stay. */
int inflateSyntaxElement(CciElement** elementPP, const char* buffer, int bufferLength,
                         const char** currentPosP, int* treeDepthP, int firstElement,
                         int includeFirstElement);
/* Rebuilds a whole binary block below targetP: with includeFirstElement the block's top element
 * becomes targetP's last child; without, its value and children go to targetP itself. Records
 * that would climb out of targetP are refused. TT_SUCCESS for an empty block; otherwise the first
 * failing record's code (see inflateSyntaxElement), elements rebuilt so far staying in place. */
int inflateSerialisedBlock(CciElement* targetP, const char* buffer, int bufferLength,
                           int includeFirstElement);

/* TRUE when the element is a DTD header (0x05000018). */
bool_t isElementDTD(CciElement* elementP);
/* A new element right after parentElementP with the name and type; null if a step fails (an
 * element already made stays in the tree). */
CciElement* createSiblingElement(CciElement* parentElementP, const CciChar* elementName,
                                 int elementType);
/* Grows the block when fewer than storageRequired bytes are left at the position: by 1 KB for a
 * shortfall up to 1 KB, else by (shortfall / 1 KB + 1) KB. TRUE when it was reallocated (start and
 * position then moved). FALSE, and nothing changed, when there was room, and also when the growth
 * is refused: storage exhausted or a size past a signed 32-bit byte count. */
bool_t extendBufferIfRequired(int storageRequired, char** bufferP, char** currentPosP,
                              int* bufferLengthP);
/* The size in bytes of a shared segment: the variable's kilobytes (leading digits), at least
 * defaultSize kilobytes; defaultSize when unset. Sizes above 2097151 KB are clamped to it. */
int getSharedSegmentSize(const char* environmentVariableName, int defaultSize);

#ifdef __cplusplus
}
#endif

#endif
