/*
 * Runs programs for the end-to-end tests and examines what they leave behind. run_process is the
 * base: it spawns a child, serves its three pipes under a deadline and records how it ended.
 * run_wine adds the Wine settings and takes Wine's debug lines out of the error text.
 * run_under_wine quotes a command line and hands it to run_with_exit_probe, which passes it to
 * exit_probe in a file, reads the exit code from a second file, and tries again only when the
 * program never began. The rest parses the probe's reports and creates, hashes and compares file
 * trees.
 */
#include "tests/support/e2e.h"

#include "launcher/command_line.h"
#include "paths/wide_buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char **environ;

#ifndef OMBRIX_ROOT_DIR
#error "OMBRIX_ROOT_DIR must name the source tree"
#endif
#ifndef OMBRIX_OUT_DIR
#error "OMBRIX_OUT_DIR must name the output tree"
#endif

namespace ombrix::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Writing to a pipe whose reader has gone must give EPIPE, not kill the test program. The
// children get the default action back (posix_spawn's SETSIGDEF).
void ignore_sigpipe_once() {
  // The signal action belongs to the whole process, so one call is enough, whichever thread gets
  // here first.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> build_environment(const RunOptions &options) {
  std::map<std::string, std::string> merged;
  for (char **entry = environ; entry && *entry; ++entry) {
    const char *equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    // Splits at the first equals sign, so a value may hold more of them: A=b=c gives the name A
    // and the value b=c.
    merged[std::string(static_cast<const char *>(*entry), equals)] = equals + 1;
  }
  // Removal comes before the additions, so a name found in both unset and env ends up set.
  for (const auto &name : options.unset) merged.erase(name);
  for (const auto &[name, value] : options.env) merged[name] = value;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto &[name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// Setting -1 makes a second call harmless and lets run_process use fd >= 0 as its test for a pipe
// still open.
void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads what is available without blocking; returns false at end of file or on an error.
bool drain(int fd, std::string &sink) {
  char buffer[65536];
  // Needs a descriptor in non-blocking mode: the loop ends only when read finds nothing more for
  // now (true, still open), or at end of file or an error (false).
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Atomic, so runs started from several threads get different file names.
std::atomic<unsigned> harness_counter{0};

// Files the harness itself needs (command lines, exit-code reports) live in one directory per
// test process, away from the temporary folders the tests inspect.
const fs::path &harness_dir() {
  // Made on first use and removed with its contents when the static object is destroyed at normal
  // exit.
  static struct Holder {
    fs::path path;
    Holder() {
      std::string pattern = (fs::temp_directory_path() / "ombrix-harness-XXXXXX").string();
      // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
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

// ---------------------------------------------------------------- running processes

RunResult run_process(const std::vector<std::string> &argv, const RunOptions &options) {
  ignore_sigpipe_once();
  RunResult result;
  // args[0] is used below as the program to start, so there must be one.
  if (argv.empty()) {
    result.error = "empty argument vector";
    return result;
  }
  // Close-on-exec everywhere, so a process started by another thread at the same time does
  // not keep our pipes open; the dup2 below clears the flag on the child's 0, 1 and 2.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // When a later pipe fails, the ones not made are still -1 and close_fd skips them.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    for (int *p : {in, out, err}) close_fd(p[0]), close_fd(p[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The child starts with no signal blocked, whatever the calling thread has blocked.
  posix_spawnattr_setsigmask(&attributes, &empty);
  // Group 0 means a new group with the child's own pid as its number. The timeout below relies on
  // it to kill the child's descendants with kill(-pid).
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> environment = build_environment(options);
  std::vector<char *> env_pointers, arg_pointers;
  // The pointers refer to the strings' own storage, so neither environment nor args may change
  // between here and the spawn.
  for (auto &entry : environment) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto &arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  auto start = Clock::now();
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, which is why the message below uses spawned and
  // not errno.
  int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies of these ends. If ours stayed open, the output pipes would never
  // reach end of file, and writing to a child that has gone would not give EPIPE.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (spawned != 0) {
    result.error = "cannot start " + args[0] + ": " + std::strerror(spawned);
    close_fd(in[1]), close_fd(out[0]), close_fd(err[0]);
    return result;
  }
  result.started = true;
  // One loop serves all three pipes, so none may block it: a child stuck on a full error pipe
  // while we wait on its output would never finish.
  for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  size_t written = 0;
  // With no input to give, the child sees end of file at once instead of waiting for text.
  if (options.stdin_text.empty()) close_fd(in[1]);
  auto deadline = start + std::chrono::milliseconds(options.timeout_ms);
  bool ended = false;
  int wait_status = 0;
  Clock::time_point ended_at{};
  // After the process has ended, keep reading for a short grace only: what it wrote is in the
  // pipes already, and a grandchild (a detached Windows process, a wineserver) may hold them.
  const auto grace = std::chrono::milliseconds(100);
  // Runs until both outputs are at end of file and the child has been waited for. Either can come
  // first: a child may close its outputs early, or leave them open in a grandchild.
  while (out[0] >= 0 || err[0] >= 0 || !ended) {
    if (!ended) {
      pid_t done = waitpid(pid, &wait_status, WNOHANG);
      if (done == pid) {
        ended = true;
        ended_at = Clock::now();
      }
    }
    auto now = Clock::now();
    if (ended && now - ended_at > grace) break;
    // Only a child not yet waited for is killed, so its pid cannot have passed to another process.
    // The blocking waitpid then fills wait_status, and the next rounds collect what was written
    // before the kill.
    if (!ended && now >= deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      ended = true;
      ended_at = Clock::now();
      continue;
    }
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {out[0], err[0]})
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    if (in[1] >= 0) fds[count++] = {in[1], POLLOUT, 0};
    // Short polls: the end of the process is not a file descriptor event.
    int wait_ms = ended ? 10 : 20;
    // Both outputs and the input are closed but the child still runs: there is nothing to poll, so
    // sleep 20 ms and ask waitpid again.
    if (count == 0) {
      usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    // After a timeout or a signal the reads below find nothing and return, so only a real poll
    // error ends the loop.
    if (poll(fds, count, wait_ms) < 0 && errno != EINTR) break;
    if (out[0] >= 0 && !drain(out[0], result.out)) close_fd(out[0]);
    if (err[0] >= 0 && !drain(err[0], result.err)) close_fd(err[0]);
    // Writes as much as the pipe takes and remembers how far it got; the rest goes out in later
    // rounds, between reads of the child's output.
    while (in[1] >= 0 && written < options.stdin_text.size()) {
      ssize_t put = write(in[1], options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (put > 0) {
        written += static_cast<size_t>(put);
      } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        close_fd(in[1]);  // the reader has gone (EPIPE): nothing more to give
      }
    }
    // Closing after the last byte is what tells the child that its input has ended.
    if (in[1] >= 0 && written >= options.stdin_text.size()) close_fd(in[1]);
  }
  // Leaving on the grace limit or a poll error can leave text in the pipes, so take what is there
  // without waiting for end of file.
  if (out[0] >= 0) drain(out[0], result.out);
  if (err[0] >= 0) drain(err[0], result.err);
  close_fd(in[1]), close_fd(out[0]), close_fd(err[0]);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // An ordinary exit fills exited and status, a death by signal fills signal; a caller must look
  // at exited before trusting status.
  if (WIFEXITED(wait_status)) {
    result.exited = true;
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  return result;
}

// ---------------------------------------------------------------- locations

fs::path root_dir() { return fs::path(OMBRIX_ROOT_DIR); }
fs::path out_dir() { return fs::path(OMBRIX_OUT_DIR); }
fs::path win_build_dir() { return out_dir() / "win"; }
fs::path packer_path() { return out_dir() / "bin" / "ombrix-pack"; }
fs::path wine_prefix() { return out_dir() / "wineprefix"; }
fs::path exit_probe_path() { return win_build_dir() / "tests" / "support" / "exit_probe.exe"; }
fs::path hold_file_path() { return win_build_dir() / "tests" / "support" / "hold_file.exe"; }
fs::path load_main_path() { return win_build_dir() / "tests" / "support" / "load_main.exe"; }
fs::path hello_app_dir() { return win_build_dir() / "examples" / "hello" / "app"; }
fs::path test_app_dir(const std::string &name) { return win_build_dir() / "tests" / "apps" / name; }

// ---------------------------------------------------------------- paths and command lines

std::string to_windows_path(const fs::path &unix_path) {
  // Wine maps Z: to the Unix root, so the path must be absolute first: /tmp/a/../b becomes
  // Z:\tmp\b.
  std::string text = fs::absolute(unix_path).lexically_normal().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

fs::path from_windows_path(const std::string &windows_path) {
  std::string text = windows_path;
  std::replace(text.begin(), text.end(), '\\', '/');
  // Without a drive letter only the slashes are changed, and a relative path stays relative.
  if (text.size() < 2 || text[1] != ':' || !std::isalpha(static_cast<unsigned char>(text[0])))
    return fs::path(text);
  char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string rest = text.substr(2);
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  // Z: is the Unix root itself, so no lookup is needed.
  if (drive == 'z') return fs::path(rest);
  // Wine keeps each drive as a link in dosdevices, named by the lower-case letter and a colon. If
  // it cannot be resolved, the unresolved link serves as the base.
  fs::path link = wine_prefix() / "dosdevices" / (std::string(1, drive) + ":");
  std::error_code error;
  fs::path target = fs::canonical(link, error);
  if (error) target = link;
  // The leading slash is dropped because joining an absolute path would throw target away: C:\a\b
  // becomes the directory behind c: followed by a/b.
  return target / rest.substr(1);
}

std::optional<std::string> winepath(const std::string &flag, const std::string &path) {
  // A failed run and an empty answer both come back as nullopt; the line end that winepath prints
  // is not part of the path.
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
  std::vector<wchar_t> line(1, L'\0');
  for (size_t index = 0; index < args.size(); ++index) {
    std::wstring element(args[index].begin(), args[index].end());
    // Where char is signed, a byte such as 0xC3 would widen to a negative unit; this brings it
    // back to 0xC3, in the range 0 to 255.
    for (wchar_t &unit : element) unit = static_cast<unsigned char>(unit);
    // Worst case: every unit a quote or backslash (two units each), two quotes and a blank.
    line.resize(line.size() + 2 * element.size() + 3);
    // The buffer has grown by 2 * length + 3 units for this element: 9 for a"b, enough for its
    // quoting and this blank. The terminator has its unit from the start.
    if (index > 0) bounded_append_units(line.data(), line.size(), L" ", 1);
    append_command_line_element(line.data(), line.size(), element.c_str());
  }
  std::string text;
  // Each unit holds one byte, so narrowing restores the original UTF-8.
  for (const wchar_t *unit = line.data(); *unit != L'\0'; ++unit) text += static_cast<char>(*unit);
  return text;
}

// ---------------------------------------------------------------- temporary folders

// ---------------------------------------------------------------- packing and running

RunResult pack(const fs::path &app_dir, const fs::path &output_exe, const std::vector<std::string> &extra_args) {
  // The packer is a native program, so it runs through run_process with no Wine settings;
  // extra_args come before the output and the folder.
  std::vector<std::string> argv = {packer_path().string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.insert(argv.end(), {"-o", output_exe.string(), app_dir.string()});
  return run_process(argv);
}

std::map<std::string, std::string> wine_environment() {
  return {{"WINEPREFIX", wine_prefix().string()},
          {"WINEDEBUG", "-all,err+all"},
          {"WINEARCH", "win64"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"DISPLAY", ""},
          // Wine converts arguments, variables and Unix file names with the locale's character
          // set: under "C" every non-ASCII character would arrive damaged.
          {"LC_ALL", "C.UTF-8"}};
}

namespace {

// Wine's debug lines ("0024:err:module:import_dll ...", or "0020:0024:err:..." with +pid) go to
// the Unix standard error of every Wine process, that is into run.err beside what the program
// wrote. They are moved to wine_log, so tests that compare a program's output are not
// disturbed by them.
bool is_wine_debug_line(const std::string &line) {
  // Takes up to two hexadecimal fields of at least four digits, each closed by a colon, and looks
  // for a level after each. In "0024:err:module" the field ends at 4, so err: is found at 5; in
  // "0020:0024:err:" it is found at 10, after the second field.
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
    // The newline stays with its line, so both texts keep their exact bytes. A last line without
    // one ends at the end of the text.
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
  // Held until the flush, so notes from tests on different threads do not mix.
  std::lock_guard<std::mutex> lock(note_mutex);
  std::string out = text;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

RunResult run_wine(const std::vector<std::string> &args, RunOptions options) {
  // These settings replace entries of the same name in options.env, so a caller cannot move a run
  // to another WINEPREFIX that way.
  for (const auto &[name, value] : wine_environment()) options.env[name] = value;
  std::vector<std::string> argv = {"wine"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult run = run_process(argv, options);
  split_wine_log(run);
  // The debug lines are no longer in run.err, so they are printed here to keep them visible.
  // args.front() needs at least one argument.
  if (!run.wine_log.empty()) harness_note("[wine] " + args.front() + ":\n" + run.wine_log);
  return run;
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
  // A new number on each attempt, so a report from an earlier attempt cannot be taken for this
  // one's.
  unsigned serial = harness_counter++;
  fs::path line_file = harness_dir() / ("cmdline-" + std::to_string(serial) + ".txt");
  fs::path code_file = harness_dir() / ("exit-" + std::to_string(serial) + ".txt");
  // The line is already quoted for Windows; in a file it reaches exit_probe without being quoted a
  // second time.
  write_file(line_file, command_line);
  std::string temp = to_windows_path(temp_dir);
  // The Windows variables go to exit_probe's --env, which sets them inside the Windows
  // process: Wine would replace TMP and TEMP from its registry if they came from Unix.
  std::vector<std::string> args = {exit_probe_path().string(), "--out", to_windows_path(code_file),
                                   "--env", "TMP=" + temp, "--env", "TEMP=" + temp};
  // The test's variables travel as arguments and are not put in wine_options, so the environment
  // of the wine command itself does not change.
  for (const auto &[name, value] : options.env) args.insert(args.end(), {"--env", name + "=" + value});
  for (const auto &name : options.unset) args.insert(args.end(), {"--unset", name});
  args.insert(args.end(), {"--cmdline-file", to_windows_path(line_file)});
  RunOptions wine_options;
  wine_options.stdin_text = options.stdin_text;
  // Without a directory of the test's choosing, the program runs in the test's own TEMP: never
  // in the caller's directory (the source tree), where anything the program does to its
  // current directory would land.
  wine_options.cwd = options.cwd.empty() ? temp_dir : options.cwd;
  wine_options.timeout_ms = options.timeout_ms;
  // Clears what an earlier attempt left, the exit code included: the next line assigns only the
  // RunResult part.
  run = WineRun();
  static_cast<RunResult &>(run) = run_wine(args, wine_options);
  std::error_code ignored;
  // exit_probe renames each report into place whole: no file means it never got as far as
  // "started", and a file holds exactly one line.
  bool reported = fs::exists(code_file);
  std::string report = reported ? read_file(code_file) : std::string();
  while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) report.pop_back();
  // The files go before any return below, so each outcome leaves the harness directory without
  // them.
  fs::remove(code_file, ignored);
  fs::remove(code_file.string() + ".tmp", ignored);
  fs::remove(line_file, ignored);
  // The prefix is 7 characters long, and the rest is read as hexadecimal: exit=0xC0000005 gives
  // 3221225477. The program's code is separate from run.status, which belongs to the wine command.
  if (report.rfind("exit=0x", 0) == 0) {
    run.exit_code = static_cast<std::uint32_t>(std::stoul(report.substr(7), nullptr, 16));
    run.exit_code_known = true;
    return ProbeOutcome::reported;
  }
  std::string what = reported ? "exit_probe reported no exit code: '" + report + "'"
                              : std::string("exit_probe did not run (no report)");
  // An error from run_process, such as wine missing, says more than this text and is kept.
  if (run.error.empty())
    run.error = what + ", status " + std::to_string(run.status) + ", stderr: " + run.err;
  // Comes before the cases that allow another try: after a timeout the program may have run, so
  // the start must not be repeated.
  if (!run.started || run.timed_out) return ProbeOutcome::failed;
  // 124 is exit_probe's own answer to a bad command line: it ran, and said so.
  if (!reported && run.exited && run.status != 124) return ProbeOutcome::probe_not_run;
  // ERROR_INTERNAL_ERROR: Wine's answer when the new process ends before it has finished
  // starting, before the program's first instruction (see scripts/wine-start-storm.sh).
  if (report == "error=1359") return ProbeOutcome::program_not_run;
  // Any other error= line is a real answer about the program's start and is kept as the result. A
  // report that stopped at "started" counts as failed.
  return reported && report.rfind("error=", 0) == 0 ? ProbeOutcome::reported : ProbeOutcome::failed;
}

}  // namespace

WineRun run_with_exit_probe(const std::string &command_line, const fs::path &temp_dir, RunOptions options) {
  const int attempts = 3;
  WineRun run;
  for (int attempt = 1;; ++attempt) {
    ProbeOutcome outcome = run_with_exit_probe_once(command_line, temp_dir, options, run);
    // Only the two outcomes in which nothing of the program ran lead to another try, so a
    // program's effects never happen twice and its own failures are not hidden.
    if (outcome != ProbeOutcome::probe_not_run && outcome != ProbeOutcome::program_not_run) break;
    std::string why = outcome == ProbeOutcome::probe_not_run ? "Wine did not start exit_probe"
                                                              : "Wine failed exit_probe's start of the program";
    harness_note("[harness] start never reached the program (" + why + "; attempt " + std::to_string(attempt) +
                 " of " + std::to_string(attempts) + "): " + run.error + (run.wine_log.empty() ? "" : "\n" + run.wine_log) +
                 "\n  command line: " + command_line);
    // After the third attempt run goes back as it is, with its error text and no known exit code.
    if (attempt == attempts) break;
  }
  return run;
}

WineRun run_under_wine(const fs::path &exe, const std::vector<std::string> &args, const fs::path &temp_dir,
                       RunOptions options) {
  // The program's path is the first element of the line, as Windows programs expect, and is quoted
  // with the rest.
  std::vector<std::string> line = {to_windows_path(exe)};
  line.insert(line.end(), args.begin(), args.end());
  return run_with_exit_probe(windows_command_line(line), temp_dir, std::move(options));
}

std::vector<fs::path> onefile_dirs(const fs::path &temp_dir) {
  std::vector<fs::path> found;
  std::error_code error;
  // With the error argument a folder that cannot be opened gives an empty result instead of an
  // exception. Only the name is tested, so a plain file with this prefix is listed too.
  for (const auto &entry : fs::directory_iterator(temp_dir, error))
    if (entry.path().filename().string().rfind("onefile_", 0) == 0) found.push_back(entry.path());
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

// ---------------------------------------------------------------- the probe's report

namespace {

bool is_text_key(const std::string &key) {
  // The values of these keys, and of argv. and env. entries, arrive as hexadecimal, so line breaks
  // or equals signs in them cannot upset the line format. Other keys hold plain text.
  static const char *const keys[] = {"command_line", "module", "library_path", "cwd",
                                     "stdin",        "load_path", "load_text"};
  for (const char *name : keys)
    if (key == name) return true;
  return key.rfind("argv.", 0) == 0 || key.rfind("env.", 0) == 0;
}

std::string unhex(const std::string &text) {
  std::string bytes;
  // Two digits make one byte: 4869 gives "Hi". A single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

std::string ProbeReport::get(const std::string &key) const {
  // A missing key and an empty value both give an empty string; look in values to tell them apart.
  auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

ProbeReport parse_probe_report(const std::string &text) {
  ProbeReport report;
  // Keyed by number, so argv.10 comes after argv.9 whatever the order of the lines.
  std::map<int, std::string> arguments;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "end") {
      // Without this line the report was cut short, and complete keeps its initial value.
      report.complete = true;
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key.rfind("env.", 0) == 0) {
      // A lone ~ marks a variable that was not set. It is not a hexadecimal digit, so it cannot be
      // mistaken for a value, and an empty value stays an empty string.
      report.env[key.substr(4)] = value == "~" ? std::nullopt : std::optional<std::string>(unhex(value));
    } else if (key.rfind("argv.", 0) == 0) {
      arguments[std::stoi(key.substr(5))] = unhex(value);
    } else {
      report.values[key] = is_text_key(key) ? unhex(value) : value;
    }
  }
  for (const auto &[index, value] : arguments) report.argv.push_back(value);
  return report;
}

std::optional<ProbeReport> read_probe_report(const fs::path &file) {
  // No file gives nullopt, while a file cut short gives a report that is not complete.
  if (!fs::exists(file)) return std::nullopt;
  return parse_probe_report(read_file(file));
}

std::map<std::string, std::string> probe_report_env(const fs::path &file) {
  // The probe opens this path from inside Wine, so it needs the Windows form.
  return {{"OMBRIX_PROBE_REPORT", to_windows_path(file)}};
}

// ---------------------------------------------------------------- file trees

std::string sha256_hex(const std::string &bytes) {
  static const std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string data = bytes;
  // Taken from the input before padding, since the hash covers the original length in bits.
  std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
  // One 0x80 byte, zeros up to 56 modulo 64, then the 8-byte length fill whole blocks: 3 bytes
  // become 64, while 56 bytes no longer leave room and become 128.
  data += static_cast<char>(0x80);
  while (data.size() % 64 != 56) data += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((bit_length >> shift) & 0xff);
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < data.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const auto *p = reinterpret_cast<const unsigned char *>(data.data() + block + 4 * i);
      // Read as unsigned, since a byte of 0x80 or more would otherwise spread its sign over the
      // word. The first byte is the highest.
      w[i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value before that one is
      // overwritten, and t1 and t2 were worked out from the old values above.
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    // Adding to the previous state, not replacing it, chains each block to those before it.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint32_t word : h)
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(word >> shift) & 15];
  return out;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  // The standard fixes this engine's sequence, so the same seed gives the same bytes on every run
  // and platform.
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (auto &byte : bytes) byte = static_cast<char>(engine() & 0xff);
  return bytes;
}

Tree list_tree(const fs::path &root) {
  Tree tree;
  for (const auto &entry : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
    // Keys are relative with forward slashes, so trees under different roots can be compared.
    std::string relative = entry.path().lexically_relative(root).generic_string();
    TreeEntry item;
    if (entry.is_directory()) {
      // Directories get entries too, so an empty one that is missing shows up as a difference.
      item.directory = true;
    } else {
      std::string content = read_file(entry.path());
      item.size = content.size();
      item.hash = sha256_hex(content);
    }
    tree[relative] = item;
  }
  return tree;
}

// Equal trees give an empty list. The first loop finds what b lacks or holds differently, the
// second only what a lacks.
std::vector<std::string> tree_differences(const Tree &a, const Tree &b) {
  std::vector<std::string> differences;
  for (const auto &[path, entry] : a) {
    auto other = b.find(path);
    if (other == b.end()) {
      differences.push_back("only in a: " + path);
    } else if (other->second != entry) {
      // The two sizes can be equal here, when only the content differs.
      differences.push_back("differs: " + path + " (" + std::to_string(entry.size) + " vs " +
                            std::to_string(other->second.size) + " bytes)");
    }
  }
  for (const auto &[path, entry] : b)
    if (a.find(path) == a.end()) differences.push_back("only in b: " + path);
  return differences;
}

void write_fixture(const fs::path &root, const std::vector<FixtureFile> &files) {
  // Made first, so an empty list still leaves an existing, empty root.
  fs::create_directories(root);
  // Given content, even an empty string, wins over size and seed. Paths are UTF-8 and go through
  // u8path to be read as such.
  for (const auto &file : files)
    write_file(root / fs::u8path(file.path),
               file.content ? *file.content : random_bytes(static_cast<std::size_t>(file.size), file.seed));
}

std::vector<FixtureFile> sample_fixture() {
  // The sizes sit just below, at and above 131072, with empty, tiny and much larger files beside
  // them. The names cover deep folders, blanks and characters outside ASCII. Seeds are fixed, so
  // each call describes the same tree.
  return {
      {"empty.bin", 0, 1, std::nullopt},
      {"one.txt", 0, 1, std::string("x")},
      {"buffer_minus_one.bin", 131071, 2, std::nullopt},
      {"buffer_exact.bin", 131072, 3, std::nullopt},
      {"buffer_plus_one.bin", 131073, 4, std::nullopt},
      {"large.bin", 1000003, 5, std::nullopt},
      {"sub/nested.txt", 0, 1, std::string("nested\r\n")},
      {"sub/deeper/still/empty", 0, 6, std::nullopt},
      {"sub/deeper/still/data.bin", 4097, 7, std::nullopt},
      {u8"données/résumé.txt", 0, 1, std::string(u8"héllo wörld")},
      {u8"日本語/ファイル.bin", 77777, 8, std::nullopt},
      {u8"emoji 😀 dir/space name.txt", 12, 9, std::nullopt},
  };
}

}  // namespace ombrix::e2e
