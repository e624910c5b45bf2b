#pragma once
// Shared fixtures of the paths tests: a scoped argument vector and the launcher variables'
// fixture. Scratch directories: tests/support/windows_files.h; scoped environment variables and
// the abort expectation: tests/support/windows_process.h.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/windows_files.h"
#include "tests/support/windows_process.h"

// Replaces the start-up's wide argument vector (__argc/__wargv) for the life of the object.
class ScopedArguments {
 public:
  ScopedArguments(int count, wchar_t **vector);
  ~ScopedArguments();
  ScopedArguments(const ScopedArguments &) = delete;
  ScopedArguments &operator=(const ScopedArguments &) = delete;

 private:
  int previous_count_;
  wchar_t **previous_vector_;
};

// Base fixture: the four shared launcher variables start unset in every test and come back
// as they were afterwards.
class LauncherVariablesTest : public ::testing::Test {
 protected:
  LauncherVariablesTest();

 private:
  ScopedEnvironment parent_;
  ScopedEnvironment random_;
  ScopedEnvironment time_us_;
  ScopedEnvironment start_;
};
