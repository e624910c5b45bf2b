// Ctrl-C at a real terminal: the packed console exe runs under Wine in a tmux pane, and the
// test presses Ctrl-C there as a user would. The terminal's interrupt reaches every process on
// it (the parent, the application, exit_probe), each as a console event. The application
// decides what it means; the exe's status is the application's, and the directory is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace ombrix::e2e {
namespace {

std::string shell_quoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int tmux(const std::string &arguments) { return std::system(("tmux " + arguments + " >/dev/null 2>&1").c_str()); }

struct InterruptCase {
  const char *what;
  const char *on_interrupt;  // OMBRIX_PROBE_ON_INTERRUPT
  std::uint32_t status;
};

// An application that handles Ctrl-C and goes on (as a REPL does) finishes with its own status
// once told to; one that ends on Ctrl-C gives the status it ends with. Ten runs of each.
TEST(Interrupt, CtrlCAtTheTerminalLeavesTheApplicationToDecideAndItsStatusComesOut) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir work("interrupt");
  make_probe_app(work / "app");
  pack_or_fail(work / "app", work / "app.exe", {"--quiet", "--console"});
  const InterruptCase cases[] = {
      {"handles Ctrl-C and goes on", "continue", 5},
      {"ends on Ctrl-C", "exit:6", 6},
  };
  const std::string session = "ombrix-interrupt-" + std::to_string(getpid());
  int run_index = 0;
  for (const InterruptCase &c : cases) {
    for (int repeat = 0; repeat < 10; repeat++) {
      SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(repeat + 1));
      const fs::path dir = work / ("run" + std::to_string(run_index++));
      const fs::path temp = dir / "temp", report = dir / "report", go = dir / "go", code = dir / "code";
      fs::create_directories(temp);
      std::string command = "exec env";
      for (const auto &[name, value] : wine_environment()) command += " " + shell_quoted(name + "=" + value);
      const std::string temp_windows = to_windows_path(temp);
      command += " wine " + shell_quoted(exit_probe_path().string()) + " --out " + shell_quoted(to_windows_path(code));
      for (const std::string &setting :
           {"TMP=" + temp_windows, "TEMP=" + temp_windows, "OMBRIX_PROBE_REPORT=" + to_windows_path(report),
            "OMBRIX_PROBE_WAIT_FOR=" + to_windows_path(go), "OMBRIX_PROBE_STATUS=" + std::to_string(c.status),
            std::string("OMBRIX_PROBE_ON_INTERRUPT=") + c.on_interrupt})
        command += " --env " + shell_quoted(setting);
      command += " " + shell_quoted(to_windows_path(work / "app.exe"));
      ASSERT_EQ(tmux("new-session -d -s " + session + " -x 120 -y 30 " + shell_quoted(command)), 0);
      const bool reported = wait_until([&] { return fs::exists(report); }, std::chrono::seconds(60));
      if (reported) {
        EXPECT_EQ(onefile_dirs(temp).size(), 1u);
        tmux("send-keys -t " + session + " C-c");
        // The application that goes on is still running a moment later; then it is told to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (std::string(c.on_interrupt) == "continue") {
          EXPECT_FALSE(fs::exists(code) && read_file(code).rfind("exit=", 0) == 0) << "ended by the interrupt";
        }
        write_file(go, "");
      }
      const bool ended = wait_until(
          [&] { return fs::exists(code) && read_file(code).rfind("exit=", 0) == 0; }, std::chrono::seconds(60));
      tmux("kill-session -t " + session);
      ASSERT_TRUE(reported) << "the application never ran";
      ASSERT_TRUE(ended) << "the exe did not end";
      EXPECT_EQ(std::stoul(read_file(code).substr(7), nullptr, 16), c.status) << read_file(code);
      EXPECT_TRUE(onefile_dirs(temp).empty());
    }
  }
}

}  // namespace
}  // namespace ombrix::e2e
