// Long paths, names and the path checks of held handles.
#include <gtest/gtest.h>

#include <string>

#include "launcher/held/held_path.h"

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

}  // namespace
