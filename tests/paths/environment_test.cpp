// Environment accessors: the three states a variable reads as absent, the name limit.
#include "paths/environment.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "paths_test_support.h"

// The accessors take narrow names and the Win32 calls take wide ones, so both spellings must stay
// equal.
static const char NAME[] = "OMBRIX_PATHS_TEST_VARIABLE";
static const wchar_t WIDE_NAME[] = L"OMBRIX_PATHS_TEST_VARIABLE";

// Decides by the error code, because a length of 0 is returned for an empty value as well as for a
// missing one. The code is cleared first so that an older error cannot be mistaken for this
// call's.
static bool is_set(const wchar_t *name) {
  wchar_t value[4];
  SetLastError(0);
  GetEnvironmentVariableW(name, value, 4);
  return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

TEST(Environment, GetReturnsAnOwnedCopyOfTheValue) {
  ScopedEnvironment variable(WIDE_NAME, L"v\u00e4lue with spaces");
  wchar_t *value = env_get(NAME);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, L"v\u00e4lue with spaces");
  SetEnvironmentVariableW(WIDE_NAME, L"changed");
  EXPECT_STREQ(value, L"v\u00e4lue with spaces") << "the copy does not follow the variable";
  free(value);
}

TEST(Environment, UnsetAndEmptyValuesReadAsNothing) {
  {
    ScopedEnvironment variable(WIDE_NAME, NULL);
    EXPECT_EQ(env_get(NAME), nullptr);
  }
  {
    ScopedEnvironment variable(WIDE_NAME, L"");
    EXPECT_EQ(env_get(NAME), nullptr);
  }
}

// The units a variable holds after being set to text, which the platform may cut.
static size_t stored_length(const wchar_t *name) {
  // With no buffer the call returns the size including the terminator, so "one" gives 4 and the
  // result is 3. An unset variable gives 0, which must not be decremented because the type is
  // unsigned.
  DWORD size = GetEnvironmentVariableW(name, NULL, 0);
  return size == 0 ? 0 : size - 1;
}

TEST(Environment, LongestStoredValueIsReturnedWhole) {
  // 32767 units is the most the read buffer holds; Wine keeps at most 32766 units of a value,
  // so the test uses whatever the platform really stores.
  std::wstring longest(32767, L'x');
  ScopedEnvironment variable(WIDE_NAME, longest.c_str());
  size_t stored = stored_length(WIDE_NAME);
  ASSERT_GE(stored, 32766u);
  wchar_t *value = env_get(NAME);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(wcslen(value), stored);
  EXPECT_EQ(wcsspn(value, L"x"), stored);
  free(value);
}

TEST(Environment, ValueLongerThanTheReadBufferReadsAsNothing) {
  std::wstring too_long(40000, L'x');
  ScopedEnvironment variable(WIDE_NAME, too_long.c_str());
  size_t stored = stored_length(WIDE_NAME);
  if (stored < 32768) {
    GTEST_SKIP() << "this platform keeps only " << stored
                 << " units of a value, so a value beyond the read buffer cannot be arranged";
  }
  EXPECT_EQ(env_get(NAME), nullptr);
}

TEST(Environment, SetAndUnsetChangeTheProcessEnvironment) {
  ScopedEnvironment variable(WIDE_NAME, NULL);
  env_set(NAME, L"one");
  wchar_t value[16];
  ASSERT_EQ(GetEnvironmentVariableW(WIDE_NAME, value, 16), 3u);
  EXPECT_STREQ(value, L"one");
  env_unset(NAME);
  EXPECT_FALSE(is_set(WIDE_NAME));
}

// What the process block and the C runtime's copies (getenv and _wgetenv of msvcrt.dll, which
// this program shares with the launcher's code) hold after each step: a value reaches both, an
// empty one is in the block only (the runtime holds no empty variable), and a removal leaves
// neither. The runtime copied the environment when this program started, so only the setter's
// own writes can reach it.
TEST(Environment, SetAndUnsetReachTheCRuntimesCopies) {
  ScopedEnvironment variable(WIDE_NAME, NULL);
  struct {
    const char *step;
    void (*change)(void);
    bool in_block;
    const wchar_t *runtime;  // null: absent there
  } steps[] = {
      {"set", [] { env_set(NAME, L"value one"); }, true, L"value one"},
      {"set again", [] { env_set(NAME, L"two"); }, true, L"two"},
      {"set empty", [] { env_set(NAME, L""); }, true, nullptr},
      {"set after empty", [] { env_set(NAME, L"three"); }, true, L"three"},
      {"unset", [] { env_unset(NAME); }, false, nullptr},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.step);
    step.change();
    EXPECT_EQ(is_set(WIDE_NAME), step.in_block);
    const wchar_t *wide = _wgetenv(WIDE_NAME);
    const char *narrow = getenv(NAME);
    if (step.runtime == nullptr) {
      EXPECT_EQ(wide, nullptr);
      EXPECT_EQ(narrow, nullptr);
    } else {
      ASSERT_NE(wide, nullptr);
      EXPECT_STREQ(wide, step.runtime);
      wchar_t block[16] = L"";
      GetEnvironmentVariableW(WIDE_NAME, block, 16);
      EXPECT_STREQ(block, step.runtime);
      // ASCII values: the narrow copy holds the same units.
      ASSERT_NE(narrow, nullptr);
      EXPECT_EQ(std::wstring(narrow, narrow + strlen(narrow)), std::wstring(step.runtime));
    }
  }
}

TEST(Environment, NamesUpTo39CharactersAreUsed) {
  std::string name(39, 'N');
  std::wstring wide_name(39, L'N');
  ScopedEnvironment variable(wide_name.c_str(), NULL);
  env_set(name.c_str(), L"fits");
  wchar_t *value = env_get(name.c_str());
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, L"fits");
  free(value);
  env_unset(name.c_str());
  EXPECT_FALSE(is_set(wide_name.c_str()));
}

// The boundary length is tried on all three accessors, and 200 units show that a name far past it
// ends the same way.
TEST(EnvironmentDeathTest, NamesOf40CharactersOrMoreAbort) {
  std::string name(40, 'N');
  EXPECT_ABORTS(env_get(name.c_str()));
  EXPECT_ABORTS(env_set(name.c_str(), L"x"));
  EXPECT_ABORTS(env_unset(name.c_str()));
  std::string longer(200, 'N');
  EXPECT_ABORTS(env_get(longer.c_str()));
}
