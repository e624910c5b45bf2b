// The hold on the target directory.
#include "launcher/target_hold.h"

#include "launcher/tree_delete.h"

static HANDLE volatile held_directory;

void take_target_directory(LauncherRole role) {
  wchar_t long_path[PATH_CAPACITY + 8];
  if (!compose_long_path(long_path, PATH_CAPACITY + 8, launcher_state.target_directory)) {
    return;
  }
  // Between the parent's creation and its open, another start's sweep may claim the fresh,
  // still unheld directory (rename it away): then it is made and opened again.
  for (int attempt = 0; attempt < 8; attempt++) {
    if (role == ROLE_PARENT) {
      CreateDirectoryW(long_path, NULL);
    }
    // Listing access takes part in sharing (attribute access alone would not): without
    // FILE_SHARE_DELETE here, every open for DELETE of the directory fails while this is held.
    HANDLE directory = CreateFileW(long_path, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (directory != INVALID_HANDLE_VALUE) {
      held_directory = directory;
      return;
    }
    if (role != ROLE_PARENT || GetLastError() != ERROR_FILE_NOT_FOUND) {
      return;
    }
  }
}

void release_target_directory(void) {
  HANDLE directory = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&held_directory, NULL);
  if (directory != NULL) {
    CloseHandle(directory);
  }
}
