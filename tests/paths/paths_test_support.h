#pragma once
// Shared fixtures of the paths tests: scoped environment variables, a scoped argument vector,
// a temporary directory under the build tree and the abort expectation.
#include <gtest/gtest.h>

#include <string>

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

// A directory below the test program's own directory, created when missing and removed with
// its content at the end. Returned without a trailing backslash.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const wchar_t *name);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;
  const std::wstring &path() const { return path_; }
  // Creates an empty file (relative name) below the directory and returns its full path.
  std::wstring create_file(const std::wstring &relative) const;
  std::wstring create_directory(const std::wstring &relative) const;

 private:
  std::wstring path_;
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

std::string narrow(const std::wstring &text);
