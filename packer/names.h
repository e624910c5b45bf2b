#pragma once
// File names as the launcher will meet them on Windows: UTF-16, case-insensitive, with
// reserved device names and forbidden characters.
#include <cstddef>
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

// Names as Windows' file systems compare them: each UTF-16 unit upper-cased through their own
// table (upcase_table.h), one unit to one unit, the same on both hosts; supplementary-plane
// characters (surrogate pairs) are not folded.
std::u16string fold_case(std::u16string_view text);

}  // namespace ombrix
