// The claim-and-delete sweep of a folder.
#include "launcher/held/sweep.h"

#include <windows.h>
#include <wchar.h>

#include "common/capacities.h"
#include "launcher/held/protection.h"
#include "launcher/held/tree_delete.h"

enum { SWEEP_PATH_CAPACITY = PATH_CAPACITY + 64 };

bool process_lives(uint64_t process_id) {
  if (process_id == 0 || process_id > 0xFFFFFFFFull) {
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

// folder\name into path; false when it does not fit.
static bool compose_in_folder(wchar_t *path, const wchar_t *folder, const wchar_t *name) {
  int written = _snwprintf(path, SWEEP_PATH_CAPACITY, L"%ls\\%ls", folder, name);
  return written > 0 && written < SWEEP_PATH_CAPACITY;
}

// A directory whose process lives may be fresh and not yet held (created, its hold not yet
// opened), so it is left alone; the run it names cleans up itself, and once it has ended the
// next start may claim what it left.
void sweep_folder(const SweepRequest *request) {
  static wchar_t pattern[SWEEP_PATH_CAPACITY];
  static wchar_t candidate[SWEEP_PATH_CAPACITY];
  static wchar_t claimed_name[SWEEP_PATH_CAPACITY];
  static wchar_t claimed[SWEEP_PATH_CAPACITY];
  if (!compose_in_folder(pattern, request->folder, request->pattern)) {
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchLimitToDirectories, NULL,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  ULONGLONG deadline = GetTickCount64() + request->time_limit_ms;
  int candidates = 0;
  do {
    DWORD attributes = found.dwFileAttributes;
    uint64_t process_id = 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || !request->is_candidate(found.cFileName, &process_id) ||
        wcscmp(found.cFileName, request->own_name) == 0 || process_lives(process_id) ||
        !compose_in_folder(candidate, request->folder, found.cFileName)) {
      continue;
    }
    candidates++;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link never matches a launcher's descriptor, so where descriptors are kept it stays.
      // Renaming could act on the link's target (Wine renames what a Unix link points to); the
      // contained delete removes the link itself where the system allows it, and nothing else.
      if (request->descriptors == DESCRIPTORS_NOT_KEPT) {
        delete_directory_tree(candidate);
      }
      continue;
    }
    if (!request->compose_claimed(found.cFileName, claimed_name, SWEEP_PATH_CAPACITY) ||
        wcscmp(claimed_name, found.cFileName) == 0 || !compose_in_folder(claimed, request->folder, claimed_name)) {
      continue;
    }
    ClaimJudge judge = request->descriptors != DESCRIPTORS_NOT_KEPT ? is_protected_with_owner : NULL;
    claim_and_delete(candidate, claimed, judge, request->owner);
  } while (candidates < request->candidate_limit && GetTickCount64() < deadline && FindNextFileW(search, &found));
  FindClose(search);
}
