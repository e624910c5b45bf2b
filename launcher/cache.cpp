// The verified cache: find or make the entry, hold it, run the application from it.
#include "launcher/cache.h"

#include <windows.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "common/variables.h"
#include "launcher/cache_verify.h"
#include "launcher/child_launch.h"
#include "launcher/extraction.h"
#include "launcher/hand_off.h"
#include "launcher/parent_windows_hooks.h"
#include "launcher/launcher_state.h"
#include "launcher/stale_sweep.h"
#include "launcher/target_directory.h"
#include "launcher/tree_delete.h"
#include "paths/environment.h"
#include "paths/path_spec.h"
#include "paths/wide_buffer.h"
#include "payload/entry_stream.h"
#include "payload/payload_reader.h"

enum {
  ENTRY_NAME_LENGTH = 32,        // hex digits of the content digest's first 16 bytes
  STAGING_NAME_LENGTH = 55,      // 32 hex, "_", at most 10 digits, "_", 11-character token
  ROUND_LIMIT = 4,
  SWEEP_CANDIDATE_LIMIT = 64,
  SWEEP_TIME_LIMIT_MS = 1000,
};

struct CacheRun {
  CacheTable table;
  wchar_t folder[PATH_CAPACITY];
  wchar_t entry_name[ENTRY_NAME_LENGTH + 1];
  wchar_t entry[PATH_CAPACITY];
  wchar_t staging[PATH_CAPACITY];
  TargetSecurityFacts facts;
  unsigned char owner[OWNER_SID_CAPACITY];
  CacheDescriptors descriptors;
};

static CacheRun cache_run;


static bool load_table(void) {
  uint32_t size = 0;
  const unsigned char *bytes = placed_cache_table(&size);
  return bytes != NULL && parse_cache_table(bytes, size, &cache_run.table);
}

// The folder must leave room for a staging name and the longest entry name below it, so no
// bounded copy of a path in the cache can overflow.
static bool expand_folder(void) {
  wchar_t spec[CACHE_SPEC_UNIT_LIMIT];
  for (uint32_t i = 0; i < cache_run.table.spec_units; i++) {
    spec[i] = (wchar_t)cache_unit(cache_run.table.spec, i);
  }
  wchar_t expanded[PATH_CAPACITY];
  if (!expand_path_spec(expanded, spec, PATH_CAPACITY)) {
    return false;
  }
  DWORD length = GetFullPathNameW(expanded, PATH_CAPACITY, cache_run.folder, NULL);
  if (length == 0 || length >= PATH_CAPACITY) {
    return false;
  }
  uint32_t longest = 0;
  uint32_t offset = 0;
  CacheRecord record;
  while (next_cache_record(&cache_run.table, &offset, &record)) {
    longest = record.name_units > longest ? record.name_units : longest;
  }
  return length + 1 + STAGING_NAME_LENGTH + 1 + longest < PATH_CAPACITY;
}

static void compose_entry(void) {
  static const wchar_t digits[] = L"0123456789abcdef";
  for (int i = 0; i < ENTRY_NAME_LENGTH / 2; i++) {
    cache_run.entry_name[2 * i] = digits[cache_run.table.digest[i] >> 4];
    cache_run.entry_name[2 * i + 1] = digits[cache_run.table.digest[i] & 15];
  }
  cache_run.entry_name[ENTRY_NAME_LENGTH] = L'\0';
  bounded_copy(cache_run.entry, PATH_CAPACITY, cache_run.folder);
  bounded_append(cache_run.entry, PATH_CAPACITY, L"\\");
  bounded_append(cache_run.entry, PATH_CAPACITY, cache_run.entry_name);
}

// The owner a directory this process creates gets: the token's default owner.
static void read_default_owner(unsigned char *owner) {
  static unsigned char buffer[OWNER_SID_CAPACITY + sizeof(TOKEN_OWNER)];
  HANDLE token = NULL;
  DWORD size = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    abort_on_platform_failure();
  }
  if (!GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) ||
      !CopySid(OWNER_SID_CAPACITY, owner, ((TOKEN_OWNER *)buffer)->Owner)) {
    abort_on_platform_failure();
  }
  CloseHandle(token);
}

// folder\<name of 32 hex digits>_<this process's ID>_<a fresh token> into path. The token comes
// from the {RANDOM} key (cryptographically seeded), whose exported value is removed again so the
// next call draws a new one.
static void compose_staging_name(const wchar_t *entry_name, wchar_t *path) {
  wchar_t token[RANDOM_TOKEN_LENGTH + 8];
  env_unset(RANDOM_VARIABLE);
  if (!expand_path_spec(token, L"{RANDOM}", RANDOM_TOKEN_LENGTH + 8)) {
    abort_on_platform_failure();
  }
  env_unset(RANDOM_VARIABLE);
  wchar_t name[STAGING_NAME_LENGTH + 8];
  _snwprintf(name, STAGING_NAME_LENGTH + 8, L"%.32ls_%lu_%ls", entry_name,
             (unsigned long)GetCurrentProcessId(), token);
  name[STAGING_NAME_LENGTH + 7] = L'\0';
  bounded_copy(path, PATH_CAPACITY, cache_run.folder);
  bounded_append(path, PATH_CAPACITY, L"\\");
  bounded_append(path, PATH_CAPACITY, name);
}

// A new staging folder with the per-run target directory's descriptor, held (no delete sharing).
static HANDLE make_staging(void) {
  compose_staging_name(cache_run.entry_name, cache_run.staging);
  unsigned long error = 0;
  return create_protected_directory(cache_run.staging, cache_run.facts, &error);
}

static bool record_names(const CacheRecord *record, const wchar_t *name) {
  for (uint32_t i = 0; i < record->name_units; i++) {
    if (name[i] != (wchar_t)cache_unit(record->name, i)) {
      return false;
    }
  }
  return name[record->name_units] == L'\0';
}

// The payload into the staging folder. target_directory names the staging folder meanwhile,
// so ensure_directory accepts an existing folder inside it only when this run made it. A name
// or size that is not the table's marks an exe whose table and payload disagree: that is a
// damaged payload. False when a file cannot be created or written (a full disk, say); the
// payload is closed in every case.
static bool extract_into_staging(const ParentWindows *windows) {
  bounded_copy(launcher_state.target_directory, PATH_CAPACITY, cache_run.staging);
  ensure_directory(cache_run.staging);
  open_payload();
  // A long first unpack shows the progress window, as a per-run unpack does.
  if (windows != NULL) {
    windows->start(payload_stream_size(), false);
  }
  uint32_t offset = 0;
  CacheRecord record;
  bool written = true;
  while (written && read_entry_name(launcher_state.entry_name)) {
    if (!is_contained_entry_name(launcher_state.entry_name) ||
        !next_cache_record(&cache_run.table, &offset, &record) ||
        !record_names(&record, launcher_state.entry_name)) {
      fatal_message("Error, couldn't decode attached data.");
    }
    bounded_copy(launcher_state.entry_path, PATH_CAPACITY, cache_run.staging);
    bounded_append(launcher_state.entry_path, PATH_CAPACITY, L"\\");
    bounded_append(launcher_state.entry_path, PATH_CAPACITY, launcher_state.entry_name);
    uint64_t size = read_entry_size();
    if (size != record.size) {
      fatal_message("Error, couldn't decode attached data.");
    }
    unsigned long error = 0;
    written = write_entry_file(launcher_state.entry_path, size, CREATE_NEW, &error) == ENTRY_WRITTEN;
  }
  if (written) {
    if (next_cache_record(&cache_run.table, &offset, &record)) {
      fatal_message("Error, couldn't decode attached data.");
    }
    finish_payload();
  }
  close_payload();
  launcher_state.target_directory[0] = L'\0';
  return written;
}

// A differing entry goes: a link as a link (the contained delete never follows it), anything
// else renamed to a name of this run's first (which fails while a live run holds it) and then
// deleted. False when it is still there.
static bool remove_entry(void) {
  DWORD attributes = GetFileAttributesW(cache_run.entry);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    delete_directory_tree(cache_run.entry);
  } else {
    // Claimed through one handle that is the entry itself: a name that leads elsewhere (a link
    // the system follows, as Wine follows a Unix symbolic link to a file) is refused, so what is
    // moved and deleted is never outside the cache folder.
    static wchar_t claimed[PATH_CAPACITY];
    compose_staging_name(cache_run.entry_name, claimed);
    if (!claim_and_delete(cache_run.entry, claimed, NULL, NULL)) {
      return false;
    }
  }
  return GetFileAttributesW(cache_run.entry) == INVALID_FILE_ATTRIBUTES;
}

static void discard_staging(HANDLE staging) {
  CloseHandle(staging);
  delete_directory_tree(cache_run.staging);
}

// The check's answer about descriptors, once: a staging folder made with the protected
// descriptor reads back protected only where the platform keeps descriptors. Where it does,
// the entry that read unprotected was not made by a launcher and the staging folder serves its
// replacement; where it does not (Wine), it goes again and the entry is checked without them.
static HANDLE settle_descriptors(void) {
  HANDLE staging = make_staging();
  if (staging == NULL) {
    return NULL;
  }
  static unsigned char owner[OWNER_SID_CAPACITY];
  if (read_directory_protection(cache_run.staging, owner) == PROTECTION_PROTECTED) {
    cache_run.descriptors = DESCRIPTORS_KEPT;
    return staging;
  }
  cache_run.descriptors = DESCRIPTORS_NOT_KEPT;
  CloseHandle(staging);
  RemoveDirectoryW(cache_run.staging);
  return NULL;
}

// Rounds of check, and of unpack and publish when the check fails; true once the entry matches
// and is held. An entry this run published that then differs (something on this system keeps
// the check from passing) is not unpacked again: the run goes per run instead. So does an entry
// that cannot be held for want of handles, which stays as it is: it was not found to differ,
// and another unpack would end the same way.
static bool find_or_make_entry(const ParentWindows *windows) {
  bool published = false;
  for (int round = 0; round < ROUND_LIMIT; round++) {
    CacheCheckRequest request = {&cache_run.table, cache_run.entry, cache_run.descriptors, cache_run.owner};
    CacheEntryState state = check_cache_entry(&request);
    if (state == CACHE_ENTRY_MATCHES) {
      return true;
    }
    if (state == CACHE_ENTRY_NOT_HELD || (published && state == CACHE_ENTRY_DIFFERS)) {
      return false;
    }
    HANDLE staging = NULL;
    if (state == CACHE_ENTRY_UNPROTECTED) {
      staging = settle_descriptors();
      if (cache_run.descriptors == DESCRIPTORS_NOT_KEPT) {
        continue;
      }
      if (staging == NULL) {
        return false;
      }
      state = CACHE_ENTRY_DIFFERS;
    }
    if (state == CACHE_ENTRY_DIFFERS && !remove_entry()) {
      if (staging != NULL) {
        discard_staging(staging);
      }
      return false;
    }
    if (staging == NULL && (staging = make_staging()) == NULL) {
      return false;
    }
    if (!extract_into_staging(windows)) {
      discard_staging(staging);
      return false;
    }
    // The hold goes before the rename, which it would refuse; the descriptor keeps others out.
    CloseHandle(staging);
    if (MoveFileExW(cache_run.staging, cache_run.entry, 0)) {
      published = true;
    } else {
      delete_directory_tree(cache_run.staging);
    }
  }
  return false;
}

static bool is_hex_digit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

static bool is_entry_name(const wchar_t *name) {
  for (int i = 0; i < ENTRY_NAME_LENGTH; i++) {
    if (!is_hex_digit(name[i])) {
      return false;
    }
  }
  return name[ENTRY_NAME_LENGTH] == L'\0';
}

// 32 hex digits, "_", 1 to 10 digits, "_", 11 token characters; the digits into *process_id.
static bool is_staging_name(const wchar_t *name, unsigned long long *process_id) {
  for (int i = 0; i < ENTRY_NAME_LENGTH; i++) {
    if (!is_hex_digit(name[i])) {
      return false;
    }
  }
  const wchar_t *at = name + ENTRY_NAME_LENGTH;
  if (*at++ != L'_') {
    return false;
  }
  int digits = 0;
  *process_id = 0;
  for (; *at >= L'0' && *at <= L'9' && digits <= 10; at++, digits++) {
    *process_id = *process_id * 10 + (unsigned long long)(*at - L'0');
  }
  if (digits == 0 || digits > 10 || *at++ != L'_') {
    return false;
  }
  for (int i = 0; i < RANDOM_TOKEN_LENGTH; i++) {
    if (!is_random_token_character(at[i])) {
      return false;
    }
  }
  return at[RANDOM_TOKEN_LENGTH] == L'\0';
}

// Other entries (older versions) and staging folders of ended starts. A live run holds its
// entry without delete sharing and a live start its staging folder, so the claim (a rename to
// a staging name of this run's) fails for them; a staging folder whose process lives is not
// even tried, as it may not be held yet.
static void sweep_cache_folder(void) {
  static wchar_t pattern[PATH_CAPACITY + 4];
  static wchar_t candidate[PATH_CAPACITY + 4];
  static wchar_t claimed[PATH_CAPACITY];
  bounded_copy(pattern, PATH_CAPACITY + 4, cache_run.folder);
  bounded_append(pattern, PATH_CAPACITY + 4, L"\\*");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchLimitToDirectories, NULL,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  ULONGLONG deadline = GetTickCount64() + SWEEP_TIME_LIMIT_MS;
  int candidates = 0;
  do {
    unsigned long long process_id = 0;
    bool staging = is_staging_name(found.cFileName, &process_id);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        wcscmp(found.cFileName, cache_run.entry_name) == 0 ||
        !(staging || is_entry_name(found.cFileName)) || (staging && process_lives(process_id))) {
      continue;
    }
    candidates++;
    bounded_copy(candidate, PATH_CAPACITY + 4, cache_run.folder);
    bounded_append(candidate, PATH_CAPACITY + 4, L"\\");
    bounded_append(candidate, PATH_CAPACITY + 4, found.cFileName);
    bool judge_descriptors = cache_run.descriptors != DESCRIPTORS_NOT_KEPT;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link never matches a launcher's descriptor, so where descriptors may be kept it stays.
      if (!judge_descriptors) {
        delete_directory_tree(candidate);
      }
      continue;
    }
    // Judged and renamed through one handle: a name swapped for a link after the listing is
    // refused, not followed.
    compose_staging_name(found.cFileName, claimed);
    claim_and_delete(candidate, claimed, judge_descriptors ? is_protected_with_owner : NULL, cache_run.owner);
  } while (candidates < SWEEP_CANDIDATE_LIMIT && GetTickCount64() < deadline && FindNextFileW(search, &found));
  FindClose(search);
}

// The application must not take a start of this exe for a child of this process: there is no
// child role in a cache run.
static void prepare_application_environment(void) {
  export_application_variables();
  env_unset(PARENT_MARKER_VARIABLE);
  env_unset(START_VARIABLE);
  env_unset(TIME_US_VARIABLE);
  env_unset(RANDOM_VARIABLE);
}

bool run_from_cache(const ParentWindows *windows, int *status) {
  if (!load_table() || !expand_folder()) {
    return false;
  }
  compose_entry();
  if (!ensure_parent_directories(cache_run.entry)) {
    return false;
  }
  read_token_facts(&cache_run.facts);
  read_default_owner(cache_run.owner);
  cache_run.descriptors = DESCRIPTORS_UNKNOWN;
  // A run that goes per run after a failed unpack here keeps the window thread it started:
  // its progress window (if shown) goes on through the per-run unpack, without a session window.
  if (!find_or_make_entry(windows)) {
    return false;
  }
  if (windows != NULL) {
    windows->unpack_finished();
  }
  sweep_cache_folder();
  prepare_application_environment();
  bounded_copy(launcher_state.target_directory, PATH_CAPACITY, cache_run.entry);
  uint32_t offset = 0;
  CacheRecord first;
  next_cache_record(&cache_run.table, &offset, &first);
  bounded_copy(launcher_state.main_library_path, PATH_CAPACITY, cache_run.entry);
  bounded_append(launcher_state.main_library_path, PATH_CAPACITY, L"\\");
  size_t length = wide_length(launcher_state.main_library_path);
  if (length + first.name_units >= PATH_CAPACITY) {
    abort_on_overflow();
  }
  for (uint32_t i = 0; i < first.name_units; i++) {
    launcher_state.main_library_path[length + i] = (wchar_t)cache_unit(first.name, i);
  }
  launcher_state.main_library_path[length + first.name_units] = L'\0';
  // The hand-off opens the entry by name again: it must find the entry this start checked and
  // holds, as a child must find the directory its parent made.
  FileIdentity entry_identity;
  if (!cache_entry_in_place() || !held_cache_entry_identity(&entry_identity)) {
    fatal_system_error("Error, load DLL.", ERROR_CANT_ACCESS_FILE);
  }
  export_directory_identity(entry_identity);
  if (windows != NULL) {
    windows->application_starting();
  }
  // Argument 0 as a child gets it in the per-run mode: the exe's full path, not whatever its
  // starter wrote there (OMBRIX_ORIGINAL_ARGV0, exported above, keeps that).
  if (launcher_state.argument_count > 0 && launcher_state.module_path[0] != L'\0') {
    launcher_state.argument_vector[0] = launcher_state.module_path;
  }
  *status = hand_off_to_main_library();
  return true;
}
