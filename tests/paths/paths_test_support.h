#pragma once
// Shared fixtures of the paths tests: scoped environment variables, a scoped argument vector,
// and the abort expectation. Scratch directories: tests/support/windows_files.h.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/windows_files.h"

// abort() in the runtime ends the process with status 3. Variadic, and the statement runs
// inside parentheses, so that braced initialisers with commas can be part of it.
#define EXPECT_ABORTS(...) \
  EXPECT_EXIT(([&]() { __VA_ARGS__; }()), ::testing::ExitedWithCode(3), "")

// Sets (or with a null value removes) a variable for the life of the object, then restores the
// previous state.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t *name, const wchar_t *value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable &) = delete;
  ScopedVariable &operator=(const ScopedVariable &) = delete;

 private:
  std::wstring name_;
  std::wstring previous_;
  bool had_previous_;
};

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
  ScopedVariable parent_;
  ScopedVariable random_;
  ScopedVariable time_us_;
  ScopedVariable start_;
};
