// Long paths, names and the path checks of held handles.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "launcher/held/held_path.h"
#include "launcher_test_support.h"

namespace {

TEST(ComposeLongPath, Forms) {
  struct {
    const wchar_t *path;
    const wchar_t *long_path;
  } cases[] = {
      {L"C:\\Temp\\onefile_1", L"\\\\?\\C:\\Temp\\onefile_1"},
      {L"\\\\server\\share\\t", L"\\\\?\\UNC\\server\\share\\t"},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
  };
  for (const auto &c : cases) {
    wchar_t out[64];
    ASSERT_TRUE(compose_long_path(out, 64, c.path));
    EXPECT_EQ(std::wstring(c.long_path), out);
  }
  wchar_t small[8];
  EXPECT_FALSE(compose_long_path(small, 8, L"C:\\abcd"));  // 8 units and the zero do not fit
  EXPECT_EQ(L'\0', small[0]);
}

// Names compare as the file system compares them: ordinal, any letter case, whole length.
TEST(SameName, Cases) {
  struct {
    const wchar_t *a;
    const wchar_t *b;
    bool same;
  } cases[] = {
      {L"main.dll", L"main.dll", true},
      {L"main.dll", L"MAIN.DLL", true},
      {L"\u00e9t\u00e9", L"\u00c9T\u00c9", true},  // beyond ASCII, the file system's upper-casing
      {L"main.dll", L"main.dl", false},
      {L"main.dl", L"main.dll", false},
      {L"a", L"b", false},
      {L"strasse", L"stra\u00dfe", false},  // ordinal: no linguistic equivalence
      {L"", L"", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.same, same_name(c.a, wcslen(c.a), c.b, wcslen(c.b))) << narrow(c.a) << " / " << narrow(c.b);
  }
  // Lengths are the caller's: a prefix given as the whole compares as the whole.
  EXPECT_TRUE(same_name(L"main.dll", 4, L"MAIN", 4));
}

// The walk's check: the reported path is the root's followed by the walked part, nothing more
// or less.
TEST(IsPathBelow, Cases) {
  const std::wstring root = L"\\Users\\me\\cache\\0123";
  struct {
    const char *what;
    std::wstring reported;
    std::wstring below;
    bool is_below;
  } cases[] = {
      {"exact", root + L"\\a\\b.txt", L"\\a\\b.txt", true},
      {"other case", L"\\USERS\\ME\\Cache\\0123\\A\\B.TXT", L"\\a\\b.txt", true},
      {"elsewhere", L"\\Users\\me\\other\\0123\\a\\b.txt", L"\\a\\b.txt", false},
      {"other file", root + L"\\a\\c.txt", L"\\a\\b.txt", false},
      {"deeper", root + L"\\x\\a\\b.txt", L"\\a\\b.txt", false},
      {"shorter", root + L"\\b.txt", L"\\a\\b.txt", false},
      {"longer", root + L"\\a\\b.txt2", L"\\a\\b.txt", false},
      {"the root itself", root, L"", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.is_below, is_path_below(c.reported.c_str(), c.reported.size(), root.c_str(), root.size(),
                                        c.below.c_str(), c.below.size()))
        << c.what;
  }
}

// A handle is named by a path when its own path on the volume is its parent's followed by the
// path's last name: another file's path, a path of a folder above, or one too short to have a
// parent is not.
TEST(IsNamedByPath, Cases) {
  ScratchDirectory scratch(L"lt_named");
  ASSERT_TRUE(CreateDirectoryW((scratch / L"dir").c_str(), NULL));
  ASSERT_TRUE(write_file(scratch / L"dir\\file.txt", "x"));
  ASSERT_TRUE(write_file(scratch / L"dir\\other.txt", "y"));
  HANDLE file = CreateFileW((scratch / L"dir\\file.txt").c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  struct {
    const char *what;
    std::wstring path;
    bool named;
  } cases[] = {
      {"its path", L"\\\\?\\" + scratch / L"dir\\file.txt", true},
      {"its path in upper case", L"\\\\?\\" + scratch / L"DIR\\FILE.TXT", true},
      {"another file's", L"\\\\?\\" + scratch / L"dir\\other.txt", false},
      {"its folder's", L"\\\\?\\" + scratch / L"dir", false},
      {"a missing parent", L"\\\\?\\" + scratch / L"none\\file.txt", false},
      {"no parent", L"file.txt", false},
  };
  static VolumePathBuffer scratch_buffer;
  for (auto &c : cases) {
    std::wstring path = c.path;
    wchar_t volume_path[1024];
    size_t volume_length = 0;
    EXPECT_EQ(c.named, is_named_by_path(file, &path[0], path.size(), volume_path, 1024, &volume_length,
                                        &scratch_buffer))
        << c.what;
    EXPECT_EQ(c.path, path) << c.what << ": the path is restored";
  }
  CloseHandle(file);
}

}  // namespace
