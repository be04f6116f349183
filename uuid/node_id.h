// The node identifier: an IPv4 address of this host (4 bytes, network order) and two zero bytes.
//
// Chosen, in this order: the address in TAMRISK_UUID_NODE when set (a bad value gives no node at
// all, rather than a node the operator did not ask for); the first IPv4 address the host name
// resolves to, unless that is a loopback address; the first IPv4 address of an interface that is
// up and not loopback; the loopback address the host name resolved to (said once in the log).
#ifndef TAMRISK_UUID_NODE_ID_H
#define TAMRISK_UUID_NODE_ID_H

#include <stdint.h>

namespace tamrisk_uuid {

// Looks the node up now, on the caller's thread; false when there is none.
bool lookUpNode(uint8_t node[6]);

// True once a node is known; when none was ever found, this caller looks one up on its own thread
// (and every call after a failed look-up tries again).
bool haveNode();

// The node for a UUID made at time value now (haveNode was true): the cached one. When the cached
// one is older than uuid_node_refresh_interval, the first caller to notice starts a refresh on a
// thread of its own and every caller goes on with the cached one; a failed refresh keeps it.
void currentNode(uint64_t now, uint8_t node[6]);

// Waits for a refresh in progress to end, then forgets the cached node (tests).
void resetNode();

}  // namespace tamrisk_uuid

#endif
