// The progress line and when the bar is drawn.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "packer/payload/progress.h"
#include "tests/packer/test_support.h"

using namespace packer_test;

namespace {

TEST(Progress, LineShowsBytesFilesAndRate) {
  ombrix::PackProgress p;
  p.bytes_done = 3 * 1024 * 1024, p.bytes_total = 12 * 1024 * 1024;
  p.files_done = 10, p.files_total = 40;
  EXPECT_EQ(ombrix::format_progress(p, 2.0),
            "[######..................]  25%  3.0/12.0 MiB  10/40 files  1.5 MiB/s");
  EXPECT_EQ(ombrix::format_progress(p, 0.0), "[######..................]  25%  3.0/12.0 MiB  10/40 files");
  // Only empty files: the fraction follows the file count.
  ombrix::PackProgress files_only;
  files_only.files_done = 1, files_only.files_total = 2;
  EXPECT_EQ(ombrix::format_progress(files_only, 1.0),
            "[############............]  50%  0.0/0.0 MiB  1/2 files  0.0 MiB/s");
}

// Runs the packer with stderr on a pseudo terminal and returns what it wrote there.
std::string run_on_terminal(const std::vector<std::string> &arguments) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<std::string> command = {OMBRIX_PACK_EXE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// A tree that keeps the compressor busy well past the half second before the bar appears.
class SlowTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_ / "app");
    fs::copy_file(fixture(Fixture::RunCode), scratch_ / "app" / "main.dll");
    // About 6 MiB at level 19: several seconds on a busy machine, over a second on a
    // fast idle one.
    for (int i = 0; i < 4; ++i) {
      write_file(scratch_ / ("app/part" + std::to_string(i)), sample_bytes(3 << 19, i + 1));
    }
  }
  std::vector<std::string> arguments(const std::vector<std::string> &extra) {
    fs::remove(scratch_ / "x.exe");
    std::vector<std::string> a = {"--level", "19", "-o", (scratch_ / "x.exe").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back((scratch_ / "app").string());
    return a;
  }
  TempDir scratch_{"packer"};
};

TEST_F(SlowTree, BarOnlyOnATerminalAndNotWithQuiet) {
  const std::string terminal = run_on_terminal(arguments({}));
  EXPECT_NE(terminal.find("5/5 files"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("100%"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("MiB/s"), std::string::npos) << terminal;
  EXPECT_TRUE(fs::exists(scratch_ / "x.exe"));

  const std::string quiet = run_on_terminal(arguments({"--quiet"}));
  EXPECT_EQ(quiet.find("files"), std::string::npos) << quiet;
  EXPECT_TRUE(fs::exists(scratch_ / "x.exe")) << quiet;

  const RunResult piped = run_packer(arguments({}));
  EXPECT_EQ(piped.err.find("files"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.status, 0) << piped.err;
}

}  // namespace
