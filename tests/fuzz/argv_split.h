#pragma once
// A host model of how Windows' CommandLineToArgvW splits a command line, for checking the
// launcher's quoting without Windows.
//
// Element 0 (the program name): from an opening double quote to the next double quote, with
// no escapes; otherwise up to the first blank. Every later element follows these rules:
//   - blanks are spaces and tabs; outside quotes they end an element (runs count once, and
//     trailing blanks start no element);
//   - 2n backslashes and a double quote: n backslashes, and the quote opens or closes quoting;
//   - 2n+1 backslashes and a double quote: n backslashes and a literal double quote;
//   - backslashes followed by anything else stay as they are;
//   - a run of further double quotes directly after a quote is counted with it: the quote
//     count goes 1 (open), 2 (closed); on reaching 3 it emits a literal double quote and
//     starts over at 0 (outside quotes). So the line p "a""b" gives a"b, and p a"b"" c gives
//     ab" and c.
// The last rule is shell32's; the C runtime's newer parser keeps quoting open after "" instead.
// The two agree on everything append_command_line_element writes: it never puts two
// unescaped quotes side by side except for an empty element (""), which both read as empty.
// split_model_test.cpp holds the model against CommandLineToArgvW itself.
#include <string>
#include <vector>

std::vector<std::wstring> split_command_line(const std::wstring &line);
