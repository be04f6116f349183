/*
 * The process-wide error-message list: a program collects formatted messages and reads them back.
 * No lock: a program that adds messages from several threads serialises the calls itself.
 */
#ifndef TAMRISK_TRACE_ERROR_H
#define TAMRISK_TRACE_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

extern char** errorMessages;
extern int numErrorMessages;
extern int sizeofErrorList;
extern int processingError;

/* Formats like vsprintf (cut at 4,096 characters, with a note on standard error) and adds a copy
 * to the list; while processingError is set the message goes to standard error instead. */
void TraceGenErrorMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceSetProcessingError(void);
void TraceUnsetProcessingError(void);
/* Stores the count; when above 0 also the list itself (still owned by the facility). */
void TraceListErrorMessages(char*** listOut, int* countOut);
void TraceClearErrorMessages(void);

#ifdef __cplusplus
}
#endif

#endif
