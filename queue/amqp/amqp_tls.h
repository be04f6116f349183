// TLS for amqps:// brokers, through the AMQP library's SSL socket: the broker's certificate must
// chain to the endpoint's CA file (else to the system's trust store) and name the host of its
// address (a DNS name, or an IP address in the certificate's IP addresses). Neither check can be
// turned off.
#ifndef TAMRISK_QUEUE_AMQP_TLS_H
#define TAMRISK_QUEUE_AMQP_TLS_H

#include <amqp.h>

#include <string>

#include "queue/amqp/amqp_binding.h"

namespace tamrisk::queue {

// Sets `socket` to a TLS socket of `conn` set up for `endpoint` (to be opened by
// amqp_socket_open_noblock); a failure says why (a CA file that cannot be read, say).
Status newAmqpTlsSocket(amqp_connection_state_t conn, const AmqpEndpoint& endpoint,
                        amqp_socket_t*& socket);

// Why opening a TLS socket on this thread last failed with `status`, in words: the certificate
// check that failed when there was one, else the handshake's error.
std::string amqpTlsFailure(const AmqpEndpoint& endpoint, int status);

}  // namespace tamrisk::queue

#endif
