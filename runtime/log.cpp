// cciLog, broker exceptions and the per-thread pending exception.
#include <cstdarg>
#include <ctime>
#include <deque>
#include <mutex>

#include "runtime/internal.h"
#include "runtime/utf8.h"

using namespace tamrisk::broker;
using namespace tamrisk::broker::detail;

static_assert(sizeof(CciExceptionData) <= 576, "the exception record is at most 576 bytes");

namespace {

// Inserts beyond this many are ignored: a list whose null terminator is missing must not walk
// through the caller's stack for ever.
constexpr int kMaxInserts = 64;

// A null pointer gives an empty string, because building std::string from null is undefined
// behaviour.
std::string text8(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

std::string catalogueText(const CciChar* source) {
  return source != nullptr ? toUtf8(source, unitsLength(source)) : std::string();
}

// Reads char pointers until the first null, which ends the list and is not stored. Every variable
// argument must therefore be a C string and the last one a null pointer. The strings are copied,
// so the result outlives the caller's buffers.
std::vector<std::string> collectInserts(va_list args) {
  std::vector<std::string> inserts;
  for (int i = 0; i < kMaxInserts; ++i) {
    const char* insert = va_arg(args, const char*);
    if (insert == nullptr) break;
    inserts.emplace_back(insert);
  }
  return inserts;
}

// A log entry or exception record from the arguments cciLog and cciThrowException share.
template <typename Record>
Record record(int type, const char* file, int line, const char* function,
              const CciChar* messageSource, int messageNumber, const char* traceText,
              va_list inserts) {
  // Both record types must have the field names used here. The caller starts and ends the va_list,
  // and must not read from it again after this call, since collectInserts has already consumed it.
  Record r;
  r.type = type;
  r.file = text8(file);
  r.line = line;
  r.function = text8(function);
  r.catalogue = catalogueText(messageSource);
  r.messageNumber = messageNumber;
  r.text = text8(traceText);
  r.inserts = collectInserts(inserts);
  return r;
}

// One instance serves the whole process, and its fields are read and written under the mutex. A
// null stream means that no lines are written. When ownedFile is set it is the same file as
// stream, and this code has to close it; otherwise the stream belongs to someone else.
struct LogState {
  std::mutex mutex;
  std::FILE* stream = stderr;
  std::FILE* ownedFile = nullptr;
  std::function<void(const LogEntry&)> callback;
  std::deque<LogEntry> kept;
  // Beyond this count the oldest entries are dropped first; zero keeps none.
  size_t keepLimit = 10000;
  LogFormat format = LogFormat::kText;
};

LogState& logState() {
  static LogState* state = new LogState();  // outlives static destructors that may still log
  return *state;
}

void appendEscaped(std::string& out, const std::string& s) {
  // The bytes are taken as unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be negative
  // and match the c < 0x20 test. The backslash itself is not doubled.
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// "2026-01-31T12:00:00.123Z"
std::string utcStamp(std::chrono::system_clock::time_point time) {
  // The count is split into whole seconds and a remainder: 1769862896007 gives 1769862896 seconds
  // and 7 milliseconds, printed as ".007Z".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // The date and time take 19 characters and the suffix 5, so 40 leaves ample room.
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(ms % 1000));
  return stamp;
}

const char* levelName(int type) {
  // A type that is neither error nor warning is shown as INFO.
  return type == CCI_LOG_ERROR ? "ERROR" : type == CCI_LOG_WARNING ? "WARNING" : "INFO";
}

// A JSON string literal of `s`; malformed UTF-8 becomes U+FFFD.
void appendJsonString(std::string& out, const std::string& s) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  // The loop has no increment of its own. It relies on nextUtf8 moving i forward, for a malformed
  // byte too, or it would not end.
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    long cp = nextUtf8(bytes, s.size(), i);
    if (cp < 0) {
      out += "\\ufffd";
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20 || cp == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
      out += hex;
    } else {
      // The bytes from start up to the advanced i are the character just decoded, so they are
      // copied as they are instead of being encoded again.
      out.append(s, start, i - start);
    }
  }
  out.push_back('"');
}

// The data has meaning only while has is true.
struct Pending {
  bool has = false;
  ExceptionData data;
};
// Each thread has its own slot, so an exception raised on one thread is neither seen nor
// overwritten by another.
thread_local Pending pendingException;

}  // namespace

namespace tamrisk::broker {

std::string LogEntry::lineText() const { return utcStamp(time) + ' ' + untimedText(); }

std::string LogEntry::journalText() const {
  // These are syslog severities in the prefix form that systemd reads from the start of a line: 3
  // is error, 4 warning and 6 informational.
  const char* priority = type == CCI_LOG_ERROR ? "<3>" : type == CCI_LOG_WARNING ? "<4>" : "<6>";
  return priority + untimedText();
}

// Gives, for example, WARNING CAT:7 text ['one', 'two'] (evaluate, node.cpp:42). With no inserts
// the brackets stay, as []. Strings from the caller go through appendEscaped, which keeps the
// entry on one line.
std::string LogEntry::untimedText() const {
  std::string out = levelName(type);
  out += ' ';
  appendEscaped(out, catalogue);
  out += ':' + std::to_string(messageNumber) + ' ';
  appendEscaped(out, text);
  out += " [";
  for (size_t i = 0; i < inserts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    appendEscaped(out, inserts[i]);
    out += '\'';
  }
  out += "] (";
  appendEscaped(out, function);
  out += ", ";
  appendEscaped(out, file);
  out += ':' + std::to_string(line) + ')';
  return out;
}

// The time and level are inserted without escaping because they are made here and hold no
// character that JSON reserves. Caller strings must go through appendJsonString.
std::string LogEntry::jsonText() const {
  std::string out =
      "{\"time\":\"" + utcStamp(time) + "\",\"level\":\"" + levelName(type) + "\",\"catalogue\":";
  appendJsonString(out, catalogue);
  out += ",\"number\":" + std::to_string(messageNumber) + ",\"text\":";
  appendJsonString(out, text);
  out += ",\"inserts\":[";
  for (size_t i = 0; i < inserts.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, inserts[i]);
  }
  out += "],\"function\":";
  appendJsonString(out, function);
  out += ",\"file\":";
  appendJsonString(out, file);
  out += ",\"line\":" + std::to_string(line) + '}';
  return out;
}

void setLogFormat(LogFormat format) {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  s.format = format;
}

void raiseException(const ExceptionData& data) { detail::raise(data); }

// The caller keeps ownership of the stream, so it must stay open while it is set here. Only a file
// taken over earlier is closed. Null stops the writing, but entries are still kept and passed to
// the callback.
void setLogStream(std::FILE* stream) {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  if (s.ownedFile != nullptr) std::fclose(s.ownedFile);
  s.ownedFile = nullptr;
  s.stream = stream;
}

void setLogFile(const std::string& path) {
  // The new file is opened before the old one is touched, so a failure throws and leaves logging
  // as it was.
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) throw Error(CCI_FAILURE, "cannot open log file " + path);
  adoptLogFile(f);
}

// Takes ownership: the file is closed when a later call sets another file or stream.
void adoptLogFile(std::FILE* f) {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  if (s.ownedFile != nullptr) std::fclose(s.ownedFile);
  s.ownedFile = f;
  s.stream = f;
}

void setLogCallback(std::function<void(const LogEntry&)> callback) {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  s.callback = std::move(callback);
}

void setLogKeepLimit(size_t keepLimit) {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  s.keepLimit = keepLimit;
  while (s.kept.size() > s.keepLimit) s.kept.pop_front();
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<LogEntry> logEntries() {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  return {s.kept.begin(), s.kept.end()};
}

void clearLog() {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  s.kept.clear();
}

}  // namespace tamrisk::broker

namespace tamrisk::broker::detail {

void setPending(const ExceptionData& data) {
  // The copy comes before the flag: if it throws, a slot that was empty still counts as empty.
  pendingException.data = data;
  pendingException.has = true;
}

void clearPending() {
  pendingException.has = false;
  pendingException.data = ExceptionData();
}

bool hasPending() { return pendingException.has; }

// The pointer leads into this thread's slot, so its contents change with the next setPending or
// clearPending on the thread.
const ExceptionData* pending() { return pendingException.has ? &pendingException.data : nullptr; }

// Raised is thrown without details. Whoever catches it finds them in the pending slot, which is
// why the slot is filled first.
void raise(const ExceptionData& data) {
  setPending(data);
  throw Raised{};
}

}  // namespace tamrisk::broker::detail

extern "C" {

void cciLog(int* rc, int type, const char* file, int line, const char* function,
            const CciChar* messageSource, int messageNumber, const char* traceText, ...) {
  TAMRISK_FAULT_POINT("cciLog", rc, );
  va_list args;
  va_start(args, traceText);
  auto entry =
      record<LogEntry>(type, file, line, function, messageSource, messageNumber, traceText, args);
  va_end(args);
  // record() is shared with exceptions and does not set the time.
  entry.time = std::chrono::system_clock::now();

  LogState& s = logState();
  std::function<void(const LogEntry&)> callback;
  {
    // Holding the lock over both the write and the flush keeps lines from different threads whole
    // and in the same order as the kept entries.
    std::lock_guard lock(s.mutex);
    if (s.stream != nullptr) {
      std::string text = s.format == LogFormat::kJson      ? entry.jsonText()
                         : s.format == LogFormat::kJournal ? entry.journalText()
                                                           : entry.lineText();
      text.push_back('\n');
      std::fwrite(text.data(), 1, text.size(), s.stream);
      std::fflush(s.stream);
    }
    // The callback is copied here and called after the lock is released. The mutex is not
    // recursive, so a callback that logs or changes a log setting would otherwise deadlock. It
    // also means that a callback just replaced may still receive an entry in progress.
    callback = s.callback;
    if (s.keepLimit > 0) {
      s.kept.push_back(entry);
      while (s.kept.size() > s.keepLimit) s.kept.pop_front();
    }
  }
  if (callback) callback(entry);
  report(rc, CCI_SUCCESS);
}

void cciThrowException(int* rc, int type, const char* file, int line, const char* function,
                       const CciChar* messageSource, int messageNumber, const char* traceText,
                       ...) noexcept(false) {
  va_list args;
  va_start(args, traceText);
  auto data = record<ExceptionData>(type, file, line, function, messageSource, messageNumber,
                                    traceText, args);
  va_end(args);
  // rc has to be set before raise, which does not return.
  report(rc, CCI_EXCEPTION);
  raise(data);
}

// The strings are not copied: the pointers lead into this thread's pending data and hold only
// until it is replaced or cleared. With nothing pending, the result is CCI_FAILURE and out is left
// untouched.
void cciGetLastExceptionData(int* rc, CciExceptionData* out) {
  TAMRISK_FAULT_POINT("cciGetLastExceptionData", rc, );
  if (out == nullptr) {
    report(rc, CCI_INVALID_ARGUMENT);
    return;
  }
  if (!pendingException.has) {
    report(rc, CCI_FAILURE);
    return;
  }
  const ExceptionData& d = pendingException.data;
  *out = CciExceptionData{};
  out->type = d.type;
  out->line = d.line;
  out->file = d.file.c_str();
  out->function = d.function.c_str();
  out->catalogue = d.catalogue.c_str();
  out->messageNumber = d.messageNumber;
  out->traceText = d.text.c_str();
  // More inserts may have been collected than the fixed array holds. The surplus is left out, and
  // insertCount gives the number filled in.
  int n = static_cast<int>(std::min<size_t>(d.inserts.size(), CCI_EXCEPTION_DATA_MAX_INSERTS));
  out->insertCount = n;
  for (int i = 0; i < n; ++i) out->inserts[i] = d.inserts[static_cast<size_t>(i)].c_str();
  report(rc, CCI_SUCCESS);
}

// Throws again without touching the stored data, so the next handler sees the same details. With
// nothing pending it returns normally with CCI_FAILURE, so callers must be ready for it to return.
void cciRethrowLastException(int* rc) noexcept(false) {
  if (!pendingException.has) {
    report(rc, CCI_FAILURE);
    return;
  }
  report(rc, CCI_EXCEPTION);
  throw Raised{};
}

}  // extern "C"
