/*
 * Converts message descriptors between the queue's C structure, with its fixed-width character
 * fields, and the broker's strings and byte arrays. Incoming text ends at a NUL or the field's
 * end, and outgoing text is padded with blanks or cut to fit. For a put, the broker reads the
 * descriptor from the message tree and calls back here for byte fields that hold text, which must
 * then be hexadecimal.
 */
#include "host/descriptor.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tamrisk::host {
namespace {

template <std::size_t N>
std::string fieldText(const MQCHAR (&field)[N], bool keepBlanks) {
  // A full field has no terminator, so N bounds the scan as well. Only trailing blanks are
  // dropped: "A B  " becomes "A B", and an all-blank field becomes empty.
  std::size_t length = 0;
  while (length < N && field[length] != '\0') ++length;
  if (!keepBlanks)
    while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(field, length);
}

template <std::size_t N>
void setField(MQCHAR (&field)[N], const std::string& text) {
  // Blanks go in first, so "ABC" in an eight-character field is followed by five of them. Text
  // longer than N is cut, and no terminator is added.
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

template <std::size_t N>
void copyBytes(std::array<uint8_t, N>& to, const MQBYTE (&from)[N]) {
  std::memcpy(to.data(), from, N);
}
template <std::size_t N>
void copyBytes(MQBYTE (&to)[N], const std::array<uint8_t, N>& from) {
  std::memcpy(to, from.data(), N);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

broker::Mqmd fromQueueDescriptor(const MQMD& md) {
  broker::Mqmd out;
  // StrucId and Format keep their padding, so a blank Format stays eight blanks, while a blank
  // ReplyToQ comes out empty.
  out.StrucId = fieldText(md.StrucId, true);
  out.Version = md.Version;
  out.Report = md.Report;
  out.MsgType = md.MsgType;
  out.Expiry = md.Expiry;
  out.Feedback = md.Feedback;
  out.Encoding = md.Encoding;
  out.CodedCharSetId = md.CodedCharSetId;
  out.Format = fieldText(md.Format, true);
  out.Priority = md.Priority;
  out.Persistence = md.Persistence;
  copyBytes(out.MsgId, md.MsgId);
  copyBytes(out.CorrelId, md.CorrelId);
  out.BackoutCount = md.BackoutCount;
  out.ReplyToQ = fieldText(md.ReplyToQ, false);
  out.ReplyToQMgr = fieldText(md.ReplyToQMgr, false);
  out.UserIdentifier = fieldText(md.UserIdentifier, false);
  copyBytes(out.AccountingToken, md.AccountingToken);
  out.ApplIdentityData = fieldText(md.ApplIdentityData, false);
  out.PutApplType = md.PutApplType;
  out.PutApplName = fieldText(md.PutApplName, false);
  out.PutDate = fieldText(md.PutDate, false);
  out.PutTime = fieldText(md.PutTime, false);
  out.ApplOriginData = fieldText(md.ApplOriginData, false);
  return out;
}

MQMD toQueueDescriptor(const broker::Mqmd& md) {
  // The defaults matter for StrucId and BackoutCount, which are not taken from md.
  MQMD out = {MQMD_DEFAULT};
  // The queuing layer knows version 1 only; the broker's tree may say otherwise.
  out.Version = MQMD_VERSION_1;
  out.Report = md.Report;
  out.MsgType = md.MsgType;
  out.Expiry = md.Expiry;
  out.Feedback = md.Feedback;
  out.Encoding = md.Encoding;
  out.CodedCharSetId = md.CodedCharSetId;
  setField(out.Format, md.Format);
  out.Priority = md.Priority;
  out.Persistence = md.Persistence;
  copyBytes(out.MsgId, md.MsgId);
  copyBytes(out.CorrelId, md.CorrelId);
  setField(out.ReplyToQ, md.ReplyToQ);
  setField(out.ReplyToQMgr, md.ReplyToQMgr);
  setField(out.UserIdentifier, md.UserIdentifier);
  copyBytes(out.AccountingToken, md.AccountingToken);
  setField(out.ApplIdentityData, md.ApplIdentityData);
  out.PutApplType = md.PutApplType;
  setField(out.PutApplName, md.PutApplName);
  setField(out.PutDate, md.PutDate);
  setField(out.PutTime, md.PutTime);
  setField(out.ApplOriginData, md.ApplOriginData);
  return out;
}

// Dashes are skipped wherever they stand, and both letter cases count: "1a-2B" with width 4 gives
// 1a 2b 00 00.
std::optional<std::vector<uint8_t>> bytesFromHexText(std::string_view text, std::size_t width) {
  std::vector<uint8_t> bytes;
  // Holds the first digit of a pair until its partner arrives; -1 means none is waiting, since 0
  // is a valid digit.
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // Refuses an odd number of digits, text without digits, and more bytes than the field holds.
  // Shorter values are zero-filled on the right: a 36-character UUID yields 16 bytes, then eight
  // zeros in a 24-byte field.
  if (high >= 0 || bytes.empty() || bytes.size() > width) return std::nullopt;
  bytes.resize(width, 0);
  return bytes;
}

// Writes two lower-case digits per byte, high half first, so 0x2b becomes "2b". Zero bytes used as
// padding are written too.
std::string hexText(const uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

broker::Mqmd descriptorForPut(CciMessage* message) {
  // The rule is applied as the descriptor is read: the message the flow owns is left as it is,
  // with no copy of it and no exception when a byte field holds text (a UUID stored as text in
  // CorrelId, say).
  return broker::readMqmd(message, [](std::string_view field, std::string_view text,
                                      std::size_t width) {
    auto bytes = bytesFromHexText(text, width);
    if (!bytes)
      throw broker::Error(CCI_WRONG_VALUE_TYPE,
                          "MQMD " + std::string(field) + " holds the text '" + std::string(text) +
                              "', which is not hexadecimal bytes that fit its " +
                              std::to_string(width) + " bytes");
    return std::move(*bytes);
  });
}

}  // namespace tamrisk::host
