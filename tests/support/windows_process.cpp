// This process's environment for the Windows test programs; see windows_process.h.
#include "tests/support/windows_process.h"

#include <windows.h>
#include <shellapi.h>

// Reads and changes this process's environment through Win32; a scoped change records each old
// state through get_variable before setting the new one, and the destructor puts them back.
ScopedEnvironment::ScopedEnvironment(const wchar_t *name, const wchar_t *value)
    : ScopedEnvironment(EnvironmentChanges{{name, value}}) {}

ScopedEnvironment::ScopedEnvironment(const EnvironmentChanges &changes) {
  for (const auto &change : changes) {
    Saved previous;
    previous.name = change.first;
    previous.value = get_variable(change.first.c_str(), &previous.present);
    saved_.push_back(previous);
    SetEnvironmentVariableW(change.first.c_str(), change.second);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // A variable taken from 1 to 2 to 3 has saved 1, then 2; going backwards sets 2, then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    SetEnvironmentVariableW(it->name.c_str(), it->present ? it->value.c_str() : NULL);
  }
}

void set_variable(const wchar_t *name, const wchar_t *value) { SetEnvironmentVariableW(name, value); }

std::wstring get_variable(const wchar_t *name, bool *present) {
  // The largest value Windows keeps: 32,767 units and the terminator.
  std::vector<wchar_t> buffer(32768);
  // Length 0 means empty or missing, so a stale ERROR_ENVVAR_NOT_FOUND would make an empty
  // variable look unset.
  SetLastError(0);
  DWORD length = GetEnvironmentVariableW(name, buffer.data(), (DWORD)buffer.size());
  bool there = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  if (present) *present = there;
  return std::wstring(buffer.data(), length < buffer.size() ? length : 0);
}

std::vector<std::wstring> split_command_line(const std::wstring &line) {
  int count = 0;
  // For an empty line this gives the current program's path, not zero elements.
  wchar_t **elements = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> result;
  for (int i = 0; elements != NULL && i < count; i++) result.push_back(elements[i]);
  // One block holds the pointers and their strings, so it goes only after the copying.
  LocalFree(elements);
  return result;
}
