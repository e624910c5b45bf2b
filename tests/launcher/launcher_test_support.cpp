// Shared fixtures of the launcher tests; see launcher_test_support.h.
#include "launcher_test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "launcher/per_run/per_run.h"
#include "launcher/per_run/target_directory.h"
#include "launcher/process/command_line.h"
#include "launcher/process/own_module.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/unpack/unpack.h"
#include "tests/support/payload_builder.h"

void reset_launcher_state(void) {
  release_target_directory();
  for (int i = 0; i < created_directory_list.count; i++) {
    free(created_directory_list.paths[i]);
  }
  memset(&created_directory_list, 0, sizeof created_directory_list);
  memset((void *)&launcher_state, 0, sizeof launcher_state);
  read_module_path();
}

int run_extraction_as(LauncherRole role, int argument_count, wchar_t **argument_vector) {
  if (role == ROLE_CHILD) {
    return hand_off_from_target_directory(argument_count, argument_vector);
  }
  unpack_into_target_directory();
  return 0;
}

std::vector<unsigned char> build_payload(const std::vector<TestEntry> &entries) {
  std::vector<PayloadEntry> converted;
  for (const TestEntry &entry : entries) {
    converted.push_back({std::u16string(entry.name.begin(), entry.name.end()),
                         Bytes(entry.content.begin(), entry.content.end())});
  }
  FrameOptions options;
  options.content_size = true;
  return payload_block(compress_frame(entry_stream(converted), options));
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

std::wstring helper_path(const std::wstring &name) { return program_directory() + L"\\" + name; }

std::wstring test_tool_path(void) { return program_directory() + L"\\..\\support\\test_tool.exe"; }

bool start_process(const std::wstring &application, const std::wstring &command_line,
                   PROCESS_INFORMATION *information, const EnvironmentChanges &changes) {
  ScopedEnvironment scope(changes);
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
    ScopedEnvironment scope(changes);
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

std::wstring short_alias(const std::wstring &long_name, bool folder) {
  ScratchDirectory scratch(L"alias");
  const std::wstring path = scratch.path() + L"\\" + long_name;
  EXPECT_TRUE(folder ? CreateDirectoryW(path.c_str(), NULL) != FALSE : write_file(path, ""));
  wchar_t short_path[MAX_PATH];
  DWORD length = GetShortPathNameW(path.c_str(), short_path, MAX_PATH);
  EXPECT_TRUE(length > 0 && length < MAX_PATH);
  std::wstring alias(short_path, length);
  return alias.substr(alias.rfind(L'\\') + 1);
}
