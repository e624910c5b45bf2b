// The role decision and the parent's environment.
#include "launcher/process/role.h"

#include <windows.h>
#include <tlhelp32.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "common/variables.h"
#include "paths/environment.h"
#include "paths/path_normalize.h"
#include "launcher/process/own_module.h"
#include "common/capacities.h"
#include "common/wide_buffer.h"

// How many creators up the walk from this process to the marked one may go. An application
// that starts the exe again adds a level or two; a longer chain is no launcher's.
static const int ANCESTOR_DEPTH_LIMIT = 64;

// The marker must be a whole decimal number that fits a signed 32-bit long (wcstol's rules:
// leading white space and one sign are accepted). Anything else is no marker.
static bool parse_marker(const wchar_t *value, DWORD *process_id) {
  wchar_t *end = NULL;
  errno = 0;
  long number = wcstol(value, &end, 10);
  if (errno == ERANGE || end == value || *end != L'\0') {
    return false;
  }
  *process_id = (DWORD)number;
  return true;
}

// Both sides of the comparison go through the same normalisation: final path, then the short
// form of the directory part, so another letter case or an 8.3 directory still compares equal.
static void normalise_image_path(wchar_t *path, size_t capacity) {
  resolve_final_path(path, capacity);
  shorten_directory_part(path, capacity);
}

// The creation time of a process as one number; 0 when it cannot be read.
static ULONGLONG creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return 0;
  }
  return ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

// The ID of the process that created process_id, as the snapshot records it; 0 when the
// snapshot does not hold process_id.
static DWORD creator_of(HANDLE snapshot, DWORD process_id) {
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == process_id) {
      return entry.th32ParentProcessID;
    }
  }
  return 0;
}

// True when the marked process (marked, its ID marked_id) created this process, or created
// its creator, and so on. A snapshot records only the creator's ID, which the system may have
// given to a newer process since that creator ended; a real ancestor was created before its
// descendant, so each link must be older than the process below it. The marked process itself
// is the one behind the handle that decide_role holds, so its ID cannot change meanwhile.
static bool is_ancestor(HANDLE marked, DWORD marked_id) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool found = false;
  DWORD current = GetCurrentProcessId();
  ULONGLONG current_created = creation_time(GetCurrentProcess());
  for (int depth = 0; depth < ANCESTOR_DEPTH_LIMIT && current_created != 0; depth++) {
    DWORD creator = creator_of(snapshot, current);
    if (creator == 0 || creator == current) {
      break;
    }
    ULONGLONG creator_created = 0;
    if (creator == marked_id) {
      creator_created = creation_time(marked);
    } else {
      HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, creator);
      if (process == NULL) {
        break;
      }
      creator_created = creation_time(process);
      CloseHandle(process);
    }
    if (creator_created == 0 || creator_created >= current_created) {
      break;
    }
    if (creator == marked_id) {
      found = true;
      break;
    }
    current = creator;
    current_created = creator_created;
  }
  CloseHandle(snapshot);
  return found;
}

// Whoever can set this process's environment can set the marker, so the marker alone proves
// nothing: the chain of creators does. The marked process's image is asked of the system
// (limited query access), not read from its memory: a start whose memory reads are refused (a
// debugger's, or a security product's) still recognises its parent. failure receives the
// system's code when a query failed, else 0.
//
// The marked process's image path gets the capacity of the own module path: with a smaller
// buffer a launcher at a long path could never recognise its parent.
static bool is_verified_parent(DWORD process_id, DWORD *failure) {
  *failure = 0;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == NULL) {
    *failure = GetLastError();
    return false;
  }
  static wchar_t parent_image_path[MODULE_PATH_CAPACITY];
  static wchar_t own_image_path[MODULE_PATH_CAPACITY];
  bool same_image = false;
  DWORD length = MODULE_PATH_CAPACITY;
  // The query fails rather than cut a name that does not fit.
  if (QueryFullProcessImageNameW(process, 0, parent_image_path, &length)) {
    normalise_image_path(parent_image_path, MODULE_PATH_CAPACITY);
  } else {
    *failure = GetLastError();
    length = 0;
  }
  bounded_copy(own_image_path, MODULE_PATH_CAPACITY, own_module_path());
  normalise_image_path(own_image_path, MODULE_PATH_CAPACITY);
  if (length != 0 && own_image_path[0] != L'\0') {
    same_image = wcscmp(parent_image_path, own_image_path) == 0;
  }
  bool verified = same_image && is_ancestor(process, process_id);
  CloseHandle(process);
  return verified;
}

// A parent sets the child mark to the marker's own text; only then does a failed check end
// the start. A marker set by anyone else, alone, gives the parent role.
static bool is_marked_as_child(const wchar_t *marker) {
  wchar_t *mark = env_get(CHILD_MARK_VARIABLE);
  return mark != NULL && wcscmp(mark, marker) == 0;
}

// Every parent sets the child mark for the child it starts. A child that fails the check ends
// here instead of taking the parent role, which would unpack once more and start a child of its
// own: a check that fails for every start (say, its queries are refused) costs one child, never
// a chain of them.
LauncherRole decide_role(void) {
  wchar_t *marker = env_get(PARENT_MARKER_VARIABLE);
  DWORD process_id = 0;
  if (marker == NULL || !parse_marker(marker, &process_id)) {
    return ROLE_PARENT;
  }
  DWORD failure = 0;
  if (is_verified_parent(process_id, &failure)) {
    // The processes the application starts are no launcher's children.
    env_unset(CHILD_MARK_VARIABLE);
    return ROLE_CHILD;
  }
  if (is_marked_as_child(marker)) {
    fatal_parent_unverified(failure);
  }
  return ROLE_PARENT;
}

