// Close, log-off and shutdown reaching the console exe's parent as console events.
//
// The console launcher loads no windowing library, so Windows tells its parent of these through
// its console handler, as a new thread at the system's console control routine (CtrlRoutine).
// Wine 8 neither sends log-off and shutdown to console processes nor passes close on from a
// terminal here, so test_tool does what the system does: it starts that thread in the parent
// with the event's code. The handler's work (the child's grace, its termination, the delete and
// the status) is what is tested, not the system's delivery.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

const std::uint32_t interrupted_status = 0xC000013A;

struct ConsoleEventCase {
  const char *what;
  const char *event;  // CTRL_CLOSE_EVENT 2, CTRL_LOGOFF_EVENT 5, CTRL_SHUTDOWN_EVENT 6
  std::map<std::string, std::string> probe_env;
  std::uint32_t status;
  long min_ms, max_ms;  // from the event to the parent's end
};

// The application gets its 5 s grace and is terminated (STATUS_CONTROL_C_EXIT) when it runs on;
// one that ends within the grace keeps its own status. Either way the directory is gone before
// the parent ends, and nothing is written to its standard error.
TEST(ConsoleEvents, CloseLogOffAndShutdownEndTheRunThroughTheConsoleHandler) {
  TempDir work("console-events");
  make_probe_app(work / "app", {{"data/a.bin", 70000, 1, std::nullopt}});
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", {"--quiet", "--console"}));
  const std::map<std::string, std::string> keeps_running = {{"OMBRIX_PROBE_WAIT_FOR", "Z:\\never-created"}};
  const ConsoleEventCase cases[] = {
      {"close, an application that keeps running", "2", keeps_running, interrupted_status, 4800, 20000},
      {"log-off, an application that keeps running", "5", keeps_running, interrupted_status, 4800, 20000},
      {"shutdown, an application that keeps running", "6", keeps_running, interrupted_status, 4800, 20000},
      {"log-off, an application that ends within the grace",
       "5",
       {{"OMBRIX_PROBE_SLEEP_MS", "3000"}, {"OMBRIX_PROBE_STATUS", "7"}},
       7,
       0,
       4700},
  };
  int index = 0;
  for (const ConsoleEventCase &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path run_dir = work / ("run" + std::to_string(index++));
    RunOptions options;
    options.env = c.probe_env;
    ReportedRun started = start_until_reported(work / "app.exe", run_dir, options);
    ASSERT_TRUE(started.report) << "the application never reported";

    WineRun sent = run_under_wine(test_tool_path(),
                                  {"console-event", started.report->get("ppid"), c.event, started.directory}, run_dir,
                                  RunOptions{});
    WineRun run = started.run.get();

    ASSERT_TRUE(sent.exit_code_known && sent.exit_code == 0) << sent.error << sent.err;
    EXPECT_EQ(tool_value(sent.out, "directory"), "gone") << sent.out;
    const std::string handled_ms = tool_value(sent.out, "handled_ms");
    ASSERT_NE(handled_ms, "") << sent.out;
    EXPECT_GE(std::stol(handled_ms), c.min_ms);
    EXPECT_LE(std::stol(handled_ms), c.max_ms);
    expect_clean_end(run, c.status, run_dir / "temp");
  }
}

}  // namespace
}  // namespace ombrix::e2e
