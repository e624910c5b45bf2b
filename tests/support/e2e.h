#pragma once
// Host-side support for end-to-end tests: pack an application folder, run the packed exe under
// Wine with its own temporary folder, read the full 32-bit exit code, read the probe
// application's report, and compare file trees.
//
// Every run goes through posix_spawn (no shell). Wine runs use the build's private prefix
// (out/wineprefix), so they join the persistent wineserver that the test script starts.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace ombrix::e2e {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- running processes

struct RunOptions {
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  std::vector<std::string> unset;          // removed from the inherited environment
  std::string stdin_text;                  // written to standard input, which is then closed
  fs::path cwd;                            // empty: the caller's current directory
  int timeout_ms = 120000;                 // then the whole process group gets SIGKILL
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

// ---------------------------------------------------------------- locations

fs::path root_dir();        // the source tree
fs::path out_dir();         // <root>/out
fs::path win_build_dir();   // <root>/out/win: the Windows build tree
fs::path packer_path();     // <root>/out/bin/ombrix-pack
fs::path wine_prefix();     // <root>/out/wineprefix
fs::path exit_probe_path(); // out/win/tests/support/exit_probe.exe
fs::path hold_file_path();  // out/win/tests/support/hold_file.exe
fs::path load_main_path();  // out/win/tests/support/load_main.exe
fs::path hello_app_dir();   // out/win/examples/hello/app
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

// ---------------------------------------------------------------- temporary folders

using ombrix::test::TempDir;  // tests/support/files.h, with read_file and write_file

// ---------------------------------------------------------------- packing and running

// out/bin/ombrix-pack EXTRA_ARGS... -o OUTPUT_EXE APP_DIR
RunResult pack(const fs::path &app_dir, const fs::path &output_exe,
               const std::vector<std::string> &extra_args = {});

// WINEPREFIX (the build's), WINEDEBUG=-all,err+all (Wine's error lines only), WINEARCH=win64, WINEDLLOVERRIDES="mscoree,mshtml=",
// DISPLAY="", LC_ALL=C.UTF-8 (Wine's conversions of arguments, variables and Unix file names
// follow the locale): the variables every Wine run gets.
std::map<std::string, std::string> wine_environment();

// `wine ARGS...` with the Wine variables added to options.env. No control of the Windows
// TMP/TEMP (Wine takes them from its registry): prefer run_under_wine. Wine's debug lines are
// moved from err to wine_log and written to the test's output.

RunResult run_wine(const std::vector<std::string> &args, RunOptions options = {});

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

// ---------------------------------------------------------------- the probe's report

struct ProbeReport {
  bool complete = false;                  // the report ended with its "end" line
  std::vector<std::string> argv;          // run_code's arguments (UTF-8)
  std::map<std::string, std::string> values;                // other keys; text values decoded
  std::map<std::string, std::optional<std::string>> env;   // env.NAME: nothing when unset
  // values[key], or "" when absent.
  std::string get(const std::string &key) const;
};

ProbeReport parse_probe_report(const std::string &text);
// Nothing when the file does not exist (the probe renames it into place when complete).
std::optional<ProbeReport> read_probe_report(const fs::path &file);
// OMBRIX_PROBE_REPORT set to the Windows form of FILE.
std::map<std::string, std::string> probe_report_env(const fs::path &file);

// ---------------------------------------------------------------- file trees

using ombrix::test::read_file;
using ombrix::test::write_file;
std::string sha256_hex(const std::string &bytes);
// SIZE bytes of reproducible pseudo-random content.
std::string random_bytes(std::size_t size, std::uint32_t seed);

struct TreeEntry {
  bool directory = false;
  std::uint64_t size = 0;
  std::string hash;  // sha256 of the content; empty for a directory
  bool operator==(const TreeEntry &other) const {
    return directory == other.directory && size == other.size && hash == other.hash;
  }
  bool operator!=(const TreeEntry &other) const { return !(*this == other); }
};
// Relative path ('/'-separated, UTF-8) -> entry, for every file and directory below ROOT
// (ROOT itself excluded). Symbolic links are followed.
using Tree = std::map<std::string, TreeEntry>;
Tree list_tree(const fs::path &root);
// One line per difference ("only in a: x", "differs: y"); empty when equal.
std::vector<std::string> tree_differences(const Tree &a, const Tree &b);

struct FixtureFile {
  std::string path;                    // relative, '/'-separated, UTF-8 (non-ASCII allowed)
  std::uint64_t size = 0;              // random content of this size, from seed ...
  std::uint32_t seed = 1;
  std::optional<std::string> content;  // ... unless the content is given
};
void write_fixture(const fs::path &root, const std::vector<FixtureFile> &files);
// A tree with nested folders, 0-byte files, sizes around the 131,072-byte decode buffer and
// past it, and non-ASCII names (no names Windows cannot hold).
std::vector<FixtureFile> sample_fixture();

}  // namespace ombrix::e2e
