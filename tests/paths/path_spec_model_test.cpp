// Seeded random round trip: random specs of literal text and keys, expanded with random
// capacities, compared with a small model of the expansion rules. One seed is replayed with
// OMBRIX_PATHS_SEED=<n>; otherwise seeds 1..OMBRIX_PATHS_SEEDS (default 3000) run.
#include "paths/path_spec.h"

#include <windows.h>
#include <shlobj.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wchar.h>

#include <random>
#include <string>
#include <vector>

#include "paths_test_support.h"

namespace {

// FAILED stands for a false result with partial output. ABORTS stands for the end of the process,
// which the comparison loop cannot observe and therefore skips.
enum Outcome { EXPANDED, FAILED, ABORTS };

// The values the keys take in this process, as the platform reports them.
struct Values {
  std::wstring temp_raw;  // GetTempPathW's text, with its final backslash
  std::wstring program;
  std::wstring pid;
  std::wstring home;
  std::wstring cache_dir;
  std::wstring random;
  std::wstring time_us;
  std::wstring time;
};

std::wstring upper_ascii(const std::wstring &text) {
  std::wstring result = text;
  for (wchar_t &unit : result) {
    if (unit >= L'a' && unit <= L'z') unit = (wchar_t)(unit - 32);
  }
  return result;
}

bool ends_with_exe(const std::wstring &text) {
  return text.size() >= 4 && upper_ascii(text.substr(text.size() - 4)) == L".EXE";
}

// Works on the whole output, not just the value added last. For {TEMP} it stops inside the folder,
// since a folder of backslashes alone has failed before.
void trim(std::wstring &output) {
  while (!output.empty() && output.back() == L'\\') output.pop_back();
}

// The rules, written out plainly on std::wstring.
Outcome model(const std::wstring &spec, size_t capacity, const Values &values,
              std::wstring &output) {
  output.clear();
  bool in_key = false;
  std::wstring key;
  for (wchar_t unit : spec) {
    if (unit == L'{') {
      // A second "{" throws away the key text so far, so "{X{PID}" reads as {PID}. A key still
      // open at the end adds nothing.
      in_key = true;
      key.clear();
      continue;
    }
    if (in_key && unit != L'}') {
      key.push_back(unit);
      continue;
    }
    if (!in_key) {
      // Room is needed for this unit and the terminator. With capacity 4 the third unit passes (2
      // + 2) and the fourth fails (3 + 2), leaving three units in the output.
      if (output.size() + 2 > capacity) return FAILED;
      output.push_back(unit);
      continue;
    }
    in_key = false;
    std::wstring name = upper_ascii(key);
    // Cannot wrap: the checks keep the output at least one unit shorter than the capacity,
    // provided the capacity is 1 or more.
    size_t remaining = capacity - output.size();
    std::wstring value;
    bool trimmed = false;
    if (name == L"TEMP") {
      // A folder that does not fit, cannot be read or is a root fails the expansion.
      std::wstring kept = values.temp_raw;
      while (!kept.empty() && kept.back() == L'\\') kept.pop_back();
      // The folder is measured with its final backslash although that is trimmed later: "C:\t\"
      // has 5 units and needs 6. "C:\" trims to "C:" and counts as a root.
      if (values.temp_raw.empty() || values.temp_raw.size() + 1 > remaining || kept.empty() ||
          (kept.size() == 2 && kept[1] == L':'))
        return FAILED;
      value = values.temp_raw;
      trimmed = true;
    } else if (name == L"PROGRAM" || name == L"PROGRAM_BASE" || name == L"PROGRAM_DIR") {
      value = values.program;
      // The whole program path must fit before it is cut. "prog.exe" needs 9 units even for
      // {PROGRAM_BASE}, whose result "prog" would need only 5.
      if (value.size() + 1 > remaining) return ABORTS;
      if (name == L"PROGRAM_BASE" && ends_with_exe(value)) value.resize(value.size() - 4);
      size_t backslash = value.rfind(L'\\');
      // Without a backslash the value stays whole, so "prog.exe" is its own directory part.
      if (name == L"PROGRAM_DIR" && backslash != std::wstring::npos) value.resize(backslash);
    } else if (name == L"PID") {
      value = values.pid;
    } else if (name == L"HOME") {
      value = values.home;
      trimmed = true;
    } else if (name == L"CACHE_DIR") {
      value = values.cache_dir;
      trimmed = true;
    } else if (name == L"RANDOM") {
      value = values.random;
    } else if (name == L"TIME_US") {
      value = values.time_us;
    } else if (name == L"TIME") {
      value = values.time;
    } else {
      // Names must match exactly, so "{}" and "{TEMP }" end here, with the text before the key
      // kept in the output.
      return FAILED;
    }
    // A key value that does not fit aborts, while literal text that does not fit only fails.
    if (output.size() + value.size() + 1 > capacity) return ABORTS;
    output += value;
    if (trimmed) trim(output);
  }
  return EXPANDED;
}

std::wstring shell_folder(int folder) {
  wchar_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(NULL, folder, NULL, SHGFP_TYPE_CURRENT, path), S_OK);
  return path;
}

// The distribution includes both ends, hence the minus one. An empty list would make it wrap, so
// choices must hold at least one entry.
std::wstring pick(std::mt19937 &random, const std::vector<std::wstring> &choices) {
  return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(random)];
}

std::wstring random_case(std::mt19937 &random, const std::wstring &name) {
  std::wstring result = name;
  for (wchar_t &unit : result) {
    if (unit >= L'A' && unit <= L'Z' && random() % 3 == 0) unit = (wchar_t)(unit + 32);
  }
  return result;
}

std::wstring random_spec(std::mt19937 &random) {
  static const std::vector<std::wstring> keys = {
      L"TEMP", L"PROGRAM", L"PROGRAM_BASE", L"PROGRAM_DIR", L"PID", L"HOME", L"CACHE_DIR",
      L"RANDOM", L"TIME_US", L"TIME"};
  // The backslash fills 3 of the 11 places so that separators come up often. "{" is left out
  // because the other branches produce it.
  static const std::wstring literal_units = L"ab.Z_ \\\\\\}\u00e9";
  std::wstring spec;
  int pieces = std::uniform_int_distribution<int>(0, 6)(random);
  for (int piece = 0; piece < pieces; ++piece) {
    // Of ten draws, four give literal text, four a known key, one a restarted key and one a broken
    // key.
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        int length = std::uniform_int_distribution<int>(1, 4)(random);
        for (int index = 0; index < length; ++index) {
          spec.push_back(literal_units[random() % literal_units.size()]);
        }
        break;
      }
      case 4:
      case 5:
      case 6:
      case 7:
        spec += L"{" + random_case(random, pick(random, keys)) + L"}";
        break;
      case 8:  // a key restarted by "{"
        spec += L"{X" + pick(random, {L"", L"Y", L"\\"}) + L"{" + pick(random, keys) + L"}";
        break;
      default:  // unknown, empty or unclosed keys
        // "{TEM" stays open only if nothing after it closes or restarts it; a following "{PID}"
        // makes it a restarted key.
        spec += pick(random, {L"{NOPE}", L"{}", L"{TEMP }", L"{TEM"});
        break;
    }
  }
  return spec;
}

std::wstring digits(std::mt19937 &random, int minimum, int maximum) {
  std::wstring text;
  int length = std::uniform_int_distribution<int>(minimum, maximum)(random);
  for (int index = 0; index < length; ++index) text.push_back((wchar_t)(L'0' + random() % 10));
  return text;
}

unsigned long seeds_to_run(unsigned long *first) {
  const char *replay = getenv("OMBRIX_PATHS_SEED");
  if (replay != NULL && *replay != '\0') {
    *first = strtoul(replay, NULL, 10);
    return 1;
  }
  *first = 1;
  const char *count = getenv("OMBRIX_PATHS_SEEDS");
  return count != NULL && *count != '\0' ? strtoul(count, NULL, 10) : 3000;
}

TEST(PathSpecModel, RandomSpecsMatchTheModel) {
  ScopedEnvironment parent(L"OMBRIX_ONEFILE_PARENT", NULL);
  ScopedEnvironment random_variable(L"OMBRIX_ONEFILE_RANDOM", NULL);
  ScopedEnvironment time_us(L"OMBRIX_ONEFILE_TIME_US", NULL);
  ScopedEnvironment start(L"OMBRIX_ONEFILE_START", NULL);
  ScopedEnvironment tmp(L"TMP", NULL);
  ScopedEnvironment temp(L"TEMP", NULL);
  int previous_count = __argc;
  wchar_t **previous_vector = __wargv;
  const std::wstring home = shell_folder(CSIDL_PROFILE);
  const std::wstring cache_dir = shell_folder(CSIDL_LOCAL_APPDATA);
  const std::vector<std::wstring> temp_directories = {
      L"C:\\t\\", L"C:\\Users\\u\\AppData\\Local\\Temp\\", L"Z:\\x y\\z\\", L"\\\\\\", L"C:\\"};
  const std::vector<std::wstring> programs = {
      L"C:\\Apps\\Tool\\Prog.EXE", L"prog.exe", L".exe", L"C:\\x\\y.ExE.exe", L"noext",
      L"C:\\dir.exe\\", L""};

  unsigned long first = 0;
  unsigned long count = seeds_to_run(&first);
  unsigned long expanded = 0, failed = 0, skipped_aborts = 0;
  for (unsigned long seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("replay with OMBRIX_PATHS_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    Values values;
    std::wstring temp_setting = pick(random, temp_directories);
    SetEnvironmentVariableW(L"TMP", temp_setting.c_str());
    wchar_t temp_raw[MAX_PATH + 1];
    DWORD temp_length = GetTempPathW(MAX_PATH + 1, temp_raw);
    values.temp_raw.assign(temp_raw, temp_length);
    std::wstring program = pick(random, programs);
    wchar_t *vector[] = {&program[0], NULL};
    __argc = 1;
    __wargv = vector;
    values.program = program;
    values.pid = digits(random, 1, 8);
    values.home = home;
    values.cache_dir = cache_dir;
    wchar_t token[RANDOM_TOKEN_LENGTH + 1];
    make_random_token((uint32_t)random(), token);
    values.random = token;
    values.time_us = digits(random, 6, 6);
    values.time = (random() % 4 == 0 ? L"-" : L"") + digits(random, 1, 19);
    SetEnvironmentVariableW(L"OMBRIX_ONEFILE_PARENT", values.pid.c_str());
    SetEnvironmentVariableW(L"OMBRIX_ONEFILE_RANDOM", values.random.c_str());
    SetEnvironmentVariableW(L"OMBRIX_ONEFILE_TIME_US", values.time_us.c_str());
    SetEnvironmentVariableW(L"OMBRIX_ONEFILE_START", values.time.c_str());

    std::wstring spec = random_spec(random);
    std::wstring unlimited;
    model(spec, 100000, values, unlimited);
    size_t capacity = std::uniform_int_distribution<size_t>(1, unlimited.size() + 4)(random);
    std::wstring expected;
    Outcome outcome = model(spec, capacity, values, expected);
    if (outcome == ABORTS) {  // aborts are covered by the death tests
      ++skipped_aborts;
      continue;
    }
    std::vector<wchar_t> buffer(capacity + 4, L'#');
    bool result = expand_path_spec(buffer.data(), spec.c_str(), capacity);
    size_t length = wcsnlen(buffer.data(), capacity);
    ASSERT_LT(length, capacity) << narrow(spec);
    EXPECT_EQ(result, outcome == EXPANDED) << narrow(spec) << " capacity " << capacity;
    EXPECT_EQ(std::wstring(buffer.data(), length), expected)
        << narrow(spec) << " capacity " << capacity;
    EXPECT_EQ(std::wstring(buffer.data() + capacity, 4), L"####");
    if (HasFailure()) break;
    ++(outcome == EXPANDED ? expanded : failed);
  }
  __argc = previous_count;
  __wargv = previous_vector;
  if (count > 1) {
    // Every kind of outcome must have come up, or the generator no longer reaches them.
    EXPECT_GT(expanded, count / 10);
    EXPECT_GT(failed, count / 20);
    EXPECT_GT(skipped_aborts, 0u);
  }
}

}  // namespace
