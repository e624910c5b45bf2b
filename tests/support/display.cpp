/*
 * Starts a private Xvfb server, asks it about windows through xwininfo, and takes pictures of its
 * screen through xwd and convert. The constructor does not throw when the start fails: it leaves a
 * text in error_ and an empty display_. The process id is kept separately, so the destructor can
 * stop a server that started but never reported its number. The external tools get the display by
 * argument, not from the environment.
 */
#include "tests/support/display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "tests/support/process.h"

extern char **environ;

namespace ombrix::e2e {

XServer::XServer() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // -noreset: the server stays as it is when its last client goes, as Wine's processes come
  // and go. Only the write end goes to Xvfb (inherited: no close-on-exec on it); it prints its display
  // number there once it accepts connections.
  fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                                   "1024x768x24", "-nolisten", "tcp", "-noreset"};
  // These point into the strings of args, which must stay unchanged until the spawn is done.
  std::vector<char *> pointers;
  for (std::string &arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our copy of the write end closed, an Xvfb that dies early gives end of file below instead
  // of a wait for the full timeout.
  close(pipe_fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(pipe_fds[0]);
    error_ = std::string("cannot start Xvfb: ") + std::strerror(spawned);
    return;
  }
  std::string number;
  pollfd ready = {pipe_fds[0], POLLIN, 0};
  // The number may arrive in pieces, so only the newline ends it. Each wait lasts at most 20
  // seconds.
  while (number.find('\n') == std::string::npos && poll(&ready, 1, 20000) > 0) {
    char buffer[32];
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not report a display number";
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

XServer::~XServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waits for the server to go, so no zombie stays behind; a signal only restarts the wait.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool XServer::window_viewable(const std::string &title) const {
  RunResult run = run_process({"xwininfo", "-display", display_, "-name", title});
  return run.exited && run.status == 0 && run.out.find("Map State: IsViewable") != std::string::npos;
}

std::string XServer::screenshot(const fs::path &png) const {
  const fs::path dump = png.string() + ".xwd";
  RunResult grab = run_process({"xwd", "-root", "-silent", "-display", display_, "-out", dump.string()});
  if (!grab.exited || grab.status != 0) return "xwd failed: " + grab.error + grab.err;
  RunResult convert = run_process({"/usr/bin/convert", dump.string(), png.string()});
  std::error_code ignored;
  // The dump goes whether or not convert succeeded, so it is removed before the status is looked
  // at.
  fs::remove(dump, ignored);
  if (!convert.exited || convert.status != 0) return "convert failed: " + convert.error + convert.err;
  return "";
}

int strongest_colour_pixels(const fs::path &png) {
  RunResult histogram = run_process({"/usr/bin/convert", png.string(), "-format", "%c", "histogram:info:-"});
  if (!histogram.exited || histogram.status != 0) return -1;
  // Lines such as "   4340: (48,150,250) #3096FA srgb(48,150,250)".
  int most = 0;
  std::istringstream lines(histogram.out);
  for (std::string line; std::getline(lines, line);) {
    long count = 0;
    int red = 0, green = 0, blue = 0;
    if (std::sscanf(line.c_str(), " %ld: (%d,%d,%d", &count, &red, &green, &blue) != 4) continue;
    // For (48,150,250) the spread is 250 - 48 = 202, so its 4340 pixels count; a grey such as
    // (90,90,90) has spread 0. With no strong colour at all the result stays 0, apart from the -1
    // of a failed read.
    if (std::max({red, green, blue}) - std::min({red, green, blue}) > 96) most = std::max(most, static_cast<int>(count));
  }
  return most;
}

}  // namespace ombrix::e2e
