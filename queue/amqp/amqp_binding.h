// A queue manager bound to a RabbitMQ broker: the broker's addresses, kept in the data directory
// beside the embedded store's files, and the password, kept apart in a file only its owner reads.
#ifndef TAMRISK_QUEUE_AMQP_BINDING_H
#define TAMRISK_QUEUE_AMQP_BINDING_H

#include <string>
#include <vector>

#include "queue/status.h"

namespace tamrisk::queue {

// One broker node: amqp://[user@]host[:port][/vhost], or amqps://...[?cacertfile=FILE] over TLS.
// Never holds a password.
struct AmqpEndpoint {
  std::string host;
  int port = 5672;
  std::string vhost = "/";
  std::string user;  // "" : the broker's default user
  bool tls = false;  // amqps://: the broker's certificate and name are verified
  // amqps:// only: the CA certificates (PEM) that the broker's certificate must chain to; "" :
  // the system's trust store. Absolute once in a binding.
  std::string caFile;
};

struct AmqpBinding {
  std::vector<AmqpEndpoint> endpoints;  // tried in turn
  std::string password;                 // TAMRISK_AMQP_PASSWORD, else the password file
};

// The environment variable that gives the password in place of the password file.
inline constexpr const char* kAmqpPasswordVariable = "TAMRISK_AMQP_PASSWORD";

// True when the data directory holds a binding for this manager.
bool isAmqpBound(const std::string& manager);

// Parses amqp://[user[:password]@]host[:port][/vhost] and amqps://...[?cacertfile=FILE] (port
// 5671 by default). A failure's text never repeats the password.
Status parseAmqpUrl(const std::string& url, AmqpEndpoint& out, std::string& password);

// The endpoint as a URL without any password, for messages and listings.
std::string endpointText(const AmqpEndpoint& endpoint);

// Writes the binding (and the password file when a URL carries a password). Refuses when the
// manager exists in either form. Fails with a sentence for the user.
Status writeAmqpBinding(const std::string& manager, const std::vector<std::string>& urls);
// Reads the binding and the password. Fails with a sentence for the user.
Status readAmqpBinding(const std::string& manager, AmqpBinding& out);
// Removes the binding, its password file and its queue settings.
Status removeAmqpBinding(const std::string& manager);

// Where a bound manager's files live: base + ".amqp", ".amqp-password", ".amqp-queues".
std::string amqpBindingBase(const std::string& manager);

}  // namespace tamrisk::queue

#endif
