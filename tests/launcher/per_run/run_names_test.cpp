// The per-run target directory's name form.
#include <gtest/gtest.h>

#include "launcher/per_run/run_names.h"
#include "launcher_test_support.h"

namespace {

// The per-run target directory's name: only names a run can have are a sweep's candidates.
TEST(RunNames, TargetDirectoryNameForm) {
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

}  // namespace
