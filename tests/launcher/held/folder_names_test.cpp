// The name forms of the directories the launcher makes.
#include <gtest/gtest.h>

#include "launcher/held/folder_names.h"
#include "launcher_test_support.h"

namespace {

// The per-run target directory's name: only names a run can have are a sweep's candidates.
TEST(FolderNames, TargetDirectoryNameForm) {
  struct {
    const wchar_t *name;
    bool candidate;
  } cases[] = {
      {L"onefile_4242_123456_AbC-_dEf012", true},
      {L"onefile_1_000000_ABCDEFGHIJK", true},
      {L"onefile_4294967295_999999_zzzzzzzzzzz", true},
      {L"onefile_12345678901_123456_AbC-_dEf012", false},  // 11 digits: no process ID
      {L"onefile__123456_AbC-_dEf012", false},
      {L"onefile_42_12345_AbC-_dEf012", false},             // 5 digits of microseconds
      {L"onefile_42_123456_AbC-_dEf01", false},             // 10 token characters
      {L"onefile_42_123456_AbC-_dEf0123", false},           // 12
      {L"onefile_42_123456_AbC-_dEf01.", false},            // outside the token alphabet
      {L"Onefile_42_123456_AbC-_dEf012", false},
      {L"onefile_42_123456_AbC-_dEf012.old", false},
      {L"onefile_not_a_run", false},
      {L"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(c.candidate, is_target_directory_name(c.name)) << narrow(c.name);

  // The ID a name carries, read in 64 bits: ten digits can name more than any process ID.
  EXPECT_EQ(4242u, target_directory_process_id(L"onefile_4242_123456_AbC-_dEf012"));
  EXPECT_EQ(4294967328ull, target_directory_process_id(L"onefile_4294967328_123456_AbC-_dEf012"));
  wchar_t claimed[64];
  EXPECT_TRUE(compose_claimed_name(L"onefile_4242_123456_AbC-_dEf012", 7, claimed, 64));
  EXPECT_STREQ(L"onefile_7_123456_AbC-_dEf012", claimed);
  EXPECT_FALSE(compose_claimed_name(L"onefile_not_a_run", 7, claimed, 64));
}

// The cache's entry and staging names: what its sweep takes for its own, and the staging names
// a start composes, fresh each time.
TEST(FolderNames, CacheEntryAndStagingNameForms) {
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

}  // namespace
