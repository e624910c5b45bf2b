// The stale directory sweep of the per-run mode.
#include "launcher/per_run/stale_sweep.h"

#include <windows.h>
#include <wchar.h>

#include "launcher/per_run/run_names.h"
#include "launcher/held/held_path.h"
#include "launcher/held/protection.h"
#include "launcher/held/sweep.h"
#include "launcher/shared/launcher_state.h"

enum { SWEEP_CANDIDATE_LIMIT = 256, SWEEP_TIME_LIMIT_MS = 1000 };

static bool is_left_target_directory(const wchar_t *name, uint64_t *process_id) {
  if (!is_target_directory_name(name)) {
    return false;
  }
  *process_id = target_directory_process_id(name);
  return true;
}

// This process's ID in place of the left run's: no live run but this one can bear it, and this
// one's own directory has another token.
static bool compose_claimed(const wchar_t *name, wchar_t *claimed, size_t capacity) {
  return compose_claimed_name(name, GetCurrentProcessId(), claimed, capacity);
}

void sweep_stale_directories(void) {
  static wchar_t folder[PATH_CAPACITY + 8];
  static unsigned char own_owner[OWNER_SID_CAPACITY];
  if (!compose_long_path(folder, PATH_CAPACITY + 8, launcher_state.target_directory)) {
    return;
  }
  // This run's own directory was made with a protected DACL moments ago; its owner is the one a
  // launcher of this user gives its directories.
  DescriptorState support = probe_descriptor_support(folder, own_owner);
  wchar_t *separator = wcsrchr(folder, L'\\');
  if (support == DESCRIPTORS_UNKNOWN || separator == NULL) {
    return;
  }
  *separator = L'\0';
  SweepRequest request = {};
  request.folder = folder;
  request.pattern = TARGET_DIRECTORY_SEARCH_PATTERN;
  request.is_candidate = is_left_target_directory;
  request.own_name = separator + 1;
  request.compose_claimed = compose_claimed;
  request.descriptors = support;
  request.owner = own_owner;
  request.candidate_limit = SWEEP_CANDIDATE_LIMIT;
  request.time_limit_ms = SWEEP_TIME_LIMIT_MS;
  sweep_folder(&request);
}
