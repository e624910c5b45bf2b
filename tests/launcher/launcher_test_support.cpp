// Shared fixtures of the launcher tests; see launcher_test_support.h.
#include "launcher_test_support.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "launcher/command_line.h"
#include "launcher/launcher_state.h"
#include "launcher/target_directory.h"

void reset_launcher_state(void) {
  release_target_directory();
  for (int i = 0; i < launcher_state.created_directory_count; i++) {
    free(launcher_state.created_directories[i]);
  }
  memset((void *)&launcher_state, 0, sizeof launcher_state);
}

static std::wstring temporary_folder(void) {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring folder(buffer, length);
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder;
}

ScratchDirectory::ScratchDirectory(const wchar_t *label, const std::wstring &base) {
  static LONG counter;
  for (;;) {
    wchar_t name[128];
    swprintf(name, 128, L"ombrix_lt_%lu_%ls_%ld", GetCurrentProcessId(), label,
             InterlockedIncrement(&counter));
    path_ = (base.empty() ? temporary_folder() : base) + L"\\" + name;
    if (CreateDirectoryW(path_.c_str(), NULL)) break;
  }
}

ScratchDirectory::~ScratchDirectory() { remove_tree(L"\\\\?\\" + path_); }

// Death tests end their process without running destructors: their scratch directories are
// swept once their process is gone, when the next test program starts.
static void sweep_scratch_directories(const std::wstring &base) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((base + L"\\ombrix_lt_*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    DWORD owner = (DWORD)wcstoul(found.cFileName + wcslen(L"ombrix_lt_"), NULL, 10);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner);
    bool alive = process != NULL && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (process != NULL) CloseHandle(process);
    if (!alive) remove_tree(L"\\\\?\\" + base + L"\\" + found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

static struct ScratchSweep {
  ScratchSweep() {
    sweep_scratch_directories(temporary_folder());
    sweep_scratch_directories(L"Z:\\tmp");
  }
} scratch_sweep;

void remove_tree(const std::wstring &path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
      remove_tree(path + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

bool write_file(const std::wstring &path, const std::string &content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = content.empty() ||
            WriteFile(file, content.data(), (DWORD)content.size(), &written, NULL);
  CloseHandle(file);
  return ok && written == content.size();
}

bool read_file(const std::wstring &path, std::string *content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  content->clear();
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) content->append(buffer, got);
  CloseHandle(file);
  return true;
}

bool is_directory(const std::wstring &path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_file(const std::wstring &path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

static void list_into(const std::wstring &root, const std::wstring &prefix,
                      std::vector<std::wstring> *names) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((root + L"\\" + prefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
    std::wstring name = prefix + found.cFileName;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      names->push_back(name + L"\\");
      list_into(root, name + L"\\", names);
    } else {
      names->push_back(name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::vector<std::wstring> list_tree(const std::wstring &root) {
  std::vector<std::wstring> names;
  list_into(root, L"", &names);
  return names;
}

static void append_u64(std::vector<unsigned char> *bytes, unsigned long long value) {
  for (int i = 0; i < 8; i++) bytes->push_back((unsigned char)(value >> (8 * i)));
}

std::vector<unsigned char> build_payload(const std::vector<TestEntry> &entries) {
  std::vector<unsigned char> stream;
  for (const TestEntry &entry : entries) {
    for (wchar_t unit : entry.name) {
      stream.push_back((unsigned char)(unit & 0xFF));
      stream.push_back((unsigned char)(unit >> 8));
    }
    stream.push_back(0);
    stream.push_back(0);
    append_u64(&stream, entry.content.size());
    stream.insert(stream.end(), entry.content.begin(), entry.content.end());
  }
  stream.push_back(0);
  stream.push_back(0);

  ZSTD_CCtx *context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  std::vector<unsigned char> frame(ZSTD_compressBound(stream.size()));
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), stream.data(), stream.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) abort();
  frame.resize(size);

  std::vector<unsigned char> block(3 + frame.size());
  block[0] = 'J';
  block[1] = 'E';
  block[2] = 'V';
  memcpy(block.data() + 3, frame.data(), frame.size());
  block.insert(block.end(), 5, 0);
  unsigned long long total = block.size() + 8;
  append_u64(&block, total - 8);
  return block;
}

std::string patterned_content(size_t size, unsigned seed) {
  std::string content(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    state = state * 1103515245u + 12345u;
    content[i] = (char)(state >> 16);
  }
  return content;
}

std::wstring helper_directory(void) {
  wchar_t buffer[4096];
  DWORD length = GetModuleFileNameW(NULL, buffer, 4096);
  std::wstring path(buffer, length);
  return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring helper_path(const std::wstring &name) { return helper_directory() + L"\\" + name; }

std::wstring quote_argument(const std::wstring &argument) {
  // Worst case: every unit a quote or backslash (two units each), two quotes, the terminator.
  std::vector<wchar_t> quoted(2 * argument.size() + 3, L'\0');
  append_command_line_element(quoted.data(), quoted.size(), argument.c_str());
  return quoted.data();
}

std::string narrow(const std::wstring &text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0, NULL, NULL);
  std::string result(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &result[0], size, NULL, NULL);
  return result;
}

std::wstring widen(const std::string &text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0);
  std::wstring result(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &result[0], size);
  return result;
}

void set_variable(const wchar_t *name, const wchar_t *value) { SetEnvironmentVariableW(name, value); }

std::wstring get_variable(const wchar_t *name, bool *present) {
  wchar_t buffer[32768];
  SetLastError(0);
  DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  bool there = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  if (present) *present = there;
  return std::wstring(buffer, length < 32768 ? length : 0);
}

// The changes are made in this process's environment around the start and undone after it:
// the started process inherits them, nothing else keeps them.
struct EnvironmentScope {
  std::vector<std::pair<std::wstring, std::pair<bool, std::wstring>>> saved;
  explicit EnvironmentScope(const EnvironmentChanges &changes) {
    for (const auto &change : changes) {
      bool present = false;
      std::wstring value = get_variable(change.first.c_str(), &present);
      saved.push_back({change.first, {present, value}});
      SetEnvironmentVariableW(change.first.c_str(), change.second);
    }
  }
  ~EnvironmentScope() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      SetEnvironmentVariableW(it->first.c_str(),
                              it->second.first ? it->second.second.c_str() : NULL);
    }
  }
};

bool start_process(const std::wstring &application, const std::wstring &command_line,
                   PROCESS_INFORMATION *information, const EnvironmentChanges &changes) {
  EnvironmentScope scope(changes);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  return CreateProcessW(application.empty() ? NULL : application.c_str(), line.data(), NULL, NULL,
                        FALSE, 0, NULL, NULL, &startup, information) != FALSE;
}

static HANDLE inheritable_file(const std::wstring &path) {
  SECURITY_ATTRIBUTES security = {sizeof security, NULL, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                     CREATE_ALWAYS, 0, NULL);
}

ProcessResult run_process(const std::wstring &application, const std::wstring &command_line,
                          const EnvironmentChanges &changes, const std::wstring &directory,
                          DWORD timeout_ms) {
  ProcessResult result;
  ScratchDirectory output(L"lt_out");
  std::wstring out_path = output / L"out.txt", err_path = output / L"err.txt";
  HANDLE out = inheritable_file(out_path), err = inheritable_file(err_path);
  SECURITY_ATTRIBUTES security = {sizeof security, NULL, TRUE};
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                          OPEN_EXISTING, 0, NULL);
  {
    EnvironmentScope scope(changes);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(L'\0');
    PROCESS_INFORMATION information = {};
    result.started = CreateProcessW(application.empty() ? NULL : application.c_str(), line.data(),
                                    NULL, NULL, TRUE, 0, NULL,
                                    directory.empty() ? NULL : directory.c_str(), &startup,
                                    &information) != FALSE;
    if (result.started) {
      if (WaitForSingleObject(information.hProcess, timeout_ms) != WAIT_OBJECT_0) {
        TerminateProcess(information.hProcess, 0xDEAD);
        WaitForSingleObject(information.hProcess, INFINITE);
      }
      GetExitCodeProcess(information.hProcess, &result.exit_code);
      CloseHandle(information.hThread);
      CloseHandle(information.hProcess);
    }
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  read_file(out_path, &result.out);
  read_file(err_path, &result.err);
  return result;
}

ProcessResult run_probe(const std::wstring &arguments, const EnvironmentChanges &changes,
                        const std::wstring &directory) {
  std::wstring probe = helper_path(L"launcher_probe.exe");
  return run_process(probe, quote_argument(probe) + L" " + arguments, changes, directory);
}
