/*
 * A serialised block in the text form as an XML document: name elements become start and end
 * tags, name-value elements elements holding their value, value elements character data. No
 * declaration, no line breaks, no terminator, nothing escaped.
 */
#ifndef TAMRISK_UTILITIES_XML_TEXT_H
#define TAMRISK_UTILITIES_XML_TEXT_H

#include "tamrisk/plugin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A start tag whose end tag is still to be written: one allocation holding the links and, right
 * after them, the tag's text and a zero byte. A stack's anchor is an entry whose newerP is the
 * newest entry (null when the stack is empty). */
typedef struct tagEntry {
  struct tagEntry* olderP; /* the entry opened before this one */
  struct tagEntry* newerP; /* the entry opened after this one; in the anchor, the newest */
  int depth;               /* the record depth of the element */
  int tagLength;           /* bytes of the tag's text */
} tagEntry_t;

/* The XML text of the block in a new buffer (*XMLP, release with free; also after a failure,
 * when it holds the text written so far) and its length in *XMLLengthP. TT_SUCCESS;
 * TT_UNKNOWN_ELEMENT_TYPE for a record of another element type (the XML body or a DTD included);
 * TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE for a truncated or malformed block (a record or value
 * not wholly inside it, a name without its terminator, a header length out of range, a record
 * above the first one's depth); TT_INSUFFICIENT_GLOBAL_STORAGE when the text cannot grow (then
 * *XMLP may be null when not even the first kilobyte could be had). */
int buildXMLFromSerialisedTree(const char* serialisedData, int serialisedDataLength, char** XMLP,
                               int* XMLLengthP);
/* Converts the records from *currentPosP on whose depth is at least *treeDepthP; stops before a
 * shallower record or at endPos. *XMLLengthP is the XML block's allocated size while it runs. */
int convertSyntaxElementsToXML(char** XMLP, int* XMLLengthP, char** currentXMLP, const char* buffer,
                               int bufferLength, const char** currentPosP, const char* endPos,
                               int* treeDepthP);
/* Writes the end tag of the entry. */
int processXMLTagEntry(char** XMLP, int* XMLLengthP, char** currentXMLP, tagEntry_t* tagEntryP);
/* Writes the end tags of the stack, newest first, and releases its entries. */
int processXMLTagList(char** XMLP, int* XMLLengthP, char** currentXMLP,
                      tagEntry_t* tagEntryAnchorP);

#ifdef __cplusplus
}
#endif

#endif
