// Bounded copies into fixed-capacity UTF-16 buffers.
#include "common/wide_buffer.h"

#include <stdlib.h>
#include <string.h>

#include "common/abort.h"

size_t wide_length(const wchar_t *text) {
  size_t length = 0;
  while (text[length] != L'\0') {
    ++length;
  }
  return length;
}

// Writes count units at offset and the terminator after them. The test is written as a
// subtraction so that no sum can wrap: the text may use capacity - 1 units, the terminator the
// last one. A buffer of capacity 0 cannot even hold the terminator, so it aborts too.
//
//   capacity  offset  count   outcome
//   0         0       0       abort
//   1         0       0       "" (terminator only)
//   4         0       3       fits, 3 units
//   4         1       3       abort
//   4         4       0       abort (offset already past the text space)
static void place_units(wchar_t *destination, size_t capacity, size_t offset,
                        const wchar_t *source, size_t count) {
  if (capacity == 0 || offset > capacity - 1 || count > capacity - 1 - offset) {
    abort_on_overflow();
  }
  memmove(destination + offset, source, count * sizeof(wchar_t));
  destination[offset + count] = L'\0';
}

// Aborts rather than truncates: a cut-off path would name another file.
void bounded_copy(wchar_t *destination, size_t capacity, const wchar_t *source) {
  place_units(destination, capacity, 0, source, wide_length(source));
}

// Aborts rather than truncates, for the same reason as bounded_copy.
void bounded_append(wchar_t *destination, size_t capacity, const wchar_t *source) {
  bounded_append_units(destination, capacity, source, wide_length(source));
}

// Callers pass slices of longer texts (one character of a command line, the head of a path).
void bounded_append_units(wchar_t *destination, size_t capacity, const wchar_t *source,
                          size_t count) {
  place_units(destination, capacity, wide_length(destination), source, count);
}
