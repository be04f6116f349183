/*
 * Checks the 16-bit string functions against literal expectations: comparing, searching, copying,
 * formatting, converting and character maps. Test strings are char16_t literals or std::u16string,
 * handed over through the uc casts, and formatted text comes back as std::string for comparison
 * with plain literals. Calls to malloc pass through a counter that one formatting test switches on
 * around each call it measures. Beyond that counter the tests share no mutable state, so their
 * order does not matter.
 */
#include "portability/unicode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

// The test links with --wrap=malloc: this counts the allocations the code under test makes while
// a window is open, to show which conversions stay on the fixed buffer.
extern "C" void* __real_malloc(size_t size);
namespace {
// Keeps allocations outside the measured window, such as the test's own buffers, out of the count.
// Both variables are atomic because malloc may be called from any thread.
std::atomic<bool> countingMallocs{false};
std::atomic<int> mallocCount{0};
}  // namespace
// The linker's --wrap option sends references to malloc here and resolves __real_malloc to the
// real one. Nothing in this function may allocate through malloc, or it would call itself.
extern "C" void* __wrap_malloc(size_t size) {
  if (countingMallocs.load()) ++mallocCount;
  return __real_malloc(size);
}

namespace {

using U16 = std::u16string;

// The pointer lives only as long as the string. A literal makes a temporary that lasts to the end
// of the full expression, so uc(u"a") may be passed straight to a call but not kept.
const CciChar* uc(const U16& s) { return reinterpret_cast<const CciChar*>(s.c_str()); }
// Chosen for named, non-const strings. Their storage stays put, so results can be compared with
// positions such as uc(s) + 1.
CciChar* uc(U16& s) { return reinterpret_cast<CciChar*>(s.data()); }

TEST(UnicodeCompare, OrdersUnitsUnsignedWithPrefixFirst) {
  // The full-width letter 0xFF21 would be negative as a signed 16-bit value and sort before 'A'
  // (0x41); both argument orders are tried to pin the unsigned comparison.
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int expected;
  } cases[] = {
      {u"", u"", 0},       {u"", u"a", -1},     {u"a", u"", 1},       {u"abc", u"abc", 0},
      {u"ab", u"abc", -1}, {u"abd", u"abc", 1}, {u"\uFF21", u"A", 1}, {u"A", u"\uFF21", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UCcmp(uc(c.a), uc(c.b)), c.expected);
  }
  // With a null on either side the result stays -1, so swapping the arguments does not flip the
  // sign.
  EXPECT_EQ(UCcmp(nullptr, uc(u"a")), -1);
  EXPECT_EQ(UCcmp(uc(u"a"), nullptr), -1);
  EXPECT_EQ(UCcmp(nullptr, nullptr), -1);
}

TEST(UnicodeCompare, BoundedCompareCountsUnits) {
  EXPECT_EQ(UCncmp(uc(u"abX"), uc(u"abY"), 2), 0);
  EXPECT_EQ(UCncmp(uc(u"abX"), uc(u"abY"), 3), -1);
  EXPECT_EQ(UCncmp(uc(u"ab"), uc(u"abc"), 5), -1);  // the tail rule decides
  // Unlike strncmp, a limit of zero does not make two strings equal.
  EXPECT_EQ(UCncmp(uc(u"ab"), uc(u"ab"), 0), -1);
  EXPECT_EQ(UCncmp(uc(u"ab"), uc(u"ab"), -4), -1);
  EXPECT_EQ(UCncmp(nullptr, uc(u"ab"), 2), -1);
}

TEST(UnicodeSearch, FindsUnitsAndSubstrings) {
  U16 s = u"a.b.c";
  EXPECT_EQ(UCchr(uc(s), '.'), uc(s) + 1);
  // Differs from strchr, which would return the position of the terminator.
  EXPECT_EQ(UCchr(uc(s), 0), nullptr);
  EXPECT_EQ(UCchr(uc(s), 0x1002E), uc(s) + 1);  // only the low 16 bits count
  EXPECT_EQ(UCchr(uc(u""), 'a'), nullptr);
  EXPECT_EQ(UCchr(nullptr, 'a'), nullptr);

  EXPECT_EQ(UCstr(uc(s), uc(u"b.c")), uc(s) + 2);
  EXPECT_EQ(UCstr(uc(s), uc(u"c.")), nullptr);
  // Differs from strstr, which would return the haystack for an empty needle.
  EXPECT_EQ(UCstr(uc(s), uc(u"")), nullptr);
  EXPECT_EQ(UCstr(uc(s), nullptr), nullptr);
  EXPECT_EQ(UCstr(uc(u""), uc(u"a")), nullptr);
}

TEST(UnicodeCopy, ReturnsTheTerminatorWritten) {
  CciChar dst[16];
  // A non-zero fill makes a missing terminator or a stray write visible.
  std::fill(std::begin(dst), std::end(dst), 0xAAAA);
  U16 six = u"abcdef";
  EXPECT_EQ(UCcpy(dst, uc(six)), dst + 6);
  EXPECT_EQ(UCcmp(dst, uc(six)), 0);

  std::fill(std::begin(dst), std::end(dst), 0xAAAA);
  EXPECT_EQ(UCncpy(dst, uc(six), 3), dst + 3);
  EXPECT_EQ(UCcmp(dst, uc(u"abc")), 0);
  EXPECT_EQ(dst[4], 0xAAAA);  // nothing beyond n + 1 units
  EXPECT_EQ(UCncpy(dst, uc(u"ab"), 5), dst + 2);
  EXPECT_EQ(UCcmp(dst, uc(u"ab")), 0);

  // Builds on the "ab" left by the copy above: two units plus two put the terminator at index 4.
  EXPECT_EQ(UCcat(dst, uc(u"cd")), dst + 4);
  EXPECT_EQ(UCcmp(dst, uc(u"abcd")), 0);
  // A null source leaves the text alone and returns dst itself, not its terminator at dst + 4.
  EXPECT_EQ(UCcat(dst, nullptr), dst);
  EXPECT_EQ(UCcmp(dst, uc(u"abcd")), 0);

  EXPECT_EQ(UCcpy(nullptr, uc(six)), nullptr);
  EXPECT_EQ(UCcpy(dst, nullptr), nullptr);
  EXPECT_EQ(UCncpy(dst, nullptr, 2), nullptr);
  EXPECT_EQ(UCcat(nullptr, uc(six)), nullptr);
  EXPECT_EQ(UClen(nullptr), 0);
  EXPECT_EQ(UClen(uc(six)), 6);
}

// UCsprintf is not told the size of the buffer, so the expected text must stay below 512 bytes.
// The 'Z' fill keeps a missing terminator from being hidden by zero bytes already there.
std::string format(const char* fmt, auto... args) {
  char out[512];
  memset(out, 'Z', sizeof out);
  UCsprintf(out, fmt, args...);
  return out;
}

TEST(UnicodeFormat, PrintsMixedConversions) {
  U16 node = u"X";
  EXPECT_EQ(format("Unrecognised node ('%S') passed to evaluate()", uc(node)),
            "Unrecognised node ('X') passed to evaluate()");
  // 6699 is 0x1a2b, and the precision of 8 pads it with four leading zeros.
  EXPECT_EQ(format("%.8x", 6699), "00001a2b");
  EXPECT_EQ(format("[%5d|%-4s|%c|%x]", 42, "ab", 'q', 255), "[   42|ab  |q|ff]");
  EXPECT_EQ(format("<%-5S>", uc(node)), "<X    >");
  EXPECT_EQ(format("<%.2S>", uc(u"abcdef")), "<ab>");
  EXPECT_EQ(format(""), "");
  EXPECT_EQ(format("no conversions"), "no conversions");
  // A '%' that finds no letter ends the output; the text before it stays.
  EXPECT_EQ(format("before %5"), "before ");
  // A stray length letter does not make printf read a wider argument than the int passed.
  EXPECT_EQ(format("%ld", -3), "-3");
}

TEST(UnicodeFormat, PrintsTextOutsideAsciiWhole) {
  U16 name = u"n\u00e9\u20ac\U0001F600";  // 2-, 3- and 4-byte UTF-8 forms
  EXPECT_EQ(format("name=%S.", uc(name)), "name=n\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.");
  U16 broken = u"a\xD800";  // an unpaired surrogate is not convertible: nothing is printed for it
  // The convertible 'a' before the surrogate is dropped too: the argument prints whole or not at
  // all.
  EXPECT_EQ(format("[%S]", uc(broken)), "[]");
  EXPECT_EQ(format("[%S]", static_cast<const CciChar*>(nullptr)), "[]");
}

TEST(UnicodeFormat, LongArgumentsUseTheHeapOnlyBeyondTheFixedBuffer) {
  // The lengths straddle the limit: 10,001 one-byte characters and a terminator still fit without
  // malloc, while one more character needs the heap.
  for (int units : {10001, 10002, 20000}) {
    U16 text(units, u'w');
    std::vector<char> out(units + 8);
    // The text and the output buffer are built before the window opens, and the checks run after
    // it closes, so only the formatter's own allocations count.
    mallocCount = 0;
    countingMallocs = true;
    UCsprintf(out.data(), "<%S>", uc(text));
    countingMallocs = false;
    EXPECT_EQ(mallocCount.load(), units <= 10001 ? 0 : 1) << units;
    EXPECT_EQ(std::string(out.data()), std::string("<").append(units, 'w').append(">"));
  }
  // 5,001 two-byte characters need 10,003 bytes: sized by the UTF-8 form, not cut at the units.
  U16 wide(5001, u'\u00e9');
  std::string expected;
  for (int i = 0; i < 5001; ++i) expected += "\xc3\xa9";
  std::vector<char> out(expected.size() + 1);
  UCsprintf(out.data(), "%S", uc(wide));
  EXPECT_EQ(std::string(out.data()), expected);
}

TEST(UnicodeFormat, BoundedFormatCutsAtTheRoomGiven) {
  char out[8];
  memset(out, 'Z', sizeof out);
  // The full text would be "abcdefgh". Six bytes hold five characters and the terminator, so the
  // cut falls inside the %S argument, after "de".
  UCsnprintf(out, 6, "%s%S", "abc", uc(u"defgh"));
  EXPECT_STREQ(out, "abcde");
  EXPECT_EQ(out[6], 'Z');
  UCsnprintf(out, 1, "abc");
  EXPECT_STREQ(out, "");
}

// UCvsnprintf takes an argument list that is already started, so this wrapper starts and ends it
// and passes on the returned length.
int vformatLength(char* out, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = UCvsnprintf(out, size, fmt, args);
  va_end(args);
  return n;
}

TEST(UnicodeFormat, ReportsTheFullLengthWhenCut) {
  char out[4];
  // "abcdef-12" is 6 + 1 + 2 = 9 bytes long, though the four-byte buffer keeps only "abc" and the
  // terminator.
  EXPECT_EQ(vformatLength(out, sizeof out, "%S-%d", uc(u"abcdef"), 12), 9);
  EXPECT_STREQ(out, "abc");
  // A size of 0 permits a null buffer, so a caller can measure the text first and then allocate
  // the result plus one byte.
  EXPECT_EQ(vformatLength(nullptr, 0, "%S", uc(u"ab")), 2);
}

TEST(UnicodeConvert, RoundTripsThroughUtf8) {
  CciChar* s = CciString("caf\xc3\xa9");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(UCcmp(s, uc(u"caf\u00e9")), 0);

  char text[16];
  int length = -1;
  EXPECT_EQ(UCToStr(s, text, sizeof text, &length), text);
  EXPECT_STREQ(text, "caf\xc3\xa9");
  // The length counts UTF-8 bytes without the terminator: four units become five bytes, as the
  // last one takes two.
  EXPECT_EQ(length, 5);
  EXPECT_EQ(UCToStr(uc(u"a\xDC00"), text, sizeof text, nullptr), nullptr);

  CciChar* copy = UCdup(s);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, s);
  EXPECT_EQ(UCcmp(copy, s), 0);
  free(copy);
  free(s);

  CciChar dst[16];
  length = -1;
  // A length of 0 here means the whole string up to its terminator, not an empty one.
  EXPECT_EQ(strToUC("Root.XML", 0, dst, &length), dst);
  EXPECT_EQ(UCcmp(dst, uc(u"Root.XML")), 0);
  EXPECT_EQ(length, 8);

  // Written as a subtraction because 2147483648 does not fit in an int. This value has no positive
  // counterpart in int, so a conversion that simply negates it would overflow.
  intToUC(-2147483647 - 1, dst);
  EXPECT_EQ(UCcmp(dst, uc(u"-2147483648")), 0);
  // Parsing stops at the first non-digit. An empty string gives 0, so the result alone does not
  // tell it from "0".
  EXPECT_EQ(UCToInt(uc(u"123abc")), 123);
  EXPECT_EQ(UCToInt(uc(u"-42")), -42);
  EXPECT_EQ(UCToInt(uc(u"")), 0);
}

TEST(UnicodeNumeric, OnlyAsciiDigits) {
  EXPECT_EQ(UCisNumeric(uc(u"0123456789")), 1);
  EXPECT_EQ(UCisNumeric(uc(u"12a")), 0);
  EXPECT_EQ(UCisNumeric(uc(u"\uFF11")), 0);  // a full-width digit is not in the set
  // Empty and null pass because they hold no offending unit; a caller that needs an actual number
  // must test for emptiness itself.
  EXPECT_EQ(UCisNumeric(uc(u"")), 1);
  EXPECT_EQ(UCisNumeric(nullptr), 1);
}

TEST(UnicodeMaps, CaseMapsAlsoHideUnprintableBytes) {
  // An array rather than a pointer to a literal, since the case functions rewrite the string in
  // place.
  char s[] = "a,b\t";
  EXPECT_EQ(upperCase(s), s);
  EXPECT_STREQ(s, "A,B.");
  // '~' is the last printable byte and 0x7F the first beyond it. 0xFF is negative where char is
  // signed, so it also checks that the map is indexed by the unsigned value.
  char t[] = "Q~\x7f\xff";
  EXPECT_STREQ(lowerCase(t), "q~..");
  for (int b = 0; b < 256; ++b) {
    bool printable = b >= 0x20 && b <= 0x7E;
    EXPECT_EQ(char_map[b], printable ? static_cast<char>(b) : '.') << b;
  }
  EXPECT_EQ(char_map[256], 0);
  EXPECT_EQ(char_mapUpper[256], 0);
  EXPECT_EQ(char_mapLower[0x5A], 'z');
  EXPECT_EQ(char_mapUpper[0x7A], 'Z');
  EXPECT_EQ(char_mapUpper[0x31], '1');
}

}  // namespace
