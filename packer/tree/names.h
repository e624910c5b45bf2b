#pragma once
// File names as the launcher will meet them on Windows: UTF-16, case-insensitive, with
// reserved device names and forbidden characters.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload/payload_format.h"

namespace ombrix {

// The longest payload name the launcher's name buffer holds.
inline constexpr std::size_t max_entry_name_units = ENTRY_NAME_MAX_UNITS;
// NTFS and the Windows path APIs hold at most 255 units in one path component.
inline constexpr std::size_t max_component_units = 255;

// Strict UTF-8 to UTF-16: overlong forms, surrogates encoded in UTF-8, code points above
// U+10FFFF and truncated sequences give nothing.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8 for messages; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-16 to UTF-8 for text that is checked later (the Windows packer's arguments): an unpaired
// surrogate becomes its own three-byte form, which utf8_to_utf16 refuses, so such text is
// refused where the Linux packer refuses text that is not UTF-8, never turned into U+FFFD.
std::string utf16_to_checked_utf8(std::u16string_view text);

// True when text holds a surrogate that is not half of a pair: not valid Unicode text.
bool has_unpaired_surrogate(std::u16string_view text);

// Why one path component cannot be a file or directory name on Windows, or an empty string
// when it can. Rules, each giving its own reason:
//   | case                                             | example              |
//   | empty                                            | ""                   |
//   | longer than 255 units                            | 256 x "a"            |
//   | a control character (U+0001..U+001F)             | "a\tb"               |
//   | one of < > : " / \ | ? *                         | "a:b", "a\\b"        |
//   | ends in a dot or a space                         | "a.", "a "           |
//   | reserved device name, any case, also with an     | "CON", "nul.txt",    |
//   | extension or trailing spaces before the dot      | "Com1.log", "LPT9 .x"|
//   | a surrogate that is not half of a pair           | "a\xD800"            |
// Reserved names: CON CONIN$ CONOUT$ PRN AUX NUL COM1-9 LPT1-9 and COM/LPT with superscript 1, 2, 3
// (which Windows also treats as devices). "COM0", "CONSOLE", "nul_" and "x.nul" are fine.
std::string windows_name_problem(std::u16string_view component);

// 8.3 short names. Besides its own name, a file or folder whose name is not of the 8.3 shape
// (at most 8 units, a dot and 3 units, none of " +,;=[]." but the dot) gets a second, generated
// name on Wine and on NTFS volumes with short names: the first units of its name, a '~', a few
// digits or letters, and the first three units of its extension, upper-cased ("ABCD~AUF.TXT"
// under Wine, "ABCDEF~1.TXT" or "AB12C4~1.TXT" on Windows). A name of that shape beside it may
// then be the same file or folder. Which one the generator picks cannot be told in advance, so
// the two are compared by what every form keeps: the extension and the first
// alias_prefix_units units before the '~'.
//
// short_alias_key: for a name of the 8.3 shape with a '~' before its extension, the key of the
// long names it may stand for; nothing for any other name.
// short_alias_keys_of_long_name: for a name that is not of the 8.3 shape, the keys under which
// its generated name can be met (for each way a generator treats invalid and non-ASCII
// characters, and for prefixes shorter than alias_prefix_units); nothing for a name of the
// shape, which gets no second name.
// A name "may be the short name of" another when its key is among the other's keys.
inline constexpr std::size_t alias_prefix_units = 2;
std::optional<std::u16string> short_alias_key(std::u16string_view name);
std::vector<std::u16string> short_alias_keys_of_long_name(std::u16string_view name);

// A name of the 8.3 shape that holds a unit outside ASCII also gets a generated short name
// (both Wine and NTFS give one: "ABCDEFG\u00e4.txt" is "ABCD~X3K.TXT" under Wine), and what it
// keeps of the name is not known in advance. Beside such a name, every name of the alias shape
// is taken as its possible short name: the 8.3 shape, ASCII letters or digits only between
// a '~' and the end of the base ("X~1", "ABCD~X3K.TXT", "AB12C4~1.TXT").
bool has_unpredictable_short_name(std::u16string_view name);
bool is_alias_shaped(std::u16string_view name);

// The names of one folder, added one at a time, each checked against those added before by the
// rules of names that share a folder on Windows: two names equal after fold_case, and a name
// that may be another's 8.3 short name (above), would be one file or folder there. Both the
// packer's walk and the reading of a payload (--list, --extract) check a folder's names with it.
class FolderNames {
 public:
  // Adds name, shown in messages as display (already printable), and returns "" when it may
  // stand beside the names added before; else the sentence that says why not, naming both
  // ("'B' differs only in case from 'b'; ...", "'AB~1.TXT' may be the short (8.3) name Windows
  // gives 'abcdefghij.txt'; ..."), and the name is not added.
  std::string add(std::u16string_view name, const std::string &display);
  // True when exactly this name (not only one equal but for case) was added.
  bool holds(std::u16string_view name) const;

 private:
  struct Added {
    std::u16string name;
    std::string display;
  };
  std::map<std::u16string, Added> folded_;             // fold_case(name)
  std::map<std::u16string, std::string> long_keys_;   // short_alias_keys_of_long_name
  std::map<std::u16string, std::string> short_keys_;  // short_alias_key
  std::string unpredictable_;                         // the first has_unpredictable_short_name
  std::string alias_shaped_;                          // the first is_alias_shaped
};

// Text as it may safely reach a terminal or a log, for anything --list or a message shows that
// came from a file: what could move the cursor, recolour, hide or reorder the text is written
// as an escape, the rest as it is.
//   | what                                                   | shown as        |
//   | U+0000..U+001F, U+007F                                 | \x1b            |
//   | U+0080..U+009F (C1 controls), invisible or direction-  | \u009b, \u202e  |
//   | changing format characters (U+00AD, U+061C, U+180E,     | \u200b, \ufeff  |
//   | U+200B..U+200F, U+2028..U+202E, U+2060..U+206F,        |                 |
//   | U+FEFF, U+FFF9..U+FFFB), an unpaired surrogate          | \ud800          |
//   | tag characters U+E0000..U+E007F                         | \U000e0041      |
//   | a byte that is not part of valid UTF-8                  | \xff            |
// A backslash itself is shown as it is: payload names use it between their parts.
std::string printable(std::string_view utf8);
std::string printable(std::u16string_view text);

// Names as Windows' file systems compare them: each UTF-16 unit upper-cased through their own
// table (upcase_table.h), one unit to one unit, the same on both hosts; supplementary-plane
// characters (surrogate pairs) are not folded.
std::u16string fold_case(std::u16string_view text);

}  // namespace ombrix
