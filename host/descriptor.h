// Moving the message descriptor between the queuing API's MQMD and the broker's Mqmd, and the
// rule for byte fields that a flow has filled with text.
#ifndef TAMRISK_HOST_DESCRIPTOR_H
#define TAMRISK_HOST_DESCRIPTOR_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "tamrisk/queue_api.h"

namespace tamrisk::host {

// A descriptor as got from a queue, for building the message tree. Name fields lose the blanks
// and NULs that pad them; StrucId and Format keep their blanks, which are part of the code.
broker::Mqmd fromQueueDescriptor(const MQMD& md);
// The descriptor to put: every field from the tree (MQMD_DEFAULT where the tree had none),
// version 1, texts padded with blanks. Text longer than its field is cut to the field.
MQMD toQueueDescriptor(const broker::Mqmd& md);

// The byte-field rule. A byte field (MsgId, CorrelId, AccountingToken) that holds text is
// written as the bytes that text spells in hexadecimal: hyphens are ignored (so a UUID in either
// text form gives its 16 bytes), the digits must come in pairs and fit the field, and the bytes
// are padded with zeros to the field's width. Any other text is refused (nullopt): it is not
// silently turned into bytes it does not describe.
std::optional<std::vector<uint8_t>> bytesFromHexText(std::string_view text, std::size_t width);

// Bytes as lowercase hexadecimal text, two digits a byte, for log entries and tools.
std::string hexText(const uint8_t* bytes, std::size_t size);

// The message's descriptor for putting it, with the byte-field rule applied to MsgId, CorrelId
// and AccountingToken. Throws broker::Error naming the field when a field cannot be written.
broker::Mqmd descriptorForPut(CciMessage* message);

}  // namespace tamrisk::host

#endif
