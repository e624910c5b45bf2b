#pragma once
// Files and folders for the test programs that run on Windows (under Wine): wide paths, the
// Win32 calls the launcher itself makes. The host's counterpart is tests/support/files.h; the
// two stay apart because one side names files in UTF-16 through Win32 and the other in UTF-8
// through POSIX.
#include <string>
#include <vector>

// A fresh directory, removed with its content at the end (as far as Windows lets it). Its
// name holds this process's ID and the label ("ombrix_lt_<pid>_<label>_<n>"): a death test's
// child ends without running destructors, and what it left is swept when the next test
// program starts, once its process is gone. A label with a blank gives the name a short form
// of its own.
class ScratchDirectory {
 public:
  // Below the temporary folder, or below base when one is given (swept: the temporary folder,
  // Z:\tmp and program_directory()).
  explicit ScratchDirectory(const wchar_t *label = L"lt", const std::wstring &base = std::wstring());
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;
  // Without a trailing backslash.
  const std::wstring &path() const { return path_; }
  std::wstring operator/(const std::wstring &relative) const { return path_ + L"\\" + relative; }
  // Creates an empty file or a directory (relative name) below this one, a test failure when
  // that fails; returns its full path.
  std::wstring create_file(const std::wstring &relative) const;
  std::wstring create_directory(const std::wstring &relative) const;

 private:
  std::wstring path_;
};

// The directory of this program (which holds the helper programs and libraries built beside
// it), without a trailing backslash.
std::wstring program_directory(void);

// Deletes a file or a directory with everything below it; read-only files too.
void remove_tree(const std::wstring &path);
bool write_file(const std::wstring &path, const std::string &content);
bool read_file(const std::wstring &path, std::string *content);
bool is_directory(const std::wstring &path);
bool is_file(const std::wstring &path);
// Relative names of every file and directory below root (directories end with '\').
std::vector<std::wstring> list_tree(const std::wstring &root);

// A Unix path (one that starts with '/') as Wine names it, below its Z: drive: "/a/b c" ->
// "Z:\a\b c"; any other path as it is. Inline, for the helper programs that link nothing else
// of this folder.
inline std::wstring wine_path_of_unix_path(const std::wstring &path) {
  if (path.empty() || path[0] != L'/') return path;
  std::wstring converted = L"Z:" + path;
  for (wchar_t &unit : converted) unit = unit == L'/' ? L'\\' : unit;
  return converted;
}

// UTF-16 <-> UTF-8, for messages and for files named in tests.
std::string narrow(const std::wstring &text);
std::wstring widen(const std::string &text);
