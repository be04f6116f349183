/*
 * Trace start-up: once per process the trace specification is read from the environment variable
 * named by callersTraceEnvironmentVariable; once per thread a trace block is made. Linked into the
 * plug-in and delivered alone as the object module trace_startup.
 */
#ifndef TAMRISK_TRACE_TRACEINIT_H
#define TAMRISK_TRACE_TRACEINIT_H

#include <stdio.h>

#include "portability/threads.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct threadControlBlock {
  int indentLevel;
  int threadIdent;
  int fileOpened;
  FILE* traceFile;
  char functionName[101];
  int entryPending;
  int suppressedCount;
  struct threadControlBlock* next;
  struct threadControlBlock* prev;
} threadControlBlock;

extern int timeStamp;
extern int threadId;
extern int commitTrace;
extern int ringBuffer;
extern int filePerThread;
extern FILE* globalTraceFile;
extern int myProcessId;
extern char blanksBuffer[201];
extern int timeStampAccuracy;
extern int ringBufferSize;
extern int appendTrace;
extern char traceFileString[101];
extern const char* traceEnvironmentVariable; /* taken from callersTraceEnvironmentVariable */
extern threadKey_t traceThreadSlot;
extern threadControlBlock* threadControlBlockAnchorP; /* every thread's block, newest first */
extern threadMutex_t traceMutex;                      /* guards that list */

void TraceProcessInit(void);
int TraceParseTraceSpec(const char* specification);
int TraceFileThreadSpecific(const char* fileName);
/* The calling thread's block, made on first use; null when it cannot be had, or after the trace
 * was closed. */
threadControlBlock* TraceThreadInit(void);
void setUpOutputFile(threadControlBlock* block);
int getThreadId(void);
void CloseTrace(void);
void TraceReset(void);
void TraceSetEnvString(char* nameEqualsValue);

/* Around every use of a trace stream: TraceWriteBegin answers 0 and holds the trace open (shared)
 * until TraceWriteEnd, or answers 1 once CloseTrace has run (then nothing is held and nothing may
 * be written). CloseTrace waits for the writers that hold it. */
int TraceWriteBegin(void);
void TraceWriteEnd(void);
/* 1 once CloseTrace has closed the trace: records are no longer written. */
int TraceClosed(void);

#ifdef __cplusplus
}
#endif

#endif
