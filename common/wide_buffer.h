#pragma once
// Bounded copies into fixed-capacity UTF-16 buffers.
//
// A capacity counts code units including the terminating zero, so a buffer of capacity c holds
// at most c - 1 units of text and is always terminated. A copy or append that would not fit
// ends the process through abort_on_overflow (common/abort.h), without a message: every
// buffer in the launcher is sized for what a well-formed run can produce, so an overflow means
// the input is not one.
#include <stddef.h>

size_t wide_length(const wchar_t *text);

// destination = source. Aborts when source does not fit capacity.
void bounded_copy(wchar_t *destination, size_t capacity, const wchar_t *source);

// destination += source. Aborts when the result does not fit capacity.
void bounded_append(wchar_t *destination, size_t capacity, const wchar_t *source);

// destination += the first count units of source, which need not be terminated after them.
// Aborts when the result does not fit capacity.
void bounded_append_units(wchar_t *destination, size_t capacity, const wchar_t *source, size_t count);
