// Clean-up of the target directory and the console control handler.
#include "launcher/cleanup.h"

#include <shellapi.h>
#include <string.h>
#include <wchar.h>

#include "launcher/target_directory.h"
#include "paths/wide_buffer.h"

static const DWORD CHILD_GRACE_MS = 5000;
static const int FURTHER_DELETE_ATTEMPTS = 20;
static const DWORD DELETE_PAUSE_MS = 100;

// The handle is shared by the main thread (which waits for the child and reads its exit code)
// and a console handler's thread (which waits up to 5 s, may terminate, and retires it). A
// plain field cannot say when closing is safe: either thread may still be inside a wait on the
// handle when the other is done with it. So every use holds a reference taken under the lock,
// child_process itself holds one, and CloseHandle runs exactly once, when the last reference
// goes. Nobody can use the handle after that: a thread only uses a handle it holds a reference
// to, and new references come only from child_process, which is cleared before its reference
// is dropped.
static SRWLOCK child_lock = SRWLOCK_INIT;
static int child_references;
static volatile LONG console_event_seen;

void register_child_process(HANDLE process) {
  AcquireSRWLockExclusive(&child_lock);
  child_references = 1;
  launcher_state.child_process = process;
  ReleaseSRWLockExclusive(&child_lock);
}

HANDLE acquire_child_process(void) {
  AcquireSRWLockExclusive(&child_lock);
  HANDLE process = launcher_state.child_process;
  if (process != NULL) {
    child_references++;
  }
  ReleaseSRWLockExclusive(&child_lock);
  return process;
}

static void drop_reference(HANDLE process) {
  AcquireSRWLockExclusive(&child_lock);
  bool last = --child_references == 0;
  ReleaseSRWLockExclusive(&child_lock);
  if (last) {
    CloseHandle(process);
  }
}

void retire_child_process(HANDLE process) {
  AcquireSRWLockExclusive(&child_lock);
  bool registered = launcher_state.child_process == process;
  if (registered) {
    launcher_state.child_process = NULL;
  }
  ReleaseSRWLockExclusive(&child_lock);
  if (registered) {
    drop_reference(process);
  }
}

void release_child_process(HANDLE process) {
  drop_reference(process);
}

bool console_event_handled(void) {
  return console_event_seen != 0;
}

// A child still registered gets 5 s to end on its own before it is terminated.
static void stop_registered_child(void) {
  HANDLE process = acquire_child_process();
  if (process == NULL) {
    return;
  }
  if (WaitForSingleObject(process, CHILD_GRACE_MS) != WAIT_OBJECT_0) {
    TerminateProcess(process, INTERRUPTED_EXIT_CODE);
  }
  retire_child_process(process);
  release_child_process(process);
}

// Paths from this length on are removed before the shell delete runs. The shell's delete does
// not support paths of MAX_PATH units or more; Wine's, meeting a subdirectory whose path is
// that long, goes on to delete the process's current directory instead: the user's files.
// Leaving the shell only paths it handles keeps the clean-up inside the target directory.
// 12 units below MAX_PATH is the limit CreateDirectoryW itself keeps for directories.
static const size_t SHELL_PATH_LIMIT = MAX_PATH - 12;
static const wchar_t LONG_PATH_PREFIX[] = L"\\\\?\\";
enum { LONG_PATH_PREFIX_LENGTH = 4, LONG_PATH_CAPACITY = LONG_PATH_PREFIX_LENGTH + PATH_CAPACITY };

// Deletes what lies below path (with the long-path prefix, length units) whose own path is at
// least SHELL_PATH_LIMIT units long, and path itself when it is. One buffer serves the whole
// walk: each level appends its entry's name and cuts it off again. Failures are silent, as in
// the rest of the clean-up; the shell's delete and the retries follow.
static void remove_long_paths(wchar_t *path, size_t length) {
  bool long_itself = length - LONG_PATH_PREFIX_LENGTH >= SHELL_PATH_LIMIT;
  if (length + 2 >= LONG_PATH_CAPACITY) {
    return;
  }
  wcscpy(path + length, L"\\*");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path, &found);
  path[length] = L'\0';
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    const wchar_t *name = found.cFileName;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) {
      continue;
    }
    size_t name_length = wcslen(name);
    if (length + 1 + name_length >= LONG_PATH_CAPACITY) {
      continue;
    }
    path[length] = L'\\';
    wcscpy(path + length + 1, name);
    size_t entry_length = length + 1 + name_length;
    bool long_entry = entry_length - LONG_PATH_PREFIX_LENGTH >= SHELL_PATH_LIMIT;
    bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (directory && !link) {
      remove_long_paths(path, entry_length);
    } else if (long_entry) {
      SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path);
    }
    path[length] = L'\0';
  } while (FindNextFileW(search, &found));
  FindClose(search);
  if (long_itself) {
    RemoveDirectoryW(path);
  }
}

// The record is filled afresh for every call: the shell may change it. FOF_SILENT,
// FOF_NOCONFIRMATION and FOF_NOERRORUI, and no FOF_ALLOWUNDO: deleted outright, no dialogs.
// Both threads may be here at once, so the buffers live on each caller's stack.
static void delete_target_directory(void) {
  release_target_directory();
  wchar_t long_path[LONG_PATH_CAPACITY];
  wcscpy(long_path, LONG_PATH_PREFIX);
  bounded_append(long_path, LONG_PATH_CAPACITY, launcher_state.target_directory);
  remove_long_paths(long_path, wide_length(long_path));

  wchar_t from[PATH_CAPACITY + 1];
  bounded_copy(from, PATH_CAPACITY, launcher_state.target_directory);
  from[wide_length(from) + 1] = L'\0';  // the list of paths ends with a second NUL

  SHFILEOPSTRUCTW operation;
  memset(&operation, 0, sizeof operation);
  operation.hwnd = NULL;
  operation.wFunc = FO_DELETE;
  operation.pFrom = from;
  operation.pTo = L"";
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  operation.fAnyOperationsAborted = FALSE;
  operation.hNameMappings = NULL;
  operation.lpszProgressTitle = L"";
  SHFileOperationW(&operation);
}

static bool target_directory_exists(void) {
  DWORD attributes = GetFileAttributesW(launcher_state.target_directory);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// One delete, then up to 20 more, 100 ms apart, while the directory is still there (a file in
// it may be held open for a moment by a virus scanner or the ending child). Both threads may
// run this at once; the second delete finds less or nothing to do, which is harmless.
void cleanup_target(void) {
  stop_registered_child();
  if (!launcher_state.extraction_started) {
    return;
  }
  delete_target_directory();
  for (int attempt = 0; attempt < FURTHER_DELETE_ATTEMPTS; attempt++) {
    if (!target_directory_exists()) {
      return;
    }
    Sleep(DELETE_PAUSE_MS);
    delete_target_directory();
  }
}

// Interrupt, break, close, logoff and shutdown clean up; FALSE passes every event on, so the
// system's default handler still ends the process.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      InterlockedExchange(&console_event_seen, 1);
      cleanup_target();
      break;
    default:
      break;
  }
  return FALSE;
}
