// Test helpers: a private data directory per test and short forms of the common calls.
#ifndef TAMRISK_TESTING_QUEUE_TEST_SUPPORT_H
#define TAMRISK_TESTING_QUEUE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "queue/names.h"
#include "queue/embedded/store.h"
#include "tamrisk/queue_api.h"

namespace tamrisk::queue::testing {

// A fresh TAMRISK_DATA_DIR for the life of the object, removed afterwards.
class TempDataDir {
 public:
  TempDataDir() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tamrisk-queue-XXXXXX";
    path_ = mkdtemp(tmpl);
    // The variable is process-wide, so the object must exist before the queue calls that should
    // use its directory, and two of them cannot be in use at once.
    setenv("TAMRISK_DATA_DIR", path_.c_str(), 1);
  }
  ~TempDataDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which would be fatal in a
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failed ASSERT returns from this helper only; the calling test goes on unless it checks for
// fatal failures itself.
inline void createManagerWithQueues(const std::string& qmgr,
                                    std::initializer_list<QueueInfo> queues) {
  Status created = createManager(qmgr, Durability::normal);
  ASSERT_TRUE(created.ok()) << created.text();
  // Taken by value so the zero limits can be replaced; a limit that is set, such as a maxDepth of
  // 2, is kept.
  for (QueueInfo q : queues) {
    if (q.maxDepth == 0) q.maxDepth = kDefaultMaxDepth;
    if (q.maxLength == 0) q.maxLength = kDefaultMaxLength;
    Status defined = defineQueue(qmgr, q);
    ASSERT_TRUE(defined.ok()) << q.name << ": " << defined.text();
  }
}

// The start value -99 shows that a call never wrote its codes, which 0 would hide as success.
struct Codes {
  MQLONG cc = -99;
  MQLONG rc = -99;
};

inline MQHCONN connect(const char* qmgr, Codes* codes = nullptr) {
  MQHCONN h = MQHC_UNUSABLE_HCONN;
  Codes c;
  MQCONN(qmgr, &h, &c.cc, &c.rc);
  if (codes != nullptr) *codes = c;
  return h;
}

// A connection that is always ended, so the next test's MQCONN on this thread starts afresh.
struct ScopedConnection {
  MQHCONN h;
  explicit ScopedConnection(const char* qmgr) : h(connect(qmgr)) {}
  ~ScopedConnection() {
    Codes c;
    if (h != MQHC_UNUSABLE_HCONN) MQDISC(&h, &c.cc, &c.rc);
  }
  operator MQHCONN() const { return h; }
};

inline MQHOBJ openQueue(MQHCONN h, const char* queue, MQLONG options, Codes* codes = nullptr) {
  MQOD od = {MQOD_DEFAULT};
  // ObjectName is a fixed-width field, not a C string, so the name is padded to its full size.
  padField(od.ObjectName, sizeof od.ObjectName, queue);
  MQHOBJ o = MQHO_UNUSABLE_HOBJ;
  Codes c;
  MQOPEN(h, &od, options, &o, &c.cc, &c.rc);
  if (codes != nullptr) *codes = c;
  return o;
}

inline Codes putText(MQHCONN h, MQHOBJ o, const std::string& body, MQLONG pmoOptions = 0,
                     MQMD* mdOut = nullptr, MQLONG priority = MQPRI_PRIORITY_AS_Q_DEF) {
  MQMD md = {MQMD_DEFAULT};
  md.Priority = priority;
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = pmoOptions;
  Codes c;
  MQPUT(h, o, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &c.cc, &c.rc);
  // Copied after the put, so the caller sees what the queue manager filled in, such as the MsgId.
  if (mdOut != nullptr) *mdOut = md;
  return c;
}

// Gets into a buffer of `bufferSize`; `body` receives what was copied.
inline Codes getText(MQHCONN h, MQHOBJ o, std::string& body, MQLONG gmoOptions = 0,
                     MQLONG waitMs = 0, MQMD* mdInOut = nullptr, MQLONG bufferSize = 4096,
                     MQLONG* dataLength = nullptr) {
  MQMD md = {MQMD_DEFAULT};
  // A MsgId or CorrelId in the caller's descriptor selects the message. The descriptor is
  // overwritten below with the one received, so reset it before reusing it for an unselective get.
  if (mdInOut != nullptr) md = *mdInOut;
  MQGMO gmo = {MQGMO_DEFAULT};
  gmo.Options = gmoOptions;
  gmo.WaitInterval = waitMs;
  std::string buffer(static_cast<std::size_t>(bufferSize), '\0');
  MQLONG length = -1;
  Codes c;
  MQGET(h, o, &md, &gmo, bufferSize, buffer.data(), &length, &c.cc, &c.rc);
  body.clear();
  // The length is that of the whole message and can exceed the buffer: 100 bytes read into a
  // buffer of 10 give a body of 10, while dataLength reports 100. If it is still -1, the body
  // stays empty.
  if (length >= 0) body = buffer.substr(0, std::min<std::size_t>(length, buffer.size()));
  if (mdInOut != nullptr) *mdInOut = md;
  if (dataLength != nullptr) *dataLength = length;
  return c;
}

}  // namespace tamrisk::queue::testing

#endif
