// The child launch seen from outside: what the packed probe receives as the child (arguments,
// standard handles, environment, current directory) and what the parent passes back (the exit
// status in all 32 bits, the message of a launch that fails).
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <random>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

// The messages end with the platform's line end: the runtime writes "\n" in text mode.
const std::string EOL = "\r?\n";

unsigned env_number(const char *name, unsigned fallback) {
  const char *value = std::getenv(name);
  return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

// The directory part of a Windows path ("Z:\a\b.exe" -> "Z:\a").
std::string windows_directory(const std::string &path) { return path.substr(0, path.find_last_of('\\')); }

// ---------------------------------------------------------------- arguments

// Elements drawn from what quoting and the runtime's parser must get right: blanks, tabs,
// double quotes, runs of backslashes (also at the end, where they meet the closing quote),
// empty elements, wildcards that must not be expanded, and text outside ASCII (a character
// outside the BMP included, so surrogate pairs pass too).
std::vector<std::string> random_arguments(std::mt19937_64 &random) {
  static const std::vector<std::string> pieces = {
      "a", "xyz", " ", "  ", "\t", "\"", "\"\"", "\\", "\\\\", "\\\\\\", "*", "?", "*.*",
      "C:\\dir\\", u8"é", u8"日本語", u8"жёлтый", u8"😀", "-", "/x", "=", "'", "^", "%PATH%"};
  std::vector<std::string> arguments(random() % 7);
  for (auto &argument : arguments) {
    size_t count = random() % 6;  // 0: an empty element
    for (size_t i = 0; i < count; i++) argument += pieces[random() % pieces.size()];
  }
  return arguments;
}

// Each vector goes to the packed probe through a real command line (quoted by the usual rules)
// and comes back from run_code's argument vector: unchanged, with no wildcard expanded.
// Argument 0 of the child is the full module file name. OMBRIX_ARGS_SEED=<n> replays one
// vector; OMBRIX_ARGS_CASES sets how many are drawn (default 40).
TEST(Arguments, SeededRandomVectorsReachRunCodeUnchanged) {
  TempDir work("args");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  const std::string module = to_windows_path(work / "app.exe");

  const char *replay = std::getenv("OMBRIX_ARGS_SEED");
  const unsigned first = replay ? env_number("OMBRIX_ARGS_SEED", 1) : 1;
  const unsigned last = replay ? first : env_number("OMBRIX_ARGS_CASES", 40);
  const unsigned parallel = 4;
  for (unsigned batch = first; batch <= last; batch += parallel) {
    std::vector<std::pair<unsigned, std::vector<std::string>>> vectors;
    std::vector<std::future<WineRun>> runs;
    for (unsigned seed = batch; seed <= last && seed < batch + parallel; seed++) {
      std::mt19937_64 random(seed);
      vectors.emplace_back(seed, random_arguments(random));
      RunOptions options;
      options.env = probe_report_env(work / ("report" + std::to_string(seed) + ".txt"));
      runs.push_back(std::async(std::launch::async, run_under_wine, work / "app.exe", vectors.back().second,
                                work / "temp", options));
    }
    for (size_t i = 0; i < runs.size(); i++) {
      const auto &[seed, arguments] = vectors[i];
      SCOPED_TRACE("OMBRIX_ARGS_SEED=" + std::to_string(seed) + " line: " +
                   windows_command_line(arguments));
      WineRun run = runs[i].get();
      ASSERT_TRUE(run.exit_code_known) << run.error;
      EXPECT_EQ(run.exit_code, 0u) << run.err;
      auto report = read_probe_report(work / ("report" + std::to_string(seed) + ".txt"));
      ASSERT_TRUE(report && report->complete);
      ASSERT_FALSE(report->argv.empty());
      EXPECT_EQ(report->argv[0], module);
      EXPECT_EQ(report->argv[0], report->get("module"));
      std::vector<std::string> received(report->argv.begin() + 1, report->argv.end());
      EXPECT_EQ(received, arguments);
    }
  }
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

// What test_tool's print-args (an ordinary program of the same runtime, no wildcards) receives
// from the command line "TOOL" print-args TEXT: one UTF-8 string per argument after its first.
std::vector<std::string> ordinary_arguments(const std::string &text, const fs::path &temp, WineRun *run) {
  *run = run_with_exit_probe("\"" + to_windows_path(test_tool_path()) + "\" print-args " + text, temp);
  std::vector<std::string> arguments;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    arguments.push_back(unhex_text(line));
  }
  return arguments;
}

// Command lines whose split the runtime alone decides: the text after argument 0 goes to the
// packed probe unchanged, so run_code receives exactly what an ordinary program receives from
// the same text, including lines that splitting and quoting again would change ("a""b" c is
// two arguments to the runtime, one to CommandLineToArgvW) or make too long (16,400 backslashes
// before a closing quote, doubled by quoting), and the longest line Wine starts a program with.
TEST(Arguments, RunCodeReceivesWhatAnOrdinaryProgramReceives) {
  TempDir work("rawargs");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  const std::string module = to_windows_path(work / "app.exe");
  struct Row {
    std::string what, text;
    std::vector<std::string> expected;  // empty: what the ordinary program receives from text
  };
  std::vector<Row> rows = {
      {"a doubled quote inside quotes", "\"a\"\"b\" c"},
      {"three quotes inside quotes", "\"a\"\"\"b\" c"},
      {"a doubled quote outside quotes", "a\"\"b c"},
      {"empty and quoted elements", "\"\" \"a\" \"\""},
      {"four quotes", "\"\"\"\""},
      {"escaped quotes and backslashes", "a\\\"b \"c\\\\\"d e\\\\"},
      {"blanks and tabs between and after", "a\t \tb   "},
      {"a quoted argument ending in 16,400 backslashes", "\"x" + std::string(16400, '\\') + "\""},
  };
  // The longest line Wine starts the ordinary program with, and the same length for the probe.
  const std::string tool_head = "\"" + to_windows_path(test_tool_path()) + "\" print-args ";
  for (size_t length = 32766; length > 32766 - 8; length--) {
    WineRun plain;
    std::vector<std::string> received = ordinary_arguments(std::string(length - tool_head.size(), 'y'), work / "temp", &plain);
    if (plain.exit_code_known && plain.exit_code == 0 && received.size() == 1) {
      const std::string text(length - module.size() - 3, 'y');
      rows.push_back({"the longest line (" + std::to_string(length) + " units)", text, {text}});
      break;
    }
  }
  ASSERT_EQ(rows.size(), 9u) << "Wine started the ordinary program with none of the longest lines";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> expected = row.expected;
    if (expected.empty()) {
      WineRun plain;
      expected = ordinary_arguments(row.text, work / "temp", &plain);
      ASSERT_TRUE(plain.exit_code_known && plain.exit_code == 0) << plain.error << plain.err;
    }
    RunOptions options;
    options.env = probe_report_env(work / "report.txt");
    fs::remove(work / "report.txt");
    WineRun run = run_with_exit_probe("\"" + module + "\" " + row.text, work / "temp", options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    auto report = read_probe_report(work / "report.txt");
    ASSERT_TRUE(report && report->complete);
    ASSERT_FALSE(report->argv.empty());
    EXPECT_EQ(report->argv[0], module);
    EXPECT_EQ(std::vector<std::string>(report->argv.begin() + 1, report->argv.end()), expected);
  }
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

// Started by its bare name with a line of the longest length, the exe's argument 0 grows to its
// full path for the child: a line that fits the system only as typed cannot be passed on. The run says so and ends with
// status 2 before anything is written.
TEST(Arguments, ALineTheChildCannotBeStartedWithIsRefusedBeforeAnythingIsWritten) {
  TempDir work("longline");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  RunOptions options;
  options.cwd = work.path();
  const std::string head = "app.exe ";
  WineRun run = run_with_exit_probe(head + std::string(32766 - head.size(), 'y'), work / "temp", options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 2u);
  EXPECT_NE(run.err.find("Error, couldn't launch child ([Error 206]"), std::string::npos) << run.err;
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

// ---------------------------------------------------------------- exit status

struct StatusCase {
  const char *name;
  std::map<std::string, std::string> env;  // what the probe is asked to do
  std::uint32_t exit_code;
};

// run_code's result, any int, is the child's status, and the parent passes it on in all 32 bits
// (Linux would see only the low byte: exit_probe reads it on the Windows side). A crash of the
// child is passed on the same way. Every case ends with the target directory gone.
TEST(ExitStatus, PassedOnInAll32BitsAfterTheDirectoryIsGone) {
  TempDir work("status");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  const std::vector<StatusCase> cases = {
      {"zero", {{"OMBRIX_PROBE_STATUS", "0"}}, 0u},
      {"seven", {{"OMBRIX_PROBE_STATUS", "7"}}, 7u},
      {"beyond a byte", {{"OMBRIX_PROBE_STATUS", "300"}}, 300u},
      {"minus one", {{"OMBRIX_PROBE_STATUS", "-1"}}, 0xFFFFFFFFu},
      {"most negative int", {{"OMBRIX_PROBE_STATUS", std::to_string(INT_MIN)}}, 0x80000000u},
      {"access violation", {{"OMBRIX_PROBE_CRASH", "1"}}, 0xC0000005u},
  };
  std::vector<std::future<WineRun>> runs;
  for (size_t i = 0; i < cases.size(); i++) {
    fs::create_directories(work / ("temp" + std::to_string(i)));
    RunOptions options;
    options.env = probe_report_env(work / ("report" + std::to_string(i) + ".txt"));
    for (const auto &[name, value] : cases[i].env) options.env[name] = value;
    runs.push_back(std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{},
                              work / ("temp" + std::to_string(i)), options));
  }
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    WineRun run = runs[i].get();
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, cases[i].exit_code) << std::hex << run.exit_code << " " << run.err;
    auto report = read_probe_report(work / ("report" + std::to_string(i) + ".txt"));
    EXPECT_TRUE(report && report->complete) << "the child did not run";
    EXPECT_TRUE(onefile_dirs(work / ("temp" + std::to_string(i))).empty());
  }
}

// ---------------------------------------------------------------- what the child sees

// The launcher's directory has a long name, so its short form differs and the exported value
// shows which one it is.
struct LauncherInDirectory {
  TempDir work{"child"};
  fs::path directory = work / "Launcher Directory With A Long Name";
  fs::path exe = directory / "app.exe";
  LauncherInDirectory() {
    make_probe_app(work / "app");
    fs::create_directories(directory);
    fs::create_directories(work / "temp");
  }
  // The short form as Wine gives it for the directory, which must differ from the long one.
  std::string short_directory() const {
    auto found = winepath("-s", to_windows_path(directory));
    EXPECT_TRUE(found.has_value());
    std::string text = found.value_or("");
    EXPECT_NE(text, to_windows_path(directory)) << "no short form for the test to tell apart";
    return text;
  }
};

// Started by its full path from another current directory: the child writes to the parent's
// standard output and error and reads its standard input (all pipes of the harness), runs in
// the parent's current directory, and finds the parent's environment with the two exported
// variables and the marker, which names the process that started it. The target directory's
// name is made of the inherited values.
TEST(ChildSees, StandardHandlesEnvironmentAndCurrentDirectory) {
  LauncherInDirectory launcher;
  ASSERT_TRUE(pack_or_fail(launcher.work / "app", launcher.exe));
  fs::path cwd = launcher.work / u8"current dir ü";
  fs::create_directories(cwd);

  RunOptions options;
  options.env = probe_report_env(launcher.work / "report.txt");
  options.env["OMBRIX_PROBE_STDIN"] = "1";
  options.env["OMBRIX_PROBE_STDOUT"] = u8"to standard output ✓\n";
  options.env["OMBRIX_PROBE_STDERR"] = u8"to standard error ✗\n";
  options.env["OMBRIX_PROBE_ENV"] = "OMBRIX_TEST_INHERITED";
  options.env["OMBRIX_TEST_INHERITED"] = u8"from the harness ü";
  options.stdin_text = u8"first line\nzweite Zeile ü\n";
  options.cwd = cwd;
  WineRun run = run_under_wine(launcher.exe, {"one", "two words"}, launcher.work / "temp", options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.out, u8"to standard output ✓\n");
  EXPECT_EQ(run.err, u8"to standard error ✗\n");

  auto report = read_probe_report(launcher.work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  EXPECT_EQ(report->get("stdin"), options.stdin_text);
  EXPECT_EQ(report->get("cwd"), to_windows_path(cwd));
  EXPECT_EQ(report->env["OMBRIX_TEST_INHERITED"], std::optional<std::string>(u8"from the harness ü"));
  EXPECT_EQ(report->env["OMBRIX_ORIGINAL_ARGV0"], std::optional<std::string>(to_windows_path(launcher.exe)));
  EXPECT_EQ(report->env["OMBRIX_ONEFILE_DIRECTORY"], std::optional<std::string>(launcher.short_directory()));

  // The marker is the parent's process ID: the process that started the child, not the child.
  std::string marker = report->env["OMBRIX_ONEFILE_PARENT"].value_or("");
  EXPECT_EQ(marker, report->get("ppid"));
  EXPECT_NE(marker, report->get("pid"));
  fs::path library = from_windows_path(report->get("library_path"));
  EXPECT_EQ(library.parent_path().filename().string(),
            "onefile_" + marker + "_" + report->env["OMBRIX_ONEFILE_TIME_US"].value_or("?") + "_" +
                report->env["OMBRIX_ONEFILE_RANDOM"].value_or("?"));
  EXPECT_EQ(library.parent_path().parent_path(), launcher.work / "temp");
  EXPECT_TRUE(onefile_dirs(launcher.work / "temp").empty());
}

// Started by its bare file name from its own directory: the child's argument 0 is the full
// module file name, OMBRIX_ORIGINAL_ARGV0 keeps the name as written, and the exported directory
// is the short form of the launcher's directory, without the file name.
TEST(ChildSees, FullModuleNameAsArgumentZeroWhenStartedByABareName) {
  LauncherInDirectory launcher;
  ASSERT_TRUE(pack_or_fail(launcher.work / "app", launcher.exe));
  RunOptions options;
  options.env = probe_report_env(launcher.work / "report.txt");
  options.cwd = launcher.directory;
  WineRun run = run_with_exit_probe("app.exe first \"second arg\"", launcher.work / "temp", options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 0u) << run.err;

  auto report = read_probe_report(launcher.work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  EXPECT_EQ(report->argv, (std::vector<std::string>{to_windows_path(launcher.exe), "first", "second arg"}));
  EXPECT_EQ(report->get("module"), to_windows_path(launcher.exe));
  EXPECT_EQ(report->env["OMBRIX_ORIGINAL_ARGV0"], std::optional<std::string>("app.exe"));
  std::string exported = report->env["OMBRIX_ONEFILE_DIRECTORY"].value_or("");
  EXPECT_EQ(exported, launcher.short_directory());
  EXPECT_EQ(exported.find("app.exe"), std::string::npos);
  EXPECT_TRUE(onefile_dirs(launcher.work / "temp").empty());
}

// ---------------------------------------------------------------- a launch that fails

// The child is started from the exe's own path. Renaming the exe on the Unix side while the
// parent is still unpacking (the payload holds thousands of small files, so that takes seconds)
// makes that path name nothing by the time CreateProcessW runs: it fails with "file not found".
// The parent reads its payload from its mapped image, so the rename disturbs nothing else.
// The fatal path does not clean up: every extracted file stays.
TEST(LaunchFailure, LeavesTheDirectoryAndExitsWithStatusTwo) {
  TempDir work("launchfail");
  std::vector<FixtureFile> files;
  for (int i = 0; i < 3000; i++) files.push_back({"many/f" + std::to_string(i) + ".txt", 0, 1, std::to_string(i)});
  make_probe_app(work / "app", files);
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", {"--quiet", "--level", "1"}));
  fs::create_directories(work / "temp");

  using Clock = std::chrono::steady_clock;
  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  auto started = Clock::now();
  auto running = std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{},
                            work / "temp", options);
  bool renamed = false;
  while (running.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    if (!onefile_dirs(work / "temp").empty()) {
      fs::rename(work / "app.exe", work / "moved.exe");
      renamed = true;
      break;
    }
  }
  auto renamed_at = Clock::now();
  WineRun run = running.get();
  double extraction_left = std::chrono::duration<double>(Clock::now() - renamed_at).count();
  std::printf("renamed %.2f s after the start; the run ended %.2f s later\n",
              std::chrono::duration<double>(renamed_at - started).count(), extraction_left);
  ASSERT_TRUE(renamed) << "the target directory never appeared";
  ASSERT_TRUE(run.exit_code_known) << run.error;
  ASSERT_FALSE(read_probe_report(work / "report.txt").has_value())
      << "the child started before the rename: the extraction was too quick for this test";
  EXPECT_EQ(run.exit_code, 2u);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::regex_match(run.err, std::regex(R"(Error, couldn't launch child \(\[Error 2\] [^\r\n]+\))" + EOL)))
      << run.err;
  auto left = onefile_dirs(work / "temp");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(hash_tree(left[0]), hash_tree(work / "app"));
}

}  // namespace
}  // namespace ombrix::e2e
