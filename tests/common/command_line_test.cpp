// The quoting of one command-line element (common/command_line.h): the documented table, the
// line's capacity, and a seeded random round trip through CommandLineToArgvW.
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <wchar.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/quoting_table.h"
#include "tests/support/windows_files.h"
#include "tests/support/windows_process.h"

namespace {

// The longest command line Windows takes, terminator included: the launcher's child line has
// this capacity too.
constexpr size_t line_capacity = 32768;

std::wstring appended(const std::wstring &element, const std::wstring &before = L"") {
  wchar_t line[line_capacity];
  wcscpy(line, before.c_str());
  append_command_line_element(line, line_capacity, element.c_str());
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
  std::wstring long_element(line_capacity - 2, L'a');
  EXPECT_EQ(long_element + L"b", appended(L"b", long_element));  // 32,767 units fit
  EXPECT_ABORTS(appended(L"bc", long_element));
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
  wchar_t line[line_capacity] = L"";
  for (size_t i = 0; i < elements.size(); i++) {
    if (i > 0) wcscat(line, L" ");
    append_command_line_element(line, line_capacity, elements[i].c_str());
  }
  std::vector<std::wstring> back = split_command_line(line);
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

}  // namespace
