// Path spec expansion: scanning, the keys, the capacity rules and the inherited values.
#include "paths/path_spec.h"

#include <windows.h>
#include <shlobj.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "paths_test_support.h"

namespace {

// Used only as a set of permitted units for wcsspn, so the order of the characters does not matter
// here.
const wchar_t TOKEN_ALPHABET[] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const size_t GUARD = 8;

// The output is filled in when the result is false as well, since tests check what was written
// before the failure.
struct Expansion {
  bool result;
  std::wstring output;
};

// Expands into a buffer of exactly capacity units followed by guard units, and checks that the
// output is terminated inside the capacity and that nothing was written behind it.
Expansion expand(const std::wstring &spec, size_t capacity = 4096) {
  // The filler serves two checks: without a terminator wcsnlen runs up to the capacity, and a
  // write past the capacity changes a guard unit.
  std::vector<wchar_t> buffer(capacity + GUARD, L'#');
  bool result = expand_path_spec(buffer.data(), spec.c_str(), capacity);
  size_t length = wcsnlen(buffer.data(), capacity);
  EXPECT_LT(length, capacity) << "output not terminated inside the capacity";
  for (size_t index = capacity; index < capacity + GUARD; ++index) {
    EXPECT_EQ(buffer[index], L'#') << "written behind the capacity at " << index;
  }
  return Expansion{result, std::wstring(buffer.data(), length)};
}

// Gives an empty string for an unset variable, an empty one and a value of 64 units or more. The
// values exported by the launcher keys are far shorter than that.
std::wstring variable(const wchar_t *name) {
  wchar_t value[64];
  DWORD length = GetEnvironmentVariableW(name, value, 64);
  return length == 0 || length >= 64 ? std::wstring() : std::wstring(value, length);
}

std::wstring own_pid() { return std::to_wstring(GetCurrentProcessId()); }

bool is_token(const std::wstring &text) {
  return text.size() == RANDOM_TOKEN_LENGTH && wcsspn(text.c_str(), TOKEN_ALPHABET) == text.size();
}

// Empty text needs its own test, because a span of 0 would equal its size of 0. Digits of other
// scripts are not in the list and are refused.
bool all_ascii_digits(const std::wstring &text) {
  return !text.empty() && wcsspn(text.c_str(), L"0123456789") == text.size();
}

// Joins the two 32-bit halves into one count of 100-nanosecond units, the scale {TIME} is compared
// on.
int64_t system_time() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

// The launcher variables start unset, and TMP/TEMP name a known directory so that {TEMP} has
// a known value. The directory exists because the death tests keep temporary files there.
class PathSpecTest : public LauncherVariablesTest {
 protected:
  PathSpecTest()
      : scratch_(L"temp", program_directory()),
        temp_directory_(scratch_.path() + L"\\"),
        tmp_(L"TMP", temp_directory_.c_str()),
        temp_(L"TEMP", temp_directory_.c_str()) {}
  // As GetTempPathW gives it, with the final backslash.
  const std::wstring &temp_directory() const { return temp_directory_; }
  // As {TEMP} gives it.
  const std::wstring &temp_trimmed() const { return scratch_.path(); }

 private:
  ScratchDirectory scratch_;
  std::wstring temp_directory_;
  ScopedEnvironment tmp_;
  ScopedEnvironment temp_;
};
using PathSpecDeathTest = PathSpecTest;

struct ScanCase {
  const wchar_t *spec;
  bool result;
  std::wstring output;
};

// In the failing rows the expected output is the text before the bad key: "x{FOO}y" leaves "x",
// and the "y" is never reached.
TEST_F(PathSpecTest, ScanningLiteralsAndKeys) {
  const std::wstring temp = temp_trimmed();
  const ScanCase cases[] = {
      {L"", true, L""},
      {L"plain\\text", true, L"plain\\text"},
      {L"{TEMP}", true, temp},
      {L"{temp}", true, temp},
      {L"{tEmP}", true, temp},
      {L"{TEMP}\\onefile", true, temp + L"\\onefile"},
      {L"{TEMP}{TEMP}", true, temp + temp},
      {L"ab{TEMP", true, L"ab"},              // a key open at the end is dropped
      {L"ab{A{TEMP}cd", true, L"ab" + temp + L"cd"},  // "{" restarts the key
      {L"a}b", true, L"a}b"},                 // "}" outside a key is literal
      {L"x{FOO}y", false, L"x"},
      {L"{}", false, L""},
      {L"ab{TEMP }", false, L"ab"},
      {L"ab{TEMPX}", false, L"ab"},
      {L"ab{TEM}", false, L"ab"},
      {L"{TEMP}x{}y", false, temp + L"x"},
  };
  for (const ScanCase &c : cases) {
    SCOPED_TRACE(narrow(c.spec));
    Expansion expansion = expand(c.spec);
    EXPECT_EQ(expansion.result, c.result);
    EXPECT_EQ(expansion.output, c.output);
  }
}

TEST_F(PathSpecTest, KeyNamesLongerThanTheKeyBufferAreUnknown) {
  std::wstring name(1023, L'A');
  EXPECT_FALSE(expand(L"ab{" + name + L"}").result);
  // 5000 units exceed even the 4096-unit output buffer, so these cases also show that key text
  // takes no room in the output.
  std::wstring longer(5000, L'A');
  Expansion closed = expand(L"ab{" + longer + L"}cd");
  EXPECT_FALSE(closed.result);
  EXPECT_EQ(closed.output, L"ab");
  // A key that is never closed is never looked up, so its length cannot make the expansion fail.
  Expansion open = expand(L"ab{" + longer);
  EXPECT_TRUE(open.result);
  EXPECT_EQ(open.output, L"ab");
  // A long discarded key does not spoil the key that restarts after it.
  Expansion restarted = expand(L"ab{" + longer + L"{TEMP}");
  EXPECT_TRUE(restarted.result);
  EXPECT_EQ(restarted.output, L"ab" + temp_trimmed());
}

TEST_F(PathSpecTest, TargetDirectorySpecGivesTheSameDirectoryTwice) {
  // The second expansion can match because the first one exports its time and token, and the
  // process id stays the same.
  const std::wstring spec = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
  Expansion first = expand(spec);
  ASSERT_TRUE(first.result);
  const std::wstring head = temp_trimmed() + L"\\onefile_" + own_pid() + L"_";
  ASSERT_EQ(first.output.substr(0, head.size()), head);
  std::wstring rest = first.output.substr(head.size());
  // Six digits, one underscore and the token. This has to be an ASSERT, since the lines below
  // index into the text at these positions.
  ASSERT_EQ(rest.size(), 6u + 1 + RANDOM_TOKEN_LENGTH) << narrow(rest);
  EXPECT_TRUE(all_ascii_digits(rest.substr(0, 6)));
  EXPECT_EQ(rest[6], L'_');
  EXPECT_TRUE(is_token(rest.substr(7)));
  EXPECT_EQ(variable(L"OMBRIX_ONEFILE_TIME_US"), rest.substr(0, 6));
  EXPECT_EQ(variable(L"OMBRIX_ONEFILE_RANDOM"), rest.substr(7));
  EXPECT_EQ(variable(L"OMBRIX_ONEFILE_PARENT"), L"") << "{PID} exports nothing";
  Expansion second = expand(spec);
  EXPECT_TRUE(second.result);
  EXPECT_EQ(second.output, first.output);
}

// --- Capacity -------------------------------------------------------------------------------

TEST_F(PathSpecTest, LiteralTextThatDoesNotFitReturnsFalseWithThePartialOutput) {
  Expansion fits = expand(L"abc", 4);
  EXPECT_TRUE(fits.result);
  EXPECT_EQ(fits.output, L"abc");
  Expansion cut = expand(L"abcd", 4);
  EXPECT_FALSE(cut.result);
  EXPECT_EQ(cut.output, L"abc");
  Expansion only_terminator = expand(L"a", 1);
  EXPECT_FALSE(only_terminator.result);
  EXPECT_EQ(only_terminator.output, L"");
  EXPECT_TRUE(expand(L"", 1).result);
  // Literal text after a value that filled the buffer.
  ScopedEnvironment marker(L"OMBRIX_ONEFILE_PARENT", L"123");
  Expansion after_key = expand(L"{PID}x", 4);
  EXPECT_FALSE(after_key.result);
  EXPECT_EQ(after_key.output, L"123");
}

TEST_F(PathSpecTest, KeyValueThatJustFitsIsAppended) {
  ScopedEnvironment marker(L"OMBRIX_ONEFILE_PARENT", L"424");
  Expansion pid = expand(L"{PID}", 4);
  EXPECT_TRUE(pid.result);
  EXPECT_EQ(pid.output, L"424");
  Expansion token = expand(L"{RANDOM}", RANDOM_TOKEN_LENGTH + 1);
  EXPECT_TRUE(token.result);
  EXPECT_TRUE(is_token(token.output));
}

TEST_F(PathSpecDeathTest, KeyValueThatDoesNotFitAborts) {
  EXPECT_ABORTS({
    ScopedEnvironment marker(L"OMBRIX_ONEFILE_PARENT", L"4242");
    expand(L"{PID}", 4);
  });
  EXPECT_ABORTS(expand(L"{RANDOM}", RANDOM_TOKEN_LENGTH));
  EXPECT_ABORTS(expand(L"ab{TIME_US}", 8));
  EXPECT_ABORTS({
    wchar_t argument[] = L"Prog.exe";
    wchar_t *vector[] = {argument, NULL};
    ScopedArguments arguments(1, vector);
    // {PROGRAM_BASE} first expands {PROGRAM} whole: "Prog" would fit, "Prog.exe" does not.
    expand(L"{PROGRAM_BASE}", 8);
  });
  EXPECT_ABORTS({
    wchar_t argument[] = L"C:\\Apps\\Tool\\Prog.exe";
    wchar_t *vector[] = {argument, NULL};
    ScopedArguments arguments(1, vector);
    expand(L"{PROGRAM_DIR}", 13);
  });
}

// {TEMP} never aborts, but a temporary folder that does not fit, cannot be read or is a root
// (which would put the target directory where other users may write) fails the expansion,
// and the output is left as it was before the key.
TEST_F(PathSpecTest, TempThatDoesNotFitFails) {
  const size_t needed = temp_directory().size() + 1;  // the directory and its terminator
  Expansion fits = expand(L"x{TEMP}", 1 + needed);
  EXPECT_TRUE(fits.result);
  EXPECT_EQ(fits.output, L"x" + temp_trimmed());
  // The "x" takes one unit of the room the folder needs. The trimmed result would fit exactly, so
  // this pins down that the folder is measured with its final backslash.
  Expansion one_short = expand(L"x{TEMP}", needed);
  EXPECT_FALSE(one_short.result);
  EXPECT_EQ(one_short.output, L"x");
}

TEST_F(PathSpecTest, TempThatCannotBeReadOrIsARootFails) {
  struct TempCase {
    const char *label;
    std::wstring setting;
  } cases[] = {
      {"300 units (GetTempPathW fails)", L"C:\\" + std::wstring(297, L'a')},
      {"a drive's root", L"C:\\"},
      {"a drive's root without its backslash", L"C:"},
      {"backslashes only", L"\\\\\\"},
  };
  for (const TempCase &c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnvironment tmp(L"TMP", c.setting.c_str());
    wchar_t probe[4096];
    DWORD length = GetTempPathW(4096, probe);
    SCOPED_TRACE("GetTempPathW gives " + std::to_string(length) + " units: " +
                 narrow(length > 0 && length < 4096 ? std::wstring(probe, length) : L""));
    for (const wchar_t *spec : {L"{TEMP}\\onefile_x", L"ab\\{TEMP}\\onefile_x"}) {
      Expansion expansion = expand(spec);
      EXPECT_FALSE(expansion.result) << narrow(spec);
      EXPECT_EQ(expansion.output, std::wstring(spec).substr(0, std::wstring(spec).find(L'{')));
    }
  }
}

// --- {PROGRAM}, {PROGRAM_BASE}, {PROGRAM_DIR} --------------------------------------------------

struct ProgramCase {
  // The argument is what __wargv[0] holds; the other three fields are the expected values of the
  // three program keys.
  const wchar_t *argument;
  const wchar_t *program;
  const wchar_t *base;
  const wchar_t *dir;
};

TEST_F(PathSpecTest, ProgramKeysDeriveFromArgumentZero) {
  // Only an ending of .exe is removed, in any letter case, so "tool.exe.txt" stays whole. ".exe"
  // alone leaves an empty base, yet its directory is still ".exe" because there is no backslash to
  // cut at.
  const ProgramCase cases[] = {
      {L"C:\\Apps\\Tool\\Prog.EXE", L"C:\\Apps\\Tool\\Prog.EXE", L"C:\\Apps\\Tool\\Prog",
       L"C:\\Apps\\Tool"},
      {L".exe", L".exe", L"", L".exe"},
      {L"exe", L"exe", L"exe", L"exe"},
      {L"Prog.exe", L"Prog.exe", L"Prog", L"Prog.exe"},
      {L"C:\\A.B\\prog.ExE", L"C:\\A.B\\prog.ExE", L"C:\\A.B\\prog", L"C:\\A.B"},
      {L"C:\\x\\tool.exe.txt", L"C:\\x\\tool.exe.txt", L"C:\\x\\tool.exe.txt", L"C:\\x"},
      {L"C:\\x\\", L"C:\\x\\", L"C:\\x\\", L"C:\\x"},
      {L"", L"", L"", L""},
  };
  for (const ProgramCase &c : cases) {
    SCOPED_TRACE(narrow(c.argument));
    // The argument vector needs writable text. The copy is declared before the scoped arguments,
    // so it outlives them.
    std::wstring argument = c.argument;
    wchar_t *vector[] = {&argument[0], NULL};
    ScopedArguments arguments(1, vector);
    EXPECT_EQ(expand(L"{PROGRAM}").output, c.program);
    EXPECT_EQ(expand(L"{PROGRAM_BASE}").output, c.base);
    EXPECT_EQ(expand(L"{PROGRAM_DIR}").output, c.dir);
    // The value is cut, never the text in front of it.
    Expansion framed = expand(L"pre\\{program_dir}|{Program_Base}");
    EXPECT_TRUE(framed.result);
    // For "Prog.exe" this expects "pre\Prog.exe|Prog". Searching the whole output for a backslash
    // would find the one after "pre" and cut too much.
    EXPECT_EQ(framed.output, std::wstring(L"pre\\") + c.dir + L"|" + c.base);
  }
}

TEST_F(PathSpecDeathTest, ProgramKeysWithoutArgumentZeroAbort) {
  // Each key is tried with a count of zero, a null vector and a null first entry. The three are
  // set up separately so that one check cannot hide the absence of another.
  for (const wchar_t *spec : {L"{PROGRAM}", L"{PROGRAM_BASE}", L"{PROGRAM_DIR}"}) {
    SCOPED_TRACE(narrow(spec));
    EXPECT_ABORTS({
      wchar_t argument[] = L"Prog.exe";
      wchar_t *vector[] = {argument, NULL};
      ScopedArguments arguments(0, vector);
      expand(spec);
    });
    EXPECT_ABORTS({
      ScopedArguments arguments(1, NULL);
      expand(spec);
    });
    EXPECT_ABORTS({
      wchar_t *vector[] = {NULL};
      ScopedArguments arguments(1, vector);
      expand(spec);
    });
  }
}

// --- {PID} ------------------------------------------------------------------------------------

TEST_F(PathSpecTest, PidComesFromTheMarkerAsWritten) {
  const struct {
    const wchar_t *marker;  // null: unset
    std::wstring output;
  } cases[] = {
      {L"00012", L"00012"},
      {L"4242", L"4242"},
      {L"", own_pid()},  // empty counts as unset
      {NULL, own_pid()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.marker == NULL ? "unset" : narrow(c.marker));
    ScopedEnvironment marker(L"OMBRIX_ONEFILE_PARENT", c.marker);
    Expansion expansion = expand(L"p{PID}");
    EXPECT_TRUE(expansion.result);
    EXPECT_EQ(expansion.output, L"p" + c.output);
  }
}

TEST_F(PathSpecDeathTest, PidMarkerWithANonDigitAborts) {
  for (const wchar_t *value : {L"12a", L"-12", L" 12", L"12 ", L"1\\..\\x", L"0x1F"}) {
    SCOPED_TRACE(narrow(value));
    EXPECT_ABORTS({
      ScopedEnvironment marker(L"OMBRIX_ONEFILE_PARENT", value);
      expand(L"{PID}");
    });
  }
}

// --- {HOME}, {CACHE_DIR} ----------------------------------------------------------------------

TEST_F(PathSpecTest, FolderKeysGiveTheShellFolderWithoutTrailingBackslash) {
  const struct {
    const wchar_t *spec;
    int folder;
  } cases[] = {{L"{HOME}", CSIDL_PROFILE}, {L"{cache_dir}", CSIDL_LOCAL_APPDATA}};
  for (const auto &c : cases) {
    SCOPED_TRACE(narrow(c.spec));
    wchar_t folder[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(NULL, c.folder, NULL, SHGFP_TYPE_CURRENT, folder), S_OK);
    std::wstring expected = folder;
    while (!expected.empty() && expected.back() == L'\\') expected.pop_back();
    // With an empty folder the comparison below would accept a bare "\x", so the case has to stop
    // here.
    ASSERT_FALSE(expected.empty());
    // The added "\x" would show a doubled backslash if the folder kept its own.
    Expansion expansion = expand(std::wstring(c.spec) + L"\\x");
    EXPECT_TRUE(expansion.result);
    EXPECT_EQ(expansion.output, expected + L"\\x");
  }
}

// --- {RANDOM}, {TIME_US}, {TIME} --------------------------------------------------------------

TEST_F(PathSpecTest, RandomIsDrawnOnceExportedAndReused) {
  Expansion first = expand(L"{RANDOM}");
  ASSERT_TRUE(first.result);
  EXPECT_TRUE(is_token(first.output)) << narrow(first.output);
  EXPECT_EQ(variable(L"OMBRIX_ONEFILE_RANDOM"), first.output);
  // The lower-case key must find the value exported by the upper-case one, and two uses within one
  // spec must agree as well.
  EXPECT_EQ(expand(L"{random}").output, first.output);
  EXPECT_EQ(expand(L"{RANDOM}-{RANDOM}").output, first.output + L"-" + first.output);
  // A fresh draw (variable removed) gives another token.
  SetEnvironmentVariableW(L"OMBRIX_ONEFILE_RANDOM", NULL);
  Expansion second = expand(L"{RANDOM}");
  EXPECT_TRUE(is_token(second.output));
  EXPECT_NE(second.output, first.output);
}

TEST_F(PathSpecTest, TimeKeysReadTheClockAndExportTheirValues) {
  // The clock is read before and after both expansions, so the exported time has to lie between
  // the two readings, ends included.
  int64_t before = system_time();
  Expansion time = expand(L"{TIME}");
  Expansion microseconds = expand(L"{TIME_US}");
  int64_t after = system_time();
  ASSERT_TRUE(time.result);
  ASSERT_TRUE(all_ascii_digits(time.output)) << narrow(time.output);
  int64_t start = _wcstoi64(time.output.c_str(), NULL, 10);
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_EQ(variable(L"OMBRIX_ONEFILE_START"), time.output);

  ASSERT_EQ(microseconds.output.size(), 6u);
  ASSERT_TRUE(all_ascii_digits(microseconds.output)) << narrow(microseconds.output);
  EXPECT_EQ(variable(L"OMBRIX_ONEFILE_TIME_US"), microseconds.output);
  // A second has 10000000 of these units. If it rolled over in between, the lower bound could be
  // 999990 and the upper one 10, and no value would satisfy both.
  if (before / 10000000 == after / 10000000) {  // no second boundary in between
    long value = wcstol(microseconds.output.c_str(), NULL, 10);
    // Dividing by 10 gives microseconds and the remainder keeps the part below one second: a count
    // of 123456789 becomes 12345678 and then 345678.
    EXPECT_GE(value, (before / 10) % 1000000);
    EXPECT_LE(value, (after / 10) % 1000000);
  }
  // Each key has its own variable: a set {TIME_US} leaves {TIME} alone and the other way round.
  EXPECT_EQ(expand(L"{TIME}/{TIME_US}").output, time.output + L"/" + microseconds.output);
}

// Inherited values become part of the directory the child loads its library from, so only the
// launcher's own forms are accepted.
struct SharedVariableCases {
  const wchar_t *name;
  const wchar_t *spec;
  std::vector<const wchar_t *> accepted;
  std::vector<const wchar_t *> rejected;
};

// The index must be 0, 1 or 2. The tests below loop to a fixed 3, so a new row is not run until
// those loops are extended.
const SharedVariableCases &shared_cases(int index) {
  static const SharedVariableCases cases[] = {
      {L"OMBRIX_ONEFILE_RANDOM",
       L"{RANDOM}",
       {L"IQHFT9HQGrI", L"AAAAAAAAAAA", L"-_-_-_-_-_-", L"zZ09azAZ-_9"},
       {L"..\\..\\elsewhere", L"IQHFT9HQGr", L"IQHFT9HQGrII", L"IQHFT9HQG.I", L"IQHFT9HQG I",
        L"IQHFT9HQG\\I", L"IQHFT9HQG+I", L"IQHFT9HQG/I", L"IQHFT9HQG=I", L"IQHFT9HQG\u00e9I",
        L"IQHFT9HQGrI\\..\\..\\x"}},
      {L"OMBRIX_ONEFILE_TIME_US",
       L"{TIME_US}",
       {L"000000", L"999999", L"000042"},
       {L"..\\..\\elsewhere", L"42", L"0000042", L"00042", L"-00042", L"+00042", L" 00042",
        L"00004a", L"\u0660\u0660\u0660\u0660\u0660\u0660", L"00\\..\\"}},
      {L"OMBRIX_ONEFILE_START",
       L"{TIME}",
       {L"0", L"7", L"007", L"133500000000000000", L"-5", L"-9223372036854775808"},
       {L"..\\..\\elsewhere", L"-", L"--1", L"+12", L"12 ", L" 12", L"1-", L"1e5", L"12.5",
        L"\u0661\u0662", L"1\\..\\x"}},
  };
  return cases[index];
}

TEST_F(PathSpecTest, InheritedValuesInTheLaunchersFormAreUsedAsTheyAre) {
  for (int index = 0; index < 3; ++index) {
    const SharedVariableCases &c = shared_cases(index);
    for (const wchar_t *value : c.accepted) {
      SCOPED_TRACE(narrow(c.spec) + " " + narrow(value));
      ScopedEnvironment variable(c.name, value);
      Expansion expansion = expand(std::wstring(L"d\\") + c.spec);
      EXPECT_TRUE(expansion.result);
      EXPECT_EQ(expansion.output, std::wstring(L"d\\") + value);
    }
  }
}

TEST_F(PathSpecTest, EmptyInheritedValuesCountAsUnsetAndGetAFreshValue) {
  for (int index = 0; index < 3; ++index) {
    const SharedVariableCases &c = shared_cases(index);
    SCOPED_TRACE(narrow(c.spec));
    ScopedEnvironment variable(c.name, L"");
    Expansion expansion = expand(c.spec);
    EXPECT_TRUE(expansion.result);
    EXPECT_FALSE(expansion.output.empty());
    EXPECT_EQ(::variable(c.name), expansion.output);
  }
}

TEST_F(PathSpecDeathTest, InheritedValuesInAnyOtherFormAbort) {
  for (int index = 0; index < 3; ++index) {
    const SharedVariableCases &c = shared_cases(index);
    for (const wchar_t *value : c.rejected) {
      SCOPED_TRACE(narrow(c.spec) + " " + narrow(value));
      EXPECT_ABORTS({
        ScopedEnvironment variable(c.name, value);
        expand(std::wstring(L"d\\") + c.spec);
      });
    }
  }
}

// --- Random token -----------------------------------------------------------------------------

TEST(RandomToken, KnownSeeds) {
  // Reference values from an independent xorshift32 + base64url computation.
  const struct {
    // Xorshift cannot leave zero, so seed 0 needs a substitute; the first two rows show that it
    // gives the same token as seed 1.
    uint32_t seed;
    const wchar_t *token;
  } cases[] = {
      {0, L"IQHFT9HQGrI"},          {1, L"IQHFT9HQGrI"},
      {2, L"QgKCBhojWbY"},          {0x80000000u, L"AIRIlEGeIMI"},
      {0xFFFFFFFFu, L"H_9D2pHssPs"}, {12345, L"eq-g6tNimDg"},
      {0xDEADBEEFu, L"t0JYO0gbXLM"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seed);
    // One unit more than the token and its terminator need. The last unit must still be the filler
    // afterwards, which shows that nothing is written past the terminator.
    wchar_t token[RANDOM_TOKEN_LENGTH + 2];
    wmemset(token, L'#', RANDOM_TOKEN_LENGTH + 2);
    make_random_token(c.seed, token);
    EXPECT_STREQ(token, c.token);
    EXPECT_EQ(token[RANDOM_TOKEN_LENGTH + 1], L'#');
  }
}

}  // namespace
