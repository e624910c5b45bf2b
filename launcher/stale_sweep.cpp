// The stale directory sweep.
#include "launcher/stale_sweep.h"

#include <stdint.h>
#include <wchar.h>

#include "launcher/launcher_state.h"
#include "launcher/target_directory.h"
#include "launcher/target_directory_name.h"
#include "launcher/tree_delete.h"

enum { SWEEP_CANDIDATE_LIMIT = 256, SWEEP_TIME_LIMIT_MS = 1000 };

bool process_lives(uint64_t process_id) {
  if (process_id > 0xFFFFFFFFull) {
    return false;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)process_id);
  if (process == NULL) {
    return false;
  }
  DWORD code = 0;
  bool live = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return live;
}

// True while the process whose ID the name carries lives. Its directory may be fresh and not yet
// held (created, its hold not yet opened), so it is left alone; the run it names cleans up
// itself, and once it has ended the next start may claim what it left.
static bool names_live_process(const wchar_t *name) {
  return process_lives(target_directory_process_id(name));
}

void sweep_stale_directories(void) {
  static wchar_t folder[PATH_CAPACITY + 8];
  static wchar_t candidate[PATH_CAPACITY + 64];
  static wchar_t claimed[PATH_CAPACITY + 64];
  static unsigned char own_owner[OWNER_SID_CAPACITY];
  if (!compose_long_path(folder, PATH_CAPACITY + 8, launcher_state.target_directory)) {
    return;
  }
  // The platform is told by its answer, not by its name: this run's own directory was made with
  // a protected DACL moments ago, and reads back unprotected only where no descriptors are kept
  // (Wine). Its owner is the one a launcher of this user gives its directories.
  DirectoryProtection own_protection = read_directory_protection(folder, own_owner);
  if (own_protection == PROTECTION_UNREADABLE) {
    return;
  }
  bool keeps_descriptors = own_protection == PROTECTION_PROTECTED;
  wchar_t *separator = wcsrchr(folder, L'\\');
  if (separator == NULL) {
    return;
  }
  size_t folder_length = (size_t)(separator - folder);
  folder[folder_length] = L'\\';
  wcscpy(folder + folder_length + 1, TARGET_DIRECTORY_SEARCH_PATTERN);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(folder, FindExInfoBasic, &found, FindExSearchLimitToDirectories,
                                   NULL, FIND_FIRST_EX_LARGE_FETCH);
  folder[folder_length] = L'\0';
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  const wchar_t *own_separator = wcsrchr(launcher_state.target_directory, L'\\');
  const wchar_t *own_name = own_separator != NULL ? own_separator + 1 : L"";
  ULONGLONG deadline = GetTickCount64() + SWEEP_TIME_LIMIT_MS;
  int candidates = 0;
  do {
    DWORD attributes = found.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || !is_target_directory_name(found.cFileName) ||
        wcscmp(found.cFileName, own_name) == 0 || names_live_process(found.cFileName)) {
      continue;
    }
    if (_snwprintf(candidate, PATH_CAPACITY + 64, L"%ls\\%ls", folder, found.cFileName) <= 0) {
      continue;
    }
    candidates++;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link never matches a launcher's descriptor, so where descriptors are kept it stays.
      if (keeps_descriptors) {
        continue;
      }
      // Renaming could act on the link's target (Wine renames what a Unix link points to); the
      // contained delete removes the link itself where the system allows it, and nothing else.
      delete_directory_tree(candidate);
      continue;
    }
    // The claimed name keeps the name form (a sweep that dies half-way leaves a directory the
    // next one finds) with this process's ID in place of the left run's: no live run but this
    // one can bear it, and this one's own directory has another token.
    if (!compose_claimed_name(found.cFileName, GetCurrentProcessId(), claimed + folder_length + 1,
                              PATH_CAPACITY + 63 - folder_length)) {
      continue;
    }
    wmemcpy(claimed, folder, folder_length);
    claimed[folder_length] = L'\\';
    // Judged and renamed through one handle (claim_and_delete): its descriptor, where kept, as
    // this run's own directory's (a protected DACL, the same owner); one that does not match, or
    // that a live run holds, is never renamed or removed.
    if (wcscmp(candidate, claimed) != 0) {
      claim_and_delete(candidate, claimed, keeps_descriptors ? is_protected_with_owner : NULL, own_owner);
    }
  } while (candidates < SWEEP_CANDIDATE_LIMIT && GetTickCount64() < deadline &&
           FindNextFileW(search, &found));
  FindClose(search);
}
