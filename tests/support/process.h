#pragma once
// Runs a host program without a shell and captures what it does: its two output streams
// apart, its status or signal, its time. The end-to-end tests run Wine through it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ombrix::e2e {

namespace fs = std::filesystem;

struct RunOptions {
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  std::vector<std::string> unset;          // removed from the inherited environment
  std::string stdin_text;                  // written to standard input, which is then closed
  fs::path cwd;                            // empty: the caller's current directory
  int timeout_ms = 120000;                 // then the whole process group gets SIGKILL
  std::string display;  // Wine runs (wine.h) only: the X display their windows go to (DISPLAY);
                        // empty: none, as in every other Wine run (display.h starts one)
  std::string image;    // run_with_exit_probe only: the program's Windows path, started with the
                        // command line as given (any argument 0); empty: found from the line
  std::vector<std::string> wrapper;  // Wine runs only: a host command that runs wine (its
                                     // arguments, then wine's), such as strace -f
};

struct RunResult {
  bool started = false;  // false: error says why (e.g. the program does not exist)
  std::string error;
  bool exited = false;   // ended by exit (status valid) rather than by a signal
  int status = -1;       // exit status as Linux sees it: the low byte only, for Wine programs
  int signal = 0;        // terminating signal, 0 when exited
  bool timed_out = false;
  std::string out;       // standard output and standard error, captured separately
  std::string err;
  std::string wine_log;  // run_wine only: Wine's own debug lines, taken out of err
  double seconds = 0;    // wall-clock time from start to end
};

// Runs argv[0] (looked up in PATH when it has no slash) with argv. Standard output and error
// are read until the process has ended (plus a short grace for what is still in the pipes;
// a grandchild that keeps them open does not hold the call up). The process gets its own
// process group, which is killed as a whole on time-out. Thread-safe.
RunResult run_process(const std::vector<std::string> &argv, const RunOptions &options = {});

}  // namespace ombrix::e2e
