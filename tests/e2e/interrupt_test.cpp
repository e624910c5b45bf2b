// Ctrl-C at a real terminal: the packed console exe runs under Wine in a tmux pane, and the
// test presses Ctrl-C there as a user would. The terminal's interrupt reaches every process on
// it (the parent, the application, exit_probe), each as a console event. The application
// decides what it means; the exe's status is the application's, and the directory is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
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

// Starts exe under exit_probe (its 32-bit code to code) in a new detached tmux session, with
// TMP and TEMP at temp and the Windows variables settings ("NAME=VALUE"). With output_stem, the
// exe's standard output and error go to output_stem.out and output_stem.err instead of the pane
// (its input stays the terminal, whose Ctrl-C it gets). tmux's status.
int start_in_pane(const std::string &session, const fs::path &exe, const fs::path &temp, const fs::path &code,
                  const std::vector<std::string> &settings, const fs::path &output_stem = {}) {
  std::string command = "exec env";
  for (const auto &[name, value] : wine_environment()) command += " " + shell_quoted(name + "=" + value);
  const std::string temp_windows = to_windows_path(temp);
  command += " wine " + shell_quoted(exit_probe_path().string()) + " --out " + shell_quoted(to_windows_path(code));
  std::vector<std::string> all = {"TMP=" + temp_windows, "TEMP=" + temp_windows};
  all.insert(all.end(), settings.begin(), settings.end());
  for (const std::string &setting : all) command += " --env " + shell_quoted(setting);
  command += " " + shell_quoted(to_windows_path(exe));
  if (!output_stem.empty())
    command += " >" + shell_quoted(output_stem.string() + ".out") + " 2>" + shell_quoted(output_stem.string() + ".err");
  return tmux("new-session -d -s " + session + " -x 120 -y 30 " + shell_quoted(command));
}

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
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", {"--quiet", "--console"}));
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
      ASSERT_EQ(start_in_pane(session, work / "app.exe", temp, code,
                              {"OMBRIX_PROBE_REPORT=" + to_windows_path(report),
                               "OMBRIX_PROBE_WAIT_FOR=" + to_windows_path(go),
                               "OMBRIX_PROBE_STATUS=" + std::to_string(c.status),
                               std::string("OMBRIX_PROBE_ON_INTERRUPT=") + c.on_interrupt}),
                0);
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

// Ctrl-C while the exe still unpacks (3,000 files, pressed at a random moment from the exe's
// process start to about the unpack's end): the run ends with 0xC000013A, the directory gone and
// no child started on it; a press that comes once the application runs is the application's,
// which here ends with the same status. A press that the child launcher gets before the
// application set its handler ends the child through the default handler, whose status under
// Wine is 0 (Windows: 0xC000013A), passed on as the child's. OMBRIX_INTERRUPT_SEED=<n> replays
// one press.
TEST(Interrupt, CtrlCDuringTheUnpackEndsTheRunWithItsStatusAndNoChildStarts) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir work("interrupt-unpack");
  std::vector<FixtureFile> files;
  for (int i = 0; i < 3000; i++) files.push_back({"data/d" + std::to_string(i % 30) + "/f" + std::to_string(i), 2000, static_cast<uint32_t>(i), std::nullopt});
  make_probe_app(work / "app", files);
  ASSERT_TRUE(pack_or_fail(work / "app", work / "app.exe", {"--quiet", "--level", "3", "--console"}));
  const std::string session = "ombrix-interrupt-unpack-" + std::to_string(getpid());
  const std::uint32_t interrupted = 0xC000013A;
  const char *replay = std::getenv("OMBRIX_INTERRUPT_SEED");
  const unsigned first = replay ? static_cast<unsigned>(std::stoul(replay)) : 1, last = replay ? first : 20;

  // How long a start takes to reach the application, once: the presses fall within it.
  // Started in the pane; returns once the exe's own process runs (it must be there to get the
  // press: exit_probe, which starts it, outlives interrupts).
  auto start = [&](const fs::path &dir, const std::string &extra) {
    fs::create_directories(dir / "temp");
    const bool started = start_in_pane(session, work / "app.exe", dir / "temp", dir / "code",
                                       {"OMBRIX_PROBE_REPORT=" + to_windows_path(dir / "report"),
                                        "OMBRIX_PROBE_ON_INTERRUPT=exit:" + std::to_string(interrupted), extra},
                                       dir / "output") == 0;
    return started && wait_until([&] { return !wine_processes_of(to_windows_path(work / "app.exe")).empty(); },
                                 std::chrono::seconds(30));
  };
  auto ended = [](const fs::path &dir) {
    return wait_until([&] { return fs::exists(dir / "code") && read_file(dir / "code").rfind("exit=", 0) == 0; },
                      std::chrono::seconds(60));
  };
  ASSERT_TRUE(start(work / "timing", "OMBRIX_PROBE_STATUS=0"));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return fs::exists(work / "timing" / "report"); }, std::chrono::seconds(60)));
  const auto to_application =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(ended(work / "timing"));
  tmux("kill-session -t " + session);

  int during_unpack = 0;
  for (unsigned seed = first; seed <= last; seed++) {
    std::mt19937 random(seed);
    const long press_ms = std::uniform_int_distribution<long>(0, to_application)(random);
    SCOPED_TRACE("OMBRIX_INTERRUPT_SEED=" + std::to_string(seed) + ", pressed after " + std::to_string(press_ms) + " ms");
    const fs::path dir = work / ("press" + std::to_string(seed));
    ASSERT_TRUE(start(dir, "OMBRIX_PROBE_WAIT_FOR=Z:\\never-created"));
    std::this_thread::sleep_for(std::chrono::milliseconds(press_ms));
    tmux("send-keys -t " + session + " C-c");
    const bool done = ended(dir);
    tmux("kill-session -t " + session);
    ASSERT_TRUE(done) << "the exe did not end";
    const std::uint32_t status = std::stoul(read_file(dir / "code").substr(7), nullptr, 16);
    if (fs::exists(dir / "report")) {
      EXPECT_EQ(status, interrupted) << "the application's own end";
    } else {
      EXPECT_TRUE(status == interrupted || status == 0) << std::hex << status;
      if (status == 0) std::printf("seed %u: the child's default handler ended it (status 0 under Wine)\n", seed);
    }
    EXPECT_TRUE(onefile_dirs(dir / "temp").empty());
    for (const char *stream : {"output.out", "output.err"}) {
      const std::string text = fs::exists(dir / stream) ? read_file(dir / stream) : "";
      EXPECT_EQ(text.find("Error"), std::string::npos) << stream << ": " << text;
    }
    if (!fs::exists(dir / "report")) during_unpack++;
  }
  std::printf("presses before the application ran: %d of %u\n", during_unpack, last - first + 1);
  if (!replay) EXPECT_GT(during_unpack, 0) << "no press came before the application ran";
}

}  // namespace
}  // namespace ombrix::e2e
