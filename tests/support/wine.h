#pragma once
// The build's Windows programs from the host: where they are, path and command-line forms,
// packing an application folder, and running a Windows program under Wine with its own
// temporary folder and its full 32-bit exit code.
//
// Wine runs use the build's private prefix (out/wineprefix) and the rest of the Wine
// environment of scripts/wine-env.sh, so they join the persistent wineserver that the test
// script starts.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace ombrix::e2e {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- locations

fs::path root_dir();        // the source tree
fs::path out_dir();         // <root>/out
fs::path win_build_dir();   // <root>/out/win: the Windows build tree
fs::path packer_path();     // <root>/out/bin/ombrix-pack
fs::path wine_prefix();     // WINEPREFIX of wine_environment(): <root>/out/wineprefix
fs::path exit_probe_path(); // out/win/tests/support/exit_probe.exe
fs::path test_tool_path();  // out/win/tests/support/test_tool.exe
fs::path load_main_path();  // out/win/tests/support/load_main.exe
fs::path hello_app_dir();   // out/examples/hello/hello.onefile/app (the example, staged by its build)
fs::path test_app_dir(const std::string &name);  // out/win/tests/apps/<name> ("probe", "no_entry")

// ---------------------------------------------------------------- paths and command lines

// "/a/b c" -> "Z:\a\b c". A relative path is made absolute first.
std::string to_windows_path(const fs::path &unix_path);
// "Z:\a\b" or "z:/a/b" -> "/a/b"; another drive letter is looked up in the prefix's
// dosdevices links. Short (8.3) forms are not expanded: use winepath("-u", ...) for those.
fs::path from_windows_path(const std::string &windows_path);
// Runs Wine's winepath with one flag ("-u" Unix, "-w" Windows, "-s" short, "-l" long) on one
// path; nothing when it fails. Slow (a Wine process): use it for the odd check only.
std::optional<std::string> winepath(const std::string &flag, const std::string &path);
// Joins the elements into one Windows command line that CommandLineToArgvW and the runtime
// split back into the same elements (quoted when empty or holding blank, tab, LF, VT or ").
std::string windows_command_line(const std::vector<std::string> &args);

// ---------------------------------------------------------------- packing and running

// out/bin/ombrix-pack EXTRA_ARGS... -o OUTPUT_EXE APP_DIR
RunResult pack(const fs::path &app_dir, const fs::path &output_exe,
               const std::vector<std::string> &extra_args = {});

// out/bin/ombrix-pack.exe under Wine, the paths given in Windows form:
// EXTRA_ARGS... -o OUTPUT_EXE APP_DIR (an argument that names a file is the caller's to convert).
RunResult pack_on_windows(const fs::path &app_dir, const fs::path &output_exe,
                          const std::vector<std::string> &extra_args = {});

// The variables every Wine run gets, as scripts/wine-env.sh sets them (the variables its
// OMBRIX_WINE_VARIABLES names: the build's WINEPREFIX, Wine's error lines only, no display, a
// UTF-8 locale, ...), read once from a shell that sources it; throws std::runtime_error when
// that fails. A run with options.display set gets that DISPLAY instead.
std::map<std::string, std::string> wine_environment();

// `wine ARGS...` with the Wine variables added to options.env. No control of the Windows
// TMP/TEMP (Wine takes them from its registry): prefer run_under_wine. Wine's debug lines are
// moved from err to wine_log and written to the test's output.

RunResult run_wine(const std::vector<std::string> &args, RunOptions options = {});

// Restarts the run's shared Wine server (persistent, as scripts/wine-env.sh starts it), so that
// the next Wine process makes the session's desktop anew: on display (":N"), or with none for "".
// Wine fixes a desktop's display driver when it makes the desktop, and every process of the
// server draws through it, so tests with windows on an X server of their own need a desktop
// made there, and the tests after them one without it again. Every Wine process still running
// ends: a test that calls it runs alone (CTest's RUN_SERIAL, tests/e2e/CMakeLists.txt), so no
// other test loses its processes. False (with a note) when the server does not come up again.
bool restart_wine_server(const std::string &display);

// One line (or several) for the test's output, where ctest keeps it: what the harness did on
// its own (a start it tried again) and what Wine reported. Thread-safe.
void harness_note(const std::string &text);

struct WineRun : RunResult {
  bool exit_code_known = false;  // false: the harness could not start or report (see error)
  std::uint32_t exit_code = 0;   // the Windows exit code in all 32 bits
};

// Runs EXE (a Unix path) with ARGS through exit_probe.exe: TMP and TEMP of the Windows process
// are the Windows form of TEMP_DIR (so the test can look at what the launcher writes there);
// options.env and options.unset are applied after that, inside the Windows process (so they
// can change TMP/TEMP too); options.cwd becomes the current directory; stdin_text and the
// captured streams pass through exit_probe's inherited handles. The command line is handed
// over in a file, so any argument arrives exactly. The exe's argument 0 is its Windows path.
// status is exit_probe's own (0 when it could report); the program's code is exit_code.
// A start that never reached the program is tried again, up to 3 times in all, each time
// noted in the test's output: Wine failing to start exit_probe itself (no report at all), or
// failing exit_probe's start of the program with ERROR_INTERNAL_ERROR. Everything else,
// including every failure of the program under test, is returned as it is.
WineRun run_under_wine(const fs::path &exe, const std::vector<std::string> &args, const fs::path &temp_dir,
                       RunOptions options = {});
// The same with a Windows command line given verbatim (for a chosen argument 0, a bare file
// name, odd quoting). The program is found as CreateProcessW finds it (exit_probe's directory,
// then the current directory, then the system's).
WineRun run_with_exit_probe(const std::string &command_line, const fs::path &temp_dir, RunOptions options = {});

// The onefile_* directories in TEMP_DIR (what a run left behind), sorted.
std::vector<fs::path> onefile_dirs(const fs::path &temp_dir);

// Linux process IDs of the Wine processes running the exe at windows_path, oldest first (Wine
// shows a process's Windows image path as its command line).
std::vector<pid_t> wine_processes_of(const std::string &windows_path);

// Polls condition every 20 ms until it holds (true) or limit has passed (false).
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit);

}  // namespace ombrix::e2e
