// Trace records and hex dumps. Every record is assembled in fixed buffers on the calling thread's
// stack and written with a single fputs, so records of different threads never share a line.
#include "trace/trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "portability/unicode.h"
#include "trace/traceinit.h"

namespace {

constexpr int kTextLimit = 4096;  // characters of argument text and of a whole line
constexpr int kIndentCap = 200;   // blanks in blanksBuffer
constexpr size_t kNameLimit = 100;
constexpr int kStringResultLimit = 50;
constexpr int kDumpWidth = 16;

using TextBuffer = char[kTextLimit + 1];

const char kDashes[] = "      ----------------------------------- \t------------------";
const char kColumnHeader[] = "       0 1 2 3  4 5 6 7  8 9 a b  c d e f \t      ASCII";

bool suppressed(const threadControlBlock* block) {
  return block->entryPending && block->suppressedCount > 0;
}

// A nested call inside a pending entry consumes one suppressed return instead of writing.
bool consumeSuppressedReturn(threadControlBlock* block) {
  if (!suppressed(block)) return false;
  --block->suppressedCount;
  return true;
}

int containsUnicodeArgs(const char* format) {
  return format != nullptr && strstr(format, "%S") != nullptr;
}

int TraceRingBufferWrite(const char* /*record*/) {
  fprintf(stderr, "TraceRingBufferWrite dummy function called\n");
  return 0;
}

void GetTraceTimeStr(char* buffer, size_t size, int /*accuracy*/) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  snprintf(buffer, size, "%ld.%.3u", static_cast<long>(now.tv_sec),
           static_cast<unsigned>(now.tv_nsec / 1000000));
}

// Formats like UCsprintf, from the caller's argument list; returns the full length.
int TraceFormatUC(char* out, size_t outSize, const char* format, va_list args) {
  return UCvsnprintf(out, outSize, format, args);
}

// Formats the caller's arguments into the work area. An overlong text is reported and cut: one
// long value must not end a process that hosts many flows.
void formatArguments(TextBuffer& work, const char* format, va_list args) {
  if (format == nullptr) format = "";
  int length;
  if (containsUnicodeArgs(format)) {
    length = TraceFormatUC(work, sizeof work, format, args);
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    length = vsnprintf(work, sizeof work, format, args);
#pragma GCC diagnostic pop
  }
  if (length < 0) work[0] = 0;
  if (length > kTextLimit) {
    fprintf(stderr, "Blown trace buffer with size %d\n", length);
    fflush(stderr);
  }
}

// Formats one whole record into the line buffer and writes it. A line that does not fit is cut
// and still ends with its newline.
__attribute__((format(printf, 2, 3))) int InternalTraceWrite(const threadControlBlock* block,
                                                             const char* format, ...) {
  TextBuffer line;
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return 0;
  if (length > kTextLimit) line[kTextLimit - 1] = '\n';

  if (ringBuffer) return TraceRingBufferWrite(line);
  if (TraceWriteBegin() != 0) return 0;
  FILE* stream = block && block->traceFile ? block->traceFile : globalTraceFile;
  if (stream != nullptr) {
    fputs(line, stream);  // a write error is not the traced function's concern
    if (commitTrace) fflush(stream);
  }
  TraceWriteEnd();
  return 0;
}

// The prefix and time texts every record starts with.
struct RecordHead {
  char prefix[48] = "";
  char time[48] = "";
  explicit RecordHead(const threadControlBlock* block) {
    if (threadId) snprintf(prefix, sizeof prefix, "[%d.%9.9d] ", myProcessId, block->threadIdent);
    if (timeStamp) GetTraceTimeStr(time, sizeof time, timeStampAccuracy);
  }
};

void writeMid(const threadControlBlock* block, const char* text) {
  RecordHead head(block);
  int indent = block->indentLevel;
  InternalTraceWrite(block, "%s%*.*s| %s %s\n", head.prefix, indent, indent, blanksBuffer,
                     head.time, text);
}

// A return or exit lowers the indentation first, so it lines up with its entry.
int outdent(threadControlBlock* block) {
  block->indentLevel = block->indentLevel >= 2 ? block->indentLevel - 2 : 0;
  return block->indentLevel;
}

void copyName(char* dst, const char* name) {
  if (name == nullptr) name = "";
  strncpy(dst, name, kNameLimit);
  dst[kNameLimit] = 0;
}

// The start every return or exit record shares: the name cut to its buffer, the indentation
// lowered first so the record lines up with its entry, and the prefix and time texts.
struct ReturnHead {
  char name[kNameLimit + 1];
  int indent;
  RecordHead head;
  ReturnHead(threadControlBlock* block, const char* functionName)
      : indent(outdent(block)), head(block) {
    copyName(name, functionName);
  }
};

enum class TypeClass {
  kCharacter,
  kString,
  kInt,
  kUnsignedInt,
  kLong,
  kUnsignedLong,
  kPointer,
  kBool,
  kOther
};

// Copies one blank-separated word of text into word (cut to its size) and advances past it.
const char* GetSingleWord(const char* text, char* word, size_t size) {
  while (*text == ' ') ++text;
  size_t n = 0;
  while (*text && *text != ' ') {
    if (n + 1 < size) word[n++] = *text;
    ++text;
  }
  word[n] = 0;
  return text;
}

TypeClass ParseReturnType(const char* typeName) {
  enum class Base { kNone, kChar, kInt, kLong, kBool, kStruct } base = Base::kNone;
  bool isUnsigned = false;
  bool isPointer = false;
  char word[64];
  const char* rest = typeName ? typeName : "";
  while (*rest) {
    rest = GetSingleWord(rest, word, sizeof word);
    if (strcmp(word, "char") == 0)
      base = Base::kChar;
    else if (strcmp(word, "int") == 0)
      base = Base::kInt;
    else if (strcmp(word, "long") == 0)
      base = Base::kLong;
    else if (strcmp(word, "bool_t") == 0)
      base = Base::kBool;
    else if (strcmp(word, "struct") == 0)
      base = Base::kStruct;
    else if (strcmp(word, "unsigned") == 0)
      isUnsigned = true;
    else if (strcmp(word, "*") == 0)
      isPointer = true;
  }
  if (isPointer) return base == Base::kChar ? TypeClass::kString : TypeClass::kPointer;
  switch (base) {
    case Base::kChar:
      return TypeClass::kCharacter;
    case Base::kInt:
      return isUnsigned ? TypeClass::kUnsignedInt : TypeClass::kInt;
    case Base::kLong:
      return isUnsigned ? TypeClass::kUnsignedLong : TypeClass::kLong;
    case Base::kBool:
      return TypeClass::kBool;
    default:
      return TypeClass::kOther;
  }
}

// Appends the display character of one byte: the printable map, '.' for everything else.
void AddPrintableChar(char*& cursor, unsigned char byte) { *cursor++ = char_map[byte]; }

// One dump line. It is written as text, not handed on as a format: dumped bytes such as "%S"
// must never be read as conversions.
void InternalHexDump(const unsigned char* bytes, int count, int lineNumber,
                     const threadControlBlock* block) {
  char line[128];
  char* cursor = line + snprintf(line, 16, "%.4x  ", static_cast<unsigned>(lineNumber));
  for (int column = 0; column < kDumpWidth; ++column) {
    if (column < count) {
      cursor += snprintf(cursor, 3, "%.2x", bytes[column]);
    } else {
      *cursor++ = ' ';
      *cursor++ = ' ';
    }
    if (column % 4 == 3) *cursor++ = ' ';
  }
  *cursor++ = '\t';
  *cursor++ = '<';
  for (int column = 0; column < count; ++column) AddPrintableChar(cursor, bytes[column]);
  *cursor++ = '>';
  *cursor = 0;
  writeMid(block, line);
}

}  // namespace

extern "C" {

const char* RetCodeToString(int code) {
  if (code < 0 || code >= traceMaxRetcodeValue) return "TRACE_INVALID_RETURN_CODE";
  return traceRetcodeStrings[code];
}

const char* TraceTranslateRetcode(int code) { return RetCodeToString(code); }

void TraceEntry(const char* functionName) {
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr) {
    if (!TraceClosed()) fprintf(stderr, "error returned from TraceThreadInit()\n");
    return;
  }
  if (block->entryPending) {
    ++block->suppressedCount;
    return;
  }
  block->entryPending = 1;
  copyName(block->functionName, functionName);
}

void TraceEntryArgs(const char* format, ...) {
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr || suppressed(block)) return;
  block->entryPending = 0;
  TextBuffer work;
  va_list args;
  va_start(args, format);
  formatArguments(work, format, args);
  va_end(args);
  RecordHead head(block);
  int indent = block->indentLevel < kIndentCap ? block->indentLevel : kIndentCap;
  InternalTraceWrite(block, "%s%*.*s{ %s %s(%s)\n", head.prefix, indent, indent, blanksBuffer,
                     head.time, block->functionName, work);
  block->indentLevel += 2;
}

void TraceMidArgs(const char* format, ...) {
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr || suppressed(block)) return;
  TextBuffer work;
  va_list args;
  va_start(args, format);
  formatArguments(work, format, args);
  va_end(args);
  writeMid(block, work);
}

void TraceReturnVoid(const char* functionName, unsigned int rsn) {
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr || consumeSuppressedReturn(block)) return;
  ReturnHead r(block, functionName);
  InternalTraceWrite(block, "%s%*.*s} %s %s [RSN:%u]\n", r.head.prefix, r.indent, r.indent,
                     blanksBuffer, r.head.time, r.name, rsn);
}

void TraceReturnInteger(const char* functionName, unsigned int rsn, int value) {
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr || consumeSuppressedReturn(block)) return;
  ReturnHead r(block, functionName);
  // The value prints as an unsigned long of its 32 bits: -1 reads 4294967295.
  InternalTraceWrite(block, "%s%*.*s} %s %s [RSN:%u] (%lu %s)\n", r.head.prefix, r.indent, r.indent,
                     blanksBuffer, r.head.time, r.name, rsn,
                     static_cast<unsigned long>(static_cast<unsigned int>(value)),
                     RetCodeToString(value));
}

void TraceReturnType(const char* functionName, unsigned int rsn, const char* typeName,
                     const void* valueP) {
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr || consumeSuppressedReturn(block)) return;
  ReturnHead r(block, functionName);

  char value[kStringResultLimit + 32] = " ()\n";
  TypeClass typeClass = valueP ? ParseReturnType(typeName) : TypeClass::kOther;
  switch (typeClass) {
    case TypeClass::kCharacter: {
      signed char c = *static_cast<const signed char*>(valueP);
      snprintf(value, sizeof value, " ('%c' 0x%.2x)\n", c, static_cast<unsigned>(c));
      break;
    }
    case TypeClass::kString: {
      const char* s = *static_cast<const char* const*>(valueP);
      snprintf(value, sizeof value, " ('%.*s')\n", kStringResultLimit, s ? s : "(null)");
      break;
    }
    case TypeClass::kInt:
      snprintf(value, sizeof value, " (%d)\n", *static_cast<const int*>(valueP));
      break;
    case TypeClass::kUnsignedInt:
      snprintf(value, sizeof value, " (%u)\n", *static_cast<const unsigned*>(valueP));
      break;
    case TypeClass::kLong:
      snprintf(value, sizeof value, ", (%ld)\n", *static_cast<const long*>(valueP));
      break;
    case TypeClass::kUnsignedLong:
      snprintf(value, sizeof value, " (%lu)\n", *static_cast<const unsigned long*>(valueP));
      break;
    case TypeClass::kPointer:
      snprintf(value, sizeof value, " (0x%.8x)\n",
               TRACE_PTR(*static_cast<const void* const*>(valueP)));
      break;
    case TypeClass::kBool:
      snprintf(value, sizeof value, " (%s)\n", TRACE_BOOL(*static_cast<const int*>(valueP)));
      break;
    case TypeClass::kOther:
      break;
  }
  InternalTraceWrite(block, "%s%*.*s} %s %s [RSN:%u]%s", r.head.prefix, r.indent, r.indent,
                     blanksBuffer, r.head.time, r.name, rsn, value);
}

void TraceExit(const char* functionName, unsigned int rsn, int exitCode) {
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr) return;
  if (!consumeSuppressedReturn(block)) {
    ReturnHead r(block, functionName);
    InternalTraceWrite(block, "%s%*.*s} %s !EXIT! %s [RSN:%u] (%d)\n", r.head.prefix, r.indent,
                       r.indent, blanksBuffer, r.head.time, r.name, rsn, exitCode);
  }
  if (!ringBuffer && TraceWriteBegin() == 0) {
    FILE* stream = block->traceFile ? block->traceFile : globalTraceFile;
    if (stream) fflush(stream);
    TraceWriteEnd();
  }
  exit(exitCode);
}

void TraceHexDump(const void* buffer, int length) {
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr || suppressed(block)) return;
  if (buffer == nullptr || length < 0) length = 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);

  writeMid(block, kDashes);
  writeMid(block, kColumnHeader);
  writeMid(block, kDashes);

  int lines = (length + kDumpWidth - 1) / kDumpWidth;
  const unsigned char* remembered = nullptr;
  int repeats = 0;
  int lastRepeated = 0;
  auto settleRepeats = [&] {
    if (repeats >= 3) {
      char fold[48];
      snprintf(fold, sizeof fold, "%*s%d lines suppressed", 9, "", repeats - 1);
      writeMid(block, fold);
    }
    if (repeats == 2) InternalHexDump(remembered, kDumpWidth, lastRepeated - 1, block);
    if (repeats >= 1) InternalHexDump(remembered, kDumpWidth, lastRepeated, block);
    repeats = 0;
  };
  for (int line = 0; line + 1 < lines; ++line) {
    const unsigned char* current = bytes + line * kDumpWidth;
    if (remembered != nullptr && memcmp(current, remembered, kDumpWidth) == 0) {
      ++repeats;
      lastRepeated = line;
      continue;
    }
    settleRepeats();
    InternalHexDump(current, kDumpWidth, line, block);
    remembered = current;
  }
  settleRepeats();
  if (lines > 0) {
    int last = lines - 1;
    InternalHexDump(bytes + last * kDumpWidth, length - last * kDumpWidth, last, block);
  }
  writeMid(block, kDashes);
}

void TraceSetIndentationValue(int value) {
  if (__atomic_load_n(&traceInitialised, __ATOMIC_ACQUIRE) == 0 && TraceInit() != 0) return;
  threadControlBlock* block = TraceThreadInit();
  if (block == nullptr) return;
  // Negative values would make the blanks conversion print the whole buffer.
  block->indentLevel = value > kIndentCap ? kIndentCap : value < 0 ? 0 : value;
}

}  // extern "C"
