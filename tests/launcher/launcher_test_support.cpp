// Shared fixtures of the launcher tests; see launcher_test_support.h.
#include "launcher_test_support.h"

#include "import_hooks.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "launcher/per_run/per_run.h"
#include "launcher/per_run/target_directory.h"
#include "common/command_line.h"
#include "launcher/process/own_module.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/unpack/parent_folders.h"
#include "launcher/unpack/unpack.h"
#include "tests/support/payload_builder.h"

// The paths are freed before the list is zeroed, which would lose the pointers; a repeated call
// finds a count of 0 and frees nothing.
void reset_launcher_state(void) {
  release_target_directory();
  for (int i = 0; i < created_directory_list.count; i++) {
    free(created_directory_list.paths[i]);
  }
  memset(&created_directory_list, 0, sizeof created_directory_list);
  memset((void *)&launcher_state, 0, sizeof launcher_state);
  // Has to follow the zero-fill, which would otherwise wipe the module path again.
  read_module_path();
}

int run_role_on_payload(LauncherRole role, int argument_count, wchar_t **argument_vector) {
  if (role == ROLE_CHILD) {
    return hand_off_from_target_directory(argument_count, argument_vector);
  }
  unpack_into_target_directory(NULL);
  return 0;
}

std::vector<unsigned char> build_payload(const std::vector<TestEntry> &entries) {
  std::vector<PayloadEntry> converted;
  for (const TestEntry &entry : entries) {
    // Names are copied unit by unit: wchar_t has 16 bits on Windows, so surrogate pairs survive
    // unchanged.
    converted.push_back({std::u16string(entry.name.begin(), entry.name.end()),
                         Bytes(entry.content.begin(), entry.content.end())});
  }
  FrameOptions options;
  options.content_size = true;
  return payload_block(compress_frame(entry_stream(converted), options));
}

// A linear congruential generator: the same size and seed give the same bytes again, so a test can
// rebuild the content it expects. Seed 0 starts at state 1, steps to 0x41C67EA6 and yields 0xC6
// first.
std::string patterned_content(size_t size, unsigned seed) {
  std::string content(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps.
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

// Only the program path is quoted here; arguments go in as given, so callers quote any element
// that needs it.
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

// Starts a Unix program (Wine starts one given by its Unix path; it does not wait for one).
static void run_unix(const std::wstring &program, const std::wstring &command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::wstring line = command_line;
  if (CreateProcessW(program.c_str(), &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

std::wstring unix_path_of(const std::wstring &path) {
  typedef char *(CDECL * UnixFileName)(const wchar_t *);
  UnixFileName unix_file_name =
      (UnixFileName)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  if (unix_file_name == NULL) return std::wstring();
  char *name = unix_file_name(path.c_str());
  if (name == NULL) return std::wstring();
  std::wstring wide(name, name + strlen(name));
  HeapFree(GetProcessHeap(), 0, name);
  return wide;
}

void remove_tree_through_unix(const std::wstring &path) {
  const std::wstring unix_path = unix_path_of(path);
  if (unix_path.empty()) return;
  run_unix(L"Z:\\bin\\rm", L"rm -rf " + unix_path);
  for (int waited = 0; waited < 5000 && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; waited += 10)
    Sleep(10);
}

namespace {

LinkSwap armed_swap;

bool swap_for_a_link_at_the_claim(const wchar_t *path, DWORD access, DWORD) {
  size_t length = wcslen(path), name = armed_swap.candidate.size() - armed_swap.candidate.rfind(L'\\');
  if ((access & DELETE) == 0 || length < name || armed_swap.candidate.compare(armed_swap.candidate.size() - name, name, path + length - name) != 0)
    return false;
  if (!MoveFileW(armed_swap.candidate.c_str(), armed_swap.aside.c_str())) return true;
  run_unix(L"Z:\\bin\\ln", L"ln -s " + unix_path_of(armed_swap.outside) + L" " + unix_path_of(armed_swap.candidate));
  // Wine does not wait for a Unix program: the link is there once the name leads somewhere.
  for (int waited = 0; waited < 5000 && GetFileAttributesW(armed_swap.candidate.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 10)
    Sleep(10);
  return true;
}

}  // namespace

void arm_link_swap(const LinkSwap &swap) {
  armed_swap = swap;
  set_open_action(swap_for_a_link_at_the_claim);
}

void expect_link_swap_refused(const LinkSwap &swap) {
  EXPECT_NE(GetFileAttributesW(swap.candidate.c_str()), INVALID_FILE_ATTRIBUTES) << "the link took the name";
  std::string kept;
  EXPECT_TRUE(read_file(swap.outside + L"\\keep.txt", &kept) && kept == "keep me") << "the outside folder was touched";
  EXPECT_TRUE(is_directory(swap.aside)) << "the directory went aside at the claim";
  // The link goes as a link, before the scratch folders do.
  run_unix(L"Z:\\bin\\rm", L"rm -f " + unix_path_of(swap.candidate));
  for (int waited = 0; waited < 5000 && GetFileAttributesW(swap.candidate.c_str()) != INVALID_FILE_ATTRIBUTES; waited += 10)
    Sleep(10);
  EXPECT_EQ(GetFileAttributesW(swap.candidate.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(read_file(swap.outside + L"\\keep.txt", &kept));
}
