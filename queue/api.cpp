// The queuing calls: argument checks, handles and descriptor defaults, in front of a backend.
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "queue/admin.h"
#include "queue/backend.h"
#include "queue/mutex.h"
#include "queue/names.h"
#include "tamrisk/queue_api.h"

namespace tamrisk::queue {
namespace {

enum class ObjectKind { queue, manager };

// What an open handle stands for. MQOPEN stores the options it accepted, and later calls check
// against them what the handle may do. For a queue, info is the copy taken at open, which MQPUT
// uses for limits and defaults until an MQINQ on the handle refreshes it.
struct Object {
  ObjectKind kind = ObjectKind::queue;
  MQLONG options = 0;
  QueueInfo info;
  BrowseCursor cursor;
};

// Shared between the registry and the calls running on it, so the entry outlives its removal by
// MQDISC until the last such call lets go. A null backend marks it as disconnected.
struct ConnectionEntry {
  explicit ConnectionEntry(std::unique_ptr<Connection> b) : backend(std::move(b)) {}

  Mutex mu;  // one call at a time per connection
  std::unique_ptr<Connection> backend GUARDED_BY(mu);
  std::map<MQHOBJ, Object> objects GUARDED_BY(mu);
  MQHOBJ nextObject GUARDED_BY(mu) = 1;
};

// The mutex guards the handle table only and is never held together with an entry's mutex, so a
// long call on one connection does not hold up handle lookups for the others. Keep it so: a call
// may wait for an entry's mutex as long as an MQGET waits for a message.
struct Registry {
  Mutex mu;
  std::unordered_map<MQHCONN, std::shared_ptr<ConnectionEntry>> connections GUARDED_BY(mu);
  MQHCONN next GUARDED_BY(mu) = 1;
};

// Never destroyed: calls may still run on other threads while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The handle this thread's last successful MQCONN gave. It may go stale when another thread
// disconnects it; findConnection then finds nothing, since handle numbers are counted up and not
// handed out again.
thread_local MQHCONN threadConnection = MQHC_UNUSABLE_HCONN;

std::shared_ptr<ConnectionEntry> findConnection(MQHCONN h) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  auto it = r.connections.find(h);
  return it == r.connections.end() ? nullptr : it->second;
}

// A reason not listed here counts as a failure, so a new reason that is only a warning has to be
// added to the middle group.
MQLONG completionOf(MQLONG reason) {
  switch (reason) {
    case MQRC_NONE:
      return MQCC_OK;
    case MQRC_ALREADY_CONNECTED:
    case MQRC_TRUNCATED_MSG_ACCEPTED:
    case MQRC_TRUNCATED_MSG_FAILED:
    case MQRC_PRIORITY_EXCEEDS_MAXIMUM:
    case MQRC_CHAR_ATTRS_TOO_SHORT:
    case MQRC_INT_ATTR_COUNT_TOO_SMALL:
      return MQCC_WARNING;
    default:
      return MQCC_FAILED;
  }
}

void report(PMQLONG cc, PMQLONG rc, MQLONG reason) {
  *cc = completionOf(reason);
  *rc = reason;
}

// A locked, live connection, or the reason there is none. To the lock analysis it holds the
// connection's mutex throughout: callers touch the connection only when `reason` is
// MQRC_NONE, which is when it does.
struct SCOPED_CAPABILITY Session {
  // The order of these two members matters: they are destroyed in reverse, so the mutex is
  // unlocked before the reference that may be the last one to its entry is dropped.
  std::shared_ptr<ConnectionEntry> entry;
  std::unique_lock<Mutex> lock;
  MQLONG reason = MQRC_NONE;

  // Waits until any other call on the same connection is done. The handle is looked up before that
  // wait, so an MQDISC can empty the entry in between, which is why the backend is tested only
  // under the lock.
  explicit Session(MQHCONN h) ACQUIRE(entry->mu) : entry(findConnection(h)) {
    if (entry == nullptr) {
      reason = MQRC_HCONN_ERROR;
      return;
    }
    lock = std::unique_lock(entry->mu);
    if (entry->backend == nullptr) reason = MQRC_HCONN_ERROR;  // disconnected meanwhile
  }
  ~Session() RELEASE() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The pointer stays good while other handles are opened or closed, as a std::map does not move
  // its elements; it ends with the erase of its own handle.
  Object* object(MQHOBJ h) REQUIRES(entry->mu) {
    auto it = entry->objects.find(h);
    return it == entry->objects.end() ? nullptr : &it->second;
  }
};

// A structure the caller passed: present, with its identifier, at version 1 (the only one).
template <class T>
bool validStruct(const T* p, const char (&strucId)[5]) {
  // The array has five characters because the literal brings its terminating zero; only the four
  // of the identifier are compared. The null test must come first, as the other two read through
  // the pointer.
  return p != nullptr && std::memcmp(p->StrucId, strucId, 4) == 0 && p->Version == 1;
}

// An identifier of zero bytes counts as not given: MQPUT then makes a message id, and MQGET does
// not ask for a match on it.
bool isNone(const MQBYTE* id, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (id[i] != 0) return false;
  }
  return true;
}

// Set in a forked child, so that it draws a prefix of its own.
std::atomic<bool> forkedSincePrefix{true};

// 24 bytes unique across processes and time: a random per-process prefix and a counter.
void newIdentifier(MQBYTE* out) {
  // The first 16 bytes of the result are the prefix, the last 8 the counter. The mutex keeps two
  // threads from drawing the same count.
  static Mutex mu;
  static MQBYTE prefix[16] GUARDED_BY(mu);
  static std::uint64_t counter GUARDED_BY(mu) = 0;
  // A static's initializer runs once, so the fork handler is registered a single time, on the
  // first call.
  static const int registered =
      pthread_atfork(nullptr, nullptr, [] { forkedSincePrefix.store(true); });
  (void)registered;
  MutexLock lock(mu);
  // The flag starts out true, so the first call draws the prefix, and a forked child draws again
  // on its next call. Without that, parent and child would go on from the same prefix and counter
  // and hand out equal identifiers. The counter may restart, since it only has to be unique under
  // its prefix.
  if (forkedSincePrefix.exchange(false)) {
    // If the kernel gives no random bytes, the time and the process id stand in, which still tell
    // processes apart.
    if (getrandom(prefix, sizeof prefix, 0) != static_cast<ssize_t>(sizeof prefix)) {
      auto t = std::chrono::system_clock::now().time_since_epoch().count();
      pid_t pid = getpid();
      std::memcpy(prefix, &t, sizeof t);
      std::memcpy(prefix + sizeof t, &pid, sizeof pid);
    }
    counter = 0;
  }
  std::memcpy(out, prefix, sizeof prefix);
  std::uint64_t c = ++counter;
  // Writes the counter with its highest byte first: a count of 258 (0x0102) puts 2 in out[23], 1
  // in out[22] and 0 in the six bytes before them.
  for (int i = 7; i >= 0; --i) {
    out[16 + i] = static_cast<MQBYTE>(c & 0xFF);
    c >>= 8;
  }
}

// Looked up once for the process and kept, so a later change of the effective user is not seen.
// Where the lookup finds no name or its buffer is too small, the numeric user id serves instead.
const std::string& userName() {
  static const std::string name = [] {
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
      return std::string(found->pw_name);
    }
    return std::to_string(geteuid());
  }();
  return name;
}

// Writes the put's date, time, program and user into the descriptor. The 16 characters of text are
// eight for the date and eight for the time, in UTC: a put at 14:07:09.876 gets the time 14070987,
// the last two digits being hundredths (876 ms / 10 = 87).
void fillPutContext(MQMD& md) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto hundredths =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 /
      10;
  // The date and time to the second change once a second, not once a put: formatted again only
  // then (formatting them every time was some 40% of MQPUT's own instructions).
  thread_local std::time_t formattedSecs = -1;
  // Both statics belong to the thread, so no lock is needed. The last two characters are set on
  // every put, outside the cached part.
  thread_local char text[16];
  if (secs != formattedSecs) {
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char formatted[32];
    // The remainders hold each number to its width, so the result is 14 digits, just what is
    // copied below.
    std::snprintf(formatted, sizeof formatted, "%04d%02d%02d%02d%02d%02d",
                  (utc.tm_year + 1900) % 10000, (utc.tm_mon + 1) % 100, utc.tm_mday % 100,
                  utc.tm_hour % 100, utc.tm_min % 100, utc.tm_sec % 100);
    std::memcpy(text, formatted, 14);
    formattedSecs = secs;
  }
  text[14] = static_cast<char>('0' + hundredths / 10);
  text[15] = static_cast<char>('0' + hundredths % 10);
  std::memcpy(md.PutDate, text, 8);
  std::memcpy(md.PutTime, text + 8, 8);
  padField(md.PutApplName, sizeof md.PutApplName, program_invocation_short_name);
  md.PutApplType = MQAT_DEFAULT;
  padField(md.UserIdentifier, sizeof md.UserIdentifier, userName());
}

constexpr MQLONG kOpenOptions = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE |
                                MQOO_BROWSE | MQOO_OUTPUT | MQOO_INQUIRE | MQOO_FAIL_IF_QUIESCING;
constexpr MQLONG kPutOptions = MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT | MQPMO_DEFAULT_CONTEXT |
                               MQPMO_NEW_MSG_ID | MQPMO_NEW_CORREL_ID | MQPMO_FAIL_IF_QUIESCING;
constexpr MQLONG kGetOptions = MQGMO_WAIT | MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT |
                               MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT | MQGMO_ACCEPT_TRUNCATED_MSG |
                               MQGMO_FAIL_IF_QUIESCING | MQGMO_CONVERT;
constexpr MQLONG kInputOptions = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED;

// Beyond unknown bits, this refuses both input modes at once and an open that names no use at all;
// MQOO_FAIL_IF_QUIESCING alone is not a use. A queue manager can be opened only to inquire.
MQLONG checkOpenOptions(MQLONG options, MQLONG objectType) {
  if ((options & ~kOpenOptions) != 0) return MQRC_OPTIONS_ERROR;
  // Exclusive input would need every process to agree on who holds the queue: not offered.
  if ((options & MQOO_INPUT_EXCLUSIVE) != 0) return MQRC_OPTIONS_ERROR;
  if ((options & kInputOptions) == kInputOptions) return MQRC_OPTIONS_ERROR;
  if ((options & (kInputOptions | MQOO_BROWSE | MQOO_OUTPUT | MQOO_INQUIRE)) == 0) {
    return MQRC_OPTIONS_ERROR;
  }
  if (objectType == MQOT_Q_MGR && (options & (kInputOptions | MQOO_BROWSE | MQOO_OUTPUT)) != 0) {
    return MQRC_OPTIONS_ERROR;
  }
  return MQRC_NONE;
}

// Naming neither syncpoint option is allowed; MQPUT then puts outside a unit of work, as it tests
// for MQPMO_SYNCPOINT alone.
MQLONG checkOptions(const MQPMO& pmo) {
  MQLONG o = pmo.Options;
  if ((o & ~kPutOptions) != 0) return MQRC_OPTIONS_ERROR;
  if ((o & MQPMO_SYNCPOINT) != 0 && (o & MQPMO_NO_SYNCPOINT) != 0) return MQRC_OPTIONS_ERROR;
  return MQRC_NONE;
}

MQLONG checkOptions(const MQGMO& gmo) {
  MQLONG o = gmo.Options;
  if ((o & ~kGetOptions) != 0) return MQRC_OPTIONS_ERROR;
  if ((o & MQGMO_SYNCPOINT) != 0 && (o & MQGMO_NO_SYNCPOINT) != 0) return MQRC_OPTIONS_ERROR;
  bool browse = (o & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT)) != 0;
  if ((o & MQGMO_BROWSE_FIRST) != 0 && (o & MQGMO_BROWSE_NEXT) != 0) return MQRC_OPTIONS_ERROR;
  if (browse && (o & MQGMO_SYNCPOINT) != 0) return MQRC_OPTIONS_ERROR;
  // The interval is looked at only with MQGMO_WAIT, so a caller that does not wait may leave
  // anything in it. With it, MQWI_UNLIMITED (-1), 0 and positive values pass, and -2 is refused.
  if ((o & MQGMO_WAIT) != 0 && gmo.WaitInterval < MQWI_UNLIMITED) return MQRC_WAIT_INTERVAL_ERROR;
  return MQRC_NONE;
}

// What tells a put's options structure from a get's.
template <class Options>
struct OptionsStruct;
template <>
struct OptionsStruct<MQPMO> {
  static constexpr char id[5] = "PMO ";
  static constexpr MQLONG error = MQRC_PMO_ERROR;
};
template <>
struct OptionsStruct<MQGMO> {
  static constexpr char id[5] = "GMO ";
  static constexpr MQLONG error = MQRC_GMO_ERROR;
};

// Either an object with MQRC_NONE or a null object with the reason, so callers test the reason
// before they use the object.
struct MessageCall {
  Object* object = nullptr;
  MQLONG reason = MQRC_NONE;
};

// The checks that open MQPUT and MQGET, in the order their reasons take precedence: the
// connection, the object handle, the message descriptor, the options structure and its options,
// the buffer. On success, the object the handle names.
template <class Options>
MessageCall checkMessageCall(Session& s, MQHOBJ hobj, const MQMD* md, const Options* options,
                             MQLONG bufferLength, const MQVOID* buffer) REQUIRES(s.entry->mu) {
  // This has to be first: for an unknown connection the session has no entry, and looking up the
  // object would go through a null pointer.
  if (s.reason != MQRC_NONE) return {nullptr, s.reason};
  Object* obj = s.object(hobj);
  if (obj == nullptr) return {nullptr, MQRC_HOBJ_ERROR};
  if (!validStruct(md, "MD  ")) return {nullptr, MQRC_MD_ERROR};
  if (!validStruct(options, OptionsStruct<Options>::id)) {
    return {nullptr, OptionsStruct<Options>::error};
  }
  if (MQLONG r = checkOptions(*options); r != MQRC_NONE) return {nullptr, r};
  if (bufferLength < 0) return {nullptr, MQRC_BUFFER_LENGTH_ERROR};
  // A null buffer is fine with length 0: that is how an empty message is put, or a get made that
  // takes no data.
  if (buffer == nullptr && bufferLength > 0) return {nullptr, MQRC_BUFFER_ERROR};
  return {obj, MQRC_NONE};
}

// Fills a selector's character attribute, blank-padded to 48.
bool charAttribute(Connection& c, const Object& obj, MQLONG selector, std::string& out) {
  // Gives the plain text; MQINQ does the padding. False means that the selector does not belong to
  // this kind of object, and out is then left as it was.
  if (obj.kind == ObjectKind::queue) {
    if (selector == MQCA_Q_NAME)
      out = obj.info.name;
    else if (selector == MQCA_BACKOUT_REQ_Q_NAME)
      out = obj.info.backoutQueue;
    else
      return false;
  } else {
    if (selector == MQCA_Q_MGR_NAME)
      out = c.managerName();
    else if (selector == MQCA_DEAD_LETTER_Q_NAME)
      out = c.deadLetterQueue();
    else
      return false;
  }
  return true;
}

// Answers from the handle's copy of the queue's settings and asks no backend, so the depth is only
// as fresh as that copy; MQINQ refreshes it beforehand.
bool intAttribute(const Object& obj, MQLONG selector, MQLONG& out) {
  if (obj.kind == ObjectKind::manager) {
    if (selector != MQIA_MAX_MSG_LENGTH) return false;
    out = static_cast<MQLONG>(kManagerMaxLength);
    return true;
  }
  const QueueInfo& q = obj.info;
  switch (selector) {
    case MQIA_CURRENT_Q_DEPTH:
      out = static_cast<MQLONG>(q.depth);
      return true;
    case MQIA_MAX_Q_DEPTH:
      out = static_cast<MQLONG>(q.maxDepth);
      return true;
    case MQIA_MAX_MSG_LENGTH:
      out = static_cast<MQLONG>(q.maxLength);
      return true;
    case MQIA_BACKOUT_THRESHOLD:
      out = q.backoutThreshold;
      return true;
    case MQIA_DEF_PRIORITY:
      out = q.defPriority;
      return true;
    case MQIA_DEF_PERSISTENCE:
      out = q.defPersistence;
      return true;
    case MQIA_Q_TYPE:
      out = MQQT_LOCAL;
      return true;
    default:
      return false;
  }
}

// Lets MQINQ tell a selector nobody knows (MQRC_SELECTOR_ERROR) from a known one asked of the
// wrong object, such as MQCA_Q_NAME on a queue manager (MQRC_SELECTOR_NOT_FOR_TYPE). A selector
// added to the two functions above must be added here too, or MQINQ refuses it.
bool knownSelector(MQLONG s) {
  switch (s) {
    case MQIA_CURRENT_Q_DEPTH:
    case MQIA_DEF_PERSISTENCE:
    case MQIA_DEF_PRIORITY:
    case MQIA_MAX_MSG_LENGTH:
    case MQIA_MAX_Q_DEPTH:
    case MQIA_Q_TYPE:
    case MQIA_BACKOUT_THRESHOLD:
    case MQCA_DEAD_LETTER_Q_NAME:
    case MQCA_Q_MGR_NAME:
    case MQCA_Q_NAME:
    case MQCA_BACKOUT_REQ_Q_NAME:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {
// Why this thread's latest MQCONN failed, in its backend's words; "" after one that succeeded.
thread_local std::string connectFailure;
}  // namespace

// The text is kept per thread, so ask on the thread that called MQCONN, and before its next MQCONN
// clears it.
std::string connectFailureText() { return connectFailure; }

}  // namespace tamrisk::queue

using namespace tamrisk::queue;

extern "C" {

void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  connectFailure.clear();
  if (pHconn == nullptr) return report(pCompCode, pReason, MQRC_HCONN_ERROR);
  std::string name =
      pQMgrName == nullptr ? std::string() : fieldText(pQMgrName, MQ_Q_MGR_NAME_LENGTH);
  // The default is filled in before the check for an existing connection, so that a blank name is
  // compared as the manager it stands for.
  if (name.empty()) {
    const char* def = std::getenv("TAMRISK_DEFAULT_QMGR");
    name = def == nullptr ? "" : def;
  }
  // A thread has one connection at a time through MQCONN: asking again for the same manager
  // returns the handle it has, with a warning, and asking for another is refused. A null backend
  // means that another thread has just disconnected it, and a new connection is made.
  if (auto mine = findConnection(threadConnection); mine != nullptr) {
    MutexLock lock(mine->mu);
    if (mine->backend != nullptr) {
      if (mine->backend->managerName() != name) {
        return report(pCompCode, pReason, MQRC_ANOTHER_Q_MGR_CONNECTED);
      }
      *pHconn = threadConnection;
      return report(pCompCode, pReason, MQRC_ALREADY_CONNECTED);
    }
  }
  if (!validName(name)) return report(pCompCode, pReason, MQRC_Q_MGR_NAME_ERROR);
  std::unique_ptr<Connection> backend;
  Status connected;
  // Callers may be C code, which an exception must not reach, so running out of memory becomes a
  // reason code.
  try {
    connected = isAmqpBound(name) ? connectAmqp(name, backend) : connectLocal(name, backend);
    connectFailure = connected.text();
  } catch (const std::bad_alloc&) {
    connected = Status::failed(MQRC_STORAGE_NOT_AVAILABLE, "out of memory");
  }
  if (!connected.ok()) return report(pCompCode, pReason, connected.reason());
  auto entry = std::make_shared<ConnectionEntry>(std::move(backend));
  Registry& r = registry();
  {
    // Connecting is over by now. The registry is locked just to enter the result, so a slow
    // connect does not block other threads' calls.
    MutexLock lock(r.mu);
    *pHconn = r.next++;
    r.connections.emplace(*pHconn, std::move(entry));
  }
  threadConnection = *pHconn;
  report(pCompCode, pReason, MQRC_NONE);
}

void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  if (pHconn == nullptr) return report(pCompCode, pReason, MQRC_HCONN_ERROR);
  std::shared_ptr<ConnectionEntry> entry;
  {
    // The entry leaves the table first, so that no new call can find it. Of two threads
    // disconnecting the same handle, one gets the entry and the other MQRC_HCONN_ERROR.
    Registry& r = registry();
    MutexLock lock(r.mu);
    auto it = r.connections.find(*pHconn);
    if (it == r.connections.end()) return report(pCompCode, pReason, MQRC_HCONN_ERROR);
    entry = std::move(it->second);
    r.connections.erase(it);
  }
  {
    // Waits for a call still running on the connection. Calls queued behind this one keep the
    // entry alive through their own reference, then find the backend null and report
    // MQRC_HCONN_ERROR.
    MutexLock lock(entry->mu);
    entry->objects.clear();
    entry->backend.reset();  // backs out an open unit of work
  }
  // Must come before the caller's handle is overwritten, as it compares with it.
  if (threadConnection == *pHconn) threadConnection = MQHC_UNUSABLE_HCONN;
  *pHconn = MQHC_UNUSABLE_HCONN;
  report(pCompCode, pReason, MQRC_NONE);
}

void MQOPEN(MQHCONN Hconn, PMQOD pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
            PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  Session s(Hconn);
  if (s.reason != MQRC_NONE) return report(pCompCode, pReason, s.reason);
  if (!validStruct(pObjDesc, "OD  ")) {
    return report(pCompCode, pReason, MQRC_OD_ERROR);
  }
  if (pHobj == nullptr) return report(pCompCode, pReason, MQRC_HOBJ_ERROR);
  MQLONG type = pObjDesc->ObjectType;
  if (type != MQOT_Q && type != MQOT_Q_MGR)
    return report(pCompCode, pReason, MQRC_OBJECT_TYPE_ERROR);
  if (MQLONG r = checkOpenOptions(Options, type); r != MQRC_NONE) {
    return report(pCompCode, pReason, r);
  }
  Connection& c = *s.entry->backend;
  std::string qmgr = fieldText(pObjDesc->ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH);
  // A blank manager name means the connected one; queues of any other manager cannot be opened
  // through this connection.
  if (!qmgr.empty() && qmgr != c.managerName()) {
    return report(pCompCode, pReason, MQRC_UNKNOWN_OBJECT_Q_MGR);
  }
  Object obj;
  obj.options = Options;
  std::string name = fieldText(pObjDesc->ObjectName, MQ_Q_NAME_LENGTH);
  if (type == MQOT_Q_MGR) {
    if (!name.empty() && name != c.managerName()) {
      return report(pCompCode, pReason, MQRC_UNKNOWN_OBJECT_NAME);
    }
    obj.kind = ObjectKind::manager;
  } else {
    if (!validName(name)) return report(pCompCode, pReason, MQRC_UNKNOWN_OBJECT_NAME);
    if (MQLONG r = c.lookupQueue(name, obj.info); r != MQRC_NONE) {
      return report(pCompCode, pReason, r);
    }
    bool input = (Options & kInputOptions) != 0;
    bool output = (Options & MQOO_OUTPUT) != 0;
    if (input || output) {
      // The backend is told the number the handle is going to have. The number is used up only
      // after this succeeds: if handle 5 is refused, the next open tries 5 again. Handles that
      // only browse or inquire are not announced.
      if (MQLONG r = c.openHandle(s.entry->nextObject, name, input, output); r != MQRC_NONE) {
        return report(pCompCode, pReason, r);
      }
    }
  }
  *pHobj = s.entry->nextObject++;
  s.entry->objects.emplace(*pHobj, std::move(obj));
  report(pCompCode, pReason, MQRC_NONE);
}

void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  Session s(Hconn);
  if (s.reason != MQRC_NONE) return report(pCompCode, pReason, s.reason);
  if (pHobj == nullptr || s.object(*pHobj) == nullptr) {
    return report(pCompCode, pReason, MQRC_HOBJ_ERROR);
  }
  if (Options != MQCO_NONE) return report(pCompCode, pReason, MQRC_OPTIONS_ERROR);
  // The same condition as in MQOPEN, so the backend is told of the close of just those handles it
  // was told of at the open. Change both together.
  if (const Object* obj = s.object(*pHobj);
      obj->kind == ObjectKind::queue && (obj->options & (kInputOptions | MQOO_OUTPUT)) != 0) {
    s.entry->backend->closeHandle(*pHobj);
  }
  s.entry->objects.erase(*pHobj);
  *pHobj = MQHO_UNUSABLE_HOBJ;
  report(pCompCode, pReason, MQRC_NONE);
}

void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQPMO pPutMsgOpts, MQLONG BufferLength,
           const MQVOID* pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  Session s(Hconn);
  MessageCall call = checkMessageCall(s, Hobj, pMsgDesc, pPutMsgOpts, BufferLength, pBuffer);
  if (call.reason != MQRC_NONE) return report(pCompCode, pReason, call.reason);
  Object* obj = call.object;
  MQLONG o = pPutMsgOpts->Options;
  if ((obj->options & MQOO_OUTPUT) == 0)
    return report(pCompCode, pReason, MQRC_NOT_OPEN_FOR_OUTPUT);
  // Tested before the queue's own limit, so a message over both limits is reported as too big for
  // the manager.
  if (BufferLength > kManagerMaxLength) {
    return report(pCompCode, pReason, MQRC_MSG_TOO_BIG_FOR_Q_MGR);
  }
  if (BufferLength > obj->info.maxLength) return report(pCompCode, pReason, MQRC_MSG_TOO_BIG_FOR_Q);
  MQMD& md = *pMsgDesc;
  // Only values below MQPRI_PRIORITY_AS_Q_DEF (-1) are refused here; one above 9 is lowered
  // further down, with a warning.
  if (md.Priority < MQPRI_PRIORITY_AS_Q_DEF) return report(pCompCode, pReason, MQRC_PRIORITY_ERROR);
  if (md.Persistence < MQPER_NOT_PERSISTENT || md.Persistence > MQPER_PERSISTENCE_AS_Q_DEF) {
    return report(pCompCode, pReason, MQRC_PERSISTENCE_ERROR);
  }
  // Leaves MQEI_UNLIMITED (-1) and positive values.
  if (md.Expiry == 0 || md.Expiry < MQEI_UNLIMITED)
    return report(pCompCode, pReason, MQRC_EXPIRY_ERROR);

  // The stored descriptor has every "as the queue defines" value resolved; the caller's keeps
  // its own, as published, except for the fields a put returns.
  if ((o & MQPMO_NEW_MSG_ID) != 0 || isNone(md.MsgId, sizeof md.MsgId)) newIdentifier(md.MsgId);
  // These fields are written into the caller's descriptor before the put, so they stay changed
  // even if it fails. A retry with the same descriptor then keeps the message id made here, unless
  // MQPMO_NEW_MSG_ID asks for another.
  if ((o & MQPMO_NEW_CORREL_ID) != 0) newIdentifier(md.CorrelId);
  fillPutContext(md);
  Connection& c = *s.entry->backend;
  // A reply queue named without its manager is taken to be on this one, so that the receiver knows
  // where to reply.
  if (!fieldText(md.ReplyToQ, MQ_Q_NAME_LENGTH).empty() &&
      fieldText(md.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH).empty()) {
    padField(md.ReplyToQMgr, sizeof md.ReplyToQMgr, c.managerName());
  }
  // Copied only now, so that the stored message carries the identifiers and context set above.
  MQMD stored = md;
  MQLONG warning = MQRC_NONE;
  if (stored.Priority == MQPRI_PRIORITY_AS_Q_DEF) stored.Priority = obj->info.defPriority;
  // Comes after the default is filled in, so a queue's default priority is held to 9 as well. A
  // priority of 12 is stored as 9, and the put succeeds with a warning.
  if (stored.Priority > 9) {
    stored.Priority = 9;
    warning = MQRC_PRIORITY_EXCEEDS_MAXIMUM;
  }
  if (stored.Persistence == MQPER_PERSISTENCE_AS_Q_DEF) {
    stored.Persistence = obj->info.defPersistence;
  }
  stored.BackoutCount = 0;
  MQLONG r = c.put(obj->info, stored,
                   {static_cast<const MQBYTE*>(pBuffer), static_cast<std::size_t>(BufferLength)},
                   (o & MQPMO_SYNCPOINT) != 0);
  if (r != MQRC_NONE) return report(pCompCode, pReason, r);
  padField(pPutMsgOpts->ResolvedQName, sizeof pPutMsgOpts->ResolvedQName, obj->info.name);
  padField(pPutMsgOpts->ResolvedQMgrName, sizeof pPutMsgOpts->ResolvedQMgrName, c.managerName());
  report(pCompCode, pReason, warning);
}

void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQGMO pGetMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  Session s(Hconn);
  MessageCall call = checkMessageCall(s, Hobj, pMsgDesc, pGetMsgOpts, BufferLength, pBuffer);
  if (call.reason != MQRC_NONE) return report(pCompCode, pReason, call.reason);
  Object* obj = call.object;
  const MQGMO& gmo = *pGetMsgOpts;
  if (pDataLength == nullptr) return report(pCompCode, pReason, MQRC_DATA_LENGTH_ERROR);
  bool browse = (gmo.Options & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT)) != 0;
  // A handle opened only for input cannot browse, and one opened only to browse cannot remove
  // messages; each use needs its own open option.
  if (browse && (obj->options & MQOO_BROWSE) == 0) {
    return report(pCompCode, pReason, MQRC_NOT_OPEN_FOR_BROWSE);
  }
  if (!browse && (obj->options & kInputOptions) == 0) {
    return report(pCompCode, pReason, MQRC_NOT_OPEN_FOR_INPUT);
  }

  GetRequest req;
  req.queue = &obj->info.name;
  // Copies, because the caller's descriptor also goes to the backend to receive the message's own:
  // what to match must not change when that is filled in.
  MQBYTE msgId[MQ_MSG_ID_LENGTH];
  MQBYTE correlId[MQ_CORREL_ID_LENGTH];
  std::memcpy(msgId, pMsgDesc->MsgId, sizeof msgId);
  std::memcpy(correlId, pMsgDesc->CorrelId, sizeof correlId);
  if (!isNone(msgId, sizeof msgId)) req.msgId = msgId;
  if (!isNone(correlId, sizeof correlId)) req.correlId = correlId;
  req.syncpoint = (gmo.Options & MQGMO_SYNCPOINT) != 0;
  req.acceptTruncated = (gmo.Options & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
  // The cursor lives in the handle, so two handles on one queue browse independently.
  // MQGMO_BROWSE_FIRST starts it afresh, while MQGMO_BROWSE_NEXT goes on from where the last
  // browse left it.
  if (browse) {
    if ((gmo.Options & MQGMO_BROWSE_FIRST) != 0) obj->cursor = BrowseCursor{};
    req.browse = &obj->cursor;
  }
  req.waitMs = (gmo.Options & MQGMO_WAIT) != 0 ? gmo.WaitInterval : 0;
  MQLONG dataLength = 0;
  // The connection's mutex is held for the whole wait, so another thread's call on this
  // connection, MQDISC included, waits until the get returns.
  MQLONG r = s.entry->backend->get(
      req, *pMsgDesc, {static_cast<MQBYTE*>(pBuffer), static_cast<std::size_t>(BufferLength)},
      dataLength);
  // The length is set for a message that did not fit, too, so that the caller can come back with a
  // larger buffer. For any other reason both fields are left as they were.
  if (r == MQRC_NONE || r == MQRC_TRUNCATED_MSG_ACCEPTED || r == MQRC_TRUNCATED_MSG_FAILED) {
    *pDataLength = dataLength;
    padField(pGetMsgOpts->ResolvedQName, sizeof pGetMsgOpts->ResolvedQName, obj->info.name);
  }
  report(pCompCode, pReason, r);
}

void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  Session s(Hconn);
  if (s.reason != MQRC_NONE) return report(pCompCode, pReason, s.reason);
  // The backend's reason goes out unchanged, and the completion code follows from it. Open handles
  // stay open, as they do after MQBACK.
  report(pCompCode, pReason, s.entry->backend->commit());
}

void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  Session s(Hconn);
  if (s.reason != MQRC_NONE) return report(pCompCode, pReason, s.reason);
  report(pCompCode, pReason, s.entry->backend->backout());
}

void MQINQ(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, const MQLONG* pSelectors,
           MQLONG IntAttrCount, PMQLONG pIntAttrs, MQLONG CharAttrLength, PMQCHAR pCharAttrs,
           PMQLONG pCompCode, PMQLONG pReason) {
  if (pCompCode == nullptr || pReason == nullptr) return;
  Session s(Hconn);
  if (s.reason != MQRC_NONE) return report(pCompCode, pReason, s.reason);
  Object* obj = s.object(Hobj);
  if (obj == nullptr) return report(pCompCode, pReason, MQRC_HOBJ_ERROR);
  if ((obj->options & MQOO_INQUIRE) == 0) {
    return report(pCompCode, pReason, MQRC_NOT_OPEN_FOR_INQUIRE);
  }
  if (SelectorCount < 0 || (SelectorCount > 0 && pSelectors == nullptr)) {
    return report(pCompCode, pReason, MQRC_SELECTOR_COUNT_ERROR);
  }
  if (SelectorCount > 256) return report(pCompCode, pReason, MQRC_SELECTOR_LIMIT_EXCEEDED);
  if (IntAttrCount < 0 || (IntAttrCount > 0 && pIntAttrs == nullptr)) {
    return report(pCompCode, pReason, MQRC_INT_ATTR_COUNT_ERROR);
  }
  if (CharAttrLength < 0 || (CharAttrLength > 0 && pCharAttrs == nullptr)) {
    return report(pCompCode, pReason, MQRC_CHAR_ATTR_LENGTH_ERROR);
  }
  Connection& c = *s.entry->backend;
  if (obj->kind == ObjectKind::queue) {  // the depth must be current
    // Replaces the handle's copy of the settings, so later puts through the handle go by the new
    // limits and defaults. The queue existed when it was opened, so an unknown name now is
    // reported as a deleted queue.
    if (MQLONG r = c.lookupQueue(obj->info.name, obj->info); r != MQRC_NONE) {
      return report(pCompCode, pReason, r == MQRC_UNKNOWN_OBJECT_NAME ? MQRC_Q_DELETED : r);
    }
    // The depth is refreshed only when it is among the selectors, which spares the other inquiries
    // that call.
    if (SelectorCount > 0 &&
        std::find(pSelectors, pSelectors + SelectorCount, MQIA_CURRENT_Q_DEPTH) !=
            pSelectors + SelectorCount) {
      if (MQLONG r = c.refreshDepth(obj->info); r != MQRC_NONE) {
        return report(pCompCode, pReason, r == MQRC_UNKNOWN_OBJECT_NAME ? MQRC_Q_DELETED : r);
      }
    }
  }
  // A first pass that only checks: the caller's arrays are not touched until every selector has
  // proved valid for this object.
  for (MQLONG i = 0; i < SelectorCount; ++i) {
    MQLONG sel = pSelectors[i];
    if (!knownSelector(sel)) return report(pCompCode, pReason, MQRC_SELECTOR_ERROR);
    MQLONG ignored;
    std::string text;
    // Selectors below 2000 are integer attributes, the others character ones; the values fetched
    // here are thrown away.
    bool fits = sel < 2000 ? intAttribute(*obj, sel, ignored) : charAttribute(c, *obj, sel, text);
    if (!fits) return report(pCompCode, pReason, MQRC_SELECTOR_NOT_FOR_TYPE);
  }
  MQLONG warning = MQRC_NONE;
  MQLONG ints = 0;
  MQLONG chars = 0;
  for (MQLONG i = 0; i < SelectorCount; ++i) {
    MQLONG sel = pSelectors[i];
    if (sel < 2000) {
      MQLONG v = 0;
      intAttribute(*obj, sel, v);
      // With three integer selectors and room for two, the first two are stored and the third is
      // dropped with a warning. The count goes on regardless, so nothing is written past the end.
      if (ints < IntAttrCount)
        pIntAttrs[ints] = v;
      else
        warning = MQRC_INT_ATTR_COUNT_TOO_SMALL;
      ++ints;
    } else {
      std::string text;
      charAttribute(c, *obj, sel, text);
      char field[MQ_Q_NAME_LENGTH];
      padField(field, sizeof field, text);
      MQLONG room = CharAttrLength - chars;
      // Each character attribute takes 48 characters. With CharAttrLength 60, the first gets 48
      // and the second the 12 left, with a warning; for a third, room is 60 - 96 = -36, and
      // nothing is copied.
      MQLONG n = room < 0 ? 0 : (room < MQ_Q_NAME_LENGTH ? room : MQ_Q_NAME_LENGTH);
      if (n > 0) std::memcpy(pCharAttrs + chars, field, static_cast<std::size_t>(n));
      if (n < MQ_Q_NAME_LENGTH) warning = MQRC_CHAR_ATTRS_TOO_SHORT;
      chars += MQ_Q_NAME_LENGTH;
    }
  }
  // If both arrays were too small, the warning met last in selector order is the one reported.
  report(pCompCode, pReason, warning);
}

}  // extern "C"
