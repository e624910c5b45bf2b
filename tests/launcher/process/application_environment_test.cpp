// The environment handed on to the child and to the application (application_environment.h).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "launcher/process/application_environment.h"
#include "launcher/process/own_module.h"
#include "launcher_test_support.h"

namespace {

const wchar_t MARKER[] = L"OMBRIX_ONEFILE_PARENT";
const wchar_t CHILD_MARK[] = L"OMBRIX_ONEFILE_CHILD_MARK";
const wchar_t DIRECTORY[] = L"OMBRIX_ONEFILE_DIRECTORY";
const wchar_t ARGV0[] = L"OMBRIX_ORIGINAL_ARGV0";
const wchar_t *const SPEC_VALUES[] = {L"OMBRIX_ONEFILE_START", L"OMBRIX_ONEFILE_TIME_US", L"OMBRIX_ONEFILE_RANDOM"};

std::wstring own_id() { return std::to_wstring(GetCurrentProcessId()); }

bool present(const wchar_t *name) {
  bool is_set = false;
  get_variable(name, &is_set);
  return is_set;
}

// Each test leaves the variables it touches unset.
class ApplicationEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_launcher_state();
    for (const wchar_t *name : SPEC_VALUES) set_variable(name, L"inherited");
    set_variable(MARKER, L"12345");
  }
  void TearDown() override {
    for (const wchar_t *name : {MARKER, CHILD_MARK, DIRECTORY, ARGV0}) set_variable(name, NULL);
    for (const wchar_t *name : SPEC_VALUES) set_variable(name, NULL);
    reset_launcher_state();
  }
};

TEST_F(ApplicationEnvironmentTest, PrepareParentEnvironmentClearsTheSpecValuesAndMarksThisProcess) {
  prepare_parent_environment();
  for (const wchar_t *name : SPEC_VALUES) EXPECT_FALSE(present(name)) << narrow(name);
  EXPECT_EQ(own_id(), get_variable(MARKER));
  EXPECT_EQ(own_id(), get_variable(CHILD_MARK));
}

// A run from the cache hands the application the two variables and nothing that would make a
// start of this exe by the application take itself for a child: no marker, no spec values.
TEST_F(ApplicationEnvironmentTest, TheCachesApplicationGetsItsVariablesAndNoMarkerOrSpecValues) {
  prepare_application_environment(L"as typed.exe");
  EXPECT_FALSE(present(MARKER));
  for (const wchar_t *name : SPEC_VALUES) EXPECT_FALSE(present(name)) << narrow(name);
  EXPECT_EQ(L"as typed.exe", get_variable(ARGV0));
  std::wstring directory = get_variable(DIRECTORY);
  EXPECT_FALSE(directory.empty());
  EXPECT_EQ(std::wstring::npos, directory.find(L".exe")) << narrow(directory) << ": the directory, not the file";
}

// A child's argument 0 may be missing: the variable is then empty, not left as inherited.
TEST_F(ApplicationEnvironmentTest, WithoutArgumentZeroTheOriginalArgv0IsEmpty) {
  set_variable(ARGV0, L"inherited");
  export_application_variables(NULL);
  bool is_set = false;
  std::wstring value = get_variable(ARGV0, &is_set);
  EXPECT_TRUE(value.empty()) << narrow(value);
}

}  // namespace
