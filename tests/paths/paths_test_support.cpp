#include "paths_test_support.h"

#include <windows.h>
#include <shellapi.h>
#include <stdlib.h>

ScopedVariable::ScopedVariable(const wchar_t *name, const wchar_t *value)
    : name_(name), had_previous_(false) {
  DWORD size = GetEnvironmentVariableW(name, NULL, 0);
  if (size != 0) {
    previous_.resize(size);
    DWORD length = GetEnvironmentVariableW(name, &previous_[0], size);
    previous_.resize(length);
    had_previous_ = true;
  }
  SetEnvironmentVariableW(name, value);
}

ScopedVariable::~ScopedVariable() {
  SetEnvironmentVariableW(name_.c_str(), had_previous_ ? previous_.c_str() : NULL);
}

ScopedArguments::ScopedArguments(int count, wchar_t **vector)
    : previous_count_(__argc), previous_vector_(__wargv) {
  __argc = count;
  __wargv = vector;
}

ScopedArguments::~ScopedArguments() {
  __argc = previous_count_;
  __wargv = previous_vector_;
}

static std::wstring program_directory() {
  wchar_t module[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(NULL, module, MAX_PATH * 4);
  std::wstring path(module, length);
  return path.substr(0, path.rfind(L'\\'));
}

ScratchDirectory::ScratchDirectory(const wchar_t *name) {
  // No process ID in the name: a death test's child aborts before its destructor runs, and with
  // the same name the parent's destructor removes what the child left.
  path_ = program_directory() + L"\\scratch " + name;
  CreateDirectoryW(path_.c_str(), NULL);
  EXPECT_NE(GetFileAttributesW(path_.c_str()), INVALID_FILE_ATTRIBUTES) << narrow(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::wstring from = path_;
  from.push_back(L'\0');  // the list of names ends with an empty one
  SHFILEOPSTRUCTW operation = {};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.c_str();
  operation.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;
  SHFileOperationW(&operation);
}

std::wstring ScratchDirectory::create_file(const std::wstring &relative) const {
  std::wstring file = path_ + L"\\" + relative;
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << narrow(file);
  CloseHandle(handle);
  return file;
}

std::wstring ScratchDirectory::create_directory(const std::wstring &relative) const {
  std::wstring directory = path_ + L"\\" + relative;
  EXPECT_TRUE(CreateDirectoryW(directory.c_str(), NULL)) << narrow(directory);
  return directory;
}

LauncherVariablesTest::LauncherVariablesTest()
    : parent_(L"OMBRIX_ONEFILE_PARENT", NULL),
      random_(L"OMBRIX_ONEFILE_RANDOM", NULL),
      time_us_(L"OMBRIX_ONEFILE_TIME_US", NULL),
      start_(L"OMBRIX_ONEFILE_START", NULL) {}

std::string narrow(const std::wstring &text) {
  std::string result;
  for (wchar_t unit : text) {
    result.push_back(unit < 0x80 ? (char)unit : '?');
  }
  return result;
}
