/*
 * Runs the name functions over tables of inputs and expected results: 8.3 validity and raw form,
 * case flags, aliases, and conversion between UTF-8 and UTF-16. Two helpers turn literals into raw
 * names and raw names into strings, so a failed comparison prints readable text. In the alias
 * tests a lambda plays the directory and says which names are taken. The tests share no state and
 * need no order.
 */
#include "dos/fat/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace qd::fat {
namespace {

std::string rawText(const RawName& raw) { return std::string(raw.begin(), raw.end()); }

// The array bound admits only literals of eleven characters plus the terminating NUL, so a wrongly
// padded name does not compile; the NUL is not copied.
RawName rawOf(const char (&text)[12]) {
  RawName raw;
  std::memcpy(raw.data(), text, 11);
  return raw;
}

TEST(ShortNames, Validity) {
  struct Case {
    const char* name;
    bool valid;
  };
  // The length limits are met from both sides: 8 and 3 characters pass, 9 or 4 fail. A dot needs a
  // character before and after it.
  const Case cases[] = {
      {"README.TXT", true},   {"A", true},      {"ABCDEFGH.IJK", true}, {"~TMP0001.$$$", true},
      {"X-1_(2)!.#@{", true}, {"README", true}, {"readme.txt", false},  {"ABCDEFGHI", false},
      {"A.ABCD", false},      {"A.", false},    {".A", false},          {"", false},
      {"A.B.C", false},       {"A B", false},   {"A+B", false},         {"A,B", false},
      {"A;B", false},         {"A=B", false},   {"A[B]", false},        {"\xC3\x9C", false},
      {"A\x01", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidShortName(c.name), c.valid) << c.name;
  }
  EXPECT_EQ(rawText(*rawFromShortName("README.TXT")), "README  TXT");
  EXPECT_EQ(rawText(*rawFromShortName("A")), "A          ");
  EXPECT_EQ(shortNameFromRaw(rawOf("README  TXT")), "README.TXT");
  EXPECT_EQ(shortNameFromRaw(rawOf("NOEXT      ")), "NOEXT");
  // The literal is split because A, B and C are hex digits and would otherwise be read as part of
  // the \x05 escape.
  EXPECT_EQ(shortNameFromRaw(rawOf("\x05"
                                   "ABC    TXT")),
            "\xE5"
            "ABC.TXT");
}

TEST(ShortNames, OneCasePerPartNeedsNoLongName) {
  struct Case {
    const char* name;
    bool shortForm;
    const char* raw;
    uint8_t flags;
  };
  // Only letters decide the flags: "x1_2" sets the base flag, while "123.456" has no letters and
  // sets none.
  const Case cases[] = {
      {"README.TXT", true, "README  TXT", 0},
      {"readme.txt", true, "README  TXT", kCaseLowerBase | kCaseLowerExt},
      {"README.txt", true, "README  TXT", kCaseLowerExt},
      {"readme.TXT", true, "README  TXT", kCaseLowerBase},
      {"x1_2", true, "X1_2       ", kCaseLowerBase},
      {"123.456", true, "123     456", 0},
      {"ReadMe.txt", false, "", 0},
      {"readme.Txt", false, "", 0},
      {"read me.txt", false, "", 0},
      {"readme.text", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cased = casedShortName(c.name);
    ASSERT_EQ(cased.has_value(), c.shortForm);
    if (!cased) continue;
    EXPECT_EQ(rawText(cased->raw), c.raw);
    EXPECT_EQ(cased->caseFlags, c.flags);
    // The way back must give the exact spelling, since no long name is stored to keep it.
    EXPECT_EQ(shownShortName(cased->raw, cased->caseFlags), c.name);
  }
}

TEST(ShortNames, AliasBasisFromTheLongName) {
  struct Case {
    const char* longName;
    const char* alias;
  };
  // "x+y=z;[1],2.c" becomes X_Y_Z__1__2, of which six characters stay before "~1". A two-byte
  // character gives one '_', invalid bytes one each, and a name of dots alone still gets '_' as
  // its base.
  const Case cases[] = {
      {"a long file name.txt", "ALONGF~1TXT"},
      {"readme.txt", "README~1TXT"},
      {".bashrc", "BASHRC~1   "},
      {"file.tar.gz", "FILETA~1GZ "},
      {"x+y=z;[1],2.c", "X_Y_Z_~1C  "},
      {"name.longext", "NAME~1  LON"},
      {"\xC3\x9C"
       "ber.txt",
       "_BER~1  TXT"},
      {"\xFF\xFE"
       "x",
       "__X~1      "},
      {"...", "_~1        "},
      {"a b. c d", "AB~1    CD "},
      {"ab", "AB~1       "},
  };
  for (const Case& c : cases) {
    auto alias = makeAlias(c.longName, [](const RawName&) { return false; });
    ASSERT_TRUE(alias) << c.longName;
    EXPECT_EQ(rawText(*alias), c.alias) << c.longName;
  }
}

TEST(ShortNames, AliasNumberClimbsPastCollisions) {
  struct Case {
    uint32_t taken;  // ~1 .. ~taken are taken
    const char* alias;
  };
  // The base and tail share eight characters, so each further digit of N costs one of the base:
  // "ALONGF~9", then "ALONG~10".
  const Case cases[] = {{0, "ALONGF~1TXT"},     {1, "ALONGF~2TXT"},     {8, "ALONGF~9TXT"},
                        {9, "ALONG~10TXT"},     {99, "ALON~100TXT"},    {999, "ALO~1000TXT"},
                        {99999, "A~100000TXT"}, {999998, "A~999999TXT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    uint32_t asked = 0;
    // Counts calls instead of looking at names, so it relies on one question per N in rising
    // order: with 9 taken, the tenth call is the first to say free.
    auto alias =
        makeAlias("a long file name.txt", [&](const RawName&) { return ++asked <= c.taken; });
    ASSERT_TRUE(alias);
    EXPECT_EQ(rawText(*alias), c.alias);
  }
  // With no name free, the search must end after the last N.
  EXPECT_FALSE(makeAlias("a long file name.txt", [](const RawName&) { return true; }));
}

TEST(ShortNames, AliasAvoidsExactlyTheTakenNames) {
  std::set<std::string> taken = {"ALONGF~1TXT", "ALONGF~3TXT"};
  auto alias = makeAlias("a long file name.txt",
                         [&](const RawName& raw) { return taken.count(rawText(raw)) > 0; });
  EXPECT_EQ(rawText(*alias), "ALONGF~2TXT");
}

TEST(LongNames, Utf8ToStoredForm) {
  struct Case {
    const char* utf8;
    std::u16string stored;
  };
  // A cut-off sequence gives one U+FFFD per byte, not one for the whole; U+1F600 lies above U+FFFF
  // and takes two units.
  const Case cases[] = {
      {"abc", u"abc"},
      {"\xC3\x9C"
       "ber",
       u"\u00DCber"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE2\x82", u"\uFFFD\uFFFD"},            // cut short
      {"a:b*c?d", u"a_b_c_d"},
      {"tab\there", u"tab_here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(longNameFromUtf8(c.utf8), c.stored) << c.utf8;
  }
  EXPECT_EQ(longNameFromUtf8(std::string(255, 'x')).size(), 255u);
  // A name one unit too long is refused whole, not shortened.
  EXPECT_TRUE(longNameFromUtf8(std::string(256, 'x')).empty());
  EXPECT_TRUE(longNameFromUtf8("").empty());
  EXPECT_EQ(utf8FromLongName(u"\u00DCber\xD83D\xDE00"),
            "\xC3\x9C"
            "ber\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8FromLongName(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qd::fat
