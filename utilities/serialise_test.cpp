// Serialised blocks: exact record bytes, DTD handling, a round trip of a mixed tree, the rebuild's
// refusal of truncated and malformed blocks, the growth rule and the segment size.
#include "utilities/serialise.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/harness/harness.h"
#include "testing/utilities_test_support.h"
#include "trace/retcodes.h"

using namespace tamrisk::broker;
using namespace tamrisk::broker::harness;
using namespace tamrisk::utilities::test;

namespace {

// Runs one serialisation and hands its bytes back as a std::string, so tests can compare whole
// blocks with ==. The string is built with the explicit length because records contain zero bytes.
// A failing call is recorded by EXPECT and yields an empty string; ASSERT cannot be used here
// because the function returns a value. The block belongs to the caller, so it is freed once its
// bytes are copied.
std::string serialise(CciElement* element, bool text, bool ignoreDTD = false) {
  char* block = nullptr;
  int length = -1;
  const int rc = serialiseSyntaxElements(element, text, ignoreDTD, &block, &length);
  EXPECT_EQ(rc, TT_SUCCESS);
  if (rc != TT_SUCCESS) return {};
  std::string bytes(block, static_cast<size_t>(length));
  free(block);
  return bytes;
}

// Native-order bytes of 32-bit fields and 16-bit units, for building expected records.
std::string i32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Adds one to the size so that the terminator c_str() guarantees is copied too: u"a" gives 4
// bytes, the unit and a zero unit.
std::string u16(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2);
}
// Five 32-bit fields make the 20-byte fixed part. The length is an argument rather than being
// derived from a name, which lets the malformed cases state a length that does not fit their
// bytes.
std::string header(int32_t length, int32_t depth, int32_t flags, int32_t type, int32_t valueType) {
  return i32(length) + i32(depth) + i32(flags) + i32(type) + i32(valueType);
}

TreeNode leaf(std::string name, Value value, int type = CCI_ELEMENT_TYPE_NAME_VALUE) {
  return TreeNode{std::move(name), type, std::move(value), {}};
}
TreeNode folder(std::string name, std::vector<TreeNode> children = {}) {
  return TreeNode{std::move(name), CCI_ELEMENT_TYPE_NAME, {}, std::move(children)};
}

// Members are constructed in order and destroyed in reverse, so the harness exists before the
// message and outlives it. Keep h declared first.
class SerialiseTest : public ::testing::Test {
 protected:
  Harness h;
  Message m;
};

TEST_F(SerialiseTest, RecordsHaveTheirExactBytes) {
  // An empty name sets no name flag and adds not even a terminator, so the record is the bare 20
  // bytes.
  CciElement* bare = build(m.root(), folder(""));
  EXPECT_EQ(serialise(bare, false), header(20, 0, 0, CCI_ELEMENT_TYPE_NAME, 0));

  CciElement* ax = build(m.root(), leaf("a", Value::ofChar("x")));
  // The header length is 20 + 2 * (1 + 1) = 24 for the one-unit name, and flags 3 is
  // SERIALISED_FLAG_NAME | SERIALISED_FLAG_VALUE.
  const std::string named =
      header(24, 0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHAR) + u16(u"a");
  EXPECT_EQ(serialise(ax, false), named + u16(u"x"));
  EXPECT_EQ(serialise(ax, false).size(), 28u);
  // The binary form stores "x" as two 16-bit units, 24 + 4 = 28 bytes; the text form stores one
  // byte and a zero byte, 24 + 2 = 26. The explicit 2 keeps that zero in the expected string,
  // which would otherwise end before it.
  EXPECT_EQ(serialise(ax, true), named + std::string("x\0", 2));
  EXPECT_EQ(serialise(ax, true).size(), 26u);
}

TEST_F(SerialiseTest, BinaryValueAreasByType) {
  CciElement* decimal = build(m.root(), leaf("d", Value::ofDecimal("12.5")));
  // Every element here has a one-unit name, so substr(24) skips exactly the header and leaves the
  // value area. The decimal's count is in bytes and includes the terminator: (4 + 1) * 2 = 10.
  EXPECT_EQ(serialise(decimal, false).substr(24), i32(10) + u16(u"12.5"));
  CciElement* bytes = build(m.root(), leaf("b", Value::ofBytes({1, 2, 3})));
  // A byte array has no terminator, so its count is just the 3 data bytes.
  EXPECT_EQ(serialise(bytes, false).substr(24), i32(3) + std::string("\1\2\3", 3));
  CciElement* boolean = build(m.root(), leaf("t", Value::ofBool(true)));
  EXPECT_EQ(serialise(boolean, false).substr(24), std::string("\1", 1));
  CciElement* integer = build(m.root(), leaf("i", Value::ofInteger(-2)));
  const int64_t minusTwo = -2;
  EXPECT_EQ(serialise(integer, false).substr(24),
            std::string(reinterpret_cast<const char*>(&minusTwo), 8));
}

TEST_F(SerialiseTest, DtdIsLeftOutButItsParentKeepsTheChildFlag) {
  CciElement* doc = build(
      m.root(), folder("doc", {TreeNode{"dtd", CNI_XML_DTD_ELEMENT_TYPE, {}, {folder("inside")}}}));
  const std::string block = serialise(doc, false, true);
  // The header length is 20 + 2 * (3 + 1) = 28. SERIALISED_FLAG_CHILDREN stays set although no
  // child record follows, so a reader of the block must take the structure from the depths and not
  // from this flag.
  EXPECT_EQ(block, header(28, 0, SERIALISED_FLAG_NAME | SERIALISED_FLAG_CHILDREN,
                          CCI_ELEMENT_TYPE_NAME, 0) +
                       u16(u"doc"));
  int rc = 0;
  // Starting at the DTD header itself leaves nothing to write; the helper still expects
  // TT_SUCCESS, so an empty block is a valid result and not an error.
  EXPECT_EQ(serialise(cniFirstChild(&rc, doc), false, true), "");
  // Without ignoreDTD the header and its child are written.
  EXPECT_EQ(serialise(doc, false, false).size(), 28u + 28u + 34u);
}

// A tree with every value type, siblings after an element with children, a long and a non-ASCII
// name, nameless elements, and a DTD to be left out.
TreeNode mixedTree(bool withDtd) {
  // With withDtd false this is also the expected result of serialising the other variant with
  // ignoreDTD, so both variants must stay identical apart from the DTD child. Adding or removing
  // an element changes the record count that the truncation test relies on.
  TreeNode doc = folder("doc");
  // The DTD comes first, so the siblings after it show that leaving out a subtree does not end the
  // walk.
  if (withDtd) doc.children.push_back(TreeNode{"dtd", CNI_XML_DTD_ELEMENT_TYPE, {}, {folder("x")}});
  doc.children.push_back(leaf("flag", Value::ofBool(true)));  // 25 bytes: what follows is odd
  // Needs more than 32 bits, so a rebuild that narrowed the integer would show up.
  doc.children.push_back(leaf("int", Value::ofInteger(-5000000000LL)));
  doc.children.push_back(leaf("real", Value::ofReal(0.1)));
  doc.children.push_back(leaf("dec", Value::ofDecimal("-12.50")));
  doc.children.push_back(leaf("chr", Value::ofChar("h\xc3\xa9llo")));
  doc.children.push_back(leaf("time", Value::ofTime({1, 2, 3.5f})));
  doc.children.push_back(leaf("gmtTime", Value::ofTime({4, 5, 6.25f}, true)));
  doc.children.push_back(leaf("date", Value::ofDate({2002, 9, 11})));
  doc.children.push_back(leaf("ts", Value::ofTimestamp({{2002, 9, 11}, {10, 50, 57.5f}})));
  doc.children.push_back(
      leaf("gmtTs", Value::ofTimestamp({{1999, 12, 31}, {23, 59, 59.0f}}, true)));
  doc.children.push_back(leaf("bytes", Value::ofBytes({0x00, 0xff, 0x10})));
  doc.children.push_back(leaf("bits", Value::ofBits({0xa5})));
  // A zero count is still a value: the area is the 4-byte count with no data after it, and the
  // element must come back with an empty byte array rather than no value.
  doc.children.push_back(leaf("empty", Value::ofBytes({})));
  // The depths run nested 1, inner 2, deep 3, afterInner 2, and the next element is back at 1, so
  // the rebuild has to climb after a deeper record twice in a row.
  TreeNode nested = folder("nested", {folder("inner", {leaf("deep", Value::ofChar("d"))}),
                                      leaf("afterInner", Value::ofInteger(1))});
  doc.children.push_back(nested);
  doc.children.push_back(leaf("", Value::ofChar("character data"), CCI_ELEMENT_TYPE_VALUE));
  doc.children.push_back(folder("sibling1"));
  doc.children.push_back(folder("sibling2"));
  doc.children.push_back(leaf("\xc3\xa9t\xc3\xa9", Value::ofChar("x")));
  // The 300-unit name gives a header of 20 + 2 * 301 = 622 bytes.
  doc.children.push_back(leaf(std::string(300, 'n'), Value::ofChar("long name")));
  return doc;
}

TEST_F(SerialiseTest, MixedTreeSurvivesARoundTrip) {
  CciElement* original = build(m.root(), mixedTree(true));
  const std::string block = serialise(original, false, true);

  // A second message receives the copy, so nothing of the source tree can be mistaken for a
  // rebuilt element.
  Message target;
  CciElement* holder = build(target.root(), folder("holder"));
  ASSERT_EQ(inflateSerialisedBlock(holder, block.data(), static_cast<int>(block.size()), TRUE),
            TT_SUCCESS);
  const TreeNode rebuilt = snapshot(holder);
  // Must be an ASSERT: the next line indexes children[0].
  ASSERT_EQ(rebuilt.children.size(), 1u);
  EXPECT_EQ(rebuilt.children[0].dump(), mixedTree(false).dump());

  // Without the first element its children go straight below the target.
  CciElement* direct = build(target.root(), folder("direct"));
  ASSERT_EQ(inflateSerialisedBlock(direct, block.data(), static_cast<int>(block.size()), FALSE),
            TT_SUCCESS);
  // The top record's value and children go to the existing element, but its name does not, so the
  // expected tree takes the target's own name.
  TreeNode expected = mixedTree(false);
  expected.name = "direct";
  EXPECT_EQ(snapshot(direct).dump(), expected.dump());
}

TEST_F(SerialiseTest, OneRecordAtATimeFollowsTheReferenceElement) {
  CciElement* original = build(m.root(), folder("a", {folder("b", {folder("c")}), folder("d")}));
  const std::string block = serialise(original, false);
  Message target;
  CciElement* reference = target.root();
  // Root stands one level above the block's top record, whose depth is 0. From then on the call
  // itself updates reference and depth, and the loop only passes them back.
  int depth = -1;  // the first record becomes a child of Root
  const char* position = block.data();
  bool first = true;
  // The records' depths are 0, 1, 2, 1, so the last one, d, must climb from c to become a child of
  // a. The block has no end mark; reaching its exact end is the only stop condition, and the
  // ASSERT inside leaves the loop if a record is refused.
  while (position != block.data() + block.size()) {
    ASSERT_EQ(inflateSyntaxElement(&reference, block.data(), static_cast<int>(block.size()),
                                   &position, &depth, first, TRUE),
              TT_SUCCESS);
    first = false;
  }
  const TreeNode tree = target.tree();
  ASSERT_EQ(tree.children.size(), 1u);
  EXPECT_EQ(tree.children[0].dump(), folder("a", {folder("b", {folder("c")}), folder("d")}).dump());
}

TEST_F(SerialiseTest, EveryTruncationOfABlockIsRefusedSafely) {
  CciElement* original = build(m.root(), mixedTree(false));
  const std::string block = serialise(original, false);
  // Record boundaries: a prefix ending on one is a complete, shorter block.
  int boundaries = 0;
  // Stops one short of the full length, so the complete block is never tried and the end of the
  // last record is not counted as a boundary.
  for (size_t length = 0; length < block.size(); ++length) {
    // A fresh message for each prefix keeps elements rebuilt from earlier prefixes out of the next
    // attempt.
    Message target;
    const std::string prefix = block.substr(0, length);  // its own allocation: ASan sees overreads
    const int rc =
        inflateSerialisedBlock(target.root(), prefix.data(), static_cast<int>(prefix.size()), TRUE);
    if (rc == TT_SUCCESS) {
      ++boundaries;
    } else {
      EXPECT_EQ(rc, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE) << "length " << length;
    }
  }
  EXPECT_EQ(boundaries, 23);  // the empty block, then one per record of the 23 but the last
}

TEST_F(SerialiseTest, MalformedFieldsAreRefusedBeforeAnythingIsMade) {
  const std::string nameA = u16(u"a");
  const int nv = CCI_ELEMENT_TYPE_NAME_VALUE;
  // Most blocks carry a single record with one inconsistency. For example, a header length of 23
  // leaves 3 bytes for a name made of 2-byte units, and a count of 5 is followed by only the 3
  // bytes "abc".
  const struct {
    const char* what;
    std::string block;
  } cases[] = {
      {"header length past the end", header(400, 0, 1, nv, 0) + nameA},
      {"header length below the fixed part", header(12, 0, 0, nv, 0)},
      {"name flag without a name", header(20, 0, 1, nv, 0)},
      {"odd name length", header(23, 0, 1, nv, 0) + nameA.substr(0, 3)},
      {"name without terminator", header(24, 0, 1, nv, 0) + std::string("a\0b\0", 4)},
      {"bytes past the name without the flag", header(24, 0, 0, nv, 0) + nameA},
      {"char without terminator", header(24, 0, 3, nv, 5) + nameA + std::string("x\0y\0", 4)},
      {"byte count past the end", header(24, 0, 3, nv, 12) + nameA + i32(5) + "abc"},
      {"negative byte count", header(24, 0, 3, nv, 13) + nameA + i32(-1)},
      {"byte count field cut", header(24, 0, 3, nv, 12) + nameA + "\1\0"},
      {"decimal without terminator", header(24, 0, 3, nv, 4) + nameA + i32(4) +
                                         "1\0"
                                         "2\0"},
      {"decimal of odd length", header(24, 0, 3, nv, 4) + nameA + i32(3) + std::string("1\0\0", 3)},
      {"integer cut", header(24, 0, 3, nv, 2) + nameA + "1234"},
      {"timestamp cut", header(24, 0, 3, nv, 9) + nameA + std::string(23, '\0')},
      {"second record above the top", header(20, 0, 0, nv, 0) + header(20, -1, 0, nv, 0)},
  };
  for (const auto& c : cases) {
    Message target;
    CciElement* holder = build(target.root(), folder("holder"));
    EXPECT_EQ(
        inflateSerialisedBlock(holder, c.block.data(), static_cast<int>(c.block.size()), TRUE),
        TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE)
        << c.what;
    // Only this case has a valid record before the bad one, and elements from earlier records stay
    // in place. The case is recognised by its text, so rewording it in the table means changing it
    // here too.
    const size_t expectedChildren = std::string(c.what) == "second record above the top" ? 1u : 0u;
    EXPECT_EQ(snapshot(holder).children.size(), expectedChildren) << c.what;
  }
  Message target;
  // A negative length is refused even though the pointer is valid, while a null pointer with
  // length 0 counts as an empty block and succeeds.
  EXPECT_EQ(inflateSerialisedBlock(target.root(), "", -1, TRUE),
            TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
  EXPECT_EQ(inflateSerialisedBlock(target.root(), nullptr, 0, TRUE), TT_SUCCESS);
}

TEST_F(SerialiseTest, SerialisationFailures) {
  // Another element type is written only with a CHAR value.
  CciElement* comment = build(m.root(), leaf("", Value::ofChar("c"), 0x05000400));
  // The nameless record is 20 bytes, and its CHAR value adds one unit and a terminator, 4 bytes.
  EXPECT_EQ(serialise(comment, false).size(), 20u + 4u);
  CciElement* odd = build(m.root(), leaf("odd", Value::ofInteger(1), 0x05000020));
  // A marker address that is never dereferenced: finding it unchanged after the call shows that
  // the output was not written on failure.
  char* block = reinterpret_cast<char*>(1);
  int length = -1;
  EXPECT_EQ(serialiseSyntaxElements(odd, false, false, &block, &length), TT_UNKNOWN_ELEMENT_TYPE);
  EXPECT_EQ(block, reinterpret_cast<char*>(1));
  EXPECT_EQ(length, -1);
  // The text form of a name-value element without a value.
  CciElement* noValue = build(m.root(), folder("p", {leaf("q", Value::none())}));
  EXPECT_EQ(serialiseSyntaxElements(noValue, true, false, &block, &length),
            TT_ELEMENT_HAS_NO_VALUE);
}

TEST_F(SerialiseTest, RebuildFailuresKeepThePosition) {
  CciElement* original = build(m.root(), folder("a", {folder("b")}));
  const std::string block = serialise(original, false);
  Message target;
  // Set after the source tree is built, so that the failure meets the rebuild: the first record is
  // created and the second is not.
  h.fail("cniCreateElementAsLastChild", 2, CCI_FAILURE);
  CciElement* reference = target.root();
  int depth = -1;
  const char* position = block.data();
  const int size = static_cast<int>(block.size());
  ASSERT_EQ(inflateSyntaxElement(&reference, block.data(), size, &position, &depth, TRUE, TRUE),
            TT_SUCCESS);
  // After the refused record the position must still point at its start, not behind it.
  const char* before = position;
  EXPECT_EQ(inflateSyntaxElement(&reference, block.data(), size, &position, &depth, FALSE, TRUE),
            TT_FAILED_TO_CREATE_NEW_ELEMENT);
  EXPECT_EQ(position, before);

  // A record shallower than the reference with no parent to climb to.
  CciElement* lone = target.root();
  // The claimed depth 3 is deeper than the record's depth 0, so the rebuild must climb, but Root
  // has no parent. Passing firstElement FALSE makes the call treat this as a later record.
  int deep = 3;
  position = block.data();
  EXPECT_EQ(inflateSyntaxElement(&lone, block.data(), size, &position, &deep, FALSE, TRUE),
            TT_FAILED_TO_GET_PARENT_ELEMENT);
  EXPECT_EQ(deep, 3);
}

TEST_F(SerialiseTest, SiblingGoesRightAfterItsElement) {
  // The parent already has a second child, so a new element appended at the end would fail the
  // next-sibling check.
  CciElement* parent = build(m.root(), folder("p", {folder("first"), folder("last")}));
  int rc = 0;
  CciElement* first = cniFirstChild(&rc, parent);
  CciElement* sibling = createSiblingElement(first, U(u"middle"), CCI_ELEMENT_TYPE_NAME_VALUE);
  ASSERT_NE(sibling, nullptr);
  EXPECT_EQ(cniNextSibling(&rc, first), sibling);
  EXPECT_EQ(typeOf(sibling), CCI_ELEMENT_TYPE_NAME_VALUE);
  EXPECT_EQ(nameOf(sibling), u"middle");
  h.fail("cniCreateElementAfter", 1, CCI_FAILURE);
  EXPECT_EQ(createSiblingElement(first, U(u"x"), CCI_ELEMENT_TYPE_NAME), nullptr);
}

TEST(ExtendBuffer, GrowsInWholeKilobytes) {
  const struct {
    int required;
    bool grows;
    int newLength;
  } cases[] = {
      {100, false, 1124},  // exactly the room left
      {1124, true, 2148},  // shortfall 1024: one kilobyte
      {1125, true, 3172},  // shortfall 1025: two
      {2148, true, 4196},  // shortfall 2048: three, one more than needed
  };
  for (const auto& c : cases) {
    char* block = static_cast<char*>(malloc(1124));
    memcpy(block + 1000, "keep", 4);
    // The 4 marked bytes lie before this position, in the part already written, which growth has
    // to preserve. The block comes from malloc because it may be reallocated.
    char* position = block + 1024;  // 100 bytes of room
    int length = 1124;
    EXPECT_EQ(extendBufferIfRequired(c.required, &block, &position, &length),
              c.grows ? TRUE : FALSE)
        << c.required;
    EXPECT_EQ(length, c.newLength) << c.required;
    // Compared as an offset since the block may have moved; the old address would say nothing.
    EXPECT_EQ(position - block, 1024);
    EXPECT_EQ(std::string(block + 1000, 4), "keep");
    free(block);
  }
}

TEST(ExtendBuffer, GrowthPastTwoGigabytesIsRefused) {
  char storage[16];
  char* block = storage;
  char* position = storage;
  // The claimed room is INT_MAX - 100 bytes, so INT_MAX required bytes fall 100 short. Growing by
  // one kilobyte would give INT_MAX + 924, which no signed 32-bit length can hold.
  int length = INT_MAX - 100;  // claimed, never touched: the refusal comes before any allocation
  EXPECT_EQ(extendBufferIfRequired(INT_MAX, &block, &position, &length), FALSE);
  EXPECT_EQ(block, storage);
  EXPECT_EQ(length, INT_MAX - 100);
}

TEST(SharedSegmentSize, KilobytesWithTheDefaultAsMinimum) {
  const char* variable = "TAMRISK_UTILITIES_TEST_SEGMENT";
  // Cleared first so that a value inherited from the environment cannot replace the default: 64 *
  // 1024 = 65536.
  unsetenv(variable);
  EXPECT_EQ(getSharedSegmentSize(variable, 64), 65536);
  // "16" is below the default and is raised to 64 KB; "256K" counts by its leading digits. 2097151
  // * 1024 = 2147482624 is the largest whole number of kilobytes that fits a signed 32-bit int,
  // since one more would be 2147483648.
  const struct {
    const char* value;
    int expected;
  } cases[] = {
      {"16", 65536},    {"128", 131072},         {"not a number", 65536},
      {"256K", 262144}, {"2097151", 2147482624}, {"99999999999999", 2147482624},
  };
  for (const auto& c : cases) {
    setenv(variable, c.value, 1);
    EXPECT_EQ(getSharedSegmentSize(variable, 64), c.expected) << c.value;
  }
  unsetenv(variable);
  // The upper limit applies to the default as well, not just to the variable's value.
  EXPECT_EQ(getSharedSegmentSize(variable, 3000000), 2147482624);
}

}  // namespace
