// Trace start-up: the specification is read once per process, each thread gets its own block, and
// the files are closed at exit. Linked into the plug-in and delivered alone as an object module;
// the program that links it defines callersTraceEnvironmentVariable.
#include "trace/traceinit.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "trace/trace.h"

namespace {

constexpr int kMaxWords = 100;
constexpr int kMaxLevelKeywords = 100;
constexpr size_t kNameLimit = 100;  // file names, before and after expansion
constexpr int kDefaultTimeStampAccuracy = 4;
constexpr int kDefaultRingBufferSize = 1000;

struct LevelKeyword {
  std::string_view name;
  int bits;  // -1: clear all
};

constexpr LevelKeyword kLevelKeywords[] = {
    {"TRACE_NONE", -1},
    {"TRACE_ENTRY_EXIT", 0x0002},
    {"TRACE_ERROR", 0x0004},
    {"TRACE_INFO", 0x0008},
    {"TRACE_WARNING", 0x0010},
    {"TRACE_USER_1", 0x0020},
    {"TRACE_USER_2", 0x0040},
    {"TRACE_USER_3", 0x0080},
    {"TRACE_USER_4", 0x0100},
    {"TRACE_USER_5", 0x0200},
    {"TRACE_USER_6", 0x0400},
    {"TRACE_USER_7", 0x0800},
    {"TRACE_USER_8", 0x1000},
    {"TRACE_USER_9", 0x2000},
    {"TRACE_USER_10", 0x4000},
    {"TRACE_USER_1_TO_4", 0x01E0},
    {"TRACE_USER_5_TO_8", 0x1E00},
    {"TRACE_USER_9_TO_10", 0x6000},
    {"TRACE_USER_ALL", 0x7FE0},
    {"TRACE_SYSTEM_ALL", 0x001E},
    {"TRACE_ALL", 0x7FFE},
};

threadOnce_t thisBlock = THREAD_ONCE_INIT;
bool traceThreadSlotCreated = false;

// Record writers hold this shared while they use a stream; closing holds it exclusively, so a
// record is never written to a stream that is being or has been closed.
pthread_rwlock_t closeLock = PTHREAD_RWLOCK_INITIALIZER;
int traceClosed = 0;  // accessed atomically: set once by CloseTrace

bool isClosed() { return __atomic_load_n(&traceClosed, __ATOMIC_ACQUIRE) != 0; }

// Appends to a bounded name: at most kNameLimit characters, always terminated.
struct NameBuilder {
  char text[kNameLimit + 1] = {};
  size_t length = 0;
  void append(const char* s) {
    while (*s && length < kNameLimit) text[length++] = *s++;
    text[length] = 0;
  }
  void append(char c) {
    char s[2] = {c, 0};
    append(s);
  }
};

// Expands %P/%p to the process id and, when threadIdent is given, %T/%t to the thread's id.
void expandFileName(const char* pattern, const int* threadIdent, NameBuilder& name) {
  for (const char* p = pattern; *p; ++p) {
    char field[24];
    if (p[0] == '%' && (p[1] == 'P' || p[1] == 'p')) {
      snprintf(field, sizeof field, ".%5.5d", myProcessId);
      name.append(field);
      ++p;
    } else if (threadIdent && p[0] == '%' && (p[1] == 'T' || p[1] == 't')) {
      snprintf(field, sizeof field, ".%d", *threadIdent);
      name.append(field);
      ++p;
    } else {
      name.append(*p);
    }
  }
}

bool isStandardStream(FILE* stream) { return stream == stderr || stream == stdout; }

FILE* openTraceFile(const char* name) {
  FILE* stream = fopen(name, appendTrace ? "a" : "w");
  return stream ? stream : stderr;
}

bool allDigits(const char* word) {
  if (*word == 0) return false;
  for (; *word; ++word) {
    if (!isdigit(static_cast<unsigned char>(*word))) return false;
  }
  return true;
}

// Splits the level word at '|', '\'' and '"' and applies each keyword in turn.
bool applyLevelWord(char* word, int& keywordsTaken) {
  bool valid = true;
  char* save = nullptr;
  for (char* keyword = strtok_r(word, "|'\"", &save); keyword != nullptr;
       keyword = strtok_r(nullptr, "|'\"", &save)) {
    if (keywordsTaken >= kMaxLevelKeywords) break;
    ++keywordsTaken;
    const LevelKeyword* match = nullptr;
    for (const auto& entry : kLevelKeywords) {
      if (entry.name == keyword) match = &entry;
    }
    if (match == nullptr) {
      fprintf(stderr, "Invalid trace setting '%s' found\n", keyword);
      valid = false;
    } else if (match->bits < 0) {
      traceFlags = 0;
    } else {
      traceFlags |= match->bits;
    }
  }
  return valid;
}

void selectOutput(bool fileGiven) {
  if (!fileGiven) {
    if (!ringBuffer) globalTraceFile = stderr;
    return;
  }
  ringBuffer = 0;
  if (TraceFileThreadSpecific(traceFileString)) {
    filePerThread = 1;
    globalTraceFile = stderr;
    return;
  }
  filePerThread = 0;
  NameBuilder name;
  expandFileName(traceFileString, nullptr, name);
  if (strcmp(name.text, "stderr") == 0) {
    globalTraceFile = stderr;
  } else if (strcmp(name.text, "stdout") == 0) {
    globalTraceFile = stdout;
  } else {
    globalTraceFile = openTraceFile(name.text);
  }
}

threadControlBlock* currentBlock() {
  if (!traceThreadSlotCreated) return nullptr;
  void* value = nullptr;
  if (threadGetSpecificStorage(traceThreadSlot, &value) != 0) return nullptr;
  return static_cast<threadControlBlock*>(value);
}

void unlinkBlock(threadControlBlock* block) {
  if (block->prev) block->prev->next = block->next;
  if (block->next) block->next->prev = block->prev;
  if (threadControlBlockAnchorP == block) threadControlBlockAnchorP = block->next;
}

// Releases the calling thread's block: out of the list and out of its slot before it is freed.
void releaseCallingThreadBlock(threadControlBlock* block) {
  if (block == nullptr) return;
  threadMutexLock(traceMutex);
  unlinkBlock(block);
  threadMutexUnlock(traceMutex);
  threadSetSpecificStorage(traceThreadSlot, nullptr);
  free(block);
}

}  // namespace

extern "C" {

const char* traceEnvironmentVariable = nullptr;
threadKey_t traceThreadSlot;
threadControlBlock* threadControlBlockAnchorP = nullptr;
threadMutex_t traceMutex = nullptr;

int traceInitialised = 0;
int traceEnabled = 0;
int traceFlags = 0;

int timeStamp = 0;
int threadId = 0;
int commitTrace = 0;
int ringBuffer = 0;
int filePerThread = 0;
FILE* globalTraceFile = nullptr;
int myProcessId = 0;
char blanksBuffer[201] = {};
int timeStampAccuracy = 0;
int ringBufferSize = 0;
int appendTrace = 0;
char traceFileString[101] = {};

int TraceInit(void) {
  if (threadOnceBlock(&thisBlock, TraceProcessInit) != 0 ||
      __atomic_load_n(&traceInitialised, __ATOMIC_ACQUIRE) == 0) {
    fprintf(stderr, "Failed to initialise process tracing\n");
    fflush(stderr);
    return 1;
  }
  return 0;
}

void TraceProcessInit(void) {
  // Taken here, under the once-control, so concurrent first callers do not race on it.
  traceEnvironmentVariable = callersTraceEnvironmentVariable;
  if (threadGetSlotKey(&traceThreadSlot) != 0) {
    fprintf(stderr, "Failed to create thread slot key for trace (errno=%d)\n", errno);
    return;
  }
  traceThreadSlotCreated = true;
  myProcessId = static_cast<int>(getpid());

  const char* specification = traceEnvironmentVariable ? getenv(traceEnvironmentVariable) : nullptr;
  traceEnabled = specification != nullptr && TraceParseTraceSpec(specification) == 0;

  memset(blanksBuffer, ' ', 200);
  blanksBuffer[200] = 0;
  threadCreateMutex(0, &traceMutex);
  // Everything above is visible to any thread that sees this flag set.
  __atomic_store_n(&traceInitialised, 1, __ATOMIC_RELEASE);
  atexit(CloseTrace);
}

int TraceParseTraceSpec(const char* specification) {
  if (specification == nullptr) specification = "";
  // A private copy, split in place into words.
  size_t length = strlen(specification);
  char* text = static_cast<char*>(malloc(length + 1));
  if (text == nullptr) return 1;
  memcpy(text, specification, length + 1);
  char* start = text;
  if (*start == '"') {
    ++start;
    size_t rest = strlen(start);
    if (rest > 0 && start[rest - 1] == '"') start[rest - 1] = 0;
  }

  char* words[kMaxWords];
  int wordCount = 0;
  char* save = nullptr;
  for (char* word = strtok_r(start, " \t", &save); word != nullptr && wordCount < kMaxWords;
       word = strtok_r(nullptr, " \t", &save)) {
    words[wordCount++] = word;
  }

  bool valid = true;
  bool fileGiven = false;
  bool levelsGiven = false;
  int keywordsTaken = 0;
  for (int i = 0; i < wordCount; ++i) {
    const char* word = words[i];
    const char* next = i + 1 < wordCount ? words[i + 1] : nullptr;
    if (strcmp(word, "-f") == 0) {
      if (next == nullptr || next[0] == '-') {
        fprintf(stderr, "Invalid trace specification: missing required argument for %s option\n",
                "-f");
        valid = false;
        continue;
      }
      snprintf(traceFileString, sizeof traceFileString, "%s", next);
      fileGiven = true;
      ++i;
    } else if (strcmp(word, "-t") == 0) {
      timeStamp = 1;
      timeStampAccuracy = kDefaultTimeStampAccuracy;
      if (next && isdigit(static_cast<unsigned char>(next[0])) && next[1] == 0) {
        timeStampAccuracy = next[0] - '0';
        ++i;
      }
    } else if (strcmp(word, "-i") == 0) {
      threadId = 1;
    } else if (strcmp(word, "-c") == 0) {
      commitTrace = 1;
    } else if (strcmp(word, "-a") == 0) {
      appendTrace = 1;
    } else if (strcmp(word, "-r") == 0) {
      ringBuffer = 1;
      ringBufferSize = kDefaultRingBufferSize;
      if (next && allDigits(next)) {
        long size = strtol(next, nullptr, 10);
        ringBufferSize = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
        ++i;
      }
    } else if (strcmp(word, "-l") == 0) {
      if (next == nullptr) {
        // No level word at all: as malformed as "-f" without a name.
        fprintf(stderr, "Invalid trace specification: missing required argument for %s option\n",
                "-l");
        valid = false;
        continue;
      }
      levelsGiven = true;
      if (!applyLevelWord(words[i + 1], keywordsTaken)) valid = false;
      ++i;
    }
    // Any other word is ignored.
  }
  free(text);

  if (!levelsGiven) traceFlags |= TRACE_ALL_LEVELS;
  selectOutput(fileGiven);
  return valid ? 0 : 1;
}

int TraceFileThreadSpecific(const char* fileName) {
  if (fileName == nullptr) return 0;
  for (const char* p = fileName; *p; ++p) {
    if (p[0] == '%' && (p[1] == 'T' || p[1] == 't')) return 1;
  }
  return 0;
}

threadControlBlock* TraceThreadInit(void) {
  if (isClosed()) return nullptr;
  // Operations called without the protocol's guard start the trace themselves.
  if (__atomic_load_n(&traceInitialised, __ATOMIC_ACQUIRE) == 0 && TraceInit() != 0) {
    return nullptr;
  }
  void* value = nullptr;
  if (threadGetSpecificStorage(traceThreadSlot, &value) != 0) {
    fprintf(stderr, "Failed to retrieve thread slot for trace (errno=%d)\n", errno);
    return nullptr;
  }
  if (value != nullptr) return static_cast<threadControlBlock*>(value);

  auto* block = static_cast<threadControlBlock*>(calloc(1, sizeof(threadControlBlock)));
  if (block == nullptr) {
    fprintf(stderr, "Failed to allocate thread slot for trace (errno=%d)\n", errno);
    return nullptr;
  }
  block->threadIdent = getThreadId();
  block->traceFile = nullptr;
  if (threadSetSpecificStorage(traceThreadSlot, block) != 0) {
    fprintf(stderr, "Failed to set thread slot for trace (errno=%d)\n", errno);
    free(block);
    return nullptr;
  }
  // The output is set up under the list's mutex so that a concurrent CloseTrace either sees this
  // block (and closes its file) or has already closed the trace (and the block is not used).
  threadMutexLock(traceMutex);
  if (isClosed()) {
    threadMutexUnlock(traceMutex);
    threadSetSpecificStorage(traceThreadSlot, nullptr);
    free(block);
    return nullptr;
  }
  setUpOutputFile(block);
  block->next = threadControlBlockAnchorP;
  if (threadControlBlockAnchorP) threadControlBlockAnchorP->prev = block;
  threadControlBlockAnchorP = block;
  threadMutexUnlock(traceMutex);
  return block;
}

void setUpOutputFile(threadControlBlock* block) {
  if (block == nullptr) return;
  if (!filePerThread) {
    block->traceFile = globalTraceFile;
    return;
  }
  if (block->fileOpened) return;
  NameBuilder name;
  expandFileName(traceFileString, &block->threadIdent, name);
  block->fileOpened = 1;
  block->traceFile = openTraceFile(name.text);
}

int getThreadId(void) { return threadGetCurrentThreadId(); }

void CloseTrace(void) {
  if (__atomic_load_n(&traceInitialised, __ATOMIC_ACQUIRE) == 0 || isClosed()) return;
  // Only an existing block is released: closing does not create one for a thread that never
  // traced.
  threadControlBlock* block = currentBlock();

  pthread_rwlock_wrlock(&closeLock);
  __atomic_store_n(&traceClosed, 1, __ATOMIC_RELEASE);
  if (!filePerThread && globalTraceFile != nullptr) {
    if (!isStandardStream(globalTraceFile))
      fclose(globalTraceFile);
    else
      fflush(globalTraceFile);
    pthread_rwlock_unlock(&closeLock);
    releaseCallingThreadBlock(block);
    return;
  }
  threadMutexLock(traceMutex);
  for (threadControlBlock* b = threadControlBlockAnchorP; b != nullptr; b = b->next) {
    if (b->fileOpened == 1 && b->traceFile != nullptr && !isStandardStream(b->traceFile)) {
      fclose(b->traceFile);
    }
  }
  threadMutexUnlock(traceMutex);
  pthread_rwlock_unlock(&closeLock);
  releaseCallingThreadBlock(block);
  __atomic_store_n(&traceInitialised, 0, __ATOMIC_RELEASE);
}

void TraceReset(void) { CloseTrace(); }

void TraceSetEnvString(char* nameEqualsValue) {
  if (nameEqualsValue) putenv(nameEqualsValue);
}

int TraceWriteBegin(void) {
  pthread_rwlock_rdlock(&closeLock);
  if (isClosed()) {
    pthread_rwlock_unlock(&closeLock);
    return 1;
  }
  return 0;
}

void TraceWriteEnd(void) { pthread_rwlock_unlock(&closeLock); }

int TraceClosed(void) { return isClosed() ? 1 : 0; }

}  // extern "C"
