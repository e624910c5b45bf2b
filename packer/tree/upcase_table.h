#pragma once
// Upper case as Windows' file systems see it, for comparing names.

namespace ombrix {

// The upper case of one UTF-16 unit in the table NTFS and FAT compare names with (ntdll's
// RtlUpcaseUnicodeChar): one unit to one unit, the same on every host. Surrogates and
// units without an upper case map to themselves.
char16_t upcase_unit(char16_t unit);

}  // namespace ombrix
