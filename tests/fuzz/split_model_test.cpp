// The command-line split model (argv_split.h) against the system's CommandLineToArgvW, on the
// target: random lines over the characters that matter to splitting. The fuzzers and the
// host tests trust the model; this is what earns that trust.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/argv_split.h"

namespace {

std::vector<std::wstring> system_split(const std::wstring &line) {
  int count = 0;
  wchar_t **elements = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  if (elements == nullptr) return out;
  for (int i = 0; i < count; i++) out.push_back(elements[i]);
  LocalFree(elements);
  return out;
}

TEST(SplitModel, MatchesCommandLineToArgvW) {
  const wchar_t alphabet[] = L"ab \t\"\"\\\\\n";
  const wchar_t *programs[] = {L"p", L"\"C:\\a b\\x.exe\"", L"\"q\"", L"C:\\x\\y.exe"};
  std::mt19937 random(1234);
  int mismatches = 0;
  for (int i = 0; i < 20000 && mismatches < 10; i++) {
    std::wstring line = programs[random() % 4];
    line += L' ';
    size_t length = random() % 24;
    for (size_t k = 0; k < length; k++) line += alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
    std::vector<std::wstring> model = split_command_line(line);
    std::vector<std::wstring> system = system_split(line);
    if (model != system) {
      mismatches++;
      ADD_FAILURE() << "line [" << std::string(line.begin(), line.end()) << "]: model gives "
                    << model.size() << " elements, the system " << system.size();
    }
  }
}

}  // namespace
