#pragma once
// One element of a Windows command line in the launcher's own quoting (common/command_line.h),
// for the test programs of both sides and the host's harness. Callers link
// common/command_line.cpp (OMBRIX_QUOTING_SOURCES; ombrix_launcher on Windows).
#include <string>
#include <vector>

#include "common/command_line.h"

// The element as append_command_line_element writes it: quoted only when it is empty or holds
// a blank, tab, line feed, vertical tab or double quote.
inline std::wstring quote_argument(const std::wstring &argument) {
  // Worst case: every unit a quote or backslash (two units each), two quotes, the terminator.
  std::vector<wchar_t> quoted(2 * argument.size() + 3, L'\0');
  append_command_line_element(quoted.data(), quoted.size(), argument.c_str());
  return quoted.data();
}
