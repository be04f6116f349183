// cciUcsToMbs / cciMbsToUcs: UTF-16 <-> UTF-8 round trips, refused input, cut output, and never a
// write past the target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tamrisk/plugin_api.h"

namespace {

// Lets UTF-16 literals be passed where the interface takes CciChar.
const CciChar* U(const char16_t* s) { return reinterpret_cast<const CciChar*>(s); }

// Each text goes to UTF-8 and back through fixed buffers large enough for it, so a length or code
// that is off comes from the conversion, not from cutting.
TEST(Convert, RoundTripsTextBeyondAscii) {
  const char16_t* texts[] = {
      u"",           u"plain",        u"caf\u00e9",
      u"\u20ac 100", u"\u65e5\u672c", u"\U0001F600 and \U00010348"};  // surrogate pairs
  for (const char16_t* text : texts) {
    char utf8[64];
    int rc = -1;
    int bytes = cciUcsToMbs(&rc, U(text), utf8, sizeof utf8, CCI_CODEPAGE_UTF8);
    ASSERT_EQ(rc, CCI_SUCCESS);
    // The count returned leaves out the terminator, just as strlen does.
    EXPECT_EQ(bytes, static_cast<int>(std::strlen(utf8)));
    CciChar back[64];
    int units = cciMbsToUcs(&rc, utf8, back, 64, CCI_CODEPAGE_UTF8);
    ASSERT_EQ(rc, CCI_SUCCESS);
    // Units are counted, not characters: a surrogate pair adds two.
    EXPECT_EQ(units, static_cast<int>(std::char_traits<char16_t>::length(text)));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(back)), text);
  }
  // The round trip alone would pass if both directions were wrong in the same way, so one result
  // is compared with known bytes. The null return code must be accepted too.
  char utf8[8];
  cciUcsToMbs(nullptr, U(u"\U0001F600"), utf8, sizeof utf8, CCI_CODEPAGE_UTF8);
  EXPECT_STREQ(utf8, "\xF0\x9F\x98\x80");
}

TEST(Convert, RefusesMalformedInputAndOtherCodePages) {
  // The high surrogate is followed by an ordinary letter, after a valid first character; the other
  // text starts with a low one.
  const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
  const char16_t loneLow[] = {0xDC00, 0};
  for (const char16_t* bad : {loneHigh, loneLow}) {
    char out[16];
    int rc = -1;
    EXPECT_EQ(cciUcsToMbs(&rc, U(bad), out, sizeof out, CCI_CODEPAGE_UTF8), -1);
    EXPECT_EQ(rc, CCI_CONVERSION_ERROR);
  }
  const char* invalid[] = {"\xC3\x28",          // bad continuation
                           "\xC0\xAF",          // overlong '/'
                           "\xED\xA0\x80",      // an encoded surrogate
                           "\xF4\x90\x80\x80",  // beyond U+10FFFF
                           "\xE2\x82",          // cut at the end
                           "\xFF"};
  for (const char* bad : invalid) {
    CciChar out[16];
    int rc = -1;
    EXPECT_EQ(cciMbsToUcs(&rc, bad, out, 16, CCI_CODEPAGE_UTF8), -1) << bad;
    EXPECT_EQ(rc, CCI_CONVERSION_ERROR);
  }
  int rc = -1;
  char out[8];
  // The letter itself would convert without trouble, so only the code page can be the reason for
  // the refusal.
  cciUcsToMbs(&rc, U(u"a"), out, sizeof out, 819);
  EXPECT_EQ(rc, CCI_CONVERSION_ERROR);
}

TEST(Convert, CutOutputStopsAtACharacterAndNeverWritesPastTheTarget) {
  // "a€b": 1 + 3 + 1 bytes. With 4 bytes of room the euro sign and its terminator do not fit.
  struct Case {
    int size;
    const char* expected;
    int rc;
  };
  // Size 6 holds the 5 bytes and a terminator. At 5 the 'b' would need 4 + 1 + 1 = 6. At 4 the
  // euro sign would need 1 + 3 + 1 = 5, and the 'b' after it is left out although it would fit.
  const Case cases[] = {{6,
                         "a\xE2\x82\xAC"
                         "b",
                         CCI_SUCCESS},
                        {5, "a\xE2\x82\xAC", CCI_BUFFER_TOO_SMALL},
                        {4, "a", CCI_BUFFER_TOO_SMALL},
                        {1, "", CCI_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char out[16];
    // A known filler makes a byte written past the given size show up below.
    std::memset(out, 0x7E, sizeof out);
    int rc = -1;
    // The count is 5 in each case, however little was written.
    EXPECT_EQ(cciUcsToMbs(&rc, U(u"a\u20acb"), out, c.size, CCI_CODEPAGE_UTF8), 5);
    EXPECT_EQ(rc, c.rc);
    EXPECT_STREQ(out, c.expected);
    for (int i = c.size; i < 16; ++i) EXPECT_EQ(out[i], 0x7E) << "written past at " << i;
  }
  int rc = -1;
  EXPECT_EQ(cciUcsToMbs(&rc, U(u"abc"), nullptr, 0, CCI_CODEPAGE_UTF8), 3);  // measuring
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);

  // A surrogate pair is never split: with room for one unit and a terminator only, nothing.
  CciChar units[8];
  for (auto& u : units) u = 0x7E7E;
  // The count is two units for the pair and one for 'z'. With 2 units of room the 'z' alone would
  // fit, but nothing follows a character that was left out.
  EXPECT_EQ(cciMbsToUcs(&rc, "\xF0\x9F\x98\x80z", units, 2, CCI_CODEPAGE_UTF8), 3);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(units[0], 0);
  EXPECT_EQ(units[2], 0x7E7E);
  EXPECT_EQ(cciMbsToUcs(&rc, "\xF0\x9F\x98\x80z", units, 3, CCI_CODEPAGE_UTF8), 3);
  // 0x1F600 - 0x10000 = 0xF600; its upper bits give 0x3D and its lower ten 0x200, added to 0xD800
  // and 0xDC00.
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  EXPECT_EQ(units[2], 0);
  EXPECT_EQ(units[3], 0x7E7E);
}

}  // namespace
