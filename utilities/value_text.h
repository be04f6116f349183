/*
 * Element values as 8-bit text, in the form used inside XML documents: BOOL as TRUE/FALSE,
 * numbers in decimal or "%g", times and dates as hh:mm:s and yyyy-mm-dd, characters and decimals
 * as UTF-8, byte and bit arrays as lowercase hex. Nothing is escaped or quoted.
 */
#ifndef TAMRISK_UTILITIES_VALUE_TEXT_H
#define TAMRISK_UTILITIES_VALUE_TEXT_H

#include "tamrisk/plugin_api.h"
#include "utilities/locate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* With a null buffer: stores the text's length in bytes in *lengthP. Otherwise writes exactly that
 * many bytes (no terminator) into buffer, which holds bufferLength bytes. TT_SUCCESS,
 * TT_BUFFER_TOO_SMALL (the needed length in *lengthP), TT_ELEMENT_HAS_NO_VALUE (no value of a
 * known type) or TT_ELEMENT_VALUE_NOT_RETRIEVED (the broker could not read or convert the value).
 * Character and decimal text is measured by its UTF-8 length. */
int formatDataValueForXML(CciElement* elementP, char* buffer, int bufferLength, int* lengthP);

/* A new zero-terminated string holding the value's text in *valuePP (release with free) and its
 * size, terminator counted, in *valueLengthP. A name element answers with its first child when
 * lookForChildValueElement is TRUE and that child is a value element. On failure nothing is
 * allocated and the outputs are not touched: TT_ELEMENT_HAS_NO_VALUE, TT_UNKNOWN_ELEMENT_TYPE or
 * a code of formatDataValueForXML. */
int retrieveElementValue(CciElement* elementP, bool_t lookForChildValueElement, char** valuePP,
                         int* valueLengthP);

/* retrieveElementValue for the element at a dotted path (never created); TT_ELEMENT_NOT_FOUND when
 * there is none. */
int getValueFromSyntaxTree(CciMessage* message, const CciChar* elementName,
                           bool_t lookForChildValueElement, char** valuePP, int* valueLengthP);

#ifdef __cplusplus
}
#endif

#endif
