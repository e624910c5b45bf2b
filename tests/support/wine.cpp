#include "tests/support/wine.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/quoting.h"

#ifndef OMBRIX_ROOT_DIR
#error "OMBRIX_ROOT_DIR must name the source tree"
#endif
#ifndef OMBRIX_OUT_DIR
#error "OMBRIX_OUT_DIR must name the output tree"
#endif

namespace ombrix::e2e {

using ombrix::test::write_file;
using ombrix::test::read_file;

namespace {

std::atomic<unsigned> harness_counter{0};

// Files the harness itself needs (command lines, exit-code reports) live in one directory per
// test process, away from the temporary folders the tests inspect.
const fs::path &harness_dir() {
  static struct Holder {
    fs::path path;
    Holder() {
      std::string pattern = (fs::temp_directory_path() / "ombrix-harness-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
    }
    ~Holder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } holder;
  return holder.path;
}

}  // namespace

// ---------------------------------------------------------------- locations

fs::path root_dir() { return fs::path(OMBRIX_ROOT_DIR); }
fs::path out_dir() { return fs::path(OMBRIX_OUT_DIR); }
fs::path win_build_dir() { return out_dir() / "win"; }
fs::path packer_path() { return out_dir() / "bin" / "ombrix-pack"; }
fs::path wine_prefix() { return wine_environment().at("WINEPREFIX"); }
fs::path exit_probe_path() { return win_build_dir() / "tests" / "support" / "exit_probe.exe"; }
fs::path test_tool_path() { return win_build_dir() / "tests" / "support" / "test_tool.exe"; }
fs::path load_main_path() { return win_build_dir() / "tests" / "support" / "load_main.exe"; }
fs::path hello_app_dir() { return out_dir() / "examples" / "hello" / "hello.onefile" / "app"; }
fs::path test_app_dir(const std::string &name) { return win_build_dir() / "tests" / "apps" / name; }

// ---------------------------------------------------------------- paths and command lines

std::string to_windows_path(const fs::path &unix_path) {
  std::string text = fs::absolute(unix_path).lexically_normal().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

fs::path from_windows_path(const std::string &windows_path) {
  std::string text = windows_path;
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() < 2 || text[1] != ':' || !std::isalpha(static_cast<unsigned char>(text[0])))
    return fs::path(text);
  char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string rest = text.substr(2);
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  if (drive == 'z') return fs::path(rest);
  fs::path link = wine_prefix() / "dosdevices" / (std::string(1, drive) + ":");
  std::error_code error;
  fs::path target = fs::canonical(link, error);
  if (error) target = link;
  return target / rest.substr(1);
}

std::optional<std::string> winepath(const std::string &flag, const std::string &path) {
  RunResult run = run_wine({"winepath", flag, path});
  if (!run.exited || run.status != 0) return std::nullopt;
  std::string text = run.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string windows_command_line(const std::vector<std::string> &args) {
  // The launcher's own quoting, fed one byte per unit: it looks only at ASCII characters, and
  // no byte of a UTF-8 sequence beyond the first 128 is ASCII, so the bytes come back intact.
  std::string text;
  for (size_t index = 0; index < args.size(); ++index) {
    std::wstring element(args[index].begin(), args[index].end());
    for (wchar_t &unit : element) unit = static_cast<unsigned char>(unit);
    if (index > 0) text += ' ';
    for (wchar_t unit : quote_argument(element)) text += static_cast<char>(unit);
  }
  return text;
}

// ---------------------------------------------------------------- packing and running

RunResult pack(const fs::path &app_dir, const fs::path &output_exe, const std::vector<std::string> &extra_args) {
  std::vector<std::string> argv = {packer_path().string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.insert(argv.end(), {"-o", output_exe.string(), app_dir.string()});
  return run_process(argv);
}

RunResult pack_on_windows(const fs::path &app_dir, const fs::path &output_exe,
                          const std::vector<std::string> &extra_args) {
  std::vector<std::string> args = {(out_dir() / "bin" / "ombrix-pack.exe").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.insert(args.end(), {"-o", to_windows_path(output_exe), to_windows_path(app_dir)});
  RunOptions options;
  options.timeout_ms = 300000;
  return run_wine(args, options);
}

std::map<std::string, std::string> wine_environment() {
  // Read once from a shell that sourced the library: the same values whatever the environment
  // this test was started from (the library sets each variable it names).
  static const std::map<std::string, std::string> variables = [] {
    const fs::path library = root_dir() / "scripts" / "wine-env.sh";
    RunResult listed = run_process(
        {"bash", "-c",
         "root=$1; . \"$root/scripts/wine-env.sh\" || exit 1; "
         "for name in $OMBRIX_WINE_VARIABLES; do printf '%s=%s\\0' \"$name\" \"${!name}\"; done",
         "wine-env", root_dir().string()});
    if (!listed.exited || listed.status != 0 || listed.out.empty())
      throw std::runtime_error("sourcing " + library.string() + " failed: " + listed.error + listed.err);
    std::map<std::string, std::string> found;
    for (size_t begin = 0, end; begin < listed.out.size(); begin = end + 1) {
      end = listed.out.find('\0', begin);
      if (end == std::string::npos) end = listed.out.size();
      const std::string setting = listed.out.substr(begin, end - begin);
      const size_t equals = setting.find('=');
      if (equals != std::string::npos) found[setting.substr(0, equals)] = setting.substr(equals + 1);
    }
    if (found.count("WINEPREFIX") == 0) throw std::runtime_error(library.string() + " names no WINEPREFIX");
    return found;
  }();
  return variables;
}

namespace {

// Wine's debug lines ("0024:err:module:import_dll ...", or "0020:0024:err:..." with +pid) go to
// the Unix standard error of every Wine process, that is into run.err beside what the program
// wrote. They are moved to wine_log, so tests that compare a program's output are not
// disturbed by them. So are the lines of Wine's client library about its own connection to the
// server ("wine client error:42c: sendmsg: Socket operation on non-socket"), which the program
// never writes: seen once in a damaged-payload run, whose fatal exit comes a moment after the
// GUI image started its window thread.
bool is_wine_debug_line(const std::string &line) {
  if (line.rfind("wine client error:", 0) == 0) return true;
  size_t at = 0;
  for (int field = 0; field < 2; ++field) {
    size_t digits = 0;
    while (at + digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[at + digits]))) ++digits;
    if (digits < 4 || at + digits >= line.size() || line[at + digits] != ':') break;
    at += digits + 1;
    for (const char *level : {"err:", "warn:", "fixme:", "trace:"})
      if (line.compare(at, std::strlen(level), level) == 0) return true;
  }
  return false;
}

void split_wine_log(RunResult &run) {
  std::string kept;
  size_t begin = 0;
  while (begin < run.err.size()) {
    size_t end = run.err.find('\n', begin);
    end = end == std::string::npos ? run.err.size() : end + 1;
    std::string line = run.err.substr(begin, end - begin);
    (is_wine_debug_line(line) ? run.wine_log : kept) += line;
    begin = end;
  }
  run.err = kept;
}

std::mutex note_mutex;

}  // namespace

void harness_note(const std::string &text) {
  std::lock_guard<std::mutex> lock(note_mutex);
  std::string out = text;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

RunResult run_wine(const std::vector<std::string> &args, RunOptions options) {
  for (const auto &[name, value] : wine_environment()) options.env[name] = value;
  if (!options.display.empty()) options.env["DISPLAY"] = options.display;
  std::vector<std::string> argv = options.wrapper;
  argv.push_back("wine");
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult run = run_process(argv, options);
  split_wine_log(run);
  if (!run.wine_log.empty()) harness_note("[wine] " + args.front() + ":\n" + run.wine_log);
  return run;
}

bool restart_wine_server(const std::string &display) {
  RunOptions options;
  for (const auto &[name, value] : wine_environment()) options.env[name] = value;
  options.env["DISPLAY"] = display;
  run_process({"wineserver", "-k"}, options);
  run_process({"wineserver", "-w"}, options);
  RunResult started = run_process({"wineserver", "-p"}, options);
  if (!started.exited || started.status != 0) {
    harness_note("[harness] wineserver -p did not start: " + started.error + started.err);
    return false;
  }
  return true;
}

namespace {

// How far one pass through exit_probe got.
enum class ProbeOutcome {
  reported,        // exit_probe ran and reported the program's code or its start error
  probe_not_run,   // exit_probe never ran: Wine failed to start it
  program_not_run, // exit_probe's start of the program failed inside Wine (1359): nothing of it ran
  failed,          // anything else: reported as it is, never tried again
};

ProbeOutcome run_with_exit_probe_once(const std::string &command_line, const fs::path &temp_dir,
                                      const RunOptions &options, WineRun &run) {
  unsigned serial = harness_counter++;
  fs::path line_file = harness_dir() / ("cmdline-" + std::to_string(serial) + ".txt");
  fs::path code_file = harness_dir() / ("exit-" + std::to_string(serial) + ".txt");
  write_file(line_file, command_line);
  std::string temp = to_windows_path(temp_dir);
  // The Windows variables go to exit_probe's --env, which sets them inside the Windows
  // process: Wine would replace TMP and TEMP from its registry if they came from Unix.
  std::vector<std::string> args = {exit_probe_path().string(), "--out", to_windows_path(code_file),
                                   "--env", "TMP=" + temp, "--env", "TEMP=" + temp};
  for (const auto &[name, value] : options.env) args.insert(args.end(), {"--env", name + "=" + value});
  for (const auto &name : options.unset) args.insert(args.end(), {"--unset", name});
  if (!options.image.empty()) args.insert(args.end(), {"--image", options.image});
  args.insert(args.end(), {"--cmdline-file", to_windows_path(line_file)});
  RunOptions wine_options;
  wine_options.stdin_text = options.stdin_text;
  // Without a directory of the test's choosing, the program runs in the test's own TEMP: never
  // in the caller's directory (the source tree), where anything the program does to its
  // current directory would land.
  wine_options.cwd = options.cwd.empty() ? temp_dir : options.cwd;
  wine_options.timeout_ms = options.timeout_ms;
  wine_options.display = options.display;
  wine_options.wrapper = options.wrapper;
  run = WineRun();
  static_cast<RunResult &>(run) = run_wine(args, wine_options);
  std::error_code ignored;
  // exit_probe renames each report into place whole: no file means it never got as far as
  // "started", and a file holds exactly one line.
  bool reported = fs::exists(code_file);
  std::string report = reported ? read_file(code_file) : std::string();
  while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) report.pop_back();
  fs::remove(code_file, ignored);
  fs::remove(code_file.string() + ".tmp", ignored);
  fs::remove(line_file, ignored);
  if (report.rfind("exit=0x", 0) == 0) {
    run.exit_code = static_cast<std::uint32_t>(std::stoul(report.substr(7), nullptr, 16));
    run.exit_code_known = true;
    return ProbeOutcome::reported;
  }
  std::string what = reported ? "exit_probe reported no exit code: '" + report + "'"
                              : std::string("exit_probe did not run (no report)");
  if (run.error.empty())
    run.error = what + ", status " + std::to_string(run.status) + ", stderr: " + run.err;
  if (!run.started || run.timed_out) return ProbeOutcome::failed;
  // 124 is exit_probe's own answer to a bad command line: it ran, and said so.
  if (!reported && run.exited && run.status != 124) return ProbeOutcome::probe_not_run;
  // ERROR_INTERNAL_ERROR: Wine's answer when the new process ends before it has finished
  // starting, before the program's first instruction (see scripts/wine-start-storm.sh).
  if (report == "error=1359") return ProbeOutcome::program_not_run;
  return reported && report.rfind("error=", 0) == 0 ? ProbeOutcome::reported : ProbeOutcome::failed;
}

}  // namespace

WineRun run_with_exit_probe(const std::string &command_line, const fs::path &temp_dir, RunOptions options) {
  const int attempts = 3;
  WineRun run;
  for (int attempt = 1;; ++attempt) {
    ProbeOutcome outcome = run_with_exit_probe_once(command_line, temp_dir, options, run);
    if (outcome != ProbeOutcome::probe_not_run && outcome != ProbeOutcome::program_not_run) break;
    std::string why = outcome == ProbeOutcome::probe_not_run ? "Wine did not start exit_probe"
                                                              : "Wine failed exit_probe's start of the program";
    harness_note("[harness] start never reached the program (" + why + "; attempt " + std::to_string(attempt) +
                 " of " + std::to_string(attempts) + "): " + run.error + (run.wine_log.empty() ? "" : "\n" + run.wine_log) +
                 "\n  command line: " + command_line);
    if (attempt == attempts) break;
  }
  return run;
}

WineRun run_under_wine(const fs::path &exe, const std::vector<std::string> &args, const fs::path &temp_dir,
                       RunOptions options) {
  std::vector<std::string> line = {to_windows_path(exe)};
  line.insert(line.end(), args.begin(), args.end());
  return run_with_exit_probe(windows_command_line(line), temp_dir, std::move(options));
}

std::vector<fs::path> onefile_dirs(const fs::path &temp_dir) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(temp_dir, error))
    if (entry.path().filename().string().rfind("onefile_", 0) == 0) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// Linux process IDs of the Wine processes running the exe at windows_path, oldest first (Wine
// shows a process's Windows image path as its command line).
std::vector<pid_t> wine_processes_of(const std::string &windows_path) {
  std::vector<std::pair<unsigned long long, pid_t>> found;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command, stat;
    try {
      command = read_file(entry.path() / "cmdline");
      stat = read_file(entry.path() / "stat");
    } catch (const std::exception &) {
      continue;  // ended meanwhile
    }
    if (command.substr(0, command.find('\0')) != windows_path) continue;
    // Field 22, the start time, counted from the field after the command in parentheses.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; index++) {
    }
    found.push_back({std::stoull(field), static_cast<pid_t>(std::stol(name))});
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto &[start, pid] : found) pids.push_back(pid);
  return pids;
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ombrix::e2e
