#pragma once
// Shared fixtures of the launcher tests: a clean launcher_state, scratch directories, payload
// blocks built like the packer's, and helper processes.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

// Closes a held target directory, frees the created-directory copies and zero-fills
// launcher_state, as at process start.
void reset_launcher_state(void);

// A fresh directory, removed (as far as possible) at the end.
class ScratchDirectory {
 public:
  // Below the temporary folder, or below base when one is given.
  explicit ScratchDirectory(const wchar_t *label = L"lt", const std::wstring &base = std::wstring());
  ~ScratchDirectory();
  const std::wstring &path() const { return path_; }
  std::wstring operator/(const std::wstring &relative) const { return path_ + L"\\" + relative; }

 private:
  std::wstring path_;
};

void remove_tree(const std::wstring &path);
bool write_file(const std::wstring &path, const std::string &content);
bool read_file(const std::wstring &path, std::string *content);
bool is_directory(const std::wstring &path);
bool is_file(const std::wstring &path);
// Relative names of every file and directory below root (directories end with '\').
std::vector<std::wstring> list_tree(const std::wstring &root);

struct TestEntry {
  std::wstring name;
  std::string content;
};

// "JEV", one zstd frame with checksum over the entry stream (with end marker), five zero
// bytes, u64 LE block size - 8.
std::vector<unsigned char> build_payload(const std::vector<TestEntry> &entries);

// Bytes that differ from entry to entry and from position to position.
std::string patterned_content(size_t size, unsigned seed);

// The directory of this test program, which holds the helper programs and libraries.
std::wstring helper_directory(void);
std::wstring helper_path(const std::wstring &name);

// One element in the launcher's own quoting (launcher/command_line.h).
std::wstring quote_argument(const std::wstring &argument);

// Environment changes for a started process: value null removes the variable.
typedef std::vector<std::pair<std::wstring, const wchar_t *>> EnvironmentChanges;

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

std::string narrow(const std::wstring &text);
std::wstring widen(const std::string &text);

// Sets or removes an environment variable of this process.
void set_variable(const wchar_t *name, const wchar_t *value);
std::wstring get_variable(const wchar_t *name, bool *present = NULL);
