#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace ombrix::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Writing to a pipe whose reader has gone must give EPIPE, not kill the test program. The
// children get the default action back (posix_spawn's SETSIGDEF).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> build_environment(const RunOptions &options) {
  std::map<std::string, std::string> merged;
  for (char **entry = environ; entry && *entry; ++entry) {
    const char *equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    merged[std::string(static_cast<const char *>(*entry), equals)] = equals + 1;
  }
  for (const auto &name : options.unset) merged.erase(name);
  for (const auto &[name, value] : options.env) merged[name] = value;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto &[name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads what is available without blocking; returns false at end of file or on an error.
bool drain(int fd, std::string &sink) {
  char buffer[65536];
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

}  // namespace

RunResult run_process(const std::vector<std::string> &argv, const RunOptions &options) {
  ignore_sigpipe_once();
  RunResult result;
  if (argv.empty()) {
    result.error = "empty argument vector";
    return result;
  }
  // Close-on-exec everywhere, so a process started by another thread at the same time does
  // not keep our pipes open; the dup2 below clears the flag on the child's 0, 1 and 2.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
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
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> environment = build_environment(options);
  std::vector<char *> env_pointers, arg_pointers;
  for (auto &entry : environment) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto &arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  auto start = Clock::now();
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (spawned != 0) {
    result.error = "cannot start " + args[0] + ": " + std::strerror(spawned);
    close_fd(in[1]), close_fd(out[0]), close_fd(err[0]);
    return result;
  }
  result.started = true;
  for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  size_t written = 0;
  if (options.stdin_text.empty()) close_fd(in[1]);
  auto deadline = start + std::chrono::milliseconds(options.timeout_ms);
  bool ended = false;
  int wait_status = 0;
  Clock::time_point ended_at{};
  // After the process has ended, keep reading for a short grace only: what it wrote is in the
  // pipes already, and a grandchild (a detached Windows process, a wineserver) may hold them.
  const auto grace = std::chrono::milliseconds(100);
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
    if (count == 0) {
      usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    if (poll(fds, count, wait_ms) < 0 && errno != EINTR) break;
    if (out[0] >= 0 && !drain(out[0], result.out)) close_fd(out[0]);
    if (err[0] >= 0 && !drain(err[0], result.err)) close_fd(err[0]);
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
    if (in[1] >= 0 && written >= options.stdin_text.size()) close_fd(in[1]);
  }
  if (out[0] >= 0) drain(out[0], result.out);
  if (err[0] >= 0) drain(err[0], result.err);
  close_fd(in[1]), close_fd(out[0]), close_fd(err[0]);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (WIFEXITED(wait_status)) {
    result.exited = true;
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  return result;
}

}  // namespace ombrix::e2e
