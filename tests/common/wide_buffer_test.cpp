// Bounded copies: what fits is copied and terminated, what does not fit aborts.
#include "common/wide_buffer.h"

#include <gtest/gtest.h>
#include <wchar.h>

#include "tests/support/windows_process.h"

TEST(WideBuffer, LengthCountsUnitsBeforeTheTerminator) {
  EXPECT_EQ(wide_length(L""), 0u);
  EXPECT_EQ(wide_length(L"abc"), 3u);
  EXPECT_EQ(wide_length(L"a\0b"), 1u);
}

TEST(WideBuffer, CopyUsesAtMostCapacityMinusOneUnits) {
  wchar_t buffer[8];
  wmemset(buffer, L'#', 8);
  bounded_copy(buffer, 4, L"abc");
  EXPECT_STREQ(buffer, L"abc");
  EXPECT_EQ(buffer[4], L'#') << "nothing written past the capacity";
  bounded_copy(buffer, 1, L"");
  EXPECT_STREQ(buffer, L"");
}

TEST(WideBuffer, AppendAndAppendUnitsExtendTheText) {
  wchar_t buffer[8] = L"ab";
  bounded_append(buffer, 6, L"cd");
  EXPECT_STREQ(buffer, L"abcd");
  bounded_append_units(buffer, 6, L"efgh", 1);
  EXPECT_STREQ(buffer, L"abcde");
  bounded_append_units(buffer, 6, L"xyz", 0);
  EXPECT_STREQ(buffer, L"abcde");
}

TEST(WideBufferDeathTest, OverflowAborts) {
  // One case per way of overflowing: each needs exactly one unit more than the capacity.
  EXPECT_ABORTS({
    wchar_t buffer[8];
    bounded_copy(buffer, 3, L"abc");
  });
  EXPECT_ABORTS({
    wchar_t buffer[8];
    bounded_copy(buffer, 0, L"");
  });
  EXPECT_ABORTS({
    wchar_t buffer[8] = L"ab";
    bounded_append(buffer, 4, L"cd");
  });
  EXPECT_ABORTS({
    wchar_t buffer[8] = L"abc";
    bounded_append_units(buffer, 4, L"d", 1);
  });
  EXPECT_ABORTS({
    // A huge count must not wrap around the capacity test.
    wchar_t buffer[8] = L"a";
    bounded_append_units(buffer, 8, L"b", (size_t)-1);
  });
}
