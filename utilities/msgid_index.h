/*
 * An in-memory index of 24-byte message ids: a doubly linked list in ascending byte order hung
 * from an anchor record the owner supplies (only its nextP is used). Equal ids keep their order of
 * arrival. No lock: an owner sharing an index between threads serialises the calls.
 */
#ifndef TAMRISK_UTILITIES_MSGID_INDEX_H
#define TAMRISK_UTILITIES_MSGID_INDEX_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct msgIdIndexElement {
  unsigned char msgId[24];
  unsigned int ownerData; /* zero when made; the owner's to use */
  struct msgIdIndexElement* nextP;
  struct msgIdIndexElement* previousP; /* the first record's is the anchor */
} msgIdIndexElement_t;

/* Adds a record (owned by the index's owner, who unlinks and frees it) after all records with
 * the same id; null, the list unchanged, when it cannot be allocated. */
msgIdIndexElement_t* updateMsgIdIndex(const void* messageId, msgIdIndexElement_t* indexAnchorP);
/* The oldest record with that id, or null. */
msgIdIndexElement_t* findMsgIndexElement(const void* id, msgIdIndexElement_t* indexAnchorP);

#ifdef __cplusplus
}
#endif

#endif
