#pragma once
// This process's state for the test programs that run on Windows (under Wine): its environment
// variables (read, set, changed for a scope), the expectation that a statement aborts, and a
// command line split as a started process splits its own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// abort() in the runtime ends the process with status 3 (common/abort.h's ends). Variadic, and
// the statement runs inside parentheses, so that braced initialisers with commas can be part of
// it.
#define EXPECT_ABORTS(...) \
  EXPECT_EXIT(([&]() { __VA_ARGS__; }()), ::testing::ExitedWithCode(3), "")

// Environment changes: value null removes the variable.
typedef std::vector<std::pair<std::wstring, const wchar_t *>> EnvironmentChanges;

// Sets (value null: removes) the variables for the life of the object, then restores each as it
// was, the last change first (so a name changed twice comes back to its first state).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t *name, const wchar_t *value);
  explicit ScopedEnvironment(const EnvironmentChanges &changes);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment &) = delete;
  ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

 private:
  struct Saved {
    std::wstring name;
    bool present;
    std::wstring value;
  };
  std::vector<Saved> saved_;
};

// Sets or (value null) removes a variable of this process.
void set_variable(const wchar_t *name, const wchar_t *value);
// A variable of this process; "" and *present false when it is not set.
std::wstring get_variable(const wchar_t *name, bool *present = NULL);

// The elements CommandLineToArgvW splits line into (none when it fails).
std::vector<std::wstring> split_command_line(const std::wstring &line);
