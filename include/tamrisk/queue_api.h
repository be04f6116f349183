/* The queuing API: connect to a queue manager, open queues, put and get messages, commit or back
 * out a unit of work. Structures, constants and reason codes carry their published names and
 * values, so programs written against the published interface build against this header.
 *
 * The default backend is an embedded store that needs no server: one database file per queue
 * manager under the data directory ($TAMRISK_DATA_DIR, else $XDG_STATE_HOME/tamrisk, else
 * ~/.local/state/tamrisk). Queue managers and queues are made with the `tamrisk-qm` command.
 *
 * Threads and processes: any number of processes and threads may use one queue manager at once.
 * A connection handle belongs to the thread that made it by convention; if several threads share
 * one, their calls are serialised (a waiting MQGET then holds up the others).
 *
 * Units of work: MQPUT and MQGET with the SYNCPOINT option join the connection's unit of work;
 * MQCMIT makes it permanent, MQBACK undoes it. Messages got under syncpoint are invisible to
 * others until then; MQBACK returns them to their place on the queue and adds one to their
 * BackoutCount (stored with the message). A unit of work still open at MQDISC is backed out, and
 * so is one whose process dies (the next connection to that queue manager returns its messages,
 * and a waiting MQGET notices within about a second).
 *
 * Durability: a message put outside syncpoint, or committed, is in the store when the call
 * returns and survives the end of any process. Whether it also survives a power failure depends
 * on the queue manager's durability setting (`tamrisk-qm create --durability normal|full`,
 * overridable per process with TAMRISK_QUEUE_DURABILITY): "normal" (the default) may lose the
 * last few commits on power loss; "full" writes them to disk before the call returns.
 *
 * Message persistence: every message is kept in the store, persistent or not.
 *
 * For a message-flow host:
 *   - each thread: MQCONN, MQOPEN the input queue with MQOO_INPUT_AS_Q_DEF | MQOO_INQUIRE, the
 *     output queues with MQOO_OUTPUT;
 *   - learn the input queue's backout threshold and backout queue with MQINQ on the input handle
 *     (selectors MQIA_BACKOUT_THRESHOLD and MQCA_BACKOUT_REQ_Q_NAME), and the queue manager's
 *     dead-letter queue with MQINQ on a handle from MQOPEN of ObjectType MQOT_Q_MGR with
 *     MQOO_INQUIRE (selector MQCA_DEAD_LETTER_Q_NAME); names come back padded with blanks;
 *   - loop: MQGET with MQGMO_SYNCPOINT | MQGMO_WAIT and a WaitInterval; if the message's
 *     BackoutCount has reached a nonzero threshold, MQPUT it to the backout queue (or the
 *     dead-letter queue when there is none) under syncpoint and MQCMIT; otherwise process it,
 *     MQPUT the results with MQPMO_SYNCPOINT and MQCMIT, or MQBACK on failure.
 *
 * Every call reports a completion code (MQCC_*) and a reason code (MQRC_*) through its last two
 * arguments; these two pointers must be valid. */
#ifndef TAMRISK_QUEUE_API_H
#define TAMRISK_QUEUE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- elementary types ---- */
typedef int32_t MQLONG;
typedef MQLONG* PMQLONG;
typedef char MQCHAR;
typedef MQCHAR* PMQCHAR;
typedef unsigned char MQBYTE;
typedef MQBYTE* PMQBYTE;
typedef void MQVOID;
typedef MQVOID* PMQVOID;
typedef MQLONG MQHCONN;
typedef MQHCONN* PMQHCONN;
typedef MQLONG MQHOBJ;
typedef MQHOBJ* PMQHOBJ;
typedef MQCHAR MQCHAR4[4];
typedef MQCHAR MQCHAR8[8];
typedef MQCHAR MQCHAR12[12];
typedef MQCHAR MQCHAR28[28];
typedef MQCHAR MQCHAR32[32];
typedef MQCHAR MQCHAR48[48];
typedef MQBYTE MQBYTE24[24];
typedef MQBYTE MQBYTE32[32];

/* ---- lengths ---- */
#define MQ_Q_NAME_LENGTH 48
#define MQ_Q_MGR_NAME_LENGTH 48
#define MQ_MSG_ID_LENGTH 24
#define MQ_CORREL_ID_LENGTH 24
#define MQ_FORMAT_LENGTH 8
#define MQ_USER_ID_LENGTH 12
#define MQ_ACCOUNTING_TOKEN_LENGTH 32
#define MQ_APPL_IDENTITY_DATA_LENGTH 32
#define MQ_PUT_APPL_NAME_LENGTH 28
#define MQ_PUT_DATE_LENGTH 8
#define MQ_PUT_TIME_LENGTH 8
#define MQ_APPL_ORIGIN_DATA_LENGTH 4

/* ---- completion codes ---- */
#define MQCC_OK 0
#define MQCC_WARNING 1
#define MQCC_FAILED 2
#define MQCC_UNKNOWN (-1)

/* ---- reason codes ---- */
#define MQRC_NONE 0
#define MQRC_ALREADY_CONNECTED 2002
#define MQRC_BACKED_OUT 2003
#define MQRC_BUFFER_ERROR 2004
#define MQRC_BUFFER_LENGTH_ERROR 2005
#define MQRC_CHAR_ATTR_LENGTH_ERROR 2006
#define MQRC_CHAR_ATTRS_ERROR 2007
#define MQRC_CHAR_ATTRS_TOO_SHORT 2008
#define MQRC_CONNECTION_BROKEN 2009
#define MQRC_DATA_LENGTH_ERROR 2010
#define MQRC_EXPIRY_ERROR 2013
#define MQRC_HCONN_ERROR 2018
#define MQRC_HOBJ_ERROR 2019
#define MQRC_INT_ATTR_COUNT_ERROR 2021
#define MQRC_INT_ATTR_COUNT_TOO_SMALL 2022
#define MQRC_INT_ATTRS_ARRAY_ERROR 2023
#define MQRC_MAX_CONNS_LIMIT_REACHED 2025
#define MQRC_MD_ERROR 2026
#define MQRC_MSG_TOO_BIG_FOR_Q 2030
#define MQRC_MSG_TOO_BIG_FOR_Q_MGR 2031
#define MQRC_NO_MSG_AVAILABLE 2033
#define MQRC_NOT_OPEN_FOR_BROWSE 2036
#define MQRC_NOT_OPEN_FOR_INPUT 2037
#define MQRC_NOT_OPEN_FOR_INQUIRE 2038
#define MQRC_NOT_OPEN_FOR_OUTPUT 2039
#define MQRC_OBJECT_TYPE_ERROR 2043
#define MQRC_OD_ERROR 2044
#define MQRC_OPTIONS_ERROR 2046
#define MQRC_PERSISTENCE_ERROR 2047
#define MQRC_PRIORITY_EXCEEDS_MAXIMUM 2049
#define MQRC_PRIORITY_ERROR 2050
#define MQRC_Q_DELETED 2052
#define MQRC_Q_FULL 2053
#define MQRC_Q_MGR_NAME_ERROR 2058
#define MQRC_Q_MGR_NOT_AVAILABLE 2059
#define MQRC_SELECTOR_COUNT_ERROR 2065
#define MQRC_SELECTOR_LIMIT_EXCEEDED 2066
#define MQRC_SELECTOR_ERROR 2067
#define MQRC_SELECTOR_NOT_FOR_TYPE 2068
#define MQRC_STORAGE_NOT_AVAILABLE 2071
#define MQRC_TRUNCATED_MSG_ACCEPTED 2079
#define MQRC_TRUNCATED_MSG_FAILED 2080
#define MQRC_UNKNOWN_OBJECT_NAME 2085
#define MQRC_UNKNOWN_OBJECT_Q_MGR 2086
#define MQRC_WAIT_INTERVAL_ERROR 2090
#define MQRC_OBJECT_DAMAGED 2101 /* the store's database fails its checks */
#define MQRC_RESOURCE_PROBLEM 2102
#define MQRC_ANOTHER_Q_MGR_CONNECTED 2103
#define MQRC_PMO_ERROR 2173
#define MQRC_GMO_ERROR 2186
#define MQRC_STORAGE_MEDIUM_FULL 2192
#define MQRC_UNEXPECTED_ERROR 2195
#define MQRC_FUNCTION_NOT_SUPPORTED 2298 /* a queue manager on a broker cannot do this */

/* ---- handles ---- */
#define MQHC_DEF_HCONN 0
#define MQHC_UNUSABLE_HCONN (-1)
#define MQHO_NONE 0
#define MQHO_UNUSABLE_HOBJ (-1)

/* ---- object types ---- */
#define MQOT_Q 1
#define MQOT_Q_MGR 5

/* ---- open options ---- */
#define MQOO_INPUT_AS_Q_DEF 0x00000001
#define MQOO_INPUT_SHARED 0x00000002
#define MQOO_INPUT_EXCLUSIVE 0x00000004 /* refused: MQRC_OPTIONS_ERROR */
#define MQOO_BROWSE 0x00000008
#define MQOO_OUTPUT 0x00000010
#define MQOO_INQUIRE 0x00000020
#define MQOO_FAIL_IF_QUIESCING 0x00002000

/* ---- close options ---- */
#define MQCO_NONE 0x00000000

/* ---- put-message options ---- */
#define MQPMO_NONE 0x00000000
#define MQPMO_SYNCPOINT 0x00000002
#define MQPMO_NO_SYNCPOINT 0x00000004
#define MQPMO_DEFAULT_CONTEXT 0x00000020
#define MQPMO_NEW_MSG_ID 0x00000040
#define MQPMO_NEW_CORREL_ID 0x00000080
#define MQPMO_FAIL_IF_QUIESCING 0x00002000

/* ---- get-message options ---- */
#define MQGMO_NONE 0x00000000
#define MQGMO_NO_WAIT 0x00000000
#define MQGMO_WAIT 0x00000001
#define MQGMO_SYNCPOINT 0x00000002
#define MQGMO_NO_SYNCPOINT 0x00000004
#define MQGMO_BROWSE_FIRST 0x00000010
#define MQGMO_BROWSE_NEXT 0x00000020
#define MQGMO_ACCEPT_TRUNCATED_MSG 0x00000040
#define MQGMO_FAIL_IF_QUIESCING 0x00002000
#define MQGMO_CONVERT 0x00004000 /* accepted; no conversion is ever needed here */

/* ---- wait interval ---- */
#define MQWI_UNLIMITED (-1)

/* ---- message descriptor values ---- */
#define MQRO_NONE 0x00000000
#define MQMT_REQUEST 1
#define MQMT_REPLY 2
#define MQMT_REPORT 4
#define MQMT_DATAGRAM 8
#define MQEI_UNLIMITED (-1)
#define MQFB_NONE 0
#define MQENC_NATIVE 0x00000222 /* 546: integers and floats as on this machine */
#define MQCCSI_Q_MGR 0
#define MQPRI_PRIORITY_AS_Q_DEF (-1)
#define MQPER_NOT_PERSISTENT 0
#define MQPER_PERSISTENT 1
#define MQPER_PERSISTENCE_AS_Q_DEF 2
#define MQAT_UNKNOWN (-1)
#define MQAT_NO_CONTEXT 0
#define MQAT_UNIX 6
#define MQAT_DEFAULT MQAT_UNIX
#define MQFMT_NONE "        "
#define MQFMT_STRING "MQSTR   "
#define MQFMT_NONE_ARRAY ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '
#define MQMI_NONE_ARRAY 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
#define MQCI_NONE_ARRAY MQMI_NONE_ARRAY
#define MQACT_NONE_ARRAY MQMI_NONE_ARRAY, 0, 0, 0, 0, 0, 0, 0, 0

/* ---- inquiry selectors (MQINQ) ---- */
#define MQIA_CURRENT_Q_DEPTH 3
#define MQIA_DEF_PERSISTENCE 5
#define MQIA_DEF_PRIORITY 6
#define MQIA_MAX_MSG_LENGTH 13
#define MQIA_MAX_Q_DEPTH 15
#define MQIA_Q_TYPE 20
#define MQIA_BACKOUT_THRESHOLD 22
#define MQCA_DEAD_LETTER_Q_NAME 2006
#define MQCA_Q_MGR_NAME 2015
#define MQCA_Q_NAME 2016
#define MQCA_BACKOUT_REQ_Q_NAME 2019
#define MQQT_LOCAL 1

/* ---- object descriptor ---- */
#define MQOD_STRUC_ID_ARRAY 'O', 'D', ' ', ' '
#define MQOD_VERSION_1 1
#define MQOD_CURRENT_VERSION 1

typedef struct tagMQOD {
  MQCHAR4 StrucId;         /* "OD  " */
  MQLONG Version;          /* MQOD_VERSION_1 */
  MQLONG ObjectType;       /* MQOT_Q, or MQOT_Q_MGR for inquiries about the queue manager */
  MQCHAR48 ObjectName;     /* queue name; NUL-terminated or padded with blanks */
  MQCHAR48 ObjectQMgrName; /* blank, or the connected queue manager's own name */
  MQCHAR48 DynamicQName;   /* not used by this implementation */
  MQCHAR12 AlternateUserId;
} MQOD;
typedef MQOD* PMQOD;

#define MQOD_DEFAULT \
  {MQOD_STRUC_ID_ARRAY}, MQOD_VERSION_1, MQOT_Q, {""}, {""}, {'A', 'M', 'Q', '.', '*'}, { "" }

/* ---- message descriptor ---- */
#define MQMD_STRUC_ID_ARRAY 'M', 'D', ' ', ' '
#define MQMD_VERSION_1 1
#define MQMD_CURRENT_VERSION 1

typedef struct tagMQMD {
  MQCHAR4 StrucId; /* "MD  " */
  MQLONG Version;  /* MQMD_VERSION_1 */
  MQLONG Report;
  MQLONG MsgType;
  MQLONG Expiry; /* tenths of a second, or MQEI_UNLIMITED */
  MQLONG Feedback;
  MQLONG Encoding;
  MQLONG CodedCharSetId;
  MQCHAR8 Format;
  MQLONG Priority;    /* 0..9, or MQPRI_PRIORITY_AS_Q_DEF */
  MQLONG Persistence; /* MQPER_* */
  MQBYTE24 MsgId;     /* generated on MQPUT when all zero (MQMI_NONE) */
  MQBYTE24 CorrelId;
  MQLONG BackoutCount; /* output of MQGET: how often the message was backed out */
  MQCHAR48 ReplyToQ;
  MQCHAR48 ReplyToQMgr;
  MQCHAR12 UserIdentifier;
  MQBYTE32 AccountingToken;
  MQCHAR32 ApplIdentityData;
  MQLONG PutApplType;
  MQCHAR28 PutApplName; /* filled by MQPUT */
  MQCHAR8 PutDate;      /* filled by MQPUT: YYYYMMDD, UTC */
  MQCHAR8 PutTime;      /* filled by MQPUT: HHMMSSTH, UTC */
  MQCHAR4 ApplOriginData;
} MQMD;
typedef MQMD* PMQMD;

#define MQMD_DEFAULT                                                                          \
  {MQMD_STRUC_ID_ARRAY}, MQMD_VERSION_1, MQRO_NONE, MQMT_DATAGRAM, MQEI_UNLIMITED, MQFB_NONE, \
      MQENC_NATIVE, MQCCSI_Q_MGR, {MQFMT_NONE_ARRAY}, MQPRI_PRIORITY_AS_Q_DEF,                \
      MQPER_PERSISTENCE_AS_Q_DEF, {MQMI_NONE_ARRAY}, {MQCI_NONE_ARRAY}, 0, {""}, {""}, {""},  \
      {MQACT_NONE_ARRAY}, {""}, MQAT_NO_CONTEXT, {""}, {""}, {""}, {                          \
    ""                                                                                        \
  }

/* ---- put-message options ---- */
#define MQPMO_STRUC_ID_ARRAY 'P', 'M', 'O', ' '
#define MQPMO_VERSION_1 1
#define MQPMO_CURRENT_VERSION 1

typedef struct tagMQPMO {
  MQCHAR4 StrucId; /* "PMO " */
  MQLONG Version;  /* MQPMO_VERSION_1 */
  MQLONG Options;  /* MQPMO_* */
  MQLONG Timeout;  /* reserved */
  MQHOBJ Context;  /* reserved */
  MQLONG KnownDestCount;
  MQLONG UnknownDestCount;
  MQLONG InvalidDestCount;
  MQCHAR48 ResolvedQName;    /* output: the queue the message went to */
  MQCHAR48 ResolvedQMgrName; /* output: the queue manager */
} MQPMO;
typedef MQPMO* PMQPMO;

#define MQPMO_DEFAULT \
  {MQPMO_STRUC_ID_ARRAY}, MQPMO_VERSION_1, MQPMO_NONE, -1, 0, 0, 0, 0, {""}, { "" }

/* ---- get-message options ---- */
#define MQGMO_STRUC_ID_ARRAY 'G', 'M', 'O', ' '
#define MQGMO_VERSION_1 1
#define MQGMO_CURRENT_VERSION 1

typedef struct tagMQGMO {
  MQCHAR4 StrucId;        /* "GMO " */
  MQLONG Version;         /* MQGMO_VERSION_1 */
  MQLONG Options;         /* MQGMO_* */
  MQLONG WaitInterval;    /* milliseconds, or MQWI_UNLIMITED; used with MQGMO_WAIT */
  MQLONG Signal1;         /* reserved */
  MQLONG Signal2;         /* reserved */
  MQCHAR48 ResolvedQName; /* output: the queue the message came from */
} MQGMO;
typedef MQGMO* PMQGMO;

#define MQGMO_DEFAULT \
  {MQGMO_STRUC_ID_ARRAY}, MQGMO_VERSION_1, MQGMO_NO_WAIT, 0, 0, 0, { "" }

/* ---- calls ----
 * Each call sets *pCompCode and *pReason. Handles that a call returns are valid for the calls of
 * any thread of the same process until MQCLOSE / MQDISC. */

/* Connects to the named queue manager (up to 48 characters, NUL-terminated or blank-padded; a
 * blank name means $TAMRISK_DEFAULT_QMGR). Unknown or invalid name: MQRC_Q_MGR_NAME_ERROR. A
 * thread already connected to the same queue manager gets its handle back with MQCC_WARNING,
 * MQRC_ALREADY_CONNECTED; to another one, MQRC_ANOTHER_Q_MGR_CONNECTED. */
void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);

/* Backs out any open unit of work, closes the connection's objects and sets *pHconn to
 * MQHC_UNUSABLE_HCONN. */
void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);

/* Opens a local queue (input, browse, output, inquire) or the queue manager itself (inquire only).
 * Unknown queue: MQRC_UNKNOWN_OBJECT_NAME. */
void MQOPEN(MQHCONN Hconn, PMQOD pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
            PMQLONG pReason);

/* Closes an object (Options MQCO_NONE) and sets *pHobj to MQHO_UNUSABLE_HOBJ. */
void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason);

/* Puts BufferLength bytes. pMsgDesc is input and output: MsgId (when none was given), PutDate,
 * PutTime, PutApplName, PutApplType and UserIdentifier are filled. */
void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQPMO pPutMsgOpts, MQLONG BufferLength,
           const MQVOID* pBuffer, PMQLONG pCompCode, PMQLONG pReason);

/* Gets (or browses) the first message in priority then arrival order whose MsgId and CorrelId
 * match the non-zero ones in pMsgDesc. *pDataLength receives the message's full length. A
 * message longer than BufferLength stays on the queue (MQRC_TRUNCATED_MSG_FAILED, warning)
 * unless MQGMO_ACCEPT_TRUNCATED_MSG is given. */
void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQGMO pGetMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason);

/* Commits / backs out the connection's unit of work. */
void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);

/* Inquires attributes of an object opened with MQOO_INQUIRE. Integer selectors (MQIA_*) fill
 * pIntAttrs in selector order; character selectors (MQCA_*) fill pCharAttrs with 48 blank-padded
 * characters each, in selector order. Queue selectors: MQIA_CURRENT_Q_DEPTH, MQIA_MAX_Q_DEPTH,
 * MQIA_MAX_MSG_LENGTH, MQIA_BACKOUT_THRESHOLD, MQIA_DEF_PRIORITY, MQIA_DEF_PERSISTENCE,
 * MQIA_Q_TYPE, MQCA_Q_NAME, MQCA_BACKOUT_REQ_Q_NAME. Queue manager selectors:
 * MQCA_Q_MGR_NAME, MQCA_DEAD_LETTER_Q_NAME, MQIA_MAX_MSG_LENGTH. */
void MQINQ(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, const MQLONG* pSelectors,
           MQLONG IntAttrCount, PMQLONG pIntAttrs, MQLONG CharAttrLength, PMQCHAR pCharAttrs,
           PMQLONG pCompCode, PMQLONG pReason);

#ifdef __cplusplus
}
#endif

#endif
