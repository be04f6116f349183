// A message descriptor as AMQP message properties and headers. Every field not at its default
// travels as a header of its exact bytes or value (a missing header reads as the default), so a
// get returns what the put stored; the fields other AMQP
// clients know (message and correlation id, reply-to, expiry, application) also go into the
// standard properties, for them to read.
#ifndef TAMRISK_QUEUE_AMQP_DESCRIPTOR_H
#define TAMRISK_QUEUE_AMQP_DESCRIPTOR_H

#include <amqp.h>

#include <string>
#include <vector>

#include "tamrisk/queue_api.h"

namespace tamrisk::queue {

// The properties of one publish, and the storage they point at.
class AmqpDescriptor {
 public:
  // backoutCount travels in a header of its own (a put starts at 0 whatever md says; MQBACK
  // publishes a message again with its count raised).
  explicit AmqpDescriptor(const MQMD& md, MQLONG backoutCount = 0);
  AmqpDescriptor(const AmqpDescriptor&) = delete;
  AmqpDescriptor& operator=(const AmqpDescriptor&) = delete;
  const amqp_basic_properties_t& properties() const { return properties_; }

 private:
  void addInt(const char* key, MQLONG value);
  void addBytes(const char* key, const void* data, std::size_t size);

  std::vector<amqp_table_entry_t> entries_;
  std::string messageId_;
  std::string correlationId_;
  std::string replyTo_;
  std::string expiration_;
  std::string appId_;
  std::string type_;
  amqp_basic_properties_t properties_{};
};

// The descriptor of a delivered message. A message published by another AMQP client (without
// our headers) gets defaults and what its standard properties say. BackoutCount is the count
// header that MQBACK raises, 0 without one; never the broker's delivery count, which a lost
// connection raises too.
void descriptorFromProperties(const amqp_basic_properties_t& properties, MQMD& md);

}  // namespace tamrisk::queue

#endif
