#pragma once
// Building the child's command line, one element at a time.
#include <stddef.h>

// Appends element to line (capacity units, terminator included) in the form that
// CommandLineToArgvW splits back to the same text: quoted only when it is empty or holds a
// blank, tab, line feed, vertical tab or double quote. Aborts when the line would not fit.
void append_command_line_element(wchar_t *line, size_t capacity, const wchar_t *element);
