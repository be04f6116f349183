/*
 * Sixteen-bit (CciChar) strings: the standard string jobs, a formatter that mixes 8-bit and
 * 16-bit arguments, conversions to and from UTF-8 (through the broker's cciUcsToMbs/cciMbsToUcs,
 * code page 1208) and three 256-entry character maps. None of these functions traces itself.
 *
 * Functions that write into caller storage do not know its size unless told: the caller
 * guarantees the room, as each function states.
 */
#ifndef TAMRISK_PORTABILITY_UNICODE_H
#define TAMRISK_PORTABILITY_UNICODE_H

#include <stdarg.h>
#include <stddef.h>

#include "tamrisk/plugin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Printable map: 0x20..0x7E map to themselves, all other bytes to '.'; 257 bytes, last 0. */
extern const char char_map[257];
extern const char char_mapUpper[257];
extern const char char_mapLower[257];

int UClen(const CciChar* s);                             /* 0 for null */
int UCcmp(const CciChar* s1, const CciChar* s2);         /* -1, 0, 1; -1 for any null */
int UCncmp(const CciChar* s1, const CciChar* s2, int n); /* -1 for null or n < 1 */
CciChar* UCchr(const CciChar* s, int ch);
CciChar* UCstr(const CciChar* haystack, const CciChar* needle);
CciChar* UCcpy(CciChar* dst, const CciChar* src);         /* returns dst's terminator */
CciChar* UCncpy(CciChar* dst, const CciChar* src, int n); /* dst needs n + 1 units */
CciChar* UCcat(CciChar* dst, const CciChar* src);

/* Formats into `out` with the conversions S (CciChar string), s, d, x, c; always 0. The caller
 * guarantees the room. */
int UCsprintf(char* out, const char* format, ...);
/* The same, writing at most outSize bytes including the terminator: what does not fit is cut. */
int UCsnprintf(char* out, int outSize, const char* format, ...);
/* The core of both, from an argument list the caller has started: writes at most outSize bytes
 * (terminator included; nothing when outSize is 0) and returns the full length of the text, so a
 * caller can tell that it was cut. */
int UCvsnprintf(char* out, size_t outSize, const char* format, va_list args);

/* UTF-16 to UTF-8 into dst (dstBytes bytes); dst on success, null on a conversion error. */
char* UCToStr(const CciChar* src, char* dst, int dstBytes, int* lenOut);
/* A new CciChar copy of the 8-bit string; release with free. */
CciChar* CciString(const char* s);
CciChar* strToUC(const char* s, int length, CciChar* dst, int* lenOut);
void intToUC(int value, CciChar* dst);
int UCToInt(const CciChar* s);
CciChar* UCdup(const CciChar* s); /* release with free */
int UCisNumeric(const CciChar* s);
char* upperCase(char* s);
char* lowerCase(char* s);

#ifdef __cplusplus
}
#endif

#endif
