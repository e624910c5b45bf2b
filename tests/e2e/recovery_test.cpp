// Nothing left behind, even after a kill: the child ends with its parent, and the next start of
// any packed exe removes the directories that ended runs left, while directories of live runs
// are never touched.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/crafted_exe.h"
#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

using namespace std::chrono_literals;

std::optional<ProbeReport> wait_for_report(const fs::path &file, std::chrono::milliseconds limit = 60s) {
  std::optional<ProbeReport> report;
  wait_until([&] { return (report = read_probe_report(file)) && report->complete; }, limit);
  if (report && !report->complete) report.reset();
  return report;
}

std::future<WineRun> start(const fs::path &exe, const fs::path &temp, const RunOptions &options) {
  return std::async(std::launch::async, [=] { return run_under_wine(exe, {}, temp, options); });
}

// The parent killed from outside (taskkill /F on it) while the application runs: the child
// ends within a second, and the next start of another packed exe in the same TEMP removes the
// directory that the run left.
TEST(Recovery, ParentKilledEndsTheChildAndTheNextStartRemovesTheDirectory) {
  TempDir work("recover_kill");
  make_probe_app(work / "app", {{"data/x.bin", 90000, 4, std::nullopt}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "victim.exe"));
  ASSERT_TRUE(pack_or_fail(work / "app", work / "next.exe"));
  fs::create_directories(work / "temp");
  RunOptions options;
  options.env = probe_report_env(work / "report.txt");
  options.env["OMBRIX_PROBE_SLEEP_MS"] = "30000";
  auto running = start(work / "victim.exe", work / "temp", options);
  auto report = wait_for_report(work / "report.txt");
  ASSERT_TRUE(report.has_value());
  const std::string exe_path = to_windows_path(work / "victim.exe");
  ASSERT_EQ(wine_processes_of(exe_path).size(), 2u);
  RunResult killed = run_wine({"taskkill", "/F", "/PID", *report->env["OMBRIX_ONEFILE_PARENT"]});
  ASSERT_TRUE(killed.exited && killed.status == 0) << killed.out << killed.err;
  auto killed_at = std::chrono::steady_clock::now();
  running.get();
  EXPECT_TRUE(wait_until([&] { return wine_processes_of(exe_path).empty(); }, 10s));
  double child_end = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
  EXPECT_LT(child_end, 1.0) << "the child outlived its parent";
  ASSERT_EQ(onefile_dirs(work / "temp").size(), 1u) << "the killed run left no directory to recover";

  RunOptions quiet;
  quiet.env = probe_report_env(work / "next_report.txt");
  WineRun next = run_under_wine(work / "next.exe", {}, work / "temp", quiet);
  ASSERT_TRUE(next.exit_code_known) << next.error;
  EXPECT_EQ(next.exit_code, 0u);
  EXPECT_EQ(next.out + next.err, "");
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
  std::printf("child ended %.2f s after its parent was killed\n", child_end);
}

// Runs that end badly. Each case writes work / "leaving.exe" and says how its run ends: the
// status, the whole of standard output (and nothing on standard error), and whether its target
// directory is still there after it.
struct LeavingRun {
  const char *name;
  std::function<void(const fs::path &work)> make;
  std::map<std::string, std::string> env;
  std::uint32_t code;
  std::string out_regex;    // std::regex_match on standard output; empty: neither stream looked at
  bool leaves_directory;
};

std::vector<LeavingRun> leaving_runs() {
  return {
      // The parent outlives the crash and removes the directory itself.
      {"crashing application",
       [](const fs::path &work) { ASSERT_TRUE(pack_or_fail(work / "app", work / "leaving.exe")); },
       {{"OMBRIX_PROBE_CRASH", "1"}}, 0xC0000005u, "", false},
      // A fatal error after the extraction began: the entry stream ends inside its third entry,
      // after the first two were written. Fatal paths do not clean up.
      {"payload cut inside an entry",
       [](const fs::path &work) {
         std::string stream = entry_stream({{u"probe.dll", read_file(test_app_dir("probe") / "probe.dll")},
                                            {u"data.txt", "data"},
                                            {u"sub\\big.bin", std::string(300000, 'b')}});
         stream.resize(stream.size() - 150000);
         link_crafted_exe(payload_block(stream), work / "leaving.exe");
       },
       {}, 2u, "Error, couldn't decode attached data\\.\r?\n", true},
  };
}

// What a run that ended badly left, and a directory of the name form that a run left without a
// parent to clean up (a power cut), are gone after the next start of a packed exe; directories
// of other names are not.
TEST(Recovery, WhatEndedRunsLeftIsGoneAfterTheNextStart) {
  for (const LeavingRun &c : leaving_runs()) {
    SCOPED_TRACE(c.name);
    TempDir work("recover_left");
    make_probe_app(work / "app");
    ASSERT_TRUE(pack_or_fail(work / "app", work / "next.exe"));
    ASSERT_NO_FATAL_FAILURE(c.make(work.path()));
    const fs::path temp = work / "temp";
    fs::create_directories(temp);
    write_fixture(temp / "onefile_not_a_run", {{"keep.txt", 0, 1, std::string("keep")}});
    write_fixture(temp / "onefile_4242_123456_AbC-_dEf0123", {{"keep.txt", 0, 1, std::string("keep")}});
    const std::vector<fs::path> before = onefile_dirs(temp);

    RunOptions leaving;
    for (const auto &[name, value] : c.env) leaving.env[name] = value;
    WineRun left_run = run_under_wine(work / "leaving.exe", {}, temp, leaving);
    ASSERT_TRUE(left_run.exit_code_known) << left_run.error;
    EXPECT_EQ(left_run.exit_code, c.code) << left_run.out << left_run.err;
    if (!c.out_regex.empty()) {
      EXPECT_TRUE(std::regex_match(left_run.out, std::regex(c.out_regex))) << "stdout: " << left_run.out;
      EXPECT_EQ(left_run.err, "");
    }
    std::vector<fs::path> after = onefile_dirs(temp);
    ASSERT_EQ(after.size(), before.size() + (c.leaves_directory ? 1 : 0));
    if (c.leaves_directory) {
      fs::path left;
      for (const fs::path &dir : after)
        if (std::find(before.begin(), before.end(), dir) == before.end()) left = dir;
      ASSERT_FALSE(left.empty());
      EXPECT_EQ(read_file(left / "probe.dll"), read_file(test_app_dir("probe") / "probe.dll"));
      EXPECT_EQ(read_file(left / "data.txt"), "data");
    }

    // Planted only now: the leaving run's own parent sweeps too, once its child runs.
    write_fixture(temp / "onefile_4242_123456_AbC-_dEf012", {{"lib/x.dll", 3000, 1, std::nullopt}});
    RunOptions quiet;
    quiet.env = probe_report_env(work / "next_report.txt");
    WineRun next = run_under_wine(work / "next.exe", {}, temp, quiet);
    ASSERT_TRUE(next.exit_code_known) << next.error;
    EXPECT_EQ(next.exit_code, 0u);
    EXPECT_EQ(next.out + next.err, "");
    std::vector<fs::path> remaining = onefile_dirs(temp);
    ASSERT_EQ(remaining.size(), 2u);
    EXPECT_EQ(remaining[0].filename(), "onefile_4242_123456_AbC-_dEf0123");
    EXPECT_EQ(remaining[1].filename(), "onefile_not_a_run");
  }
}

// Two runs at once, each started while the other runs (and sweeps): neither loses a file.
TEST(Recovery, TwoRunsAtOnceNeverTouchEachOthersFiles) {
  TempDir work("recover_two");
  make_probe_app(work / "app", {{"data/a.bin", 50000, 7, std::nullopt}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  auto options_for = [&](const std::string &name) {
    RunOptions options;
    options.env = probe_report_env(work / ("report_" + name));
    options.env["OMBRIX_PROBE_WAIT_FOR"] = to_windows_path(work / ("go_" + name));
    options.env["OMBRIX_PROBE_STATUS"] = name == "a" ? "11" : "12";
    return options;
  };
  auto a = start(work / "app.exe", work / "temp", options_for("a"));
  ASSERT_TRUE(wait_for_report(work / "report_a").has_value());
  auto b = start(work / "app.exe", work / "temp", options_for("b"));
  ASSERT_TRUE(wait_for_report(work / "report_b").has_value());
  std::vector<fs::path> live = onefile_dirs(work / "temp");
  ASSERT_EQ(live.size(), 2u);
  for (const fs::path &dir : live) EXPECT_EQ(hash_tree(dir), hash_tree(work / "app")) << dir;
  write_file(work / "go_a", "");
  WineRun ran_a = a.get();
  EXPECT_EQ(ran_a.exit_code, 11u);
  live = onefile_dirs(work / "temp");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(hash_tree(live[0]), hash_tree(work / "app"));
  write_file(work / "go_b", "");
  WineRun ran_b = b.get();
  EXPECT_EQ(ran_b.exit_code, 12u);
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

// 50 runs, two at a time, a third of them with the parent killed at a random moment (seeded,
// OMBRIX_RECOVERY_SEED replays): every run that was not killed keeps its status and its files,
// and one last run leaves the folder without any target directory.
TEST(Recovery, SoakWithKilledRunsEndsWithNothingLeft) {
  TempDir work("recover_soak");
  make_probe_app(work / "app", {{"data/a.bin", 50000, 7, std::nullopt}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  const char *configured = std::getenv("OMBRIX_RECOVERY_SEED");
  const unsigned seed = configured ? static_cast<unsigned>(std::strtoul(configured, nullptr, 10))
                                   : static_cast<unsigned>(std::random_device{}());
  std::printf("seed %u (OMBRIX_RECOVERY_SEED replays)\n", seed);
  std::mt19937 random(seed);
  auto exe_of = [&](int index) { return work / ("app" + std::to_string(index) + ".exe"); };
  for (int index = 0; index < 50; index++) fs::copy_file(work / "app.exe", exe_of(index));
  std::vector<std::string> failures;
  int killed = 0;
  for (int pair = 0; pair < 25; pair++) {
    std::future<WineRun> runs[2];
    bool kill[2];
    int delay[2];
    for (int i = 0; i < 2; i++) {
      kill[i] = random() % 3 == 0;
      delay[i] = static_cast<int>(random() % 1500);
      RunOptions options;
      options.env["OMBRIX_PROBE_STATUS"] = std::to_string(100 + pair * 2 + i);
      options.env["OMBRIX_PROBE_SLEEP_MS"] = std::to_string(random() % 800);
      options.env["OMBRIX_PROBE_TREE"] = "1";
      options.env["OMBRIX_PROBE_REPORT"] = to_windows_path(work / ("r" + std::to_string(pair * 2 + i)));
      runs[i] = start(exe_of(pair * 2 + i), work / "temp", options);
    }
    for (int i = 0; i < 2; i++) {
      if (!kill[i]) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay[i]));
      // Each run has its own copy of the exe; the first of its Wine processes is the parent
      // (its child starts later).
      std::vector<pid_t> pids = wine_processes_of(to_windows_path(exe_of(pair * 2 + i)));
      if (!pids.empty()) ::kill(pids.front(), SIGKILL);
      killed++;
    }
    for (int i = 0; i < 2; i++) {
      WineRun run = runs[i].get();
      if (kill[i]) continue;
      const int index = pair * 2 + i;
      auto report = read_probe_report(work / ("r" + std::to_string(index)));
      bool files_whole = report && report->complete && probe_tree(*report) == hash_tree(work / "app");
      if (!run.exit_code_known || run.exit_code != static_cast<std::uint32_t>(100 + index) || !files_whole)
        failures.push_back("run " + std::to_string(index) + ": code " + std::to_string(run.exit_code) +
                           (files_whole ? "" : ", files not whole") + " " + run.error);
    }
    for (int i = 0; i < 2; i++)
      wait_until([&] { return wine_processes_of(to_windows_path(exe_of(pair * 2 + i))).empty(); }, 10s);
  }
  RunOptions quiet;
  quiet.env = probe_report_env(work / "last_report.txt");
  WineRun last = run_under_wine(work / "app.exe", {}, work / "temp", quiet);
  EXPECT_EQ(last.exit_code, 0u);
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
  EXPECT_TRUE(failures.empty()) << failures.size() << " disturbed, first: " << failures.front();
  std::printf("50 runs, %d killed\n", killed);
}

}  // namespace
}  // namespace ombrix::e2e
