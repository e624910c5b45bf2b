/*
 * Each guard saves process-wide state on construction and restores it on destruction, so guards
 * over the same state must nest.
 */
#include "paths_test_support.h"

#include <windows.h>
#include <stdlib.h>

ScopedVariable::ScopedVariable(const wchar_t *name, const wchar_t *value)
    : name_(name), had_previous_(false) {
  DWORD size = GetEnvironmentVariableW(name, NULL, 0);
  if (size != 0) {
    previous_.resize(size);
    // The first call counted the terminator, this one does not: "abc" gives 4, then 3.
    DWORD length = GetEnvironmentVariableW(name, &previous_[0], size);
    previous_.resize(length);
    had_previous_ = true;
  }
  SetEnvironmentVariableW(name, value);
}

ScopedVariable::~ScopedVariable() {
  // Null deletes the variable, so one that was unset does not return as empty.
  SetEnvironmentVariableW(name_.c_str(), had_previous_ ? previous_.c_str() : NULL);
}

ScopedArguments::ScopedArguments(int count, wchar_t **vector)
    : previous_count_(__argc), previous_vector_(__wargv) {
  __argc = count;
  // Only the pointer is kept, so the caller's array must outlive this object.
  __wargv = vector;
}

ScopedArguments::~ScopedArguments() {
  __argc = previous_count_;
  __wargv = previous_vector_;
}

LauncherVariablesTest::LauncherVariablesTest()
    : parent_(L"OMBRIX_ONEFILE_PARENT", NULL),
      random_(L"OMBRIX_ONEFILE_RANDOM", NULL),
      time_us_(L"OMBRIX_ONEFILE_TIME_US", NULL),
      start_(L"OMBRIX_ONEFILE_START", NULL) {}
