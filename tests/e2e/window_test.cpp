// The parent's windows seen from outside, on an X server of the test's own (Xvfb): the progress
// window of a long unpack, its absence for a small application, for --no-progress-window and
// for the console exe, and the session window's log-off clean-up.
//
// Windows are watched from another Wine process (test_tool windows, every 10 ms), which also
// reads the progress bar's position; the probe application shows a window of its own, so every
// run shows that the watcher does see windows. OMBRIX_SCREENSHOT_DIR, when set, receives the
// pictures of the long unpack (progress-window-during.png, progress-window-after.png; with a
// cache-* prefix for the cache's first start).
//
// Log-off: Wine 8 ends a session only with wineboot --end-session, for every process of the
// wineserver at once (the tests share one), and does not report it to a Unix-side process. So
// test_tool sends the parent's session window what the system sends at a log-off
// (WM_QUERYENDSESSION, then WM_ENDSESSION with ENDSESSION_LOGOFF), as Windows does to every
// top-level window; the window's handling is what is tested, not the system's delivery.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

const char progress_class[] = "OmbrixOnefileProgress";
const char probe_class[] = "OmbrixProbeWindow";
const std::uint32_t interrupted_status = 0xC000013A;

struct SeenWindow {
  std::string class_name;
  unsigned long pid = 0;
  long first_ms = 0, last_ms = 0;
  int bar_first = -1, bar_last = -1;
};

struct WindowListing {
  std::vector<SeenWindow> windows;
  unsigned long polls = 0;
  std::vector<SeenWindow> of_class(const std::string &name) const {
    std::vector<SeenWindow> found;
    for (const SeenWindow &window : windows)
      if (window.class_name == name) found.push_back(window);
    return found;
  }
};

WindowListing parse_listing(const std::string &text) {
  WindowListing listing;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("polls=", 0) == 0) listing.polls = std::stoul(line.substr(6));
    if (line.rfind("window ", 0) != 0) continue;
    SeenWindow window;
    std::istringstream fields(line.substr(7));
    std::string field;
    while (fields >> field) {
      std::string key = field.substr(0, field.find('=')), value = field.substr(field.find('=') + 1);
      if (key == "class") window.class_name = value;
      if (key == "pid") window.pid = std::stoul(value);
      if (key == "first_ms") window.first_ms = std::stol(value);
      if (key == "last_ms") window.last_ms = std::stol(value);
      if (key == "bar_first") window.bar_first = std::stoi(value);
      if (key == "bar_last") window.bar_last = std::stoi(value);
    }
    listing.windows.push_back(window);
  }
  return listing;
}

// test_tool windows, running from start() until finish().
class WindowWatch {
 public:
  WindowWatch(const XServer &x, const fs::path &work) : work_(work) {
    fs::create_directories(work);
    RunOptions options;
    options.display = x.display();
    running_ = std::async(std::launch::async, run_under_wine, test_tool_path(),
                          std::vector<std::string>{"windows", to_windows_path(work / "stop"),
                                                   to_windows_path(work / "ready")},
                          work, options);
  }
  bool ready() { return wait_until([&] { return fs::exists(work_ / "ready"); }, std::chrono::seconds(60)); }
  WindowListing finish() {
    write_file(work_ / "stop", "");
    WineRun run = running_.get();
    EXPECT_TRUE(run.exit_code_known && run.exit_code == 0) << run.error << run.err;
    return parse_listing(run.out);
  }

 private:
  fs::path work_;
  std::future<WineRun> running_;
};

// A folder of many small files: under Wine each file costs about a third of a millisecond to
// unpack here (3,000 took 0.9 to 1.5 s, the application's window coming as early as 0.92 s, too
// close to the window's 0.55 s plus the picture's 0.4 s), so 8,000 of them take a few seconds,
// while the exe stays small.
void make_long_unpack_app(const fs::path &app) {
  std::vector<FixtureFile> files;
  for (int i = 0; i < 8000; i++)
    files.push_back({"data/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".bin",
                     static_cast<std::uint64_t>(500 + (i * 37) % 3000), static_cast<std::uint32_t>(i), std::nullopt});
  make_probe_app(app, files);
}

// A run on the test's display of a probe that shows a window of its own and reports into
// run_dir/report.
RunOptions probe_window_run(const XServer &x, const fs::path &run_dir) {
  RunOptions options;
  options.display = x.display();
  options.env["OMBRIX_PROBE_REPORT"] = to_windows_path(run_dir / "report");
  options.env["OMBRIX_PROBE_WINDOW"] = "Probe Application";
  return options;
}

void save_picture(const XServer &x, const fs::path &work, const std::string &name) {
  const fs::path picture = work / name;
  std::string failed = x.screenshot(picture);
  ASSERT_EQ(failed, "");
  if (const char *keep = std::getenv("OMBRIX_SCREENSHOT_DIR")) {
    fs::create_directories(keep);
    fs::copy_file(picture, fs::path(keep) / name, fs::copy_options::overwrite_existing);
  }
}

// One X server for the tests of a suite, and the run's Wine server restarted on it, so that
// the desktop the windows go to is drawn there (restart_wine_server); restarted again without
// a display afterwards, for the tests that follow.
class OnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new XServer();
    if (server_->ok()) wine_on_display_ = restart_wine_server(server_->display());
  }
  static void TearDownTestSuite() {
    restart_wine_server("");
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_TRUE(wine_on_display_) << "the Wine server did not come up on the test's display";
  }
  const XServer &x = *server_;

 private:
  static XServer *server_;
  static bool wine_on_display_;
};
XServer *OnDisplay::server_ = nullptr;
bool OnDisplay::wine_on_display_ = false;

class ProgressWindow : public OnDisplay {};
class SessionWindow : public OnDisplay {};

struct PackCase {
  const char *what;
  std::vector<std::string> pack_options;
  bool shows_progress;
  bool in_process;  // the application runs in the exe's own process (from the cache)
};

// The same long unpack four ways. With the window: it is up while the unpack runs (before the
// application reports), its bar moves, it belongs to the exe's first process (the probe's parent,
// or the probe's own process for the cache's first start), and it goes when the application's
// own window has come. Without: nothing of the launcher's is ever visible, although the
// application's window is.
TEST_F(ProgressWindow, ShowsALongUnpackUntilTheApplicationsWindowComesUnlessTurnedOff) {
  TempDir work("progress");
  make_long_unpack_app(work / "app");
  const PackCase cases[] = {
      {"the GUI exe", {"--quiet", "--level", "3"}, true, false},
      {"the GUI exe packed with --no-progress-window", {"--quiet", "--level", "3", "--no-progress-window"}, false,
       false},
      {"the console exe", {"--quiet", "--level", "3", "--console"}, false, false},
      {"the GUI exe with a cache, its first start",
       {"--quiet", "--level", "3", "--cache", "--cache-dir", "{TEMP}\\ombrix-cache"}, true, true},
  };
  int index = 0;
  for (const PackCase &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path run_dir = work / ("run" + std::to_string(index++));
    const fs::path exe = run_dir / "Long Unpack.exe";
    fs::create_directories(run_dir / "temp");
    ASSERT_TRUE(pack_or_fail(work / "app", exe, c.pack_options));
    WindowWatch watch(x, run_dir / "watch");
    ASSERT_TRUE(watch.ready());

    RunOptions options = probe_window_run(x, run_dir);
    options.env["OMBRIX_PROBE_WAIT_FOR"] = to_windows_path(run_dir / "go");
    auto running = std::async(std::launch::async, run_under_wine, exe, std::vector<std::string>{}, run_dir / "temp",
                              options);
    if (c.shows_progress) {
      ASSERT_TRUE(wait_until([&] { return x.window_viewable("Long Unpack"); }, std::chrono::seconds(60)));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_FALSE(fs::exists(run_dir / "report")) << "the unpack had ended: the picture shows no unpack";
      const std::string during = std::string(c.in_process ? "cache-" : "") + "progress-window-during.png";
      save_picture(x, run_dir, during);
      // The window draws its bar; the done part is the only strong colour on the screen then (the
      // application has no icon and no window yet): a few hundred pixels at the least.
      EXPECT_GE(strongest_colour_pixels(run_dir / during), 100) << "the bar's done part in the picture";
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(run_dir / "report"); }, std::chrono::seconds(90)));
    if (c.shows_progress) {
      EXPECT_TRUE(wait_until([&] { return !x.window_viewable("Long Unpack"); }, std::chrono::seconds(10)));
      save_picture(x, run_dir, std::string(c.in_process ? "cache-" : "") + "progress-window-after.png");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    write_file(run_dir / "go", "");
    WineRun run = running.get();
    WindowListing listing = watch.finish();

    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_TRUE(onefile_dirs(run_dir / "temp").empty());
    auto report = read_probe_report(run_dir / "report");
    ASSERT_TRUE(report && report->complete);
    EXPECT_EQ(report->get("window"), "ok");
    std::vector<SeenWindow> probe = listing.of_class(probe_class);
    ASSERT_EQ(probe.size(), 1u) << "the watcher must see the application's window";
    EXPECT_EQ(std::to_string(probe[0].pid), report->get("pid"));
    std::vector<SeenWindow> progress = listing.of_class(progress_class);
    if (!c.shows_progress) {
      EXPECT_TRUE(progress.empty()) << progress.size() << " progress windows";
      continue;
    }
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(std::to_string(progress[0].pid), report->get(c.in_process ? "pid" : "ppid")) << "the exe's window";
    EXPECT_GE(progress[0].bar_first, 0) << "a progress bar";
    EXPECT_LT(progress[0].bar_first, progress[0].bar_last) << "that moves";
    EXPECT_LE(progress[0].bar_last, 1000);
    // Up until the application's window came (the watch polls every 10 ms), gone within a second
    // after it (the window looks at each 200 ms tick).
    EXPECT_GE(progress[0].last_ms + 50, probe[0].first_ms);
    EXPECT_LE(progress[0].last_ms, probe[0].first_ms + 1000);
    std::printf("progress window seen %ld to %ld ms, bar %d to %d; application window from %ld ms\n",
                progress[0].first_ms, progress[0].last_ms, progress[0].bar_first, progress[0].bar_last,
                probe[0].first_ms);
  }
}

// A small application unpacks within the delay: the watcher, polling every 10 ms through the
// whole run, sees the application's window and never a window of the parent.
TEST_F(ProgressWindow, NeverAppearsForASmallApplication) {
  TempDir work("small");
  make_probe_app(work / "app", {{"data/a.bin", 200000, 1, std::nullopt}, {"data/b.txt", 0, 1, std::string("b")}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "Small App.exe"));
  fs::create_directories(work / "temp");
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path run_dir = work / ("run" + std::to_string(round));
    WindowWatch watch(x, run_dir / "watch");
    ASSERT_TRUE(watch.ready());
    RunOptions options = probe_window_run(x, run_dir);
    options.env["OMBRIX_PROBE_SLEEP_MS"] = "500";
    WineRun run = run_under_wine(work / "Small App.exe", {}, work / "temp", options);
    WindowListing listing = watch.finish();
    ASSERT_TRUE(run.exit_code_known) << run.error;
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(listing.of_class(probe_class).size(), 1u) << "the watcher must see the application's window";
    EXPECT_TRUE(listing.of_class(progress_class).empty());
    EXPECT_GT(listing.polls, 20u);
  }
  EXPECT_TRUE(onefile_dirs(work / "temp").empty());
}

struct SessionEndCase {
  const char *what;
  std::map<std::string, std::string> probe_env;
  std::uint32_t status;    // the run's exit code
  long min_ms, max_ms;     // how long WM_ENDSESSION took to return
  // The application's own end ends the parent too: its main thread cleans up and exits, and
  // may do so before the window thread returns from WM_ENDSESSION.
  bool may_end_first;
};

// At a log-off the parent's session window gives the application its 5 s grace, terminates it
// with STATUS_CONTROL_C_EXIT, and deletes the directory, all before WM_ENDSESSION returns; the
// parent then reports the child's status. An application that ends within the grace keeps its
// own status.
TEST_F(SessionWindow, LogOffEndsTheApplicationAfterItsGraceAndDeletesTheDirectoryFirst) {
  TempDir work("logoff");
  make_probe_app(work / "app", {{"data/a.bin", 70000, 1, std::nullopt}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe"));
  const SessionEndCase cases[] = {
      {"an application that keeps running", {{"OMBRIX_PROBE_WAIT_FOR", "Z:\\never-created"}}, interrupted_status,
       4800, 20000, false},
      {"an application that ends within the grace", {{"OMBRIX_PROBE_SLEEP_MS", "3500"}, {"OMBRIX_PROBE_STATUS", "7"}},
       7, 0, 4700, true},
  };
  int index = 0;
  for (const SessionEndCase &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path run_dir = work / ("run" + std::to_string(index++));
    RunOptions options;
    options.display = x.display();
    options.env = c.probe_env;
    ReportedRun started = start_until_reported(work / "app.exe", run_dir, options);
    ASSERT_TRUE(started.report) << "the application never reported";

    RunOptions tool_options;
    tool_options.display = x.display();
    WineRun ended = run_under_wine(test_tool_path(), {"end-session", started.report->get("ppid"), started.directory},
                                   run_dir, tool_options);
    WineRun run = started.run.get();

    ASSERT_TRUE(ended.exit_code_known && ended.exit_code == 0) << ended.error << ended.err;
    EXPECT_EQ(tool_value(ended.out, "query"), "1") << ended.out;
    EXPECT_EQ(tool_value(ended.out, "directory"), "gone") << ended.out;
    if (c.may_end_first && tool_value(ended.out, "end") == "process-ended") {
      std::printf("%s: the process ended before WM_ENDSESSION returned\n", c.what);
    } else {
      const std::string end_ms = tool_value(ended.out, "end_ms");
      ASSERT_NE(end_ms, "") << ended.out;
      EXPECT_GE(std::stol(end_ms), c.min_ms);
      EXPECT_LE(std::stol(end_ms), c.max_ms);
      std::printf("%s: WM_ENDSESSION returned after %s ms\n", c.what, end_ms.c_str());
    }
    expect_clean_end(run, c.status, run_dir / "temp");
  }
}

}  // namespace
}  // namespace ombrix::e2e
