/*
 * Carries a message descriptor through the broker as message properties and rebuilds it on the
 * other side. The constructor puts fields into "md-" headers and repeats some of them as standard
 * AMQP properties for other programs to read; descriptorFromProperties starts from defaults, takes
 * the identifiers from the standard properties and then lets the headers override them. The two
 * sides share only the header names and the field sizes, so a change to either must be made in
 * both. The finished properties point into the caller's MQMD and into this object's strings and
 * entries, so both must outlive the publish.
 */
#include "queue/amqp/amqp_descriptor.h"

#include <cstring>
#include <ctime>
#include <string_view>

#include "queue/names.h"

namespace tamrisk::queue {
namespace {

// The most headers one descriptor can produce, the backout count included, so that the reserve
// below covers every push_back. A new header should raise it.
constexpr std::size_t kHeaderCount = 22;

// Expects exactly two lower-case digits per byte. A message identifier of another program with a
// different length, such as a 36-character UUID, is turned down before anything is written, and
// the field keeps its default.
bool fromHex(const amqp_bytes_t& text, MQBYTE* out, std::size_t n) {
  if (text.len != 2 * n) return false;
  const char* s = static_cast<const char*>(text.bytes);
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    int hi = digit(s[2 * i]);
    int lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<MQBYTE>(hi * 16 + lo);
  }
  return true;
}

// Accepts every integer width, since a header set by another client need not use the 32-bit kind
// that addInt writes. Returns false for other kinds and leaves out alone.
bool integer(const amqp_field_value_t& v, long long& out) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_I8:
      out = v.value.i8;
      return true;
    case AMQP_FIELD_KIND_U8:
      out = v.value.u8;
      return true;
    case AMQP_FIELD_KIND_I16:
      out = v.value.i16;
      return true;
    case AMQP_FIELD_KIND_U16:
      out = v.value.u16;
      return true;
    case AMQP_FIELD_KIND_I32:
      out = v.value.i32;
      return true;
    case AMQP_FIELD_KIND_U32:
      out = v.value.u32;
      return true;
    case AMQP_FIELD_KIND_I64:
      out = static_cast<long long>(v.value.i64);
      return true;
    case AMQP_FIELD_KIND_U64:
      out = static_cast<long long>(v.value.u64);
      return true;
    default:
      return false;
  }
}

// A fixed field of the descriptor, when the header has its exact length.
template <class T, std::size_t N>
void copyBytes(const amqp_field_value_t& v, T (&field)[N]) {
  // N comes from the array itself, so the copy cannot run past the field. Text is accepted beside
  // raw bytes because clients differ in how they send strings; a value of any other length leaves
  // the default in place.
  if ((v.kind == AMQP_FIELD_KIND_BYTES || v.kind == AMQP_FIELD_KIND_UTF8) && v.value.bytes.len == N)
    std::memcpy(field, v.value.bytes.bytes, N);
}

void copyInt(const amqp_field_value_t& v, MQLONG& field) {
  long long n = 0;
  if (integer(v, n)) field = static_cast<MQLONG>(n);
}

// The key has a length and no promised terminator, so it is viewed rather than read as a C string.
std::string_view keyOf(const amqp_table_entry_t& e) {
  return {static_cast<const char*>(e.key.bytes), e.key.len};
}

// Shares the string's memory without copying; the cast is needed because the library's struct has
// a non-const pointer. The string must stay alive and unchanged while the properties are in use.
amqp_bytes_t bytesOf(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }

}  // namespace

// The backout count comes from the parameter, not from md.BackoutCount: a backout passes the old
// count plus one, so a message held with count 0 goes out with a header of 1.
AmqpDescriptor::AmqpDescriptor(const MQMD& md, MQLONG backoutCount) {
  entries_.reserve(kHeaderCount);
  // A field at its default value needs no header (a reader starts from the defaults): most of
  // a descriptor is, and each byte published costs the broker time. Priority and persistence
  // always go: a reader's defaults for them are those of a broker message.
  const MQMD unset = {MQMD_DEFAULT};
  auto addIntIfSet = [&](const char* key, MQLONG value, MQLONG unsetValue) {
    if (value != unsetValue) addInt(key, value);
  };
  // The fields arrive as references to arrays, so sizeof gives the whole field and not the size of
  // a pointer; the comparison therefore covers the padding too.
  auto addBytesIfSet = [&](const char* key, const auto& field, const auto& unsetField) {
    static_assert(sizeof field == sizeof unsetField);
    if (std::memcmp(field, unsetField, sizeof field) != 0) addBytes(key, field, sizeof field);
  };
  addIntIfSet("md-report", md.Report, unset.Report);
  addIntIfSet("md-msg-type", md.MsgType, unset.MsgType);
  addIntIfSet("md-expiry", md.Expiry, unset.Expiry);
  addIntIfSet("md-feedback", md.Feedback, unset.Feedback);
  addIntIfSet("md-encoding", md.Encoding, unset.Encoding);
  addIntIfSet("md-ccsid", md.CodedCharSetId, unset.CodedCharSetId);
  addBytesIfSet("md-format", md.Format, unset.Format);
  addInt("md-priority", md.Priority);
  addInt("md-persistence", md.Persistence);
  addBytesIfSet("md-msg-id", md.MsgId, unset.MsgId);
  addBytesIfSet("md-correl-id", md.CorrelId, unset.CorrelId);
  addBytesIfSet("md-reply-to-q", md.ReplyToQ, unset.ReplyToQ);
  addBytesIfSet("md-reply-to-qmgr", md.ReplyToQMgr, unset.ReplyToQMgr);
  addBytesIfSet("md-user", md.UserIdentifier, unset.UserIdentifier);
  addBytesIfSet("md-accounting", md.AccountingToken, unset.AccountingToken);
  addBytesIfSet("md-appl-identity", md.ApplIdentityData, unset.ApplIdentityData);
  addIntIfSet("md-put-appl-type", md.PutApplType, unset.PutApplType);
  addBytesIfSet("md-put-appl-name", md.PutApplName, unset.PutApplName);
  addBytesIfSet("md-put-date", md.PutDate, unset.PutDate);
  addBytesIfSet("md-put-time", md.PutTime, unset.PutTime);
  addBytesIfSet("md-appl-origin", md.ApplOriginData, unset.ApplOriginData);
  if (backoutCount > 0) addInt("md-backout-count", backoutCount);

  // These properties are text in AMQP, so the binary identifiers go in as hexadecimal.
  messageId_ = hexText(md.MsgId, sizeof md.MsgId);
  correlationId_ = hexText(md.CorrelId, sizeof md.CorrelId);
  replyTo_ = fieldText(md.ReplyToQ, sizeof md.ReplyToQ);
  appId_ = fieldText(md.PutApplName, sizeof md.PutApplName);
  type_ = fieldText(md.Format, sizeof md.Format);
  // The library sends a property only when its flag is set, so each optional one below sets flag
  // and value together.
  properties_._flags = AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG |
                       AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                       AMQP_BASIC_TIMESTAMP_FLAG;
  // Taken after the last header is added: another push_back would make the count stale and could
  // move the array.
  properties_.headers.num_entries = static_cast<int>(entries_.size());
  properties_.headers.entries = entries_.data();
  properties_.delivery_mode = 2;  // persistent: quorum queues keep every message on disk anyway
  properties_.message_id = bytesOf(messageId_);
  properties_.correlation_id = bytesOf(correlationId_);
  properties_.timestamp = static_cast<uint64_t>(std::time(nullptr));
  if (!replyTo_.empty()) {
    properties_._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    properties_.reply_to = bytesOf(replyTo_);
  }
  if (!appId_.empty()) {
    properties_._flags |= AMQP_BASIC_APP_ID_FLAG;
    properties_.app_id = bytesOf(appId_);
  }
  if (!type_.empty()) {
    properties_._flags |= AMQP_BASIC_TYPE_FLAG;
    properties_.type = bytesOf(type_);
  }
  // An Expiry of 50 is 5 seconds and becomes "5000". The value is widened before the
  // multiplication, which could overflow 32 bits, and an unlimited expiry, being negative, sets no
  // expiration.
  if (md.Expiry > 0) {  // tenths of a second; the broker counts milliseconds
    expiration_ = std::to_string(static_cast<long long>(md.Expiry) * 100);
    properties_._flags |= AMQP_BASIC_EXPIRATION_FLAG;
    properties_.expiration = bytesOf(expiration_);
  }
}

void AmqpDescriptor::addInt(const char* key, MQLONG value) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key);
  e.value.kind = AMQP_FIELD_KIND_I32;
  e.value.value.i32 = value;
  entries_.push_back(e);
}

// Keeps the pointer, not the bytes: the entry refers straight to the field in the caller's
// descriptor.
void AmqpDescriptor::addBytes(const char* key, const void* data, std::size_t size) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key);
  e.value.kind = AMQP_FIELD_KIND_BYTES;
  e.value.value.bytes = {size, const_cast<void*>(data)};
  entries_.push_back(e);
}

void descriptorFromProperties(const amqp_basic_properties_t& p, MQMD& md) {
  md = MQMD{MQMD_DEFAULT};
  // A message from a program that sets no "md-" headers ends up with these two values, whatever
  // its own delivery mode or priority.
  md.Persistence = MQPER_PERSISTENT;
  md.Priority = 0;
  // Read before the headers, so that md-msg-id and md-correl-id win when both forms are present.
  if ((p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) != 0)
    fromHex(p.message_id, md.MsgId, sizeof md.MsgId);
  if ((p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0)
    fromHex(p.correlation_id, md.CorrelId, sizeof md.CorrelId);
  if ((p._flags & AMQP_BASIC_HEADERS_FLAG) == 0) return;
  for (int i = 0; i < p.headers.num_entries; ++i) {
    const amqp_table_entry_t& e = p.headers.entries[i];
    const amqp_field_value_t& v = e.value;
    std::string_view k = keyOf(e);
    // Passes over headers of other programs and of the broker itself, such as x-delivery-count,
    // with one short comparison.
    if (k.substr(0, 3) != "md-") {
      continue;
    } else if (k == "md-backout-count") {
      copyInt(v, md.BackoutCount);
    } else if (k == "md-report") {
      copyInt(v, md.Report);
    } else if (k == "md-msg-type") {
      copyInt(v, md.MsgType);
    } else if (k == "md-expiry") {
      // The expiry comes back as it was put; the time spent in the queue is not subtracted.
      copyInt(v, md.Expiry);
    } else if (k == "md-feedback") {
      copyInt(v, md.Feedback);
    } else if (k == "md-encoding") {
      copyInt(v, md.Encoding);
    } else if (k == "md-ccsid") {
      copyInt(v, md.CodedCharSetId);
    } else if (k == "md-format") {
      copyBytes(v, md.Format);
    } else if (k == "md-priority") {
      copyInt(v, md.Priority);
    } else if (k == "md-persistence") {
      copyInt(v, md.Persistence);
    } else if (k == "md-msg-id") {
      copyBytes(v, md.MsgId);
    } else if (k == "md-correl-id") {
      copyBytes(v, md.CorrelId);
    } else if (k == "md-reply-to-q") {
      copyBytes(v, md.ReplyToQ);
    } else if (k == "md-reply-to-qmgr") {
      copyBytes(v, md.ReplyToQMgr);
    } else if (k == "md-user") {
      copyBytes(v, md.UserIdentifier);
    } else if (k == "md-accounting") {
      copyBytes(v, md.AccountingToken);
    } else if (k == "md-appl-identity") {
      copyBytes(v, md.ApplIdentityData);
    } else if (k == "md-put-appl-type") {
      copyInt(v, md.PutApplType);
    } else if (k == "md-put-appl-name") {
      copyBytes(v, md.PutApplName);
    } else if (k == "md-put-date") {
      copyBytes(v, md.PutDate);
    } else if (k == "md-put-time") {
      copyBytes(v, md.PutTime);
    } else if (k == "md-appl-origin") {
      copyBytes(v, md.ApplOriginData);
    }
  }
}

}  // namespace tamrisk::queue
