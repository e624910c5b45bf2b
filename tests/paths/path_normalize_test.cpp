// Path normalisation: final path with its prefix rules, short directory part.
#include "paths/path_normalize.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "paths_test_support.h"

namespace {

const size_t GUARD = 8;

// Runs an in-place operation on a buffer of exactly capacity units (plus guard units behind
// it) and checks termination and the guard.
std::wstring run_in_place(void (*operation)(wchar_t *, size_t), const std::wstring &path,
                          size_t capacity) {
  std::vector<wchar_t> buffer(capacity + GUARD, L'#');
  EXPECT_LT(path.size(), capacity);
  wmemcpy(buffer.data(), path.c_str(), path.size() + 1);
  operation(buffer.data(), capacity);
  size_t length = wcsnlen(buffer.data(), capacity);
  EXPECT_LT(length, capacity) << "result not terminated inside the capacity";
  for (size_t index = capacity; index < capacity + GUARD; ++index) {
    EXPECT_EQ(buffer[index], L'#') << "written behind the capacity at " << index;
  }
  return std::wstring(buffer.data(), length);
}

std::wstring resolve(const std::wstring &path, size_t capacity = 4097) {
  return run_in_place(resolve_final_path, path, capacity);
}

std::wstring shorten(const std::wstring &path, size_t capacity = 4097) {
  return run_in_place(shorten_directory_part, path, capacity);
}

std::wstring long_form(const std::wstring &path) {
  wchar_t buffer[4096];
  DWORD length = GetLongPathNameW(path.c_str(), buffer, 4096);
  return length == 0 || length >= 4096 ? std::wstring() : std::wstring(buffer, length);
}

std::wstring upper(std::wstring text) {
  for (wchar_t &unit : text) unit = towupper(unit);
  return text;
}

// An 8.3 name: at most eight units, optionally a dot and at most three more, no spaces.
bool is_short_component(const std::wstring &name) {
  size_t dot = name.find(L'.');
  std::wstring base = name.substr(0, dot);
  std::wstring extension = dot == std::wstring::npos ? L"" : name.substr(dot + 1);
  return !base.empty() && base.size() <= 8 && extension.size() <= 3 &&
         name.find(L' ') == std::wstring::npos;
}

class PathNormalizeTest : public ::testing::Test {
 protected:
  // The label holds a space, so it has a short form of its own.
  PathNormalizeTest() : scratch_(L"scratch normalize", program_directory()) {}
  const std::wstring &root() const { return scratch_.path(); }
  ScratchDirectory scratch_;
};
using PathNormalizeDeathTest = PathNormalizeTest;

// --- resolve_final_path -----------------------------------------------------------------------

TEST(FinalPathPrefix, OnlyDriveAndUncFormsLoseTheirPrefix) {
  const struct {
    const wchar_t *path;
    const wchar_t *result;
  } cases[] = {
      {L"\\\\?\\C:\\Apps\\x.exe", L"C:\\Apps\\x.exe"},
      {L"\\\\?\\C:", L"C:"},
      {L"\\\\?\\UNC\\server\\share\\x.exe", L"\\\\server\\share\\x.exe"},
      {L"\\\\?\\UNC\\", L"\\\\"},
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\x.exe",
       L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\x.exe"},
      {L"\\\\?\\unc\\server\\share\\x.exe", L"\\\\?\\unc\\server\\share\\x.exe"},
      {L"\\\\?\\GLOBALROOT\\Device\\x", L"\\\\?\\GLOBALROOT\\Device\\x"},
      {L"\\\\?\\C", L"\\\\?\\C"},
      {L"\\\\?\\", L"\\\\?\\"},
      {L"\\\\.\\C:\\x", L"\\\\.\\C:\\x"},
      {L"C:\\Apps\\x.exe", L"C:\\Apps\\x.exe"},
      {L"", L""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(narrow(c.path));
    wchar_t buffer[128];
    wcscpy(buffer, c.path);
    remove_final_path_prefix(buffer);
    EXPECT_STREQ(buffer, c.result);
  }
}

TEST_F(PathNormalizeTest, ExistingFileResolvesToItsDriveForm) {
  std::wstring file = scratch_.create_file(L"Long File Name.txt");
  const std::wstring inputs[] = {
      file,
      L"\\\\?\\" + file,
      upper(file),  // the file system's own spelling comes back
      root() + L"\\sub\\..\\Long File Name.txt",
  };
  for (const std::wstring &input : inputs) {
    SCOPED_TRACE(narrow(input));
    EXPECT_EQ(resolve(input), file);
  }
}

TEST_F(PathNormalizeTest, PathsThatDoNotOpenStayExactlyAsGiven) {
  const std::wstring inputs[] = {
      root() + L"\\missing.txt",
      L"\\\\?\\" + root() + L"\\missing.txt",
      L"\\\\?\\UNC\\nowhere-server\\share\\missing.txt",
      L"missing relative.txt",
      L"",
  };
  for (const std::wstring &input : inputs) {
    SCOPED_TRACE(narrow(input));
    EXPECT_EQ(resolve(input), input);
  }
}

// The platform reports the final path with its "\\?\" prefix; that text and its terminator must
// fit the capacity even though the prefix is removed afterwards.
TEST_F(PathNormalizeTest, FinalPathOfCapacityMinusOneUnitsFits) {
  std::wstring file = scratch_.create_file(L"f.txt");
  size_t reported = 4 + file.size();
  EXPECT_EQ(resolve(file, reported + 1), file);
}

TEST_F(PathNormalizeDeathTest, FinalPathOfCapacityUnitsAborts) {
  std::wstring file = scratch_.create_file(L"f.txt");
  size_t reported = 4 + file.size();
  EXPECT_ABORTS(resolve(file, reported));
}

// --- shorten_directory_part -------------------------------------------------------------------

TEST_F(PathNormalizeTest, DirectoryPartTakesItsShortFormAndTheFileKeepsItsName) {
  std::wstring directory = scratch_.create_directory(L"Long Directory Name");
  std::wstring file = scratch_.create_file(L"Long Directory Name\\Long File Name.txt");
  std::wstring result = shorten(file);
  size_t cut = result.rfind(L'\\');
  ASSERT_NE(cut, std::wstring::npos);
  std::wstring short_directory = result.substr(0, cut);
  EXPECT_EQ(result.substr(cut + 1), L"Long File Name.txt");
  EXPECT_NE(short_directory, directory);
  EXPECT_TRUE(is_short_component(short_directory.substr(short_directory.rfind(L'\\') + 1)))
      << narrow(result);
  EXPECT_EQ(long_form(short_directory), directory) << narrow(result);

  // A trailing backslash: the directory is shortened and the backslash comes back.
  EXPECT_EQ(shorten(directory + L"\\"), short_directory + L"\\");
}

TEST_F(PathNormalizeTest, PathWithoutBackslashIsShortenedAsAWhole) {
  scratch_.create_file(L"Long Name.exe");
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(root().c_str()));
  std::wstring result = shorten(L"Long Name.exe");
  SetCurrentDirectoryW(previous);
  EXPECT_TRUE(is_short_component(result)) << narrow(result);
  EXPECT_EQ(result.find(L'\\'), std::wstring::npos);
  SetCurrentDirectoryW(root().c_str());
  EXPECT_EQ(long_form(result), L"Long Name.exe");
  SetCurrentDirectoryW(previous);
}

TEST_F(PathNormalizeTest, PathsWithoutShortFormStayUnchanged) {
  const std::wstring inputs[] = {
      L"",
      root() + L"\\Missing Dir\\x.exe",
      root() + L"\\Missing Dir\\",
      L"Missing Name Without Backslash.exe",
  };
  for (const std::wstring &input : inputs) {
    SCOPED_TRACE(narrow(input));
    EXPECT_EQ(shorten(input), input);
  }
}

TEST_F(PathNormalizeTest, AlreadyShortPathFitsAtCapacityPlusOne) {
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring path = std::wstring(system, length) + L"\\kernel32.dll";
  ASSERT_EQ(long_form(path.substr(0, path.rfind(L'\\'))), std::wstring(system, length));
  wchar_t short_system[MAX_PATH];
  ASSERT_EQ(GetShortPathNameW(system, short_system, MAX_PATH), length)
      << "the system directory must already be in short form for this case";
  EXPECT_EQ(shorten(path, path.size() + 1), std::wstring(short_system) + L"\\kernel32.dll");
}

// --- shorten_directory_part with scripted short-name answers ------------------------------------

// Answers for the short-name query: the size the first query reports, and what the second
// query writes and returns.
struct ScriptedAnswer {
  unsigned long size;
  const wchar_t *text;
  unsigned long written;
};
ScriptedAnswer scripted;

unsigned long __stdcall scripted_query(const wchar_t *, wchar_t *buffer, unsigned long length) {
  if (buffer == NULL || length == 0) {
    return scripted.size;
  }
  if (scripted.text != NULL) {
    wcsncpy(buffer, scripted.text, length);
  }
  return scripted.written;
}

class ScopedShortPathQuery {
 public:
  explicit ScopedShortPathQuery(ScriptedAnswer answer) {
    scripted = answer;
    set_short_path_query(scripted_query);
  }
  ~ScopedShortPathQuery() { set_short_path_query(NULL); }
};

TEST(ShortenScripted, SecondQueryFailingLeavesTheDirectoryPartAndReattachesTheName) {
  // The directory vanished between the two queries: the second reports 0 and writes nothing.
  ScopedShortPathQuery query({12, NULL, 0});
  EXPECT_EQ(shorten(L"C:\\Some Long Dir\\Long File.exe"), L"C:\\Some Long Dir\\Long File.exe");
  EXPECT_EQ(shorten(L"No Backslash.exe"), L"No Backslash.exe");
}

TEST(ShortenScripted, ShortFormAndNameThatExactlyFitAreUsed) {
  // "ABCDEFGHIJ\comp" is 15 units: capacity 16 holds it.
  ScopedShortPathQuery query({11, L"ABCDEFGHIJ", 10});
  EXPECT_EQ(shorten(L"d\\comp", 16), L"ABCDEFGHIJ\\comp");
  EXPECT_EQ(shorten(L"d", 11), L"ABCDEFGHIJ");
}

TEST(ShortenScriptedDeathTest, AnswersThatDoNotFitAbort) {
  EXPECT_ABORTS({
    // The second query reports more than the first promised.
    ScopedShortPathQuery query({11, L"ABCDEFGHIJ", 12});
    shorten(L"d\\comp", 64);
  });
  EXPECT_ABORTS({
    // The short form alone is longer than the capacity allows.
    ScopedShortPathQuery query({11, L"ABCDEFGHIJ", 10});
    shorten(L"d", 10);
  });
  EXPECT_ABORTS({
    // The short form fits, the re-attached name does not.
    ScopedShortPathQuery query({11, L"ABCDEFGHIJ", 10});
    shorten(L"d\\comp", 15);
  });
}

}  // namespace
