#include "packer/signing.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "packer/pack_error.h"
#include "packer/pe_image.h"

#ifdef _WIN32
#include <windows.h>

#include "launcher/process/command_line.h"
#else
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

namespace {

struct Finished {
  bool started = false;
  std::string why;  // when not started, or how it ended when not with status 0
  bool succeeded = false;
};

// Runs words (no shell; the program found as the system finds one) with standard input empty and
// standard output and error both written to log.
Finished run_signer(const std::vector<std::string> &words, const fs::path &log) {
  Finished finished;
#ifdef _WIN32
  const auto wide = [](const std::string &text) {
    std::wstring result(text.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                                      static_cast<int>(result.size()));
    result.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return result;
  };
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
  const BOOL created =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  CloseHandle(output);
  CloseHandle(input);
  if (!created) {
    finished.why = "it could not be started (error " + std::to_string(error) + ")";
    return finished;
  }
  finished.started = true;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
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
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    finished.why = std::string("it could not be started (") + std::strerror(error) + ")";
    return finished;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      finished.why = "its end could not be awaited";
      return finished;
    }
  }
  // glibc's posix_spawnp reports a program it cannot run as an exit with status 127.
  finished.started = true;
  if (WIFEXITED(status)) {
    finished.succeeded = WEXITSTATUS(status) == 0;
    if (!finished.succeeded) finished.why = "it ended with status " + std::to_string(WEXITSTATUS(status));
  } else {
    finished.why = "it was ended by signal " + std::to_string(WTERMSIG(status));
  }
#endif
  return finished;
}

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

std::string file_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > max_reported_output) text = "...\n" + text.substr(text.size() - max_reported_output);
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

}  // namespace

SigningFolder::SigningFolder(const fs::path &output) {
  // Absolute, so that {in} and {out} still lead to the copies in a signer that changes its
  // current folder.
  const fs::path directory = fs::absolute(output.parent_path().empty() ? fs::path(".") : output.parent_path());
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
  throw PackError("no folder for the files to sign can be made in '" + directory.u8string() + "'");
}

// Removes folder and what is below it, bottom up, without following a link; false when
// something stays. Each listing is read whole before anything is removed, so an entry the
// system still lists while its removal is pending is met once per pass, never again and again
// (std::filesystem::remove_all was seen spinning on such a folder under Wine).
static bool remove_tree(const fs::path &folder, int depth) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && children.size() < 100000; it.increment(ec))
    children.push_back(it->path());
  for (const fs::path &child : children) {
    if (fs::is_directory(fs::symlink_status(child, ec)) && depth < 64) {
      remove_tree(child, depth + 1);
    } else {
      fs::remove(child, ec);
    }
  }
  fs::remove(folder, ec);
  return !fs::exists(fs::symlink_status(folder, ec));
}

// A signer that has just ended may still hold a file or folder of it for a moment (seen under
// Wine: the folders stayed, emptied, when removed at once), as a virus scanner may on Windows:
// the removal is tried again for about a second.
SigningFolder::~SigningFolder() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (remove_tree(path_, 0)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

fs::path SigningFolder::make_place() {
  const fs::path place = path_ / std::to_string(next_++);
  fs::create_directory(place);
  return place;
}

fs::path SigningFolder::sign(const std::vector<std::string> &command, const fs::path &source,
                             const std::string &file_name, const std::string &display, const FileIdentity *identity) {
  const fs::path place = make_place();
  const fs::path in = place / "in" / fs::u8path(file_name), out_folder = place / "out";
  const fs::path out = out_folder / fs::u8path(file_name), log = place / "output.txt";
  fs::create_directories(in.parent_path());
  fs::create_directories(out_folder);
  copy_checked(source, in, display, identity);
  const bool writes_out = sign_command_writes_out(command);
  const std::vector<std::string> words = sign_command_words(command, in.u8string(), out.u8string());
  const Finished finished = run_signer(words, log);
  const fs::path result = writes_out ? out : in;
  std::string why = finished.why;
  if (finished.succeeded) {
    std::error_code ec;
    const CodeFileKind kind = code_file_kind(result);
    if (!fs::is_regular_file(fs::symlink_status(result, ec)) || fs::file_size(result, ec) == 0) {
      why = writes_out ? "it wrote nothing to {out}" : "it left no file at {in}";
    } else if (!kind.pe) {
      why = "it wrote a file that is not a PE image";
    } else if (!kind.signed_) {
      why = "it wrote a PE image without an Authenticode signature";
    }
  }
  if (why.empty()) return result;
  std::string message = "signing '" + display + "' failed: " + why + "\ncommand: " + joined(words);
  const std::string output = finished.started ? file_text(log) : std::string();
  message += output.empty() ? "\n(the command printed nothing)" : "\n" + output;
  throw PackError(message);
}

void sign_payload_files(std::vector<AppFile> &files, const std::vector<std::string> &command, bool sign_all,
                        SigningFolder &folder) {
  for (AppFile &file : files) {
    // Its kind is read by name: first make sure the name still leads to the file collected (the
    // copy and the pack check again).
    {
      InputFile in;
      open_checked(in, file.source, file.display, &file.identity);
    }
    const CodeFileKind kind = code_file_kind(file.source);
    if (!kind.pe || (kind.signed_ && !sign_all)) continue;
    const std::string name = file.display.substr(file.display.rfind('/') + 1);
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
    const CodeFileKind kind = code_file_kind(file.source);
    if (kind.pe && !kind.signed_) names.push_back(file.display);
  }
  return names;
}

}  // namespace ombrix
