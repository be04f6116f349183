/*
 * Turns the outcome of a command into a line on standard error and an exit status, and wraps the
 * queue calls that commands share. report starts from a Status and failCall from a completion and
 * reason code; both look at commandManager to give a more exact text and both write through fail.
 * Open connects and then opens one queue, reporting its own failures, while fetch reads through
 * its handles and leaves the reason code to its caller.
 */
#include "queue/qm/qm_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "queue/admin.h"
#include "queue/names.h"

namespace tamrisk::queue {

namespace {

const char* reasonText(MQLONG reason) {
  switch (reason) {
    case MQRC_Q_MGR_NAME_ERROR:
      return "the queue manager does not exist";
    case MQRC_Q_MGR_NOT_AVAILABLE:
      return "the queue manager cannot be opened";
    case MQRC_UNKNOWN_OBJECT_NAME:
      return "the queue does not exist";
    case MQRC_Q_FULL:
      return "the queue is full";
    case MQRC_MSG_TOO_BIG_FOR_Q:
      return "the message is longer than the queue accepts";
    case MQRC_MSG_TOO_BIG_FOR_Q_MGR:
      return "the message is longer than any queue accepts";
    case MQRC_NO_MSG_AVAILABLE:
      return "no message is available";
    case MQRC_RESOURCE_PROBLEM:
      return "the store cannot be read or written";
    case MQRC_OBJECT_DAMAGED:
      return "the store's database is damaged (tamrisk-qm check says more)";
    case MQRC_STORAGE_NOT_AVAILABLE:
      return "out of memory";
    case MQRC_STORAGE_MEDIUM_FULL:
      return "the file system holding the store is full";
    case MQRC_MAX_CONNS_LIMIT_REACHED:
      return "the queue manager has the most connections it allows";
    case MQRC_CONNECTION_BROKEN:
      return "a file of the store was removed or damaged while in use; connect again";
    case MQRC_BACKED_OUT:
      return "the unit of work was backed out";
    default:
      return "the call failed";
  }
}

// A variable set to the empty string counts as unset, so the next one in line is named as the
// source.
bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// True when the data folder was read and `qmgr` is not among its queue managers. Asked only once
// something failed, so that the common path reads no other manager.
bool managerMissing(const std::string& qmgr) {
  // False also stands for "cannot tell": with an unusable name or an unreadable folder, report
  // falls back to the status's own text.
  if (qmgr.empty() || !validName(qmgr)) return false;
  std::vector<ManagerListing> managers;
  if (!findManagers(managers).ok()) return false;
  return std::none_of(managers.begin(), managers.end(),
                      [&](const ManagerListing& m) { return m.name == qmgr; });
}

}  // namespace

std::string dataFolderText() {
  // Worked out apart from dataDirectory, so a change to the lookup order there has to be repeated
  // here.
  const char* from = isSet("TAMRISK_DATA_DIR") ? "TAMRISK_DATA_DIR"
                     : isSet("XDG_STATE_HOME") ? "TAMRISK_DATA_DIR unset; from XDG_STATE_HOME"
                                               : "TAMRISK_DATA_DIR unset; from HOME";
  return dataDirectory() + " (" + from + ")";
}

int requireDataFolder() {
  const std::string dir = dataDirectory();
  if (dir.empty()) return fail("no data folder: set TAMRISK_DATA_DIR or HOME");
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    // Only ENOENT proves the folder is absent; with other errors, such as a denied permission, it
    // may well exist.
    if (errno == ENOENT) return fail("the data folder " + dataFolderText() + " does not exist");
    return fail("cannot read the data folder " + dataFolderText() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("the data folder " + dataFolderText() + " is not a folder");
  return kExitOk;
}

std::string noManagerText(const std::string& qmgr) {
  return "queue manager '" + qmgr + "' does not exist in " + dataFolderText();
}

int fail(const std::string& what) {
  std::cerr << "tamrisk-qm: " << what << "\n";
  return kExitFailed;
}

int report(const Status& status) {
  if (status.ok()) return kExitOk;
  if (managerMissing(commandManager)) return fail(noManagerText(commandManager));
  fail(status.text());
  return status.code() == Status::Code::notSupported ? kExitNotAvailable : kExitFailed;
}

std::string commandManager;

int failCall(const std::string& what, MQLONG cc, MQLONG reason) {
  // The reason code already says the manager is unknown, so the data folder isn't searched again
  // as in report.
  if (reason == MQRC_Q_MGR_NAME_ERROR && !commandManager.empty()) {
    return fail(noManagerText(commandManager) + " (reason " + std::to_string(reason) + ")");
  }
  std::string text = reasonText(reason);
  if (reason == MQRC_STORAGE_MEDIUM_FULL) text += " (" + dataDirectory() + ")";
  if (reason == MQRC_Q_MGR_NOT_AVAILABLE) {
    // The more exact text replaces the general one only when there is one; an empty string keeps
    // reasonText's wording.
    if (std::string why = connectFailureText(); !why.empty()) text = why;
  }
  if (reason == MQRC_RESOURCE_PROBLEM) {
    if (std::string waited = lockTimeoutText(commandManager); !waited.empty()) text = waited;
  }
  return fail(what + ": " + text + " (completion code " + std::to_string(cc) + ", reason " +
              std::to_string(reason) + ")");
}

Open::Open(const std::string& qmgr, const std::string& queue, MQLONG options, MQLONG type) {
  MQLONG cc = MQCC_OK;
  MQLONG rc = MQRC_NONE;
  if (!validName(qmgr)) {
    status = fail("invalid queue manager name '" + qmgr + "'");
    return;
  }
  MQCONN(qmgr.c_str(), &hconn, &cc, &rc);
  // Only MQCC_FAILED stops here; a completion with a warning still leaves a usable connection.
  if (cc == MQCC_FAILED) {
    status = failCall("cannot connect to queue manager '" + qmgr + "'", cc, rc);
    return;
  }
  if (type == MQOT_Q && !validName(queue)) {
    // Returning, not throwing, completes the constructor, so the destructor still runs and ends
    // the connection made above.
    status = fail("invalid queue name '" + queue + "'");
    return;
  }
  MQOD od = {MQOD_DEFAULT};
  od.ObjectType = type;
  padField(od.ObjectName, sizeof od.ObjectName, queue);
  MQOPEN(hconn, &od, options, &hobj, &cc, &rc);
  if (cc == MQCC_FAILED) {
    status = failCall("cannot open queue '" + queue + "' on queue manager '" + qmgr + "'", cc, rc);
  }
}

Open::~Open() {
  MQLONG cc;
  MQLONG rc;
  // The queue is closed before its connection goes. The handle checks cover an Open that stopped
  // halfway, and the codes are dropped because a destructor has nobody to return them to.
  if (hobj != MQHO_UNUSABLE_HOBJ) MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
  if (hconn != MQHC_UNUSABLE_HCONN) MQDISC(&hconn, &cc, &rc);
}

MQLONG fetch(Open& q, MQLONG options, MQLONG waitMs, MQMD& md, std::string& body, MQLONG& cc) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // Reset on each pass, because MQGET writes the message's identifiers into md and a second call
    // could select by them. Whatever the caller had put in md is lost.
    md = MQMD{MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    // The two syncpoint options exclude each other, so the default is added only when the caller
    // did not ask for a unit of work. A negative waitMs also sets MQGMO_WAIT.
    gmo.Options = options | ((options & MQGMO_SYNCPOINT) != 0 ? 0 : MQGMO_NO_SYNCPOINT) |
                  (waitMs != 0 ? MQGMO_WAIT : 0);
    gmo.WaitInterval = waitMs;
    MQLONG length = 0;
    MQLONG rc = MQRC_NONE;
    MQGET(q.hconn, q.hobj, &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length,
          &cc, &rc);
    // A 100000-byte message fails against the first 65536 bytes, reports its length, and is asked
    // for again with a buffer of that size. The size check makes each retry grow the buffer, so
    // the loop cannot spin on the same length. Another reader may take the message in between,
    // hence a loop and not a single retry.
    if (rc == MQRC_TRUNCATED_MSG_FAILED && static_cast<std::size_t>(length) > buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      continue;
    }
    // On any other outcome body keeps what it held, so callers must look at the returned reason
    // before using it.
    if (cc != MQCC_FAILED && rc == MQRC_NONE) body.assign(buffer.data(), length);
    return rc;
  }
}

}  // namespace tamrisk::queue
