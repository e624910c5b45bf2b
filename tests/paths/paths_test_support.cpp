#include "paths_test_support.h"

#include <windows.h>
#include <stdlib.h>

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
