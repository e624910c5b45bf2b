// Checks of the end-to-end support where a fault would silently make other tests wrong: the
// runner's separate capture, stdin, environment and time-out; the path and command-line
// conversions; the probe report; the tree listing by hash; and the Windows harness's exact exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cwchar>
#include <fstream>
#include <thread>

#include "tests/support/e2e.h"
#include "tests/support/quoting_table.h"

namespace e2e = ombrix::e2e;
namespace fs = std::filesystem;

namespace {

// True once PID is gone or a zombie (a container's init may never reap it).
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(RunProcess, CapturesStreamsSeparatelyWithStdinAndEnvironment) {
  setenv("E2E_SUPPORT_GONE", "present", 1);
  e2e::RunOptions options;
  options.stdin_text = "line one\nline two";
  options.env["E2E_SUPPORT_SET"] = "v a l";
  options.unset.push_back("E2E_SUPPORT_GONE");
  options.cwd = "/";
  e2e::RunResult run = e2e::run_process(
      {"sh", "-c",
       "cat; printf 'to err' >&2; printf '|%s|' \"$E2E_SUPPORT_SET\"; "
       "[ -z \"${E2E_SUPPORT_GONE+x}\" ] && printf unset; printf '|%s' \"$(pwd)\"; exit 3"},
      options);
  unsetenv("E2E_SUPPORT_GONE");
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 3);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, "line one\nline two|v a l|unset|/");
  EXPECT_EQ(run.err, "to err");
}

// Both pipes filled far past their buffers at once, while stdin is still being written:
// a runner that reads one stream at a time, or writes stdin before reading, hangs here.
TEST(RunProcess, LargeTrafficOnAllThreeStreamsDoesNotDeadlock) {
  e2e::RunOptions options;
  options.stdin_text = e2e::random_bytes(3 << 20, 11);
  options.timeout_ms = 60000;
  e2e::RunResult run = e2e::run_process({"sh", "-c", "head -c 2000000 /dev/zero >&2 & cat; wait"}, options);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out == options.stdin_text) << "stdout has " << run.out.size() << " bytes";
  EXPECT_EQ(run.err, std::string(2000000, '\0'));
}

TEST(RunProcess, TimeoutKillsTheWholeProcessGroup) {
  e2e::RunOptions options;
  options.timeout_ms = 300;
  e2e::RunResult run = e2e::run_process({"sh", "-c", "sleep 30 & echo $!; wait"}, options);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_LT(run.seconds, 5.0);
  pid_t background = static_cast<pid_t>(std::stol(run.out));
  EXPECT_TRUE(process_gone(background)) << "background sleep " << background << " survived";
}

// A detached grandchild that keeps the pipes open must not hold the run until it ends.
TEST(RunProcess, EndsWithTheProcessNotWithGrandchildrenHoldingThePipes) {
  e2e::RunResult run = e2e::run_process({"sh", "-c", "sleep 4 & echo done; exit 5"});
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.out, "done\n");
  EXPECT_LT(run.seconds, 2.0);
}

TEST(RunProcess, MissingProgramIsReportedNotRun) {
  e2e::RunResult run = e2e::run_process({"/nonexistent/program"});
  EXPECT_FALSE(run.started);
  EXPECT_NE(run.error.find("/nonexistent/program"), std::string::npos);
}

TEST(Paths, UnixAndWindowsFormsConvertBothWays) {
  struct Case {
    const char *unix_path;
    const char *windows_path;
  };
  const Case cases[] = {
      {"/", "Z:\\"},
      {"/tmp/a b/c", "Z:\\tmp\\a b\\c"},
      {"/tmp/x/../y/./z", "Z:\\tmp\\y\\z"},
      {u8"/tmp/données/日本", u8"Z:\\tmp\\données\\日本"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(e2e::to_windows_path(c.unix_path), c.windows_path) << c.unix_path;
    EXPECT_EQ(e2e::from_windows_path(c.windows_path), fs::path(c.unix_path).lexically_normal()) << c.windows_path;
  }
  EXPECT_EQ(e2e::from_windows_path("z:/tmp/q"), fs::path("/tmp/q"));
  EXPECT_EQ(e2e::to_windows_path("rel"), e2e::to_windows_path(fs::current_path() / "rel"));
}

// The launcher's documented table through the host's byte-string wrapper, plus what the
// wrapper must pass through as it is: a tab (quoted) and wildcards (left alone).
TEST(Paths, CommandLineQuotingTable) {
  const auto ascii = [](const wchar_t *text) { return std::string(text, text + std::wcslen(text)); };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const QuotingRow &row : documented_quoting_rows) cases.emplace_back(ascii(row.element), ascii(row.text));
  cases.emplace_back("tab\there", "\"tab\there\"");
  cases.emplace_back("*?", "*?");
  for (const auto &[element, text] : cases) {
    EXPECT_EQ(e2e::windows_command_line({"p", element}), "p " + text) << element;
  }
}

TEST(ProbeReport, DecodesTextAndTellsUnsetFromEmpty) {
  const std::string text =
      "probe=1\npid=42\nargc=3\nargv.0=61\nargv.2=c3a9\nargv.1=\ncwd=5a3a5c\n"
      "env.OMBRIX_ONEFILE_PARENT=3132\nenv.OMBRIX_ORIGINAL_ARGV0=\nenv.OMBRIX_ONEFILE_DIRECTORY=~\n"
      "load=error:126\nend\n";
  e2e::ProbeReport report = e2e::parse_probe_report(text);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(report.argv, (std::vector<std::string>{"a", "", u8"é"}));
  EXPECT_EQ(report.get("cwd"), "Z:\\");
  EXPECT_EQ(report.get("pid"), "42");
  EXPECT_EQ(report.get("load"), "error:126");
  EXPECT_EQ(report.env.at("OMBRIX_ONEFILE_PARENT"), std::optional<std::string>("12"));
  EXPECT_EQ(report.env.at("OMBRIX_ORIGINAL_ARGV0"), std::optional<std::string>(""));
  EXPECT_EQ(report.env.at("OMBRIX_ONEFILE_DIRECTORY"), std::nullopt);
  EXPECT_FALSE(e2e::parse_probe_report("probe=1\nargc=0\n").complete);
}

TEST(Trees, FixtureRoundTripAndDifferences) {
  // FNV-1a 64's published values; the probe reports its trees in the same form.
  EXPECT_EQ(e2e::fnv_text(""), "0:cbf29ce484222325");
  EXPECT_EQ(e2e::fnv_text("a"), "1:af63dc4c8601ec8c");
  EXPECT_EQ(e2e::fnv_text("foobar"), "6:85944171f73967e8");
  e2e::TempDir temp("support");
  e2e::write_fixture(temp / "tree", e2e::sample_fixture());
  const e2e::HashTree tree = e2e::hash_tree(temp / "tree");
  EXPECT_EQ(tree.size(), e2e::sample_fixture().size());  // files only, no directories
  EXPECT_EQ(tree.at("empty.bin"), "0:cbf29ce484222325");
  EXPECT_EQ(tree.at("buffer_plus_one.bin").substr(0, 7), "131073:");
  EXPECT_EQ(tree.at(u8"日本語/ファイル.bin").substr(0, 6), "77777:");
  EXPECT_EQ(tree.at(u8"données/résumé.txt"), e2e::fnv_text(u8"héllo wörld"));
  EXPECT_EQ(tree, e2e::hash_tree(temp / "tree"));

  std::string content = e2e::read_file(temp / "tree" / "large.bin");
  content[500000] ^= 1;
  e2e::write_file(temp / "tree" / "large.bin", content);
  fs::remove(temp / "tree" / "empty.bin");
  e2e::HashTree changed = e2e::hash_tree(temp / "tree");
  EXPECT_EQ(changed.count("empty.bin"), 0u);
  EXPECT_NE(changed.at("large.bin"), tree.at("large.bin"));
  EXPECT_EQ(changed.at("large.bin").substr(0, 8), "1000003:");  // same size, other content
  EXPECT_EQ(e2e::tree_differences(tree, changed),
            (std::vector<std::string>{"only in a: empty.bin",
                                      "differs: large.bin (" + tree.at("large.bin") + " vs " +
                                          changed.at("large.bin") + ")"}));
  changed.erase("large.bin");
  EXPECT_EQ(changed.size(), tree.size() - 2);
  for (const auto &[path, value] : changed) EXPECT_EQ(value, tree.at(path)) << path;

  // With directories: an emptied folder and a removed one show; the files are as before.
  fs::create_directories(temp / "tree" / "kept_empty");
  const e2e::HashTree full = e2e::hash_tree(temp / "tree", e2e::TreeListing::files_and_directories);
  EXPECT_EQ(full.at("kept_empty"), "dir");
  EXPECT_EQ(full.at(u8"日本語"), "dir");
  EXPECT_EQ(full.at("sub/deeper/still"), "dir");
  EXPECT_EQ(full.at(u8"données/résumé.txt"), tree.at(u8"données/résumé.txt"));
  fs::remove(temp / "tree" / "kept_empty");
  EXPECT_EQ(e2e::tree_differences(full, e2e::hash_tree(temp / "tree", e2e::TreeListing::files_and_directories)),
            std::vector<std::string>{"only in a: kept_empty"});
}

// The Windows harness: exit codes in all 32 bits, and an argument vector that arrives exactly,
// through exit_probe and load_main (the launcher's way of loading a main library).
TEST(WineHarness, ExactExitCodesAndArgumentsThroughExitProbe) {
  if (!fs::exists(e2e::exit_probe_path()) || !fs::exists(e2e::test_app_dir("probe") / "probe.dll"))
    GTEST_SKIP() << "the Windows build is missing";
  e2e::TempDir temp("support");
  const std::string library = e2e::to_windows_path(e2e::test_app_dir("probe") / "probe.dll");
  struct Case {
    const char *crash;
    const char *status;
    std::uint32_t code;
  };
  const Case cases[] = {{"0", "0", 0}, {"0", "7", 7}, {"0", "300", 300}, {"0", "-1", 0xFFFFFFFFu},
                        {"1", "0", 0xC0000005u}};
  for (const Case &c : cases) {
    e2e::RunOptions options;
    options.env = {{"OMBRIX_PROBE_CRASH", c.crash}, {"OMBRIX_PROBE_STATUS", c.status},
                   {"OMBRIX_PROBE_REPORT", e2e::to_windows_path(temp / "report.txt")}};
    e2e::WineRun run = e2e::run_under_wine(e2e::load_main_path(), {library}, temp.path(), options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, c.code) << "status " << c.status << " crash " << c.crash;
  }

  const std::vector<std::string> args = {"", "a b", "q\"uote", "back\\\\", "*", "?.dll", u8"ünï 日本", "\\\"x"};
  e2e::RunOptions options;
  options.env = e2e::probe_report_env(temp / "args.txt");
  options.env["OMBRIX_PROBE_STDIN"] = "1";
  options.env["OMBRIX_PROBE_ENV"] = "TMP,TEMP,E2E_TEXT";
  options.env["E2E_TEXT"] = u8"ü 日本";
  options.stdin_text = "input text\n";
  std::vector<std::string> line = {library};
  line.insert(line.end(), args.begin(), args.end());
  e2e::WineRun run = e2e::run_under_wine(e2e::load_main_path(), line, temp.path(), options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 0u);
  std::optional<e2e::ProbeReport> report = e2e::read_probe_report(temp / "args.txt");
  ASSERT_TRUE(report && report->complete);
  std::vector<std::string> expected = {e2e::to_windows_path(e2e::load_main_path())};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(report->argv, expected);
  EXPECT_EQ(report->get("stdin"), "input text\n");
  EXPECT_EQ(report->env.at("OMBRIX_ONEFILE_PARENT"), std::nullopt);
  EXPECT_EQ(report->env.at("TMP"), std::optional<std::string>(e2e::to_windows_path(temp.path())));
  EXPECT_EQ(report->env.at("TEMP"), std::optional<std::string>(e2e::to_windows_path(temp.path())));
  EXPECT_EQ(report->env.at("E2E_TEXT"), std::optional<std::string>(u8"ü 日本"));
}

// exit_probe's report tells the harness how far a start got: "started" is in place before the
// program starts (the program itself reads it here), the result replaces it whole, and a start
// that fails inside exit_probe is reported once, as the program's failure, never tried again.
TEST(WineHarness, ExitProbeReportsStartedBeforeTheProgramAndTheResultWhole) {
  if (!fs::exists(e2e::exit_probe_path())) GTEST_SKIP() << "the Windows build is missing";
  e2e::TempDir temp("support");
  const fs::path report = temp / "report.txt";
  e2e::RunResult seen = e2e::run_wine({e2e::exit_probe_path().string(), "--out", e2e::to_windows_path(report),
                                       "cmd", "/c", "type", e2e::to_windows_path(report)});
  ASSERT_TRUE(seen.exited && seen.status == 0) << seen.err;
  EXPECT_EQ(seen.out.substr(0, 7), "started");
  EXPECT_EQ(e2e::read_file(report), "exit=0x00000000\n");
  EXPECT_FALSE(fs::exists(report.string() + ".tmp"));

  testing::internal::CaptureStdout();
  e2e::WineRun missing = e2e::run_with_exit_probe("Z:\\no\\such\\program.exe", temp.path());
  std::string notes = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(missing.exit_code_known);
  // ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND, as exit_probe's CreateProcessW saw it.
  EXPECT_TRUE(missing.error.find("no exit code: 'error=2'") != std::string::npos ||
              missing.error.find("no exit code: 'error=3'") != std::string::npos)
      << missing.error;
  EXPECT_EQ(notes.find("[harness]"), std::string::npos) << notes;
}
