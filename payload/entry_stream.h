#pragma once
// The fields of the entry stream, pulled through read_payload. Portable: no Windows header,
// so the walk can be fuzzed on the host together with the reader.
#include <stdint.h>

#include "payload/payload_format.h"

// Reads one name into name (ENTRY_NAME_CAPACITY units), a unit at a time, up to and including its
// terminator. Returns false for the end marker (a single zero unit). A name that does not end
// within ENTRY_NAME_CAPACITY units ends the process through fatal_message ("Error, couldn't
// decode attached data.").
bool read_entry_name(wchar_t *name);

// Reads the 8-byte little-endian size that follows a name.
uint64_t read_entry_size(void);

// True when name stays below the directory it is appended to: not empty, no leading separator,
// no ':' anywhere (a drive, or an alternate data stream), and no component made of dots and
// blanks only with two dots or more ("..", and forms such as "..." or ".. " that Windows path
// handling shortens to ".."). Both '\' and '/' count as separators, as they do for Windows.
bool is_contained_entry_name(const wchar_t *name);
