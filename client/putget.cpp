// putget: sends one request through a message flow and shows the reply.
//
// Puts "<message><uuid></uuid></message>" on the flow's input queue, waits without limit for a
// message on its output queue and prints that message and its CorrelId. Exit status: 0 after a
// complete run or the usage text, 1 after a failed call or a name too long for the API.
#include <cstdio>
#include <cstring>

#include "tamrisk/queue_api.h"
#include "tamrisk_version.h"
#include "utilities/hex.h"

namespace {

constexpr const char* kRequest = "<message><uuid></uuid></message>";
constexpr MQLONG kBufferLength = 10000;
constexpr const char* kHelp =
    "Usage: %s < <queueManagerName> <PUT Queue> <GET Queue> >\n"
    "Puts the request <message><uuid></uuid></message> on the PUT queue, waits without limit\n"
    "for a message on the GET queue and prints its body and CorrelId (on standard error).\n"
    "Names default to NT_QM, I1.Q and OUT1.Q; queue managers live in $TAMRISK_DATA_DIR\n"
    "(see tamrisk-qm).\n"
    "Exit status: 0 after the reply or this text, 1 after a failed call.\n"
    "  --help         show this text\n"
    "  -V, --version  show the version\n";

// Names longer than the API's 48-character fields would be cut short and could silently name a
// different object: refuse them before any call.
bool fitsField(const char* what, const char* name) {
  if (std::strlen(name) <= MQ_Q_NAME_LENGTH) return true;
  std::printf("%s name '%s' is longer than %d characters\n", what, name, MQ_Q_NAME_LENGTH);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* qmgrName = "NT_QM";
  const char* putQueue = "I1.Q";
  const char* getQueue = "OUT1.Q";
  // --help and --version (-V), alone, are answered before the positional rules below; every other
  // argument list keeps its meaning (a single other argument still prints the usage text).
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("putget %s\n", TAMRISK_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(kHelp, argv[0]);
    return 0;
  }
  if (argc == 4) {
    qmgrName = argv[1];
    putQueue = argv[2];
    getQueue = argv[3];
  } else if (argc != 1) {
    std::printf("Usage: %s < <queueManagerName> <PUT Queue> <GET Queue> >\n", argv[0]);
    return 0;
  }
  if (!fitsField("Queue manager", qmgrName) || !fitsField("PUT queue", putQueue) ||
      !fitsField("GET queue", getQueue)) {
    return 1;
  }

  std::printf("Queue manager: %s\n", qmgrName);
  std::printf("PUT queue: %s\n", putQueue);
  std::printf("GET queue: %s\n", getQueue);

  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQHOBJ putHobj = MQHO_UNUSABLE_HOBJ;
  MQHOBJ getHobj = MQHO_UNUSABLE_HOBJ;
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQLONG dataLength = 0;
  MQOD od = {MQOD_DEFAULT};
  MQMD md = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  static char buffer[kBufferLength];
  char correlIdText[2 * MQ_CORREL_ID_LENGTH + 1];

  MQCHAR48 qmgrField = {};
  std::strncpy(qmgrField, qmgrName, sizeof qmgrField);
  MQCONN(qmgrField, &hconn, &compCode, &reason);
  if (reason != MQRC_NONE) {
    std::printf("MQCONN failed with compcode=%d, reason=%d\n", compCode, reason);
    return 1;
  }

  std::strncpy(od.ObjectName, putQueue, sizeof od.ObjectName);
  MQOPEN(hconn, &od, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, &putHobj, &compCode, &reason);
  if (reason != MQRC_NONE) {
    std::printf("MQOPEN for PUT queue '%.*s' failed with compcode=%d, reason=%d\n",
                MQ_Q_NAME_LENGTH, od.ObjectName, compCode, reason);
    return 1;
  }

  std::strncpy(od.ObjectName, getQueue, sizeof od.ObjectName);
  MQOPEN(hconn, &od, MQOO_INPUT_AS_Q_DEF | MQOO_FAIL_IF_QUIESCING, &getHobj, &compCode, &reason);
  if (reason != MQRC_NONE) {
    std::printf("MQOPEN for GET queue '%.*s' failed with compcode=%d, reason=%d\n",
                MQ_Q_NAME_LENGTH, od.ObjectName, compCode, reason);
    return 1;
  }

  std::memcpy(buffer, kRequest, std::strlen(kRequest) + 1);
  std::printf("Putting request message '%s' on queue %s\n", buffer, putQueue);
  md = MQMD{MQMD_DEFAULT};
  MQPUT(hconn, putHobj, &md, &pmo, static_cast<MQLONG>(std::strlen(kRequest)), buffer, &compCode,
        &reason);
  if (reason != MQRC_NONE) {
    std::printf("MQPUT failed with compcode=%d, reason=%d\n", compCode, reason);
    return 1;
  }

  std::fprintf(stderr, "about to read modified message from queue %s\n", getQueue);
  // Fresh descriptor: no MsgId or CorrelId to match, so the first message on the queue is taken.
  md = MQMD{MQMD_DEFAULT};
  gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
  gmo.WaitInterval = MQWI_UNLIMITED;
  MQGET(hconn, getHobj, &md, &gmo, kBufferLength, buffer, &dataLength, &compCode, &reason);
  if (reason != MQRC_NONE) {
    std::printf("MQGET failed with compcode=%d, reason=%d\n", compCode, reason);
    return 1;
  }
  std::fprintf(stderr, "Modified message is:\n'%.*s'\n", static_cast<int>(dataLength), buffer);
  dispHex(md.CorrelId, MQ_CORREL_ID_LENGTH, correlIdText);
  std::fprintf(stderr, "Modified CorrelId value is: 0x%s\n", correlIdText);

  MQDISC(&hconn, &compCode, &reason);
  if (reason != MQRC_NONE) {
    std::printf("MQDISC failed with compcode=%d, reason=%d\n", compCode, reason);
    return 1;
  }
  return 0;
}
