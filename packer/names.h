#pragma once
// File names as the launcher will meet them on Windows: UTF-16, case-insensitive, with
// reserved device names and forbidden characters.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
// Reserved names: CON PRN AUX NUL COM1-9 LPT1-9 and COM/LPT with superscript 1, 2, 3
// (which Windows also treats as devices). "COM0", "CONSOLE", "nul_" and "x.nul" are fine.
std::string windows_name_problem(std::u16string_view component);

// Windows compares names by upper-casing each UTF-16 unit with a simple (one unit to one
// unit) mapping; supplementary-plane characters are not folded. This does the same:
// ASCII always, other BMP letters through the C library's Unicode tables when a UTF-8
// locale is available.
std::u16string fold_case(std::u16string_view text);

}  // namespace ombrix
