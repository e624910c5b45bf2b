// The clean-up seen from outside: a target directory that cannot be deleted, and many runs one
// after another and at the same time, each with its own status and nothing left behind.
//
// Console events are not tested here: under Wine 8 GenerateConsoleCtrlEvent does not reach a
// process's handler (CTRL_C_EVENT is accepted but delivered to no one, CTRL_BREAK_EVENT fails
// with ERROR_INVALID_HANDLE), also for a launcher packed with --console that shares a real
// console with the sender. The handler is driven directly in the Windows-side launcher tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct TimedRun {
  WineRun run;
  double after_child = 0;  // seconds from the child's report to the end of the whole run
};

// Runs the exe and notes when the probe's report appears (the child is about to return from
// run_code), so the time the parent spends after its child is seen apart from start-up.
TimedRun run_timed(const fs::path &exe, const fs::path &temp, const fs::path &report, RunOptions options) {
  options.env["OMBRIX_PROBE_REPORT"] = to_windows_path(report);
  auto running = std::async(std::launch::async, run_under_wine, exe, std::vector<std::string>{}, temp, options);
  Clock::time_point reported{};
  bool seen = false;
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (!seen && fs::exists(report)) {
      reported = Clock::now();
      seen = true;
    }
  }
  TimedRun timed{running.get(), 0};
  timed.after_child = seen ? seconds_since(reported) : 0;
  return timed;
}

// Another process (test_tool.exe hold, started by the probe and detached from it) keeps a file of
// the target directory open without delete sharing. The parent tries the delete 21 times,
// 100 ms apart, so it ends about 2 s later than a run whose file is let go at once; then it
// gives up without a word, the directory stays, and the status is still the child's.
TEST(Cleanup, AHeldFileKeepsTheDirectorySilentlyAfterTwoSecondsOfRetries) {
  TempDir work("held");
  make_probe_app(work / "app", {{"held/data.txt", 0, 1, std::string("held open")}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));

  auto hold = [&](const std::string &name, int milliseconds, std::uint32_t status) {
    fs::create_directories(work / ("temp_" + name));
    std::string ready = to_windows_path(work / ("ready_" + name));
    RunOptions options;
    options.env["OMBRIX_PROBE_SPAWN"] = windows_command_line({to_windows_path(test_tool_path()), "hold",
                                                              "{LIBDIR}\\held\\data.txt",
                                                              std::to_string(milliseconds), ready});
    options.env["OMBRIX_PROBE_SPAWN_READY"] = ready;
    options.env["OMBRIX_PROBE_STATUS"] = std::to_string(status);
    return run_timed(work / "app.exe", work / ("temp_" + name), work / ("report_" + name), options);
  };

  // The same run, with the file let go as soon as it was opened.
  TimedRun released = hold("released", 0, 31);
  ASSERT_TRUE(released.run.exit_code_known) << released.run.error;
  EXPECT_EQ(released.run.exit_code, 31u);
  EXPECT_TRUE(onefile_dirs(work / "temp_released").empty());

  TimedRun held = hold("held", 8000, 32);
  ASSERT_TRUE(held.run.exit_code_known) << held.run.error;
  EXPECT_EQ(held.run.exit_code, 32u);
  EXPECT_EQ(held.run.out, "");
  EXPECT_EQ(held.run.err, "");
  auto report = read_probe_report(work / "report_held");
  ASSERT_TRUE(report && report->complete);
  EXPECT_EQ(report->get("spawn_ready"), "yes");
  auto left = onefile_dirs(work / "temp_held");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] / "held" / "data.txt"));

  std::printf("after the child: %.2f s with the file released, %.2f s with it held\n", released.after_child,
              held.after_child);
  EXPECT_GE(held.after_child - released.after_child, 1.8);
}

// What the application leaves in its directory, placed from the host while it runs (the probe
// waits for a file), against the clean-up. Every case has a sentinel folder outside the target
// that links point to (with an empty folder in it: Wine's removal of a directory link removes
// an empty target) and a canary in the run's current directory; both must come through
// unchanged, the run must keep its status and say nothing.
//
// Under Wine 8 every Windows call that removes a Unix symbolic link acts on the link's target,
// and FILE_FLAG_OPEN_REPARSE_POINT opens the target too: such a link cannot be removed as a
// link, so it stays, and with it the directory that holds it; everything else in that directory
// goes. (On Windows a link is a reparse point and is removed as a link.) CreateSymbolicLinkW is
// a stub in Wine 8 (it returns TRUE and creates nothing), so Unix links are the only links here.
struct LeftBehindCase {
  const char *what;
  std::function<void(const fs::path &target, const fs::path &sentinel, const fs::path &work)> arrange;
  // Relative paths below the target that stay; empty: the target goes.
  std::vector<std::string> stays;
};

fs::path deep_path(const fs::path &base, int levels, const std::string &name) {
  fs::path path = base;
  for (int level = 0; level < levels; level++) path /= name + std::to_string(level);
  return path;
}

TEST(Cleanup, StaysInsideTheTargetWhateverTheApplicationLeavesThere) {
  TempDir work("inside");
  make_probe_app(work / "app", {{"data/a.txt", 100, 1, std::nullopt}, {"data/sub/b.bin", 70000, 2, std::nullopt}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::path sentinel = work / "sentinel";
  write_fixture(sentinel, {{"s.txt", 0, 1, std::string("sentinel")}, {"sub/t.bin", 5000, 3, std::nullopt}});
  fs::create_directories(sentinel / "empty");
  fs::path cwd = work / "cwd";
  write_fixture(cwd, {{"canary.txt", 0, 1, std::string("canary")}, {"dir/canary2.txt", 0, 1, std::string("c2")}});
  const HashTree sentinel_before = hash_tree(sentinel, TreeListing::files_and_directories);
  const HashTree cwd_before = hash_tree(cwd, TreeListing::files_and_directories);

  std::vector<std::future<WineRun>> holders;
  const LeftBehindCase cases[] = {
      {"a directory symbolic link to the sentinel, and one to an empty folder in it",
       [](const fs::path &target, const fs::path &sentinel, const fs::path &) {
         fs::create_directory_symlink(sentinel, target / "data" / "to_sentinel");
         fs::create_directory_symlink(sentinel / "empty", target / "to_empty");
       },
       {"data/to_sentinel", "to_empty"}},
      {"a file symbolic link to a file in the sentinel",
       [](const fs::path &target, const fs::path &sentinel, const fs::path &) {
         fs::create_symlink(sentinel / "s.txt", target / "data" / "sub" / "to_file");
       },
       {"data/sub/to_file"}},
      {"a file held open without delete sharing at a path over MAX_PATH",
       [&holders](const fs::path &target, const fs::path &, const fs::path &work) {
         fs::path deep = deep_path(target / "long", 6, std::string(50, 'd'));
         write_file(deep / "held.txt", "held");
         write_file(deep / "free.txt", "free");
         ASSERT_GT(to_windows_path(deep / "held.txt").size(), 300u);
         fs::path ready = work / "held_ready";
         holders.push_back(std::async(std::launch::async, [deep, ready] {
           return run_under_wine(test_tool_path(), {"hold", "\\\\?\\" + to_windows_path(deep / "held.txt"), "10000",
                                                    to_windows_path(ready)},
                                 ready.parent_path());
         }));
         for (int i = 0; i < 400 && !fs::exists(ready); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
         ASSERT_TRUE(fs::exists(ready)) << "the holder did not open the file";
       },
       {"long/" + deep_path("", 6, std::string(50, 'd')).generic_string() + "/held.txt"}},
      {"read-only files and folders",
       [](const fs::path &target, const fs::path &, const fs::path &) {
         write_file(target / "ro" / "inner" / "f.txt", "read-only");
         chmod((target / "ro" / "inner" / "f.txt").c_str(), 0444);
         chmod((target / "ro" / "inner").c_str(), 0555);
         chmod((target / "ro").c_str(), 0555);
         chmod((target / "data" / "a.txt").c_str(), 0444);
       },
       {}},
      {"a tree 40 levels deep with a file on every level",
       [](const fs::path &target, const fs::path &, const fs::path &) {
         fs::path path = target;
         for (int level = 0; level < 40; level++) {
           path /= "level" + std::to_string(level);
           write_file(path / "f.txt", std::to_string(level));
         }
       },
       {}},
  };

  int index = 0;
  for (const LeftBehindCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string tag = std::to_string(index++);
    fs::path temp = work / ("temp" + tag), go = work / ("go" + tag), report = work / ("report" + tag);
    fs::create_directories(temp);
    RunOptions options;
    options.cwd = cwd;
    options.env["OMBRIX_PROBE_REPORT"] = to_windows_path(report);
    options.env["OMBRIX_PROBE_WAIT_FOR"] = to_windows_path(go);
    options.env["OMBRIX_PROBE_STATUS"] = std::to_string(40 + index);
    auto running = std::async(std::launch::async, run_under_wine, work / "app.exe", std::vector<std::string>{}, temp,
                              options);
    for (int i = 0; i < 1200 && !fs::exists(report); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<fs::path> targets = onefile_dirs(temp);
    ASSERT_EQ(targets.size(), 1u);
    c.arrange(targets[0], sentinel, work.path());
    write_file(go, "");
    WineRun run = running.get();
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, static_cast<std::uint32_t>(40 + index));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(tree_differences(sentinel_before, hash_tree(sentinel, TreeListing::files_and_directories)).empty());
    EXPECT_TRUE(tree_differences(cwd_before, hash_tree(cwd, TreeListing::files_and_directories)).empty());
    if (c.stays.empty()) {
      EXPECT_FALSE(fs::exists(targets[0]));
      continue;
    }
    // What stays is exactly what could not go and the folders above it.
    std::vector<std::string> left;
    for (auto it = fs::recursive_directory_iterator(targets[0]); it != fs::recursive_directory_iterator(); ++it) {
      if (fs::is_symlink(it->symlink_status())) it.disable_recursion_pending();
      if (!fs::is_directory(it->symlink_status())) left.push_back(it->path().lexically_relative(targets[0]).generic_string());
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = c.stays;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
  for (auto &holder : holders) {
    WineRun held = holder.get();
    EXPECT_TRUE(held.exit_code_known && held.exit_code == 0) << held.error << held.err;
  }
}

// Many runs of one exe, one after another and then 16 at the same time, all in one TEMP: each
// ends with its own status (all 32 bits vary) and no onefile_* directory stays behind.
// OMBRIX_SOAK_RUNS sets the number of runs one after another (default 200).
TEST(Soak, RunsOneAfterAnotherAndAtTheSameTimeEachWithItsStatusAndNothingLeft) {
  TempDir work("soak");
  make_probe_app(work / "app", {{"data/payload.bin", 70000, 3, std::nullopt}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  fs::create_directories(work / "temp");
  auto status_of = [](unsigned i) { return static_cast<std::uint32_t>(i * 2654435761u); };
  auto run_with_status = [&](std::uint32_t status) {
    RunOptions options;
    options.env["OMBRIX_PROBE_STATUS"] = std::to_string(status);
    return run_under_wine(work / "app.exe", {std::to_string(status)}, work / "temp", options);
  };

  const char *configured = std::getenv("OMBRIX_SOAK_RUNS");
  const unsigned sequential = configured ? static_cast<unsigned>(std::strtoul(configured, nullptr, 10)) : 200;
  auto start = Clock::now();
  std::vector<std::string> failures;
  for (unsigned i = 0; i < sequential; i++) {
    WineRun run = run_with_status(status_of(i));
    if (!run.exit_code_known || run.exit_code != status_of(i) || !onefile_dirs(work / "temp").empty())
      failures.push_back("run " + std::to_string(i) + ": code " + std::to_string(run.exit_code) + " expected " +
                         std::to_string(status_of(i)) + " " + run.error + run.err);
  }
  double sequential_seconds = seconds_since(start);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();

  start = Clock::now();
  std::vector<std::future<WineRun>> runs;
  for (unsigned i = 0; i < 16; i++) runs.push_back(std::async(std::launch::async, run_with_status, status_of(1000 + i)));
  for (unsigned i = 0; i < 16; i++) {
    WineRun run = runs[i].get();
    EXPECT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, status_of(1000 + i)) << "concurrent run " << i << ": " << run.err;
  }
  double concurrent_seconds = seconds_since(start);
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
  std::printf("%u runs one after another: %.1f s; 16 at the same time: %.1f s\n", sequential, sequential_seconds,
              concurrent_seconds);
}

}  // namespace
}  // namespace ombrix::e2e
