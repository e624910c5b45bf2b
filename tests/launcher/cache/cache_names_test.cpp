// The name forms of the cache's folders.
#include <gtest/gtest.h>

#include <windows.h>

#include "common/variables.h"
#include "launcher/cache/cache_names.h"
#include "launcher_test_support.h"

namespace {

// The cache's entry and staging names: what its sweep takes for its own, and the staging names
// a start composes, fresh each time.
TEST(CacheNames, CacheEntryAndStagingNameForms) {
  const wchar_t *entry = L"0123456789abcdef0123456789abcdef";
  struct {
    const wchar_t *name;
    bool entry;
    bool staging;
    uint64_t process_id;
  } cases[] = {
      {entry, true, false, 0},
      {L"0123456789abcdef0123456789abcdef_42_AbC-_dEf012", false, true, 42},
      {L"0123456789abcdef0123456789abcdef_4294967328_AbC-_dEf012", false, true, 4294967328ull},
      {L"0123456789ABCDEF0123456789abcdef", false, false, 0},                       // upper case
      {L"0123456789abcdef0123456789abcde", false, false, 0},                        // 31 digits
      {L"0123456789abcdef0123456789abcdef0", false, false, 0},                      // 33
      {L"0123456789abcdef0123456789abcdef__AbC-_dEf012", false, false, 0},          // no ID
      {L"0123456789abcdef0123456789abcdef_12345678901_AbC-_dEf012", false, false, 0},  // 11 digits
      {L"0123456789abcdef0123456789abcdef_42_AbC-_dEf01", false, false, 0},         // 10 token units
      {L"0123456789abcdef0123456789abcdef_42_AbC-_dEf012x", false, false, 0},
      {L"0123456789abcdef0123456789abcdef_42_AbC-_dEf01.", false, false, 0},
      {L"onefile_42_123456_AbC-_dEf012", false, false, 0},
      {L"", false, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(narrow(c.name));
    EXPECT_EQ(c.entry, is_cache_entry_name(c.name));
    uint64_t process_id = 0;
    EXPECT_EQ(c.staging, is_cache_staging_name(c.name, &process_id));
    if (c.staging) EXPECT_EQ(c.process_id, process_id);
  }

  unsigned char digest[16];
  for (int i = 0; i < 16; i++) digest[i] = (unsigned char)(0x10 * i + i);
  wchar_t name[CACHE_ENTRY_NAME_LENGTH + 1];
  compose_cache_entry_name(digest, name);
  EXPECT_STREQ(L"00112233445566778899aabbccddeeff", name);

  wchar_t first[CACHE_STAGING_NAME_LENGTH + 1], second[CACHE_STAGING_NAME_LENGTH + 1];
  ASSERT_TRUE(compose_cache_staging_name(entry, first, CACHE_STAGING_NAME_LENGTH + 1));
  ASSERT_TRUE(compose_cache_staging_name(entry, second, CACHE_STAGING_NAME_LENGTH + 1));
  uint64_t process_id = 0;
  EXPECT_TRUE(is_cache_staging_name(first, &process_id)) << narrow(first);
  EXPECT_EQ(GetCurrentProcessId(), process_id);
  EXPECT_NE(std::wstring(first), std::wstring(second)) << "each staging name draws a fresh token";
  EXPECT_FALSE(compose_cache_staging_name(entry, first, 40)) << "a name that does not fit";
}

// A staging name's token is drawn for it alone: an exported {RANDOM} (the value a per-run
// parent hands its child) is neither taken for the token nor removed.
TEST(CacheNames, AStagingNameLeavesTheExportedRandomValueAlone) {
  const wchar_t *entry = L"0123456789abcdef0123456789abcdef";
  const wchar_t *exported = L"AbC-_dEf012";
  ASSERT_TRUE(SetEnvironmentVariableW(OMBRIX_ONEFILE_RANDOM_VARIABLE_W, exported));
  wchar_t name[CACHE_STAGING_NAME_LENGTH + 1];
  ASSERT_TRUE(compose_cache_staging_name(entry, name, CACHE_STAGING_NAME_LENGTH + 1));
  wchar_t after[32] = L"";
  DWORD length = GetEnvironmentVariableW(OMBRIX_ONEFILE_RANDOM_VARIABLE_W, after, 32);
  SetEnvironmentVariableW(OMBRIX_ONEFILE_RANDOM_VARIABLE_W, NULL);
  EXPECT_EQ(11u, length);
  EXPECT_STREQ(exported, after);
  std::wstring token = std::wstring(name).substr(std::wstring(name).rfind(L'_') + 1);
  EXPECT_NE(std::wstring(exported), token) << narrow(name);
}

}  // namespace
