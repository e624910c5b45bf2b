// Windows name rules, case folding and UTF-8 decoding of the packer.
#include <gtest/gtest.h>

#include <algorithm>

#include "packer/identity/manifest.h"
#include "packer/tree/names.h"

using namespace ombrix;

namespace {

// problem_part is a piece of the expected message, not all of it, so the wording around it can
// change without touching the table.
struct NameCase {
  std::u16string name;
  const char *problem_part;  // nullptr: the name is fine
};

TEST(WindowsNames, TableOfNames) {
  const NameCase cases[] = {
      {u"main.dll", nullptr},
      {u"COM0", nullptr},
      {u"CONSOLE", nullptr},
      {u"nul_", nullptr},
      {u"x.nul", nullptr},
      {u".hidden", nullptr},
      {u"caf\u00e9 \u65e5\u672c.txt", nullptr},
      {std::u16string(255, u'a'), nullptr},
      {u"", "empty"},
      {std::u16string(256, u'a'), "at most 255"},
      {u"CON", "reserved device name"},
      {u"con", "reserved device name"},
      {u"nul.txt", "reserved device name"},
      {u"Aux.tar.gz", "reserved device name"},
      {u"PRN", "reserved device name"},
      {u"COM1", "reserved device name"},
      {u"com9.log", "reserved device name"},
      {u"LPT5", "reserved device name"},
      {u"LPT9 .x", "reserved device name"},
      {u"COM\u00b9", "reserved device name"},
      {u"CONIN$", "reserved device name"},
      {u"conout$.txt", "reserved device name"},
      {u"CONIN", nullptr},
      {u"CONOUT$x", nullptr},
      {u"a<b", "character '<'"},
      {u"a>b", "character '>'"},
      {u"a:b", "character ':'"},
      {u"a\"b", "character '\"'"},
      {u"a|b", "character '|'"},
      {u"a?b", "character '?'"},
      {u"a*b", "character '*'"},
      {u"a\\b", "character '\\'"},
      {u"a\tb", "control character"},
      {u"\x1f", "control character"},
      {u"name.", "ends in a dot or a space"},
      {u"name ", "ends in a dot or a space"},
  };
  const NameCase unpaired[] = {
      {std::u16string(u"a") + char16_t(0xD800), "unpaired surrogate"},
      {std::u16string(1, char16_t(0xDC00)) + u".txt", "unpaired surrogate"},
      {u"\U0001F600.txt", nullptr},
  };
  for (const NameCase &c : unpaired) {
    const std::string problem = windows_name_problem(c.name);
    EXPECT_EQ(c.problem_part == nullptr, problem.empty()) << problem;
    if (c.problem_part) EXPECT_NE(problem.find(c.problem_part), std::string::npos) << problem;
  }
  for (const NameCase &c : cases) {
    const std::string problem = windows_name_problem(c.name);
    SCOPED_TRACE(utf16_to_utf8(c.name));
    if (!c.problem_part) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem_part), std::string::npos) << problem;
    }
  }
}

TEST(WindowsNames, CaseFoldingMatchesWindowsSimpleUpperCase) {
  EXPECT_EQ(fold_case(u"Data.TXT"), fold_case(u"data.txt"));
  EXPECT_EQ(fold_case(u"\u00e9t\u00e9"), u"\u00c9T\u00c9");          // é -> É
  EXPECT_EQ(fold_case(u"\u03c3\u03bf\u03c6"), u"\u03a3\u039f\u03a6");  // Greek
  EXPECT_EQ(fold_case(u"\u0436"), u"\u0416");                          // Cyrillic
  // One unit to one unit: ß has no single-unit upper case and stays.
  EXPECT_EQ(fold_case(u"stra\u00dfe"), u"STRA\u00dfE");
  // Supplementary characters (surrogate pairs) are not folded.
  EXPECT_EQ(fold_case(u"\U00010428"), u"\U00010428");
  // Folding must not go too far: names that differ in more than case keep different results.
  EXPECT_NE(fold_case(u"a1"), fold_case(u"a2"));
}

// The table is Windows' own, not a locale's: pairs that Unicode's upper case would join but
// Windows' file systems keep apart pack on both hosts, and pairs it joins are refused on both.
// (Every unit against the system's function: windows_packer_test.cpp, under Wine.)
TEST(WindowsNames, CaseTableIsTheFileSystemsNotALocales) {
  const struct {
    std::u16string a, b;
    bool same;
  } pairs[] = {
      {u"\u00b5", u"\u039c", false},  // micro sign and capital mu
      {u"\u0131", u"I", false},        // dotless i
      {u"\u03c2", u"\u03a3", false},  // final sigma
      {u"\u017f", u"S", false},        // long s
      {u"\u1e9e", u"\u00df", false},  // capital and small sharp s
      {u"\u00ff", u"\u0178", true},   // y with diaeresis
      {u"\u2170", u"\u2160", true},   // small and capital roman numeral one
      {u"\u24d0", u"\u24b6", true},   // circled letters
      {u"\uff41", u"\uff21", true},   // full-width letters
      {u"\u0101", u"\u0100", true},   // alternating Latin Extended-A
  };
  for (const auto &p : pairs) {
    SCOPED_TRACE(utf16_to_utf8(p.a) + " / " + utf16_to_utf8(p.b));
    EXPECT_EQ(p.same, fold_case(p.a) == fold_case(p.b));
  }
}

// Which names may be another's generated 8.3 name: the forms Wine and Windows generate match
// their long names, names that differ in what every form keeps do not, and names of the 8.3
// shape themselves get no second name.
TEST(WindowsNames, ShortAliasPairs) {
  struct Pair {
    std::u16string alias;
    std::u16string long_name;
    bool may_alias;
  } pairs[] = {
      {u"ABCD~AUF.TXT", u"ABCDEFGHIJ.txt", true},     // Wine
      {u"abcdef~1.txt", u"abcdefghij.txt", true},     // Windows, any case
      {u"AB12C4~1.TXT", u"abcdefghij.txt", true},     // Windows' hashed form
      {u"LONGFO~1", u"Long Folder Name", true},       // spaces dropped
      {u"A_B~1", u"a+b long name", true},             // an invalid character replaced
      {u"A~~~~B1C.LON", u"a.longextension", true},    // Wine pads a short base
      {u"PROGRA~1", u"Program Files", true},
      {u"__~1.TXT", u"\u00e9\u00e9long name.txt", true},  // outside ASCII replaced
      {u"ABCD~AUF.DAT", u"ABCDEFGHIJ.txt", false},    // another extension
      {u"XBCD~AUF.TXT", u"ABCDEFGHIJ.txt", false},    // another start
      {u"ABCD~AUF.TXT", u"ABCD.TXT", false},          // 8.3 itself: no second name
      {u"ABCDAUF.TXT", u"ABCDEFGHIJ.txt", false},     // no '~'
      {u"AB.C~1", u"ab.c long", false},               // the '~' in the extension
      {u"ABCDEFGHI~1.TXT", u"ABCDEFGHIJ.txt", false}, // not of the 8.3 shape
  };
  for (const Pair &p : pairs) {
    SCOPED_TRACE(utf16_to_utf8(p.alias) + " / " + utf16_to_utf8(p.long_name));
    const auto key = short_alias_key(p.alias);
    const auto keys = short_alias_keys_of_long_name(p.long_name);
    const bool found = key && std::find(keys.begin(), keys.end(), *key) != keys.end();
    EXPECT_EQ(p.may_alias, found);
  }
}

// Two names of one folder through FolderNames, in both orders: whether the second is refused,
// and then that the message names the short one as the alias of the long one (or the case
// clash). Names of 8.3 length outside ASCII get a short name that cannot be told in advance,
// so every name of the alias shape beside one is refused; ASCII 8.3 names get none.
TEST(WindowsNames, FolderNamesRefuseWhatWindowsWouldJoin) {
  struct Pair {
    std::u16string a, b;
    const char *problem;  // nullptr: the two may stand side by side
  } pairs[] = {
      {u"ABCDEFG\u00e4.txt", u"ABCD~X3K.TXT", "'ABCD~X3K.TXT' may be the short (8.3) name Windows gives 'ABCDEFG\u00e4.txt'"},
      {u"ABCDEFG\u00e4.txt", u"abcdef~1.txt", "'abcdef~1.txt' may be the short"},  // NTFS, any case
      {u"\u00e4.txt", u"X~1", "'X~1' may be the short"},                           // other prefix and extension too
      {u"\u65e5\u672c", u"AB12C4~1.TXT", "'AB12C4~1.TXT' may be the short"},
      {u"ABCDEFG\u00e4.txt", u"AB~C_.TXT", nullptr},      // not of the alias shape ('_' after '~')
      {u"ABCDEFG\u00e4.txt", u"ABCD~.TXT", nullptr},      // nothing after the '~'
      {u"ABCDEFGH.txt", u"ABCD~X3K.TXT", nullptr},        // an ASCII 8.3 name gets no short name
      {u"ABCDEFG\u00e4.txt", u"ABCDEFG\u00f6.txt", nullptr},  // two names outside ASCII
      {u"ABCDEFGHIJ.txt", u"ABCD~AUF.TXT", "'ABCD~AUF.TXT' may be the short (8.3) name Windows gives 'ABCDEFGHIJ.txt'"},
      {u"Long Folder Name", u"LONGFO~1", "'LONGFO~1' may be the short (8.3) name Windows gives 'Long Folder Name'"},
      {u"ABCDEFGHIJ.txt", u"XBCD~AUF.TXT", nullptr},
      {u"Data", u"DATA", "differs only in case from"},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", "differs only in case from"},
      {u"a~1", u"b~1", nullptr},
  };
  for (const Pair &p : pairs) {
    for (const bool swapped : {false, true}) {
      const std::u16string &first = swapped ? p.b : p.a, &second = swapped ? p.a : p.b;
      SCOPED_TRACE(utf16_to_utf8(first) + " then " + utf16_to_utf8(second));
      FolderNames names;
      ASSERT_EQ(names.add(first, utf16_to_utf8(first)), "");
      const std::string problem = names.add(second, utf16_to_utf8(second));
      if (!p.problem) {
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(names.holds(second));
      } else {
        EXPECT_NE(problem.find(p.problem), std::string::npos) << problem;
        EXPECT_FALSE(names.holds(second));
      }
    }
  }
  // Names are kept exactly: one equal but for case is not held.
  FolderNames names;
  ASSERT_EQ(names.add(u"Data", "Data"), "");
  EXPECT_TRUE(names.holds(u"Data"));
  EXPECT_FALSE(names.holds(u"data"));
}

// What reaches a terminal: control, C1 and direction characters, unpaired surrogates and bytes
// outside UTF-8 as escapes; everything else, backslashes included, as it is.
TEST(Printable, EscapesWhatCouldHideOrMoveText) {
  const struct {
    std::string text;
    const char *shown;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"sub\\caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "sub\\caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"\x1b[2J\x07\t\n\x7f", "\\x1b[2J\\x07\\x09\\x0a\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xc2\x9b" "31m", "\\u009b31m"},                          // C1 CSI
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},         // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8b \xef\xbb\xbf", "\\u2066x\\u2069 \\u200b \\ufeff"},
      {"\xf3\xa0\x81\x81", "\\U000e0041"},                       // a tag character
      {"bad\xff\xc3", "bad\\xff\\xc3"},                          // not UTF-8, cut
      {"\xc0\xaf", "\\xc0\\xaf"},                                // overlong
      {"\xed\xa0\x80", "\\ud800"},                               // a surrogate's own form
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable(c.text), c.shown);
  }
  EXPECT_EQ(printable(std::u16string(u"a") + char16_t(0xDC01) + u"\u202e"), "a\\udc01\\u202e");
}

TEST(Utf8, DecodesValidAndRefusesInvalid) {
  EXPECT_EQ(utf8_to_utf16("abc"), std::u16string(u"abc"));
  EXPECT_EQ(utf8_to_utf16("caf\xc3\xa9"), std::u16string(u"caf\u00e9"));
  EXPECT_EQ(utf8_to_utf16("\xe6\x97\xa5"), std::u16string(u"\u65e5"));
  EXPECT_EQ(utf8_to_utf16("\xf0\x9f\x98\x80"), std::u16string(u"\U0001F600"));
  // Each entry has to be refused as a whole, not decoded in part: a\xe6\x97 begins with a valid
  // letter and still gives no value.
  const char *invalid[] = {
      "\xff",              // never valid
      "\xc3",              // truncated
      "a\xe6\x97",         // truncated at the end
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\x80",              // continuation byte alone
  };
  for (const char *text : invalid) EXPECT_FALSE(utf8_to_utf16(text).has_value()) << text;
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600 caf\u00e9"), "\xf0\x9f\x98\x80 caf\xc3\xa9");
}

// Text with an unpaired surrogate: U+FFFD in messages, its own three bytes where it is checked
// later (which utf8_to_utf16 then refuses), and found by has_unpaired_surrogate.
TEST(Utf16, UnpairedSurrogatesStayRecognisable) {
  const struct {
    std::u16string text;
    bool unpaired;
  } cases[] = {
      {u"plain", false},
      {u"\U0001F600", false},
      {std::u16string(u"a") + char16_t(0xD800) + u"b", true},
      {std::u16string(u"a") + char16_t(0xDC00), true},
      {std::u16string(1, char16_t(0xDBFF)), true},
      {std::u16string(u"\U0001F600") + char16_t(0xDE00), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(utf16_to_utf8(c.text));
    EXPECT_EQ(c.unpaired, has_unpaired_surrogate(c.text));
    const std::string checked = utf16_to_checked_utf8(c.text);
    EXPECT_EQ(c.unpaired, !utf8_to_utf16(checked).has_value());
    if (!c.unpaired) EXPECT_EQ(checked, utf16_to_utf8(c.text));
    EXPECT_EQ(c.unpaired, utf16_to_utf8(c.text).find("\xef\xbf\xbd") != std::string::npos);
  }
}

TEST(AppName, ExplicitNamesAreCheckedDefaultsAreMadeValid) {
  EXPECT_EQ(app_name_problem("Ombrix.Hello-App_2"), "");
  for (const char *bad : {"", "my app", "a&b", "a\"b", "<x>", ".app", "app.", "a..b", "caf\xc3\xa9"}) {
    EXPECT_NE(app_name_problem(bad), "") << bad;
  }
  EXPECT_NE(app_name_problem(std::string(129, 'a')), "");
  // The folder and the .exe are dropped, bad characters inside the name become underscores, and
  // none is left at the end: a&b<c>.exe gives a_b_c, with nothing for the closing >. When no
  // usable character remains, as with ...exe, the name is app. Long names are cut to 128
  // characters, one below the length refused above.
  EXPECT_EQ(default_app_name("out/My App.exe"), "My_App");
  EXPECT_EQ(default_app_name("hello.exe"), "hello");
  EXPECT_EQ(default_app_name("a&b<c>.exe"), "a_b_c");
  EXPECT_EQ(default_app_name("...exe"), "app");
  EXPECT_EQ(default_app_name("x..y.exe"), "x.y");
  EXPECT_EQ(default_app_name("caf\xc3\xa9.exe"), "caf");
  EXPECT_EQ(default_app_name(std::string(200, 'b') + ".exe"), std::string(128, 'b'));
  // Whatever the default turns out to be, it has to pass the check for explicit names, so the two
  // functions must be changed together.
  for (const char *output : {"My App.exe", "-x-.exe", "_.exe", "a..-..b.exe", "\xe6\x97\xa5.exe"}) {
    EXPECT_EQ(app_name_problem(default_app_name(output)), "") << output;
  }
}

}  // namespace
