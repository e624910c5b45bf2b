// The child's command line: the quoting of one element, a seeded random round trip through
// CommandLineToArgvW, and build_child_command_line on real command lines.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <stdlib.h>

#include <random>

#include "launcher/process/child_launch.h"
#include "launcher/process/command_line.h"
#include "launcher/process/own_module.h"
#include "common/capacities.h"
#include "import_hooks.h"
#include "launcher_test_support.h"
#include "tests/support/quoting_table.h"

namespace {

std::wstring appended(const std::wstring &element, const std::wstring &before = L"") {
  wchar_t line[COMMAND_LINE_CAPACITY];
  wcscpy(line, before.c_str());
  append_command_line_element(line, COMMAND_LINE_CAPACITY, element.c_str());
  return line;
}

// The table kept above append_command_line_element, plus the characters that call for quoting
// and runs of backslashes before a quote and at the end.
TEST(QuotingTest, Table) {
  for (const QuotingRow &row : documented_quoting_rows) {
    EXPECT_EQ(std::wstring(row.text), appended(row.element)) << narrow(row.element);
    EXPECT_EQ(L"x " + std::wstring(row.text), appended(row.element, L"x ")) << "appends to what is there";
  }
  struct {
    const wchar_t *element;
    const wchar_t *text;
  } cases[] = {
      {L"a\tb", L"\"a\tb\""},
      {L"a\nb", L"\"a\nb\""},
      {L"a\vb", L"\"a\vb\""},
      {L"\"", L"\"\\\"\""},
      {L"\\\\\"", L"\"\\\\\\\\\\\"\""},
      {L"x y\\\\", L"\"x y\\\\\\\\\""},
      {L"*?", L"*?"},
      {L"a\\\\", L"a\\\\"},
      {L"\x00e9t\x00e9 \x6587", L"\"\x00e9t\x00e9 \x6587\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(std::wstring(c.text), appended(c.element)) << narrow(c.element);
    EXPECT_EQ(L"x " + std::wstring(c.text), appended(c.element, L"x ")) << "appends to what is there";
  }
}

TEST(QuotingTest, ALineThatWouldNotFitAborts) {
  std::wstring long_element(COMMAND_LINE_CAPACITY - 2, L'a');
  EXPECT_EQ(long_element + L"b", appended(L"b", long_element));  // 32,767 units fit
  EXPECT_ABORTS(appended(L"bc", long_element));
}

std::vector<std::wstring> split(const std::wstring &line) {
  int count = 0;
  wchar_t **elements = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> result;
  for (int i = 0; elements != NULL && i < count; i++) result.push_back(elements[i]);
  LocalFree(elements);
  return result;
}

std::vector<std::wstring> random_vector(unsigned seed) {
  static const wchar_t *pieces[] = {
      L" ", L"  ", L"\t", L"\"", L"\"\"", L"\\", L"\\\\", L"\\\\\\", L"\\\"", L"\\\\\"",
      L"a", L"bc", L"x y", L"*", L"?", L"*.txt", L"\x00e9", L"\x6587\x4ef6", L"\x03a9",
      L"\xd83d\xde00", L"C:\\dir\\", L"=", L"-", L"'",
  };
  std::mt19937 random(seed);
  std::vector<std::wstring> elements;
  int count = 1 + (int)(random() % 6);
  for (int i = 0; i < count; i++) {
    std::wstring element;
    int length = (int)(random() % 7);  // 0: an empty element
    for (int j = 0; j < length; j++) element += pieces[random() % (sizeof pieces / sizeof *pieces)];
    if (random() % 4 == 0) element.append(1 + random() % 3, L'\\');  // backslashes at the end
    elements.push_back(element);
  }
  return elements;
}

// Element 0 is an image path (with or without a blank); every further element is drawn at
// random. The built line must split back into exactly the same elements.
bool round_trip(unsigned seed, std::wstring *report) {
  std::vector<std::wstring> elements = random_vector(seed);
  elements.insert(elements.begin(), seed % 2 ? L"C:\\Program Files\\Ombrix App\\app.exe"
                                             : L"C:\\ombrix\\app.exe");
  wchar_t line[COMMAND_LINE_CAPACITY] = L"";
  for (size_t i = 0; i < elements.size(); i++) {
    if (i > 0) wcscat(line, L" ");
    append_command_line_element(line, COMMAND_LINE_CAPACITY, elements[i].c_str());
  }
  std::vector<std::wstring> back = split(line);
  if (back == elements) return true;
  *report = L"seed " + std::to_wstring(seed) + L" (replay with OMBRIX_SEED=" +
            std::to_wstring(seed) + L"): line [" + line + L"]";
  for (const std::wstring &element : elements) *report += L" <" + element + L">";
  return false;
}

TEST(QuotingTest, RandomVectorsSplitBackUnchanged) {
  const char *replay = getenv("OMBRIX_SEED");
  if (replay != NULL) {
    std::wstring report;
    EXPECT_TRUE(round_trip((unsigned)strtoul(replay, NULL, 10), &report)) << narrow(report);
    return;
  }
  int failures = 0;
  for (unsigned seed = 1; seed <= 1000 && failures < 5; seed++) {
    std::wstring report;
    if (!round_trip(seed, &report)) {
      failures++;
      ADD_FAILURE() << narrow(report);
    }
  }
}

class BuildCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_launcher_state(); }
  void TearDown() override { reset_launcher_state(); }
};

// This program's own command line, with element 0 replaced by the module path as read.
TEST_F(BuildCommandLineTest, ReplacesElementZeroAndKeepsTheRest) {
  std::vector<std::wstring> own = split(GetCommandLineW());
  std::vector<std::wstring> expected = own;
  expected[0] = helper_path(L"launcher_tests.exe");
  EXPECT_EQ(expected, split(build_child_command_line()));

  const wchar_t image[] = L"C:\\Program Files\\Ombrix Test\\launcher.exe";
  ASSERT_TRUE(install_import_hooks());
  set_module_path_override(image, NULL);
  read_module_path();
  set_module_path_override(NULL, NULL);
  std::wstring line = build_child_command_line();
  EXPECT_EQ(0u, line.find(L"\"C:\\Program Files\\Ombrix Test\\launcher.exe\""));
  expected[0] = image;
  EXPECT_EQ(expected, split(line));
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
  std::vector<std::wstring> elements = split(build_child_command_line());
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
  EXPECT_EQ(expected, split(built));
}

}  // namespace
