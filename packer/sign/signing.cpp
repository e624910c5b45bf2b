#include "packer/sign/signing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "common/sha256.h"
#include "packer/base/pack_error.h"
#include "packer/pe/pe_image.h"
#include "packer/sign/signature.h"

#ifdef _WIN32
#include <windows.h>

#include "common/command_line.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

namespace fs = std::filesystem;

namespace ombrix {

namespace {

// The last part of a signer's output that a message carries.
constexpr std::size_t max_reported_output = 8000;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::vector<std::string> split_sign_command(const std::string &command) {
  const auto refuse = [&](const std::string &why) {
    throw PackError("--sign-command '" + command + "' " + why);
  };
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\\') {
      if (i + 1 >= command.size()) refuse("ends with a lone backslash");
      if (command[++i] == '\n') continue;  // a line continued
      word.push_back(command[i]);
      in_word = true;
    } else if (c == '\'') {
      const std::size_t end = command.find('\'', i + 1);
      if (end == std::string::npos) refuse("has a ' without its closing quote");
      word.append(command, i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= command.size()) refuse("has a \" without its closing quote");
        if (command[i] == '"') break;
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string("$`\"\\\n").find(command[i + 1]) != std::string::npos) {
          if (command[++i] != '\n') word.push_back(command[i]);
        } else if (command[i] == '$' || command[i] == '`') {
          refuse(std::string("has an unescaped '") + command[i] +
                 "' inside double quotes: no shell runs the command, so nothing is expanded");
        } else {
          word.push_back(command[i]);
        }
      }
    } else if (std::string("$`;&|<>()").find(c) != std::string::npos || (!in_word && (c == '#' || c == '~'))) {
      refuse(std::string("has an unquoted '") + c +
             "': no shell runs the command, so quote it to pass it to the program as it is");
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  if (words.empty()) refuse("names no program");
  bool has_in = false;
  for (const std::string &w : words) has_in = has_in || w.find("{in}") != std::string::npos;
  if (!has_in) refuse("has no {in}: the file to sign");
  return words;
}

std::vector<std::string> sign_command_words(const std::vector<std::string> &command, const std::string &in,
                                            const std::string &out) {
  std::vector<std::string> words;
  for (const std::string &w : command) {
    std::string word;
    for (std::size_t i = 0; i < w.size();) {
      if (w.compare(i, 4, "{in}") == 0) {
        word += in;
        i += 4;
      } else if (w.compare(i, 5, "{out}") == 0) {
        word += out;
        i += 5;
      } else {
        word.push_back(w[i++]);
      }
    }
    words.push_back(word);
  }
  return words;
}

bool sign_command_writes_out(const std::vector<std::string> &command) {
  for (const std::string &w : command) {
    if (w.find("{out}") != std::string::npos) return true;
  }
  return false;
}

std::string batch_program_problem(const std::string &program) {
  std::string name = program.substr(program.find_last_of("/\\") == std::string::npos ? 0
                                                                                      : program.find_last_of("/\\") + 1);
  // Windows drops trailing dots and blanks from a name: "sign.cmd. " opens sign.cmd.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  for (char &c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const auto ends_with = [&](const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  const std::string advice = "; name a real executable (the program the script would run) as the command's first word";
  if (ends_with(".bat") || ends_with(".cmd")) {
    return "'" + program + "' is a batch file, which Windows runs through cmd.exe: cmd.exe reads the names of "
           "the files to sign by its own rules (& runs a command, %VAR% expands), whatever their quoting" + advice;
  }
  if (name == "cmd" || name == "cmd.exe") {
    return "'" + program + "' is Windows' command interpreter: it reads the names of the files to sign by its own "
           "rules (& runs a command, %VAR% expands), whatever their quoting" + advice;
  }
  return {};
}

namespace {

#ifdef _WIN32
std::wstring wide(const std::string &text) {
  std::wstring result(text.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                                    static_cast<int>(result.size()));
  result.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return result;
}

// The folders CreateProcessW looks in for a program named without a folder, in its order.
std::wstring program_search_path() {
  std::wstring path;
  std::vector<wchar_t> buffer(32768);
  const auto add = [&](DWORD n) {
    if (n == 0 || n >= buffer.size()) return;
    if (!path.empty()) path += L';';
    path.append(buffer.data(), n);
  };
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n > 0 && n < buffer.size()) {
    std::wstring self(buffer.data(), n);
    const std::size_t slash = self.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
      if (!path.empty()) path += L';';
      path += self.substr(0, slash);
    }
  }
  path += path.empty() ? L"." : L";.";
  add(GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size())));
  n = GetWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  if (n > 0 && n < buffer.size()) {
    path += L';' + std::wstring(buffer.data(), n) + L"\\System;" + std::wstring(buffer.data(), n);
  }
  add(GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size())));
  return path;
}

// The full path of name as SearchPathW finds it in path (extension added when name has none),
// or "".
std::wstring search_program(const std::wstring &path, const std::wstring &name, const wchar_t *extension) {
  std::vector<wchar_t> found(32768);
  const DWORD n = SearchPathW(path.empty() ? nullptr : path.c_str(), name.c_str(), extension,
                              static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (n == 0 || n >= found.size()) return {};
  const DWORD attributes = GetFileAttributesW(found.data());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return std::wstring(found.data(), n);
}

std::string narrow(const std::wstring &text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n, nullptr, nullptr);
  }
  return result;
}
#endif

}  // namespace

SignCommand prepare_sign_command(const std::vector<std::string> &words, std::chrono::seconds timeout) {
  SignCommand command;
  command.words = words;
  command.timeout = timeout;
  const std::string &program = words.at(0);
  if (const std::string why = batch_program_problem(program); !why.empty()) throw PackError("--sign-command: " + why);
#ifdef _WIN32
  // A name with a folder (or a drive) is taken from there, else from the folders CreateProcessW
  // searches; the path found is what runs.
  std::wstring name = wide(program);
  const bool has_folder = name.find_first_of(L"\\/:") != std::wstring::npos;
  if (has_folder) {
    // Relative to the current folder, as CreateProcessW takes a path.
    std::vector<wchar_t> full(32768);
    const DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n > 0 && n < full.size()) name.assign(full.data(), n);
  }
  const std::wstring search = has_folder ? std::wstring() : program_search_path();
  std::wstring found = search_program(search, name, L".exe");
  if (found.empty()) {
    // What the name is found as with the extensions a command prompt tries, to say why it is not
    // one to run.
    std::wstring extensions(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"PATHEXT", extensions.data(), static_cast<DWORD>(extensions.size()));
    extensions = n > 0 && n < extensions.size() ? extensions.substr(0, n) : std::wstring(L".COM;.EXE;.BAT;.CMD");
    for (std::size_t at = 0; at <= extensions.size();) {
      const std::size_t end = std::min(extensions.find(L';', at), extensions.size());
      const std::wstring extension = extensions.substr(at, end - at);
      at = end + 1;
      if (extension.empty()) continue;
      const std::wstring other = search_program(search, name + extension, nullptr);
      if (other.empty()) continue;
      if (const std::string why = batch_program_problem(narrow(other)); !why.empty()) {
        throw PackError("--sign-command: '" + program + "' names '" + narrow(other) + "': " + why);
      }
    }
    throw PackError("--sign-command: the program '" + program +
                    "' cannot be found (as a file, or as a .exe in the packer's folder, the current folder, the "
                    "system folders or PATH); name a real executable");
  }
  if (const std::string why = batch_program_problem(narrow(found)); !why.empty()) {
    throw PackError("--sign-command: '" + program + "' names '" + narrow(found) + "': " + why);
  }
  command.program = fs::path(found);
#else
  command.program = fs::u8path(program);
#endif
  return command;
}

namespace {

// The signal (or on Windows 1, for Ctrl-C or Ctrl-Break) that reached the packer while a
// signing folder existed; 0 when none did.
volatile std::sig_atomic_t interruption = 0;

#ifdef _WIN32
BOOL WINAPI note_console_interruption(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interruption = 1;
  return TRUE;
}
#else
const int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[3];
bool installed[3] = {};

extern "C" void note_interruption(int signal_number) { interruption = signal_number; }
#endif

// Notes interruptions while a signing folder exists; the folder's destructor puts back what was.
void catch_interruptions() {
#ifdef _WIN32
  SetConsoleCtrlHandler(note_console_interruption, TRUE);
#else
  for (int i = 0; i < 3; ++i) {
    struct sigaction action = {};
    action.sa_handler = note_interruption;
    sigemptyset(&action.sa_mask);
    if (sigaction(interrupting_signals[i], &action, &previous_actions[i]) != 0) continue;
    installed[i] = true;
    // A signal ignored when the packer started (nohup) stays ignored.
    if (previous_actions[i].sa_handler == SIG_IGN) {
      sigaction(interrupting_signals[i], &previous_actions[i], nullptr);
      installed[i] = false;
    }
  }
#endif
}

void release_interruptions() {
#ifdef _WIN32
  SetConsoleCtrlHandler(note_console_interruption, FALSE);
#else
  for (int i = 0; i < 3; ++i) {
    if (installed[i]) sigaction(interrupting_signals[i], &previous_actions[i], nullptr);
    installed[i] = false;
  }
#endif
}

std::string interruption_text() {
#ifdef _WIN32
  return "the pack was interrupted (Ctrl-C)";
#else
  return "the pack was interrupted (signal " + std::to_string(static_cast<int>(interruption)) + ")";
#endif
}

struct Finished {
  bool started = false;
  std::string why;  // when not started, or how it ended when not with status 0
  bool succeeded = false;
};

// How often a running signer is looked at: its end, its time limit, an interruption.
constexpr auto poll_interval = std::chrono::milliseconds(10);

std::string time_limit_text(std::chrono::seconds limit) {
  return "it did not end within its time limit of " + std::to_string(limit.count()) +
         " seconds (--sign-timeout) and was ended";
}

// Runs the command's words (no shell; the program as prepare_sign_command found it) with
// standard input empty and standard output and error both written to log, at most for its
// time limit; an interruption ends it too, and why says so.
Finished run_signer(const SignCommand &command, const std::vector<std::string> &words, const fs::path &log) {
  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + command.timeout;
#ifdef _WIN32
  // The system's limit of a command line. Each element takes at most twice its length and three
  // units (its quotes and a separator), so the quoting never meets the end of the buffer.
  constexpr std::size_t line_capacity = 32767;
  std::size_t worst = 1;
  std::vector<std::wstring> elements;
  for (const std::string &w : words) {
    elements.push_back(wide(w));
    worst += 2 * elements.back().size() + 3;
  }
  if (worst > line_capacity) {
    finished.why = "its command line would be longer than Windows allows (32,767 characters)";
    return finished;
  }
  std::vector<wchar_t> line(line_capacity, L'\0');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) wcscat(line.data(), L" ");
    append_command_line_element(line.data(), line.size(), elements[i].c_str());
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // Delete sharing: under Wine, opened without it, the file could not be deleted once the signer
  // had ended (a handle to it outlives the signer there), and the signing folder stayed behind.
  HANDLE output = CreateFileW(log.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  if (output == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    finished.why = "its output file could not be made";
    return finished;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
  // Started suspended and put in a job first, so that ending it ends what it started too.
  const std::wstring program = command.program.wstring();
  const BOOL created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  CloseHandle(output);
  CloseHandle(input);
  if (!created) {
    finished.why = "it could not be started (error " + std::to_string(error) + ")";
    return finished;
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job && !AssignProcessToJobObject(job, process.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(process.hThread);
  finished.started = true;
  const auto end_it = [&] {
    if (job) TerminateJobObject(job, 1);
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  };
  for (;;) {
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(poll_interval.count())) == WAIT_OBJECT_0) break;
    if (interruption) {
      end_it();
      finished.why = interruption_text();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      end_it();
      finished.why = time_limit_text(command.timeout);
      break;
    }
  }
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  if (job) CloseHandle(job);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!finished.why.empty()) return finished;
  finished.succeeded = status == 0;
  if (!finished.succeeded) finished.why = "it ended with status " + std::to_string(status);
#else
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A process group of its own, so that ending it ends what it started too; the terminal's
  // Ctrl-C reaches the packer, which ends the group.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    finished.why = std::string("it could not be started (") + std::strerror(error) + ")";
    return finished;
  }
  finished.started = true;
  int status = 0;
  const auto end_it = [&] {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      end_it();
      finished.why = "its end could not be awaited";
      return finished;
    }
    if (interruption) {
      end_it();
      finished.why = interruption_text();
      return finished;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      end_it();
      finished.why = time_limit_text(command.timeout);
      return finished;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  // glibc's posix_spawnp reports a program it cannot run as an exit with status 127.
  if (WIFEXITED(status)) {
    finished.succeeded = WEXITSTATUS(status) == 0;
    if (!finished.succeeded) finished.why = "it ended with status " + std::to_string(WEXITSTATUS(status));
  } else {
    finished.why = "it was ended by signal " + std::to_string(WTERMSIG(status));
  }
#endif
  return finished;
}

// The words as --sign-command would take them back: each in single quotes (a ' inside as '\''),
// so that a path split at a space shows as two words.
std::string quoted_words(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) {
    if (!text.empty()) text += ' ';
    text += '\'';
    for (const char c : w) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

// The last max_reported_output bytes of the file, read alone: a signer's output may be of any size.
std::string file_tail(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size <= 0) return {};
  const std::streamoff start = size > static_cast<std::streamoff>(max_reported_output)
                                   ? size - static_cast<std::streamoff>(max_reported_output)
                                   : 0;
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (start > 0) text = "...\n" + text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Opens source as an InputFile (never following a link) into in, whose identity must be
// identity when one is given; a PackError naming display otherwise.
void open_checked(InputFile &in, const fs::path &source, const std::string &display, const FileIdentity *identity) {
  std::string why;
  if (!in.open(source, why)) throw PackError("'" + display + "' " + why);
  if (identity && !(in.identity() == *identity)) {
    throw PackError("'" + display + "' changed after it was checked (it is not the file collected)");
  }
}

// Copies source to a new file at target, read through open_checked.
void copy_checked(const fs::path &source, const fs::path &target, const std::string &display,
                  const FileIdentity *identity) {
  InputFile in;
  open_checked(in, source, display, identity);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const long long got = in.read(buffer.data(), buffer.size());
    if (got < 0) throw PackError("'" + display + "' cannot be read");
    if (got == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(got));
  }
  out.close();
  if (!out) throw PackError("the copy of '" + display + "' to sign cannot be written to '" + target.u8string() + "'");
}

// A file's image bytes (read_image_bytes) as a signer's output is compared with its input: the
// SHA-256 of the first head_length of them (all when there are fewer), how many follow those,
// and whether all that follow are zeros.
struct ImageSummary {
  std::uint64_t length = 0;  // all of them
  unsigned char head[SHA256_DIGEST_SIZE] = {};
  bool tail_zero = true;
  bool has_table = false;
};
bool summarize_image(const fs::path &file, std::uint64_t head_length, ImageSummary &summary) {
  AuthenticodeLayout layout;
  if (!read_authenticode_layout(file, layout)) return false;
  summary = {};
  summary.has_table = layout.table_size != 0;
  Sha256 sha;
  sha256_begin(&sha);
  const bool read = read_image_bytes(file, layout, [&](const char *data, std::size_t size) {
    const std::uint64_t in_head =
        summary.length >= head_length ? 0 : std::min<std::uint64_t>(size, head_length - summary.length);
    sha256_add(&sha, data, static_cast<std::size_t>(in_head));
    for (std::size_t i = static_cast<std::size_t>(in_head); i < size && summary.tail_zero; ++i) {
      summary.tail_zero = data[i] == 0;
    }
    summary.length += size;
  });
  sha256_end(&sha, summary.head);
  return read;
}

// Why the signed file is not the same code as the copy given, or "": its image bytes must be the
// copy's, followed by at most 7 zero bytes (the padding a signer puts before a certificate table
// so that it starts on 8 bytes).
std::string different_code(const ImageSummary &given, const fs::path &result) {
  ImageSummary signed_;
  if (!summarize_image(result, given.length, signed_)) return "it wrote a PE image whose headers cannot be read";
  const bool same_head = std::memcmp(signed_.head, given.head, sizeof given.head) == 0;
  const std::uint64_t added = signed_.length >= given.length ? signed_.length - given.length : UINT64_MAX;
  if (same_head && (added == 0 || (added < 8 && signed_.tail_zero && signed_.has_table))) return {};
  return "it wrote a file that is not the code it was given (beyond the checksum and the certificate table, "
         "its bytes differ from the copy's)";
}

}  // namespace

void check_interrupted() {
  if (interruption) throw PackError(interruption_text() + "; nothing was written");
}

int signal_that_interrupted() {
#ifdef _WIN32
  return 0;
#else
  return interruption;
#endif
}

bool carries_matching_signature(const fs::path &file) {
  const CodeFileKind kind = code_file_kind(file);
  return kind.pe && kind.signature_table && signature_match(file) == SignatureMatch::matches;
}

SigningFolder::SigningFolder(const fs::path &output) {
  // Absolute, so that {in} and {out} still lead to the copies in a signer that changes its
  // current folder.
  const fs::path directory = fs::absolute(output.parent_path().empty() ? fs::path(".") : output.parent_path());
  catch_interruptions();
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const fs::path candidate = directory / fs::u8path("." + output.filename().u8string() + "." + suffix + ".sign.tmp");
#ifdef _WIN32
    const bool made = CreateDirectoryW(candidate.wstring().c_str(), nullptr) != 0;
#else
    // Only this user may reach the copies: the signer's input must be what the packer wrote.
    const bool made = mkdir(candidate.c_str(), 0700) == 0;
#endif
    if (made) {
      path_ = candidate;
      return;
    }
  }
  release_interruptions();
  throw PackError("no folder for the files to sign can be made in '" + directory.u8string() + "'");
}

namespace {

#ifdef _WIN32
// Removes folder and what is below it, bottom up, however deep (paths in \\?\ form, so no
// MAX_PATH limit applies), a link (a reparse point) removed as a link, never followed; false
// when something stays. Each listing is read whole before anything in it is removed, so an
// entry the system still lists while its removal is pending is met once per pass, never again
// and again (std::filesystem::remove_all was seen spinning on such a folder under Wine).
bool remove_tree(const fs::path &folder) {
  // The \\?\ form takes no '/' and no "." or "..": the path made whole first.
  const std::wstring plain = fs::path(folder).make_preferred().lexically_normal().wstring();
  const std::wstring root = plain.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + plain.substr(2) : L"\\\\?\\" + plain;
  const auto remove_entry = [](const std::wstring &path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
    return DeleteFileW(path.c_str()) != 0;
  };
  struct Pending {
    std::wstring path;
    DWORD attributes;
    bool listed;
  };
  const DWORD root_attributes = GetFileAttributesW(root.c_str());
  if (root_attributes == INVALID_FILE_ATTRIBUTES) return true;
  std::vector<Pending> pending = {{root, root_attributes, (root_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0}};
  while (!pending.empty()) {
    if (pending.back().listed) {
      remove_entry(pending.back().path, pending.back().attributes);
      pending.pop_back();
      continue;
    }
    pending.back().listed = true;
    const std::wstring directory = pending.back().path;
    std::vector<Pending> children;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        children.push_back({directory + L"\\" + name, found.dwFileAttributes, false});
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    for (Pending &child : children) {
      const bool folder_below = (child.attributes & FILE_ATTRIBUTE_DIRECTORY) && !(child.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (folder_below) {
        pending.push_back(std::move(child));
      } else {
        remove_entry(child.path, child.attributes);
      }
    }
  }
  return GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES;
}
#else
// Removes folder and what is below it, bottom up, however deep: the walk goes down and up
// through handles (openat, never following a link; "..", checked to be the folder it came
// from), so neither a path's length nor the number of open files limits it, and it never leaves
// the folder. A folder that cannot be emptied is skipped from then on. False when something
// stays.
bool remove_tree(const fs::path &folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct Level {
    std::string name;  // its name in the folder above
    dev_t device;
    ino_t inode;
  };
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return false;
  }
  std::vector<Level> levels = {{"", status.st_dev, status.st_ino}};  // from folder down to fd's folder
  std::set<std::pair<dev_t, ino_t>> stuck;
  for (;;) {
    // Removes the files of fd's folder and goes down into the first folder below not yet stuck.
    bool descended = false;
    const int listing = dup(fd);
    DIR *entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!entries && listing >= 0) close(listing);
    std::vector<std::string> names;
    if (entries) {
      while (const dirent *entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(entries);
    }
    for (const std::string &name : names) {
      struct stat child;
      if (fstatat(fd, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(child.st_mode)) {
        unlinkat(fd, name.c_str(), 0);
        continue;
      }
      if (stuck.count({child.st_dev, child.st_ino})) continue;
      const int below = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat opened;
      if (below < 0 || fstat(below, &opened) != 0 || opened.st_dev != child.st_dev || opened.st_ino != child.st_ino) {
        if (below >= 0) close(below);
        stuck.insert({child.st_dev, child.st_ino});
        continue;
      }
      close(fd);
      fd = below;
      levels.push_back({name, opened.st_dev, opened.st_ino});
      descended = true;
      break;
    }
    if (descended) continue;
    if (levels.size() == 1) break;
    // Its files are gone and so are its folders, but for those stuck: up one, and remove it.
    const Level done = levels.back();
    levels.pop_back();
    const int above = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = above;
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_dev != levels.back().device ||
        status.st_ino != levels.back().inode) {
      if (fd >= 0) close(fd);
      return false;  // moved away meanwhile: the walk does not follow it
    }
    if (unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0) stuck.insert({done.device, done.inode});
  }
  close(fd);
  rmdir(folder.c_str());
  struct stat left;
  return lstat(folder.c_str(), &left) != 0 && errno == ENOENT;
}
#endif

}  // namespace

// A signer that has just ended may still hold a file or folder of it for a moment (seen under
// Wine: the folders stayed, emptied, when removed at once), as a virus scanner may on Windows:
// the removal is tried again for about a second.
SigningFolder::~SigningFolder() {
  bool removed = false;
  for (int attempt = 0; attempt < 20 && !removed; ++attempt) {
    removed = remove_tree(path_);
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!removed) {
    std::fprintf(stderr, "ombrix-pack: warning: the signing folder '%s' could not be removed whole; remove it\n",
                 path_.u8string().c_str());
  }
  release_interruptions();
}

fs::path SigningFolder::make_place() {
  const fs::path place = path_ / std::to_string(next_++);
  fs::create_directory(place);
  return place;
}

fs::path SigningFolder::sign(const SignCommand &command, const fs::path &source, const std::string &file_name,
                             const std::string &display, const FileIdentity *identity) {
  check_interrupted();
  const fs::path place = make_place();
  const fs::path in = place / "in" / fs::u8path(file_name), out_folder = place / "out";
  const fs::path out = out_folder / fs::u8path(file_name), log = place / "output.txt";
  fs::create_directories(in.parent_path());
  fs::create_directories(out_folder);
  copy_checked(source, in, display, identity);
  // What the signer is given, to compare with what it gives back (in place, the copy is gone then).
  ImageSummary given;
  const bool given_known = summarize_image(in, UINT64_MAX, given);
  const bool writes_out = sign_command_writes_out(command.words);
  const std::vector<std::string> words = sign_command_words(command.words, in.u8string(), out.u8string());
  const Finished finished = run_signer(command, words, log);
  check_interrupted();
  const fs::path result = writes_out ? out : in;
  std::string why = finished.why;
  if (finished.succeeded) {
    std::error_code ec;
    const CodeFileKind kind = code_file_kind(result);
    if (!fs::is_regular_file(fs::symlink_status(result, ec)) || fs::file_size(result, ec) == 0) {
      why = writes_out ? "it wrote nothing to {out}" : "it left no file at {in}";
    } else if (!kind.pe) {
      why = "it wrote a file that is not a PE image";
    } else if (!kind.signature_table) {
      why = "it wrote a PE image without an Authenticode signature";
    } else if (!given_known) {
      why = "it was given a PE image that cannot carry a signature (it has no certificate directory entry)";
    } else if (const std::string different = different_code(given, result); !different.empty()) {
      why = different;
    } else if (const SignatureMatch match = signature_match(result); match != SignatureMatch::matches) {
      why = match == SignatureMatch::other_digest
                ? "it wrote a signature whose digest is neither SHA-256 nor SHA-1, which this packer does not check "
                  "(sign with SHA-256)"
                : "it wrote an Authenticode signature that does not match the file it wrote";
    }
  }
  if (why.empty()) return result;
  std::string message = "signing '" + display + "' failed: " + why + "\ncommand: " + quoted_words(words);
  const std::string output = finished.started ? file_tail(log) : std::string();
  message += output.empty() ? "\n(the command printed nothing)" : "\n" + output;
  throw PackError(message);
}

void sign_payload_files(std::vector<AppFile> &files, const SignCommand &command, bool sign_all,
                        SigningFolder &folder) {
  for (AppFile &file : files) {
    // Its kind is read by name: first make sure the name still leads to the file collected (the
    // copy and the pack check again).
    {
      InputFile in;
      open_checked(in, file.source, file.display, &file.identity);
    }
    if (!code_file_kind(file.source).pe || (!sign_all && carries_matching_signature(file.source))) continue;
    const std::string name = file.display.substr(file.display.rfind('\\') + 1);
    const fs::path signed_copy = folder.sign(command, file.source, name, file.display, &file.identity);
    InputFile in;
    std::string why;
    if (!in.open(signed_copy, why)) throw PackError("the signed copy of '" + file.display + "' " + why);
    file.source = signed_copy;
    file.identity = in.identity();
    file.size = in.identity().size;
  }
}

std::vector<std::string> unsigned_code_files(const std::vector<AppFile> &files) {
  std::vector<std::string> names;
  for (const AppFile &file : files) {
    if (code_file_kind(file.source).pe && !carries_matching_signature(file.source)) names.push_back(file.display);
  }
  return names;
}

}  // namespace ombrix
