#pragma once
// Shared fixtures of the launcher tests: a clean launcher_state, payload blocks built like the
// packer's, and helper processes. Scratch directories and files: tests/support/windows_files.h;
// environment variables (EnvironmentChanges) and the abort check: tests/support/windows_process.h.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "launcher/process/role.h"
#include "tests/support/quoting.h"
#include "tests/support/windows_files.h"
#include "tests/support/windows_process.h"

// Closes a held target directory, frees the created-directory copies, zero-fills
// launcher_state and reads the module path into it, as launcher_main starts (an override of
// the module path through the import hooks applies when it is set before).
void reset_launcher_state(void);

// The run of a role over the open payload, below launcher_state.target_directory: the parent's
// unpack (unpack_into_target_directory, 0 after it) or the child's hand-off
// (hand_off_from_target_directory and its result).
int run_role_on_payload(LauncherRole role, int argument_count = 0, wchar_t **argument_vector = nullptr);

struct TestEntry {
  std::wstring name;
  std::string content;
};

// A payload block (payload/payload_format.h) whose frame has checksum and content size, over
// the entry stream with its end marker: tests/support/payload_builder.h with the launcher
// tests' wide names.
std::vector<unsigned char> build_payload(const std::vector<TestEntry> &entries);

// Bytes that differ from entry to entry and from position to position.
std::string patterned_content(size_t size, unsigned seed);

// name in the directory of this test program (program_directory()), which holds the helper
// programs and libraries.
std::wstring helper_path(const std::wstring &name);
// tests/support's test_tool.exe (subcommands; see there), built beside this folder.
std::wstring test_tool_path(void);

struct ProcessResult {
  bool started = false;
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Starts application (null: taken from the command line) with the changes applied to this
// process's environment, in directory (empty: this one); standard output and error go to files
// that are read back when it has ended.
ProcessResult run_process(const std::wstring &application, const std::wstring &command_line,
                          const EnvironmentChanges &changes = EnvironmentChanges(),
                          const std::wstring &directory = std::wstring(),
                          DWORD timeout_ms = 120000);

// Starts a process and returns its information without waiting (standard handles inherited).
bool start_process(const std::wstring &application, const std::wstring &command_line,
                   PROCESS_INFORMATION *information,
                   const EnvironmentChanges &changes = EnvironmentChanges());

// "launcher_probe.exe" with its arguments, started and run to its end.
ProcessResult run_probe(const std::wstring &arguments,
                        const EnvironmentChanges &changes = EnvironmentChanges(),
                        const std::wstring &directory = std::wstring());

// The second name the file system gives long_name (its 8.3 alias: computed by Wine from the
// name, on NTFS with short names on by the volume), read back from a file or folder made under
// that name in a scratch folder.
std::wstring short_alias(const std::wstring &long_name, bool folder);

// The Unix path of a Windows path under Wine (wine_get_unix_file_name); empty without one.
std::wstring unix_path_of(const std::wstring &path);

// Removes the tree at path by its Unix path (/bin/rm -rf): for a tree whose deepest files lie
// past what Wine maps by name (made through handles).
void remove_tree_through_unix(const std::wstring &path);

// Another process's move between a sweep's listing and its claim: at the claim's open of
// candidate (an open with delete access, through the import hooks' open action) the directory
// goes to aside and a symbolic link to outside takes its name, made by /bin/ln (Wine starts a
// Unix program; its CreateSymbolicLinkW makes no link). outside holds keep.txt ("keep me").
struct LinkSwap {
  std::wstring candidate, aside, outside;
};
void arm_link_swap(const LinkSwap &swap);

// After the sweep: the link took the name, the outside folder's keep.txt is as it was, the
// directory is aside; then removes the link (as a link).
void expect_link_swap_refused(const LinkSwap &swap);
