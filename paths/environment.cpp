// Environment accessors over the process environment block.
#include "paths/environment.h"

#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

#include "common/abort.h"

enum { NAME_CAPACITY = 40, VALUE_CAPACITY = 32768 };

// Names are ASCII constants of the launcher; each byte becomes the unit of the same value.
// A name that does not fit 39 units is a programming error, so it aborts instead of being cut
// (a cut name would read or overwrite another variable).
static void widen_name(const char *name, wchar_t (&wide)[NAME_CAPACITY]) {
  size_t index = 0;
  for (; name[index] != '\0'; ++index) {
    if (index == NAME_CAPACITY - 1) {
      abort_on_overflow();
    }
    wide[index] = (wchar_t)(unsigned char)name[index];
  }
  wide[index] = L'\0';
}

// GetEnvironmentVariableW returns 0 for an empty value and an unset one alike. A cut value would
// be another value, so one too long is absent instead. A failed copy cannot answer "unset":
// that would silently change the caller's decision (for instance which directory a spec
// expands to).
wchar_t *env_get(const char *name) {
  wchar_t wide_name[NAME_CAPACITY];
  widen_name(name, wide_name);
  wchar_t value[VALUE_CAPACITY];
  DWORD length = GetEnvironmentVariableW(wide_name, value, VALUE_CAPACITY);
  if (length == 0 || length >= VALUE_CAPACITY) {
    return NULL;
  }
  wchar_t *copy = _wcsdup(value);
  if (copy == NULL) {
    abort_on_platform_failure();
  }
  return copy;
}

// The C runtime (msvcrt.dll, which the launcher shares with an application built against it)
// copies the environment once, as it starts, and getenv and _wgetenv read that copy: a variable
// set in the process block alone reaches processes started later but not code that runs in this
// one, the application loaded from the cache. _wputenv_s sets the runtime's copies too (it
// writes the process block again, to the same value).
//
// A variable that cannot be set shows up where it is read back (a child that computes another
// directory, or a missing marker).
void env_set(const char *name, const wchar_t *value) {
  wchar_t wide_name[NAME_CAPACITY];
  widen_name(name, wide_name);
  if (value[0] == L'\0') {
    // The runtime holds no empty variable: an empty value removes it there, and from the
    // block, which then gets it back, empty.
    _wputenv_s(wide_name, L"");
    SetEnvironmentVariableW(wide_name, L"");
    return;
  }
  SetEnvironmentVariableW(wide_name, value);
  _wputenv_s(wide_name, value);
}

// Removing a variable that is not set is not an error. An empty value is the runtime's way to
// remove one.
void env_unset(const char *name) {
  wchar_t wide_name[NAME_CAPACITY];
  widen_name(name, wide_name);
  SetEnvironmentVariableW(wide_name, NULL);
  _wputenv_s(wide_name, L"");
}
