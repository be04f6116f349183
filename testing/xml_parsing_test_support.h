// Test support: runs one XML body through both ways of parsing it (whole, and on demand with the
// unbuilt parts written back from the text; the descriptor folder built at once, or only when
// looked into) and the same node work after each, and tells what differs. Used by the XML parse
// tests and the fuzz target that compares the two.
#ifndef TAMRISK_TESTING_XML_PARSING_TEST_SUPPORT_H
#define TAMRISK_TESTING_XML_PARSING_TEST_SUPPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "tamrisk/plugin_api.h"

namespace tamrisk::broker::testing {

// What a node does to the parsed message before it is written.
struct XmlWork {
  // Copies the tree into a message of its own context, as a node making its output message does,
  // and frees the parsed one before the copy is stamped and written.
  bool copyFirst = false;
  // Names from Root down to the element to stamp, created where missing as the path lookup of a
  // node does; "*" steps to the last child instead. Empty: no stamp.
  std::vector<std::u16string> stampPath;
};

// Every field of a descriptor, one a line, for comparing two reads of it.
inline std::string mqmdText(const Mqmd& m) {
  auto hex = [](const auto& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
      out += "0123456789abcdef"[b >> 4];
      out += "0123456789abcdef"[b & 15];
    }
    return out;
  };
  std::string out;
  auto text = [&](const char* name, const std::string& v) { out += name + ("='" + v + "'\n"); };
  auto number = [&](const char* name, int32_t v) {
    out += name + ("=" + std::to_string(v) + "\n");
  };
  text("StrucId", m.StrucId);
  number("Version", m.Version);
  number("Report", m.Report);
  number("MsgType", m.MsgType);
  number("Expiry", m.Expiry);
  number("Feedback", m.Feedback);
  number("Encoding", m.Encoding);
  number("CodedCharSetId", m.CodedCharSetId);
  text("Format", m.Format);
  number("Priority", m.Priority);
  number("Persistence", m.Persistence);
  text("MsgId", hex(m.MsgId));
  text("CorrelId", hex(m.CorrelId));
  number("BackoutCount", m.BackoutCount);
  text("ReplyToQ", m.ReplyToQ);
  text("ReplyToQMgr", m.ReplyToQMgr);
  text("UserIdentifier", m.UserIdentifier);
  text("AccountingToken", hex(m.AccountingToken));
  text("ApplIdentityData", m.ApplIdentityData);
  number("PutApplType", m.PutApplType);
  text("PutApplName", m.PutApplName);
  text("PutDate", m.PutDate);
  text("PutTime", m.PutTime);
  text("ApplOriginData", m.ApplOriginData);
  return out;
}

// The descriptor as the host reads it to put the message, or the error reading it gives.
inline std::string mqmdRead(CciMessage* message, const ByteFieldFromText& bytesFromText = {}) {
  try {
    return mqmdText(readMqmd(message, bytesFromText));
  } catch (const Error& e) {
    return "descriptor refused (" + std::to_string(e.code()) + "): " + e.what() + "\n";
  }
}

namespace detail_check {

inline const CciChar* units(const std::u16string& s) {
  return reinterpret_cast<const CciChar*>(s.c_str());
}

// Everything observable of one run, as text.
inline std::string run(std::string_view body, const XmlWork& work, bool whole) {
  std::string seen;
  std::optional<Message> parsed;
  try {
    parsed.emplace(whole
                       ? Message::parseWhole(
                             "XML", std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(body.data()), body.size()))
                       : Message::parse("XML", body));
  } catch (const Error& e) {
    return "parse refused (" + std::to_string(e.code()) + "): " + e.what();
  }
  Message* m = &*parsed;
  std::optional<Message> copy;
  if (work.copyFirst) {
    copy.emplace();
    int rc = 0;
    cniCopyElementTree(&rc, parsed->root(), copy->root());
    seen += "copy rc " + std::to_string(rc) + "\n";
    parsed.reset();
    m = &*copy;
  }
  if (!work.stampPath.empty()) {
    CciElement* e = m->root();
    int rc = 0;
    for (const std::u16string& name : work.stampPath) {
      CciElement* next = nullptr;
      if (name == u"*") {
        next = cniLastChild(&rc, e);
      } else {
        next = cniSearchFirstChild(&rc, e, CCI_COMPARE_MODE_NAME, 0, units(name));
        if (next == nullptr) {
          next = cniCreateElementAsLastChild(&rc, e);
          cniSetElementName(&rc, next, units(name));
          cniSetElementType(&rc, next, CCI_ELEMENT_TYPE_NAME);
          seen += "created\n";
        }
      }
      if (next == nullptr) break;
      e = next;
    }
    static const std::u16string stamp = u"6f1c2a4e-0b7d-11ef-9a3b-0242ac120002";
    cniSetElementCharacterValue(&rc, e, units(stamp), static_cast<int>(stamp.size()));
    seen += "stamp rc " + std::to_string(rc) + "\n";
  }
  try {
    std::vector<uint8_t> out = m->body();
    seen += "written: " + std::string(out.begin(), out.end()) + "\n";
  } catch (const Error& e) {
    seen += "write refused (" + std::to_string(e.code()) + "): " + e.what() + "\n";
  }
  seen += mqmdRead(m->handle());
  seen += m->tree().dump();
  return seen;
}

}  // namespace detail_check

// Empty when both ways agree on everything (errors, written text, final tree); else both
// accounts.
inline std::string xmlPathsDiffer(std::string_view body, const XmlWork& work = {}) {
  std::string whole = detail_check::run(body, work, true);
  std::string onDemand = detail_check::run(body, work, false);
  if (whole == onDemand) return {};
  return "parsed whole:\n" + whole + "\nparsed on demand:\n" + onDemand;
}

}  // namespace tamrisk::broker::testing

#endif
