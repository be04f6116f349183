// The MQMD folder built only when looked into, against the folder built at once: for descriptors
// at the edges of what the record holds, and for the work nodes and the host do on a message
// (walk, read the descriptor, copy, change a field, move the folder about), both give the same
// errors, the same descriptor, the same written body and the same tree.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "runtime/internal.h"
#include "testing/xml_parsing_test_support.h"

namespace tb = tamrisk::broker;
using tb::testing::mqmdRead;

namespace {

// The C calls take CciChar while the literals here are char16_t, so the cast needs both to have
// the same width. String literals live as long as the program, so the returned pointer never
// dangles.
const CciChar* U(const char16_t* s) { return reinterpret_cast<const CciChar*>(s); }

// Several works address this body by the path XML, then message, and so depend on its root
// element's name.
constexpr std::string_view kBody = "<message><uuid/></message>";

// Values sit at the edges of what the record holds: Report and MsgType are the smallest and
// largest 32-bit integers, ReplyToQ and PutApplName fill their 48 and 28 characters, while
// ReplyToQMgr and ApplIdentityData stop short, so their stored lengths matter.
tb::Mqmd filled() {
  tb::Mqmd m;
  m.StrucId = "MD  ";
  m.Version = 1;
  m.Report = -2147483647 - 1;
  m.MsgType = 2147483647;
  m.Expiry = 3000;
  m.Feedback = 262;
  m.Encoding = 273;
  m.CodedCharSetId = 819;
  m.Format = "MQHRF2  ";
  m.Priority = 9;
  m.Persistence = 1;
  // MsgId climbs from 0xA0 to 0xB7 and CorrelId falls from 255 to 232, so ids swapped, shifted or
  // cut short would show.
  for (size_t i = 0; i < 24; ++i) m.MsgId[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < 24; ++i) m.CorrelId[i] = static_cast<uint8_t>(255 - i);
  m.BackoutCount = 2;
  m.ReplyToQ = std::string(48, 'R');
  m.ReplyToQMgr = "QM.REPLY";
  m.UserIdentifier = "user12345678";
  // Starts with a zero byte and ends at 31 * 7 = 217, so a copy that stopped at a zero byte would
  // lose the whole token.
  for (size_t i = 0; i < 32; ++i) m.AccountingToken[i] = static_cast<uint8_t>(i * 7);
  m.ApplIdentityData = "identity data";
  m.PutApplType = 28;
  m.PutApplName = std::string(28, 'p');
  m.PutDate = "20261218";
  m.PutTime = "10554321";
  m.ApplOriginData = "orig";
  return m;
}

struct Descriptor {
  // Names the descriptor in a failure; change is applied to a default Mqmd.
  const char* label;
  std::function<void(tb::Mqmd&)> change;
};

// The accented StrucId cases separate bytes from characters. Four such letters take 8 bytes, so
// pack refuses them, yet buildMqmd counts 4 characters and accepts them; five letters are too long
// for both. The character beyond the basic plane takes two UTF-16 units of its field's 4.
const std::vector<Descriptor>& descriptors() {
  static const std::vector<Descriptor> all = {
      {"defaults", [](tb::Mqmd&) {}},
      {"every field set, texts at their widths", [](tb::Mqmd& m) { m = filled(); }},
      {"empty texts",
       [](tb::Mqmd& m) {
         // Empty texts are recorded with length 0 and must come back empty, not padded with blanks
         // to their widths.
         m.StrucId.clear();
         m.Format.clear();
       }},
      {"control characters and NUL",
       [](tb::Mqmd& m) { m.ApplIdentityData = std::string("a\0b\x01\x7f", 5); }},
      // Beyond ASCII the folder is built at once: both ways must still agree.
      {"UTF-8 within its width", [](tb::Mqmd& m) { m.UserIdentifier = "J\xC3\xBCrgen"; }},
      {"UTF-8 longer in bytes than the width",
       [](tb::Mqmd& m) { m.StrucId = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; }},
      {"a character beyond the basic plane",
       [](tb::Mqmd& m) { m.ApplOriginData = "\xF0\x9F\x98\x80"; }},
      // Refused when the message is made.
      {"one character too long", [](tb::Mqmd& m) { m.PutDate = "202612181"; }},
      {"UTF-8 one character too long",
       [](tb::Mqmd& m) { m.StrucId = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; }},
      {"invalid UTF-8", [](tb::Mqmd& m) { m.PutApplName = "ab\xC3\x28"; }},
  };
  return all;
}

// What a node or the host does with the parsed message; appends what it can observe to `seen`.
// Returns the message to read and write at the end (the parsed one or a copy).
struct Work {
  const char* label;
  // The caller owns copy, so a handle returned from it stays valid while the caller reads and
  // writes the message. A message local to run would be gone by then.
  std::function<CciMessage*(tb::Message& parsed, std::optional<tb::Message>& copy,
                            std::string& seen)>
      run;
};

CciElement* child(CciElement* parent, const char16_t* name) {
  return cniSearchFirstChild(nullptr, parent, CCI_COMPARE_MODE_NAME, 0, U(name));
}

// Follows names down from the root. Finding MQMD itself looks at the root's children and leaves
// the folder unbuilt; a further name inside it, such as Priority, makes the folder build its
// elements.
CciElement* path(CciMessage* m, std::initializer_list<const char16_t*> names) {
  CciElement* e = cniRootElement(nullptr, m);
  for (const char16_t* name : names) {
    if (e == nullptr) return nullptr;
    e = child(e, name);
  }
  return e;
}

// Copies the whole message into one of its own and frees the parsed one, as a node making its
// output message does when it is the last to need the input.
CciMessage* copyAndDrop(tb::Message& parsed, std::optional<tb::Message>& copy, std::string& seen) {
  copy.emplace();
  int rc = -1;
  cniCopyElementTree(&rc, parsed.root(), copy->root());
  seen += "copy rc " + std::to_string(rc) + "\n";
  // Frees the parsed message with its arena. A copied folder still pointing at the original's
  // record would then read freed memory, so the copy needs a record of its own.
  parsed = tb::Message();
  return copy->handle();
}

// Reads two digits a byte and fills up with zeros to the width, since readMqmd refuses a result of
// any other size. The 16 digits used below give 8 bytes and then 16 zeros for CorrelId.
std::vector<uint8_t> hexRule(std::string_view, std::string_view text, size_t width) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  bytes.resize(width, 0);
  return bytes;
}

void setText(CciElement* e, const char16_t* text, std::string& seen) {
  // Starts at a value that is not a success code, so a call that left rc alone would show in the
  // text.
  int rc = -1;
  cniSetElementCharacterValue(&rc, e, U(text), static_cast<int>(std::u16string_view(text).size()));
  seen += "set rc " + std::to_string(rc) + "\n";
}

// Each work is run on a freshly parsed message, so what one does to the tree cannot reach the
// next.
const std::vector<Work>& works() {
  static const std::vector<Work> all = {
      {"nothing", [](tb::Message& p, auto&, std::string&) { return p.handle(); }},
      {"copy, drop the original", copyAndDrop},
      {"copy twice, drop both originals",
       [](tb::Message& p, std::optional<tb::Message>& copy, std::string& seen) {
         std::optional<tb::Message> first;
         // The second copy is taken from a copy, so the record has to survive being copied on from
         // a message that did not parse it.
         copyAndDrop(p, first, seen);
         return copyAndDrop(*first, copy, seen);
       }},
      {"walk the folder with the C calls",
       [](tb::Message& p, auto&, std::string& seen) {
         CciElement* folder = path(p.handle(), {u"MQMD"});
         // Asking for the first child is what builds the folder; the loop then sees ordinary
         // elements.
         for (CciElement* e = cniFirstChild(nullptr, folder); e != nullptr;
              e = cniNextSibling(nullptr, e)) {
           // The longest field name, ApplIdentityData, has 16 characters, so the name and its
           // terminator fit.
           CciChar name[32];
           cniElementName(nullptr, e, name, sizeof name);
           seen += tb::detail::toUtf8(name, tb::detail::unitsLength(name)) + " " +
                   std::to_string(cniElementValueType(nullptr, e)) + "\n";
         }
         return p.handle();
       }},
      {"copy, then CorrelId set to hexadecimal text",
       [](tb::Message& p, std::optional<tb::Message>& copy, std::string& seen) {
         CciMessage* m = copyAndDrop(p, copy, seen);
         setText(path(m, {u"MQMD", u"CorrelId"}), u"0011223344556677", seen);
         // Text in a byte field is readable when a rule is given. The later read in account passes
         // none, so both outcomes are compared.
         seen += "with the hex rule:\n" + mqmdRead(m, hexRule);
         return m;
       }},
      {"Priority set to 4, then another integer field",
       [](tb::Message& p, auto&, std::string&) {
         // The first change finds the folder unbuilt and builds it; the second meets elements that
         // already exist.
         cniSetElementIntegerValue(nullptr, path(p.handle(), {u"MQMD", u"Priority"}), 4);
         cniSetElementIntegerValue(nullptr, path(p.handle(), {u"MQMD", u"Feedback"}), 5);
         return p.handle();
       }},
      {"Priority set to text",
       [](tb::Message& p, auto&, std::string& seen) {
         setText(path(p.handle(), {u"MQMD", u"Priority"}), u"high", seen);
         return p.handle();
       }},
      {"Expiry beyond 32 bits",
       [](tb::Message& p, auto&, std::string&) {
         // An element's integer is wider than 32 bits, so the value is refused when readMqmd
         // narrows it to the descriptor's field.
         cniSetElementIntegerValue(nullptr, path(p.handle(), {u"MQMD", u"Expiry"}), 1LL << 40);
         return p.handle();
       }},
      {"a second Format made first in the folder",
       [](tb::Message& p, auto&, std::string& seen) {
         // readMqmd keeps the first element of each name, so this Format wins over the
         // descriptor's own further along.
         CciElement* e = cniCreateElementAsFirstChild(nullptr, path(p.handle(), {u"MQMD"}));
         cniSetElementName(nullptr, e, U(u"Format"));
         setText(e, u"XMLFMT  ", seen);
         return p.handle();
       }},
      {"the folder copied into the XML body",
       [](tb::Message& p, auto&, std::string& seen) {
         CciElement* into =
             cniCreateElementAsLastChild(nullptr, path(p.handle(), {u"XML", u"message"}));
         int rc = -1;
         cniCopyElementTree(&rc, path(p.handle(), {u"MQMD"}), into);
         seen += "copy rc " + std::to_string(rc) + "\n";
         return p.handle();
       }},
      {"the folder copied into another message's body, the original dropped",
       [](tb::Message& p, std::optional<tb::Message>& copy, std::string& seen) {
         copy = tb::Message::parse("XML", "<a><b/></a>");
         CciElement* into = path(copy->handle(), {u"XML", u"a", u"b"});
         int rc = -1;
         cniCopyElementTree(&rc, path(p.handle(), {u"MQMD"}), into);
         seen += "copy rc " + std::to_string(rc) + "\n";
         // The folder's copy now lives in another message, and must not lean on the arena released
         // here.
         p = tb::Message();
         return copy->handle();
       }},
      {"the folder copied onto itself and onto Properties",
       [](tb::Message& p, auto&, std::string&) {
         CciElement* folder = path(p.handle(), {u"MQMD"});
         // Source and target are one element, so clearing the target before reading the source
         // would lose the record.
         cniCopyElementTree(nullptr, folder, folder);
         cniCopyElementTree(nullptr, folder, path(p.handle(), {u"Properties"}));
         return p.handle();
       }},
      {"the body copied onto the folder",
       [](tb::Message& p, auto&, std::string&) {
         cniCopyElementTree(nullptr, path(p.handle(), {u"XML", u"message"}),
                            path(p.handle(), {u"MQMD"}));
         return p.handle();
       }},
      {"the folder detached",
       [](tb::Message& p, auto&, std::string&) {
         // With no MQMD under the root, readMqmd answers a default descriptor.
         cniDetach(nullptr, path(p.handle(), {u"MQMD"}));
         return p.handle();
       }},
      {"the folder renamed, and Properties renamed MQMD",
       [](tb::Message& p, auto&, std::string&) {
         CciElement* folder = path(p.handle(), {u"MQMD"});
         cniSetElementName(nullptr, folder, U(u"Saved"));
         // readMqmd finds the folder by name, but unpacks a record only when the parser is MQMD's
         // too; a renamed Properties has to be read through its elements.
         cniSetElementName(nullptr, path(p.handle(), {u"Properties"}), U(u"MQMD"));
         return p.handle();
       }},
      {"an XML element named MQMD, not built, put first in the root",
       [](tb::Message& p, std::optional<tb::Message>& copy, std::string&) {
         // An unbuilt XML element keeps XML text, not a record of fields. Being unbuilt and named
         // MQMD must therefore not be enough for readMqmd to unpack it.
         copy = tb::Message::parse("XML", "<MQMD><Priority>7</Priority></MQMD>");
         CciElement* first = cniCreateElementAsFirstChild(nullptr, p.root());
         cniCopyElementTree(nullptr, path(copy->handle(), {u"XML", u"MQMD"}), first);
         return p.handle();
       }},
  };
  return all;
}

// Everything observable of one descriptor through one work, as text.
std::string account(const tb::Mqmd& mqmd, const Work& work, bool whole) {
  std::string seen;
  std::optional<tb::Message> parsed;
  // A refusal is returned as text, so both ways must refuse with the same code and the same
  // message. The work is not run then.
  try {
    auto bytes =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size());
    parsed.emplace(whole ? tb::Message::parseWhole("XML", bytes, mqmd)
                         : tb::Message::parse("XML", bytes, mqmd));
  } catch (const tb::Error& e) {
    return "parse refused (" + std::to_string(e.code()) + "): " + e.what();
  }
  // Declared out here because m may point into it until the snapshot is taken.
  std::optional<tb::Message> copy;
  CciMessage* m = work.run(*parsed, copy, seen);
  // The descriptor is read before the snapshot, which walks the tree. The other way round, the
  // folder would already be built and the record's own path would go untested.
  seen += mqmdRead(m);
  try {
    std::vector<uint8_t> out = tb::writeBody(m);
    seen += "written: " + std::string(out.begin(), out.end()) + "\n";
  } catch (const tb::Error& e) {
    seen += "write refused (" + std::to_string(e.code()) + "): " + e.what() + "\n";
  }
  seen += tb::snapshot(cniRootElement(nullptr, m)).dump();
  return seen;
}

TEST(MqmdOnDemand, BothWaysAgreeOnEveryDescriptorAndWork) {
  for (const Descriptor& d : descriptors()) {
    tb::Mqmd mqmd;
    d.change(mqmd);
    for (const Work& w : works()) {
      std::string whole = account(mqmd, w, true);
      std::string onDemand = account(mqmd, w, false);
      EXPECT_EQ(whole, onDemand) << "descriptor '" << d.label << "', work '" << w.label << "'";
    }
  }
}

TEST(MqmdOnDemand, ReadingAndCopyingBuildNothingAndTheDescriptorComesBackWhole) {
  // The whole point: the host reads what it was given without the folder's elements.
  const tb::Mqmd in = filled();
  tb::Message parsed = tb::Message::parse("XML", kBody, in);
  tb::Message out;
  cniCopyElementTree(nullptr, parsed.root(), out.root());
  // With the source gone, what is read below comes from the copy's own record.
  parsed = tb::Message();
  CciElement* folder = path(out.handle(), {u"MQMD"});
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->unbuilt);
  EXPECT_EQ(mqmdRead(out.handle()), tb::testing::mqmdText(in));
  // Checked again because the read in between could itself have built the folder.
  EXPECT_TRUE(folder->unbuilt);

  // Looking inside builds it; what is read stays the same.
  ASSERT_NE(cniFirstChild(nullptr, folder), nullptr);
  EXPECT_FALSE(folder->unbuilt);
  // This read goes through the built elements, where the one above unpacked the record.
  EXPECT_EQ(mqmdRead(out.handle()), tb::testing::mqmdText(in));
}

}  // namespace
