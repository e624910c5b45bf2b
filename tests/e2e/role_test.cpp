// The role decision and the hand-off seen from outside: the exe with an inherited parent marker
// of every kind, a live launcher whose marker another instance inherits (and which did not
// start it), the main library's
// dependency with a same-named library planted where it must not be looked for, and a launcher
// at a path of 2,048 units or more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {


// ---------------------------------------------------------------- the hand-off

// hello.dll imports greeting.dll at link time. A library of that name planted in the current
// directory, or beside the exe (the first place of the default search order), is never taken:
// the dependency comes from the main library's own directory, so the real greeting appears. A
// planted library that was loaded would end the run with "Error, load DLL." (garbage) or fail
// the import (a real library without greeting_text).
TEST(HandOff, TheMainLibrarysDependencyComesFromItsOwnDirectory) {
  struct Plant {
    const char *name;
    bool in_current_directory;
    bool in_exe_directory;
    std::string content;
  };
  const std::string other_library = read_file(test_app_dir("probe") / "probe_dep.dll");
  const std::vector<Plant> plants = {
      {"garbage in the current directory", true, false, std::string(8192, 'G')},
      {"another library in the current directory", true, false, other_library},
      {"another library beside the exe and in the current directory", true, true, other_library},
  };
  for (const Plant &plant : plants) {
    SCOPED_TRACE(plant.name);
    TempDir work("handoff");
    fs::create_directories(work / "exe");
    fs::create_directories(work / "cwd");
    fs::create_directories(work / "temp");
    ASSERT_TRUE(pack_or_fail(hello_app_dir(), work / "exe" / "hello.exe"));
    if (plant.in_current_directory) write_file(work / "cwd" / "greeting.dll", plant.content);
    if (plant.in_exe_directory) write_file(work / "exe" / "greeting.dll", plant.content);
    RunOptions options;
    options.cwd = work / "cwd";
    WineRun run = run_under_wine(work / "exe" / "hello.exe", {"--status", "9"}, work / "temp", options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 9u) << run.out << run.err;
    EXPECT_NE(run.out.find("Greetings from greeting.dll"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(onefile_dirs(work / "temp").empty());
  }
}

// ---------------------------------------------------------------- markers without a live parent

// A probe run's report, checked for the parent role: the run unpacked into a directory of its
// own, named after the marker it set itself (the process that started the probe), not after
// the inherited one.
void expect_child_of_its_own_parent(const ProbeReport &report, const std::string &inherited, const fs::path &temp) {
  std::string marker = report.env.count("OMBRIX_ONEFILE_PARENT")
                           ? report.env.at("OMBRIX_ONEFILE_PARENT").value_or("")
                           : std::string();
  EXPECT_EQ(marker, report.get("ppid"));
  EXPECT_NE(marker, inherited);
  fs::path library = from_windows_path(report.get("library_path"));
  EXPECT_EQ(library.parent_path().parent_path(), temp);
  EXPECT_EQ(library.parent_path().filename().string().rfind("onefile_" + marker + "_", 0), 0u)
      << library;
}

// A stale, foreign or malformed marker inherited from the environment is no marker: the exe
// runs as a parent in every respect (its own directory, its own child, the right status) and
// leaves nothing behind.
TEST(Marker, AnInheritedMarkerThatFailsVerificationGivesANormalRun) {
  TempDir work("marker");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");

  // A process that has ended: the parent of an earlier run.
  RunOptions first;
  first.env = probe_report_env(work / "first.txt");
  WineRun earlier = run_under_wine(work / "app.exe", {}, work / "temp", first);
  ASSERT_TRUE(earlier.exit_code_known) << earlier.error;
  auto earlier_report = read_probe_report(work / "first.txt");
  ASSERT_TRUE(earlier_report && earlier_report->complete);
  const std::string ended = earlier_report->get("ppid");
  ASSERT_FALSE(ended.empty());

  const std::vector<std::pair<const char *, std::string>> markers = {
      {"empty", ""},
      {"zero", "0"},
      {"negative", "-4"},
      {"trailing characters", "12abc"},
      {"beyond a 32-bit long", "99999999999"},
      {"just beyond 32 bits", "4294967300"},
      {"not a number", "parent"},
      {"a process that has ended", ended},
  };
  std::vector<std::future<WineRun>> runs;
  for (size_t i = 0; i < markers.size(); i++) {
    RunOptions options;
    options.env = probe_report_env(work / ("report" + std::to_string(i) + ".txt"));
    options.env["OMBRIX_ONEFILE_PARENT"] = markers[i].second;
    options.env["OMBRIX_PROBE_STATUS"] = std::to_string(20 + i);
    runs.push_back(std::async(std::launch::async, run_under_wine, work / "app.exe",
                              std::vector<std::string>{"x"}, work / "temp", options));
  }
  for (size_t i = 0; i < markers.size(); i++) {
    SCOPED_TRACE(std::string(markers[i].first) + ": '" + markers[i].second + "'");
    WineRun run = runs[i].get();
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 20u + i) << run.out << run.err;
    auto report = read_probe_report(work / ("report" + std::to_string(i) + ".txt"));
    ASSERT_TRUE(report && report->complete);
    expect_child_of_its_own_parent(*report, markers[i].second, work / "temp");
  }
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

// ---------------------------------------------------------------- a live launcher

// A packed probe started in the background that stays in run_code until the test lets it go,
// so other instances can inherit a marker naming its parent.
struct LiveLauncher {
  fs::path release;
  std::future<WineRun> run;
  ProbeReport report;
  std::string parent;   // the live parent's process ID
  fs::path directory;   // its target directory

  bool start(const fs::path &exe, const fs::path &temp, const fs::path &files) {
    release = files / "release";
    RunOptions options;
    options.env = probe_report_env(files / "live.txt");
    options.env["OMBRIX_PROBE_WAIT_FOR"] = to_windows_path(release);
    options.env["OMBRIX_PROBE_STATUS"] = "77";
    run = std::async(std::launch::async, run_under_wine, exe, std::vector<std::string>{}, temp, options);
    for (int i = 0; i < 600; i++) {
      auto found = read_probe_report(files / "live.txt");
      if (found && found->complete) {
        report = *found;
        parent = report.env["OMBRIX_ONEFILE_PARENT"].value_or("");
        directory = from_windows_path(report.get("library_path")).parent_path();
        return !parent.empty();
      }
      if (run.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return false;
    }
    return false;
  }
  WineRun finish() {
    write_file(release, "");
    return run.get();
  }
  // A test that stops early still lets the live run end at once.
  ~LiveLauncher() {
    if (!run.valid()) return;
    if (!release.empty()) write_file(release, "");
    run.wait();
  }
};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

struct LiveCase {
  const char *name;
  std::string command_line;
  std::string marker;
  bool with_values;    // the live parent's OMBRIX_ONEFILE_TIME_US and _RANDOM inherited too
};

// Instances started while a launcher runs, with a marker naming that launcher's parent, as code
// that can set the environment of a later start would do it. The live parent did not start
// them, so whatever exe they are and however the marker and spec values look, each is a parent
// in every respect: a directory of its own, its own child, its own status. (The child role for a
// process the marked parent did start, directly or through the application, is shown by the
// normal runs and by the application that starts the exe again.)
// Nothing but the live parent's directory is left in TEMP, and the live run ends normally.
TEST(Marker, InstancesInheritingTheMarkerOfALiveLauncherAreParents) {
  TempDir work("live");
  make_probe_app(work / "app");
  fs::create_directories(work / "Same Program Directory");
  const fs::path same = work / "Same Program Directory" / "copy1.exe";
  ASSERT_TRUE(pack_or_fail(work / "app", same));
  fs::copy_file(same, work / "copy2.exe");
  make_probe_app(work / "other_app", {{"other.txt", 0, 1, std::string("another program")}});
  ASSERT_TRUE(pack_or_fail(work / "other_app", work / "other.exe"));
  fs::create_directories(work / "temp");

  LiveLauncher live;
  ASSERT_TRUE(live.start(same, work / "temp", work.path())) << "the live launcher did not report";
  const std::string p = live.parent;
  const auto short_dir = winepath("-s", to_windows_path(same.parent_path()));
  ASSERT_TRUE(short_dir.has_value());
  ASSERT_NE(*short_dir, to_windows_path(same.parent_path()));

  auto quoted = [](const std::string &path) { return windows_command_line({path}); };
  const std::vector<LiveCase> cases = {
      {"another exe", quoted(to_windows_path(work / "other.exe")), p, true},
      {"another copy of the same file", quoted(to_windows_path(work / "copy2.exe")), p, true},
      {"the same file", quoted(to_windows_path(same)), p, true},
      {"the same file in upper case", quoted(upper(to_windows_path(same))), p, true},
      {"the same file by its short directory", quoted(*short_dir + "\\copy1.exe"), p, true},
      {"the same file without TIME_US and RANDOM", quoted(to_windows_path(same)), p, false},
      {"a plus sign", quoted(to_windows_path(same)), "+" + p, true},
      {"a leading blank", quoted(to_windows_path(same)), " " + p, true},
      {"a trailing blank", quoted(to_windows_path(same)), p + " ", true},
      {"a trailing letter", quoted(to_windows_path(same)), p + "x", true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const LiveCase &c = cases[i];
    SCOPED_TRACE(std::string(c.name) + ": marker '" + c.marker + "', " + c.command_line);
    fs::path report_file = work / ("report" + std::to_string(i) + ".txt");
    RunOptions options;
    options.env = probe_report_env(report_file);
    options.env["OMBRIX_ONEFILE_PARENT"] = c.marker;
    options.env["OMBRIX_PROBE_STATUS"] = std::to_string(40 + i);
    if (c.with_values) {
      options.env["OMBRIX_ONEFILE_TIME_US"] = live.report.env["OMBRIX_ONEFILE_TIME_US"].value_or("");
      options.env["OMBRIX_ONEFILE_RANDOM"] = live.report.env["OMBRIX_ONEFILE_RANDOM"].value_or("");
    }
    WineRun run = run_with_exit_probe(c.command_line + " arg", work / "temp", options);
    ASSERT_TRUE(run.exit_code_known) << run.error;
    auto report = read_probe_report(report_file);
    EXPECT_EQ(run.exit_code, 40u + i) << run.out << run.err;
    ASSERT_TRUE(report && report->complete);
    expect_child_of_its_own_parent(*report, p, work / "temp");
    EXPECT_NE(from_windows_path(report->get("library_path")).parent_path(), live.directory);
    EXPECT_EQ(onefile_dirs(work / "temp"), std::vector<fs::path>{live.directory});
  }

  WineRun ended = live.finish();
  ASSERT_TRUE(ended.exit_code_known) << ended.error;
  EXPECT_EQ(ended.exit_code, 77u);
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

// Under strace -f no Wine process can read another's memory (ptrace), which once made every
// child's check of its parent fail: each took the parent role, unpacked again and started a
// child of its own, without end. The check asks the system for the parent's image instead, and
// a child that still cannot verify its parent ends with a message. Either way the start ends:
// here with the application's status, from the exe's two processes (parent and child, each one
// execve of Wine's loader with the exe's path), leaving no folder.
TEST(Marker, APerRunStartUnderStraceEndsAfterOneChild) {
  if (!run_process({"strace", "-V"}).exited) GTEST_SKIP() << "no strace";
  TempDir work("strace");
  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", {"--quiet", "--console"}));
  fs::create_directories(work / "temp");
  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_STATUS"] = "5";
  options.wrapper = {"strace", "-f", "-qq", "-s", "4096", "-e", "trace=execve", "-e", "signal=none", "-o", (work / "strace.txt").string()};
  options.timeout_ms = 90000;
  WineRun run = run_under_wine(work / "app.exe", {}, work / "temp", options);
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_FALSE(run.timed_out);
  const bool ran = run.exit_code == 5u;
  const bool refused = run.err.find("Error, couldn't verify parent process") != std::string::npos;
  EXPECT_TRUE(ran || refused) << std::hex << run.exit_code << std::dec << run.out << run.err;
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
  // strace writes a backslash of the path as two.
  std::string exe = to_windows_path(work / "app.exe");
  std::string escaped;
  for (char c : exe) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  int processes = 0;
  std::istringstream log(read_file(work / "strace.txt"));
  for (std::string line; std::getline(log, line);) {
    bool succeeded = line.size() >= 4 && line.compare(line.size() - 4, 4, " = 0") == 0;
    if (succeeded && line.find("execve(") != std::string::npos && line.find("\"" + escaped + "\"") != std::string::npos)
      processes++;
  }
  EXPECT_EQ(processes, 2) << read_file(work / "strace.txt");
}

// ---------------------------------------------------------------- a long path

// A launcher whose path is 2,048 units or longer (long paths are declared in its manifest)
// must still recognise its parent, so it runs the application once, as a child. The exe sits
// in a deep directory on the Unix side; its Windows path Z:\...\app.exe is over 2,048 units.
// Whether Wine can start any exe at such a path is tried first with a plain program: Wine 8
// cannot (CreateProcessW fails with error 2 for any image path beyond MAX_PATH, and a launcher
// started from its Unix path by the Wine loader runs as the parent but faults inside
// CreateProcessW when it starts its child), so there the test is skipped. The role decision
// at such a path is shown in the Windows-side launcher tests.
TEST(LongPath, ALauncherAtAPathOfOver2048UnitsRunsTheApplicationOnce) {
  TempDir work("long");
  fs::path deep = work.path();
  for (int i = 0; to_windows_path(deep / "app.exe").size() < 2100; i++)
    deep /= "level" + std::to_string(i) + "_" + std::string(190, 'd');
  fs::create_directories(deep);
  ASSERT_GE(to_windows_path(deep / "app.exe").size(), 2048u);
  fs::create_directories(work / "temp");

  fs::copy_file(test_tool_path(), deep / "plain.exe");  // ends at once with 124 (usage)
  WineRun plain = run_with_exit_probe(windows_command_line({to_windows_path(deep / "plain.exe")}), work / "temp");
  if (!plain.exit_code_known || plain.exit_code != 124) {
    GTEST_SKIP() << "this Wine cannot start any exe at a path of " << to_windows_path(deep / "plain.exe").size()
                 << " units: " << plain.error;
  }

  make_probe_app(work / "app");
  ASSERT_TRUE(pack_or_fail(work / "app", deep / "app.exe"));
  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_STATUS"] = "5";
  options.timeout_ms = 60000;
  WineRun run = run_under_wine(deep / "app.exe", {"a"}, work / "temp", options);
  ASSERT_FALSE(run.timed_out) << "the launcher keeps starting itself";
  ASSERT_TRUE(run.exit_code_known) << run.error;
  EXPECT_EQ(run.exit_code, 5u) << run.err;
  auto report = read_probe_report(work / "report.txt");
  ASSERT_TRUE(report && report->complete);
  expect_child_of_its_own_parent(*report, "", work / "temp");  // the child of the one parent, whose marker it sees
  EXPECT_EQ(report->get("module"), to_windows_path(deep / "app.exe"));
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

}  // namespace
}  // namespace ombrix::e2e
