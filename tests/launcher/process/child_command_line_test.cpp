// The child's command line: build_child_command_line on real command lines (the quoting of
// one element is tested beside it, tests/common/command_line_test.cpp).
#include <gtest/gtest.h>

#include <windows.h>
#include <stdlib.h>

#include "launcher/process/child_launch.h"
#include "launcher/process/own_module.h"
#include "common/capacities.h"
#include "import_hooks.h"
#include "launcher_test_support.h"

namespace {

class BuildCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_launcher_state(); }
  void TearDown() override { reset_launcher_state(); }
};

// This program's own command line, with element 0 replaced by the module path as read.
TEST_F(BuildCommandLineTest, ReplacesElementZeroAndKeepsTheRest) {
  std::vector<std::wstring> own = split_command_line(GetCommandLineW());
  std::vector<std::wstring> expected = own;
  expected[0] = helper_path(L"launcher_tests.exe");
  EXPECT_EQ(expected, split_command_line(build_child_command_line()));

  const wchar_t image[] = L"C:\\Program Files\\Ombrix Test\\launcher.exe";
  ASSERT_TRUE(install_import_hooks());
  set_module_path_override(image, NULL);
  read_module_path();
  set_module_path_override(NULL, NULL);
  std::wstring line = build_child_command_line();
  EXPECT_EQ(0u, line.find(L"\"C:\\Program Files\\Ombrix Test\\launcher.exe\""));
  expected[0] = image;
  EXPECT_EQ(expected, split_command_line(line));
}

// The module path as the system answers the start's one query (through the import table seam):
// one that cannot be read, or that the system cut, leaves no child to start and the process
// aborts. A cut name would start whatever file bears it: lower-rights code can plant one in a
// folder it writes, the exe's own folder for one. The longest path that fits is started whole.
TEST_F(BuildCommandLineTest, AModulePathThatCannotBeReadOrWasCutAborts) {
  ASSERT_TRUE(install_import_hooks());
  const std::wstring prefix = L"C:\\" + std::wstring(4000, L'l');
  const std::wstring fitting = prefix + std::wstring(PATH_CAPACITY - 1 - prefix.size() - 13, L'f') + L"\\launcher.exe";
  ASSERT_EQ(fitting.size(), PATH_CAPACITY - 1u);
  const std::wstring one_too_long = L"C:\\l" + fitting.substr(3);
  ASSERT_EQ(one_too_long.size(), PATH_CAPACITY + 0u);
  const std::wstring far_too_long = L"C:\\" + std::wstring(4200, L'l') + L"\\launcher.exe";
  for (const std::wstring *path : {&one_too_long, &far_too_long}) {
    SCOPED_TRACE(path->size());
    EXPECT_ABORTS({
      set_module_path_override(path->c_str(), NULL);
      reset_launcher_state();
      build_child_command_line();
      exit(0);
    });
  }
  EXPECT_ABORTS({
    set_module_path_override(L"", NULL);
    reset_launcher_state();
    build_child_command_line();
    exit(0);
  });

  set_module_path_override(fitting.c_str(), NULL);
  reset_launcher_state();
  std::vector<std::wstring> elements = split_command_line(build_child_command_line());
  set_module_path_override(NULL, NULL);
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(fitting, elements[0]);
}

// Started by a bare file name from its own directory, whose name has a blank: element 0 is the
// full module file name, quoted; the other elements come back as they were passed.
TEST_F(BuildCommandLineTest, ABareNameBecomesTheFullModulePath) {
  ScratchDirectory scratch(L"lt_bare");
  std::wstring directory = scratch / L"dir with blank";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), NULL));
  std::wstring copy = directory + L"\\bareprobe.exe";
  ASSERT_TRUE(CopyFileW(helper_path(L"launcher_probe.exe").c_str(), copy.c_str(), FALSE));

  std::vector<std::wstring> arguments = {L"cmdline", L"a b", L"", L"c\\", L"x*?",
                                         L"q\"uote", L"\x00fc\x6587", L"tail\\\\"};
  std::wstring line = L"bareprobe.exe";
  for (const std::wstring &argument : arguments) line += L" " + quote_argument(argument);
  // A bare name is searched for in the starting process's current directory.
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(directory.c_str()));
  ProcessResult run = run_process(L"", line, {}, directory);
  SetCurrentDirectoryW(previous);
  ASSERT_TRUE(run.started) << GetLastError();
  ASSERT_EQ(0u, run.exit_code);
  std::wstring built((const wchar_t *)run.out.data(), run.out.size() / sizeof(wchar_t));
  EXPECT_EQ(0u, built.find(L"\"" + copy + L"\" ")) << narrow(built);
  std::vector<std::wstring> expected = arguments;
  expected.insert(expected.begin(), copy);
  EXPECT_EQ(expected, split_command_line(built));
}

}  // namespace
