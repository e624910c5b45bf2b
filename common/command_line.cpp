// Quoting of one command-line element. Portable: no Windows header, so it also builds on the
// host for the sanitizer and fuzz runs.
#include "common/command_line.h"

#include <wchar.h>

#include "common/wide_buffer.h"

static bool needs_quoting(const wchar_t *element) {
  return element[0] == L'\0' || wcspbrk(element, L" \t\n\v\"") != NULL;
}

static void append_backslashes(wchar_t *line, size_t capacity, size_t count) {
  for (size_t i = 0; i < count; i++) {
    bounded_append_units(line, capacity, L"\\", 1);
  }
}

// Backslashes are literal unless a double quote follows them, so only runs before a quote (or
// before the closing quote) are doubled:
//
//   element        appended
//   abc            abc
//   a b            "a b"
//   (empty)        ""
//   a"b            "a\"b"
//   C:\x\          C:\x\            nothing calls for quoting; copied unchanged
//   C:\my dir\     "C:\my dir\\"
//   a\"b c         "a\\\"b c"
//   a\\b c         "a\\b c"         a run before an ordinary character stays as it is
void append_command_line_element(wchar_t *line, size_t capacity, const wchar_t *element) {
  if (!needs_quoting(element)) {
    bounded_append(line, capacity, element);
    return;
  }
  bounded_append_units(line, capacity, L"\"", 1);
  const wchar_t *position = element;
  for (;;) {
    size_t backslashes = 0;
    while (*position == L'\\') {
      backslashes++;
      position++;
    }
    if (*position == L'\0') {
      append_backslashes(line, capacity, 2 * backslashes);
      bounded_append_units(line, capacity, L"\"", 1);
      return;
    }
    if (*position == L'"') {
      append_backslashes(line, capacity, 2 * backslashes + 1);
    } else {
      append_backslashes(line, capacity, backslashes);
    }
    bounded_append_units(line, capacity, position, 1);
    position++;
  }
}
