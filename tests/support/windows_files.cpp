/*
 * Win32 helpers for tests: scratch directories that delete themselves, whole-file reads and
 * writes, tree listings and UTF-8 conversion. Each ScratchDirectory puts its process ID into the
 * folder name, and a static object uses that ID at program start to delete folders left by
 * processes that have ended. Both clean-up paths go through remove_tree.
 */
#include "tests/support/windows_files.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wchar.h>

// Trailing backslashes are cut because callers append their own separator.
static std::wstring temporary_folder(void) {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring folder(buffer, length);
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder;
}

// Names look like ombrix_lt_1234_copy_1. The process ID must directly follow the prefix, since the
// sweep parses it from there. The base must already exist, as CreateDirectoryW makes only the last
// level.
ScratchDirectory::ScratchDirectory(const wchar_t *label, const std::wstring &base) {
  static LONG counter;
  for (;;) {
    wchar_t name[128];
    swprintf(name, 128, L"ombrix_lt_%lu_%ls_%ld", GetCurrentProcessId(), label,
             InterlockedIncrement(&counter));
    path_ = (base.empty() ? temporary_folder() : base) + L"\\" + name;
    // A taken name is passed over: the next round draws a new counter value.
    if (CreateDirectoryW(path_.c_str(), NULL)) break;
  }
}

ScratchDirectory::~ScratchDirectory() { remove_tree(L"\\\\?\\" + path_); }

std::wstring ScratchDirectory::create_file(const std::wstring &relative) const {
  std::wstring file = path_ + L"\\" + relative;
  // An existing file is emptied; parent folders are not created.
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

std::wstring program_directory(void) {
  wchar_t buffer[4096];
  DWORD length = GetModuleFileNameW(NULL, buffer, 4096);
  std::wstring path(buffer, length);
  return path.substr(0, path.find_last_of(L'\\'));
}

// Removes the scratch directories of test processes that are gone.
static void sweep_scratch_directories(const std::wstring &base) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((base + L"\\ombrix_lt_*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // Parsing stops at the underscore after the digits: "ombrix_lt_1234_copy_7" gives 1234.
    DWORD owner = (DWORD)wcstoul(found.cFileName + wcslen(L"ombrix_lt_"), NULL, 10);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner);
    // A process object can outlive its process while handles to it remain, so opening it is not
    // proof of life. It becomes signalled on exit; a timeout means it still runs.
    bool alive = process != NULL && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (process != NULL) CloseHandle(process);
    if (!alive) remove_tree(L"\\\\?\\" + base + L"\\" + found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// The constructor runs during static initialisation, before main. A base that does not exist is
// skipped, because its search finds nothing.
static struct ScratchSweep {
  ScratchSweep() {
    sweep_scratch_directories(temporary_folder());
    sweep_scratch_directories(L"Z:\\tmp");
    sweep_scratch_directories(program_directory());
  }
} scratch_sweep;

void remove_tree(const std::wstring &path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // DeleteFileW refuses read-only files, so the attributes are reset first.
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
    // The search must be closed before RemoveDirectoryW, as its open handle would keep the
    // directory in place.
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

bool write_file(const std::wstring &path, const std::string &content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Empty content skips the write; written stays 0 and still matches the size below.
  BOOL ok = content.empty() ||
            WriteFile(file, content.data(), (DWORD)content.size(), &written, NULL);
  CloseHandle(file);
  return ok && written == content.size();
}

bool read_file(const std::wstring &path, std::string *content) {
  // Sharing write access lets a file be read while another process has it open for writing.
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
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so a missing path must
  // be ruled out first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_file(const std::wstring &path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The prefix is empty or ends in a backslash: "sub\" searches root\sub\*. A directory is added as
// "sub\" ahead of its contents, in the order the file system returns them.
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

std::string narrow(const std::wstring &text) {
  // The first call only measures. Passing the length instead of -1 keeps a terminator out of the
  // result; empty text measures 0 and returns an empty string.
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
