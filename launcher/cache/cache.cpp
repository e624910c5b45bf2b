// The verified cache: find or make the entry, hold it, run the application from it.
#include "launcher/cache/cache.h"

#include <windows.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "common/variables.h"
#include "launcher/cache/cache_verify.h"
#include "launcher/cache/cache_names.h"
#include "launcher/held/open_below.h"
#include "launcher/held/protection.h"
#include "launcher/held/sweep.h"
#include "launcher/held/tree_delete.h"
#include "launcher/process/application_environment.h"
#include "launcher/process/hand_off.h"
#include "launcher/process/own_module.h"
#include "common/capacities.h"
#include "launcher/shared/parent_windows_hooks.h"
#include "launcher/unpack/parent_folders.h"
#include "launcher/unpack/unpack.h"
#include "paths/environment.h"
#include "paths/path_spec.h"
#include "common/wide_buffer.h"
#include "payload/entry_stream.h"
#include "payload/payload_reader.h"

enum {
  ROUND_LIMIT = 4,
  BUSY_PAUSE_MS = 10,     // an entry another process acts on is looked at again this much later,
  BUSY_LOOK_LIMIT = 10,   // at most this many times (about 100 ms), once per start
  SWEEP_CANDIDATE_LIMIT = 64,
  SWEEP_TIME_LIMIT_MS = 1000,
};

struct CacheRun {
  CacheTable table;
  wchar_t folder[PATH_CAPACITY];
  wchar_t entry_name[CACHE_ENTRY_NAME_LENGTH + 1];
  wchar_t entry[PATH_CAPACITY];
  wchar_t staging[PATH_CAPACITY];
  HANDLE folder_handle;   // the cache folder, held while the entry is found or made
  HeldDirectory staging_hold;  // the staging folder, held from its making until published or discarded
  TargetSecurityFacts facts;
  unsigned char owner[OWNER_SID_CAPACITY];
  DescriptorState descriptors;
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
  return length + 1 + CACHE_STAGING_NAME_LENGTH + 1 + longest < PATH_CAPACITY;
}

static void compose_entry(void) {
  compose_cache_entry_name(cache_run.table.digest, cache_run.entry_name);
  bounded_copy(cache_run.entry, PATH_CAPACITY, cache_run.folder);
  bounded_append(cache_run.entry, PATH_CAPACITY, L"\\");
  bounded_append(cache_run.entry, PATH_CAPACITY, cache_run.entry_name);
}

// folder\<staging name> into path.
static void compose_staging_path(const wchar_t *entry_name, wchar_t *path) {
  wchar_t name[CACHE_STAGING_NAME_LENGTH + 8];
  if (!compose_cache_staging_name(entry_name, name, CACHE_STAGING_NAME_LENGTH + 8)) {
    abort_on_overflow();
  }
  bounded_copy(path, PATH_CAPACITY, cache_run.folder);
  bounded_append(path, PATH_CAPACITY, L"\\");
  bounded_append(path, PATH_CAPACITY, name);
}

// A new staging folder with the per-run target directory's descriptor, held (no delete sharing,
// and delete access for the publish's rename through this very handle).
static HANDLE make_staging(void) {
  compose_staging_path(cache_run.entry_name, cache_run.staging);
  unsigned long error = 0;
  cache_run.staging_hold.handle = create_protected_directory(cache_run.staging, cache_run.facts, DELETE, &error);
  return cache_run.staging_hold.handle;
}

// The payload into the staging folder, made and held already, every entry compared with the
// table. False when a file cannot be created or written (a full disk, say); the payload is
// closed in every case.
static bool extract_into_staging(const ParentWindows *windows) {
  open_payload();
  // A long first unpack shows the progress window, as a per-run unpack does; no session window
  // (the application runs in this process).
  UnpackRequest request = {cache_run.staging, &cache_run.staging_hold, NULL, &cache_run.table};
  if (windows != NULL) {
    windows->start(payload_stream_size(), NULL);
  }
  UnpackFailure failure;
  bool written = unpack_payload(&request, &failure);
  close_payload();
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
    compose_staging_path(cache_run.entry_name, claimed);
    if (!claim_and_delete(cache_run.entry, claimed, NULL, NULL)) {
      return false;
    }
  }
  return GetFileAttributesW(cache_run.entry) == INVALID_FILE_ATTRIBUTES;
}

// The staging folder goes by its identity, read from the handle held since it was made: where
// its name leads elsewhere now (a link above the cache folder pointed away), nothing there is
// touched, and the folder stays for a later start's sweep.
static void discard_staging(HANDLE staging) {
  FileIdentity identity;
  bool known = read_file_identity(staging, &identity);
  CloseHandle(staging);
  cache_run.staging_hold.handle = NULL;
  if (known) {
    delete_directory_tree_of(cache_run.staging, identity);
  }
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
  if (probe_descriptor_support(cache_run.staging, owner) == DESCRIPTORS_KEPT) {
    cache_run.descriptors = DESCRIPTORS_KEPT;
    return staging;
  }
  cache_run.descriptors = DESCRIPTORS_NOT_KEPT;
  discard_staging(staging);
  return NULL;
}

// What is published was checked first: the staging folder holds exactly the table's names, each
// of its size, as the listings of its folders, held, show them, walked from the staging folder's
// own handle; the holds below it then go for the rename (a handle below the folder would refuse
// it). Something else that acts in it meanwhile (another process emptying
// it, say) keeps it from being published at all. A check that runs out of handles leaves the
// verdict to the entry's check after the publish.
static bool staging_is_complete(void) {
  CacheCheckRequest request = {&cache_run.table, cache_run.staging, DESCRIPTORS_NOT_KEPT, cache_run.owner, true,
                               cache_run.staging_hold.handle, NULL};
  CacheEntryState state = check_cache_entry(&request);
  return state == CACHE_ENTRY_MATCHES || state == CACHE_ENTRY_NOT_HELD;
}

// The publish: the staging folder renamed, through the handle held since it was made, to the
// entry's name in the cache folder, named relative to the folder's held handle (a rename that
// meets an entry of that name fails). The staging hold then goes.
static bool publish_staging(HANDLE staging) {
  if (!rename_below(staging, cache_run.folder_handle, cache_run.entry_name)) {
    return false;
  }
  CloseHandle(staging);
  cache_run.staging_hold.handle = NULL;
  return true;
}

// An entry another process holds (a rename or claim in its last step, or a hold of its own) is
// waited for once per start, briefly; still busy, the start goes per run without touching it.
static CacheEntryState wait_while_busy(const CacheCheckRequest *request, bool *waited) {
  CacheEntryState state = check_cache_entry(request);
  if (state != CACHE_ENTRY_BUSY || *waited) {
    return state;
  }
  *waited = true;
  for (int look = 0; state == CACHE_ENTRY_BUSY && look < BUSY_LOOK_LIMIT; look++) {
    Sleep(BUSY_PAUSE_MS);
    state = check_cache_entry(request);
  }
  return state;
}

// A differing entry goes before its replacement is made; staging (null when not made yet) is
// discarded when the entry stays. False when it does.
static bool replace_differing_entry(HANDLE staging) {
  if (remove_entry()) {
    return true;
  }
  if (staging != NULL) {
    discard_staging(staging);
  }
  return false;
}

enum PublishOutcome {
  PUBLISHED,       // the staging folder is the entry now
  PUBLISH_LOST,    // another start published first: its entry is checked in the next round
  PUBLISH_FAILED,  // nothing could be made or written: the start goes per run
};

// The payload unpacked into staging (made here when null), checked and renamed to the entry's
// name; whatever is not published is discarded.
static PublishOutcome publish_new_entry(HANDLE staging, const ParentWindows *windows) {
  if (staging == NULL && (staging = make_staging()) == NULL) {
    return PUBLISH_FAILED;
  }
  if (!extract_into_staging(windows) || !staging_is_complete()) {
    discard_staging(staging);
    return PUBLISH_FAILED;
  }
  if (!publish_staging(staging)) {
    discard_staging(staging);
    return PUBLISH_LOST;
  }
  return PUBLISHED;
}

// The check's states that end the rounds with the start going per run: an entry that cannot
// be held for want of handles (it stays as it is: it was not found to differ, and another
// unpack would end the same way), one still busy after the wait, and one this run published
// that then differs (something on this system keeps the check from passing).
static bool ends_rounds(CacheEntryState state, bool published) {
  return state == CACHE_ENTRY_NOT_HELD || state == CACHE_ENTRY_BUSY || (published && state == CACHE_ENTRY_DIFFERS);
}

// Rounds of check, and of replace and publish when the check fails; true once the entry matches
// and is held. An unprotected entry settles the descriptors first: where they are not kept the
// round starts again with the check told so; where they are, the entry differs and the staging
// folder of the settling serves its replacement.
static bool find_or_make_entry(const ParentWindows *windows) {
  bool published = false;
  bool waited = false;
  for (int round = 0; round < ROUND_LIMIT; round++) {
    CacheCheckRequest request = {&cache_run.table, cache_run.entry, cache_run.descriptors, cache_run.owner, false, NULL,
                                 cache_run.folder_handle};
    CacheEntryState state = wait_while_busy(&request, &waited);
    if (state == CACHE_ENTRY_MATCHES) {
      return true;
    }
    if (ends_rounds(state, published)) {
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
    if (state == CACHE_ENTRY_DIFFERS && !replace_differing_entry(staging)) {
      return false;
    }
    PublishOutcome outcome = publish_new_entry(staging, windows);
    if (outcome == PUBLISH_FAILED) {
      return false;
    }
    published = published || outcome == PUBLISHED;
  }
  return false;
}

static bool is_cache_candidate(const wchar_t *name, uint64_t *process_id) {
  *process_id = 0;
  return is_cache_entry_name(name) || is_cache_staging_name(name, process_id);
}

// Other entries (older versions) and staging folders of ended starts. A live run holds its
// entry without delete sharing and a live start its staging folder, so the claim (a rename to
// a staging name of this run's) fails for them; a staging folder whose process lives is not
// even tried, as it may not be held yet.
static void sweep_cache_folder(void) {
  SweepRequest request = {};
  request.folder = cache_run.folder;
  request.pattern = L"*";
  request.is_candidate = is_cache_candidate;
  request.own_name = cache_run.entry_name;
  request.compose_claimed = compose_cache_staging_name;
  request.descriptors = cache_run.descriptors;
  request.owner = cache_run.owner;
  request.candidate_limit = SWEEP_CANDIDATE_LIMIT;
  request.time_limit_ms = SWEEP_TIME_LIMIT_MS;
  sweep_folder(&request);
}

bool run_from_cache(int argument_count, wchar_t **argument_vector, const ParentWindows *windows, int *status) {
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
  unsigned long error = 0;
  cache_run.folder_handle = open_directory_unfollowed(cache_run.folder, &error);
  if (cache_run.folder_handle == NULL) {
    return false;
  }
  bool found = find_or_make_entry(windows);
  CloseHandle(cache_run.folder_handle);
  cache_run.folder_handle = NULL;
  if (!found) {
    return false;
  }
  if (windows != NULL) {
    windows->unpack_finished();
  }
  sweep_cache_folder();
  prepare_application_environment(argument_count > 0 ? argument_vector[0] : NULL);
  static wchar_t library_name[ENTRY_NAME_CAPACITY];
  uint32_t offset = 0;
  CacheRecord first;
  if (!next_cache_record(&cache_run.table, &offset, &first) || first.name_units >= ENTRY_NAME_CAPACITY) {
    fatal_damaged_payload();
  }
  for (uint32_t i = 0; i < first.name_units; i++) {
    library_name[i] = (wchar_t)cache_unit(first.name, i);
  }
  library_name[first.name_units] = L'\0';
  // The hand-off loads through the held entry's own final path: it must still be where it was
  // checked.
  HANDLE entry = held_cache_entry();
  if (!cache_entry_in_place() || entry == NULL) {
    fatal_load_error(ERROR_CANT_ACCESS_FILE);
  }
  if (windows != NULL) {
    windows->application_starting();
  }
  // Argument 0 as a child gets it in the per-run mode: the exe's full path, not whatever its
  // starter wrote there (OMBRIX_ORIGINAL_ARGV0, exported above, keeps that).
  const wchar_t *module_path = own_module_path();
  if (argument_count > 0 && module_path[0] != L'\0') {
    argument_vector[0] = (wchar_t *)module_path;
  }
  HandOff hand_off = {entry, cache_run.entry, library_name, argument_count, argument_vector};
  *status = hand_off_to_main_library(&hand_off);
  if (windows != NULL) {
    windows->end();
  }
  return true;
}
