/*
 * Starts a child program, waits for it and sorts the outcome into not started, exited with a code
 * or, on POSIX, ended by a signal. The Windows branch quotes the arguments for one command line
 * and lends the packer's own directory and standard handles to the child during the spawn. The
 * POSIX branch changes them only in the forked child, so nothing needs restoring. Both change
 * directory before opening the output file, so a relative output path counts from the working
 * directory.
 */
#include "packer/tool_runner.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace ombrix {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string &text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// _wspawnvp joins its arguments with spaces; each one is quoted so that the child's
// start-up code (CommandLineToArgvW rules) splits them back unchanged.
std::wstring quote_argument(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote becomes 2 * 1 + 1 = 3: the child reads the first two as one
    // backslash and the third as the quote's escape. Before other characters backslashes are
    // literal and keep their number.
    if (c == L'"') out.append(2 * backslashes + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string> &arguments, const std::filesystem::path &working_directory,
                    const std::filesystem::path &output_file) {
  ToolResult result;
  std::vector<std::wstring> quoted;
  for (const std::string &a : arguments) quoted.push_back(quote_argument(widen(a)));
  std::vector<const wchar_t *> argv;
  for (const std::wstring &q : quoted) argv.push_back(q.c_str());
  argv.push_back(nullptr);

  // The packer is single-threaded here: changing its own directory and standard handles
  // for the spawn and restoring them afterwards is safe.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(working_directory);
  int saved_out = -1, saved_err = -1, file = -1;
  if (!output_file.empty()) {
    file = _wopen(output_file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (file >= 0) {
      // Text the packer has buffered must leave before descriptors 1 and 2 change, or it would
      // land in the tool's file.
      fflush(stdout);
      fflush(stderr);
      saved_out = _dup(1);
      saved_err = _dup(2);
      _dup2(file, 1);
      _dup2(file, 2);
    }
  }
  const std::wstring program = widen(arguments.at(0));
  const intptr_t status = _wspawnvp(_P_WAIT, program.c_str(), argv.data());
  // Saved at once, since the restoring calls below can overwrite errno.
  const int spawn_errno = errno;
  if (file >= 0) {
    _dup2(saved_out, 1);
    _dup2(saved_err, 2);
    _close(saved_out);
    _close(saved_err);
    _close(file);
  }
  std::filesystem::current_path(previous);
  if (status == -1) {
    result.error = std::strerror(spawn_errno);
    return result;
  }
  result.started = true;
  result.exit_code = static_cast<int>(status);
  return result;
}

#else

ToolResult run_tool(const std::vector<std::string> &arguments, const std::filesystem::path &working_directory,
                    const std::filesystem::path &output_file) {
  ToolResult result;
  std::vector<char *> argv;
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed chdir, open or exec through this pipe; a successful exec
  // closes it (close-on-exec), so the parent reads nothing.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.error = std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return result;
  }
  if (pid == 0) {
    close(report[0]);
    int failure = 0;
    if (chdir(working_directory.c_str()) != 0) failure = errno;
    if (!failure && !output_file.empty()) {
      // The copies dup2 makes on 1 and 2 do not inherit close-on-exec, so they survive the exec
      // while fd itself closes.
      const int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) failure = errno;
    }
    if (!failure) {
      execvp(argv[0], argv.data());
      failure = errno;
    }
    ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    // _exit skips the stdio flush; exit would write out the child's copy of the parent's buffered
    // text a second time.
    _exit(127);
  }
  // If the parent kept its write end open, the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int failure = 0;
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  // The wait comes before the failure check, so a child whose exec failed is reaped too.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A whole int is the child's errno; a successful exec gives end of file, so got is 0.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    result.error = std::strerror(failure);
    return result;
  }
  result.started = true;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.error = std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  }
  return result;
}

#endif

}  // namespace ombrix
