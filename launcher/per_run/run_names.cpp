// The per-run target directory's name form.
#include "launcher/per_run/run_names.h"

#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "paths/path_spec.h"

#define TARGET_NAME_PREFIX L"onefile_"

const wchar_t TARGET_DIRECTORY_SPEC[] = L"{TEMP}\\" TARGET_NAME_PREFIX L"{PID}_{TIME_US}_{RANDOM}";
const wchar_t TARGET_DIRECTORY_SEARCH_PATTERN[] = TARGET_NAME_PREFIX L"*";

enum { TIME_US_DIGITS = 6 };

static const size_t PREFIX_LENGTH = sizeof TARGET_NAME_PREFIX / sizeof(wchar_t) - 1;

static bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool is_target_directory_name(const wchar_t *name) {
  uint64_t process_id = 0;
  if (wcsncmp(name, TARGET_NAME_PREFIX, PREFIX_LENGTH) != 0) {
    return false;
  }
  const wchar_t *at = after_process_id_part(name + PREFIX_LENGTH, &process_id);
  if (at == NULL) {
    return false;
  }
  for (int i = 0; i < TIME_US_DIGITS; i++) {
    if (!is_digit(at[i])) {
      return false;
    }
  }
  return at[TIME_US_DIGITS] == L'_' && is_random_token(at + TIME_US_DIGITS + 1);
}

uint64_t target_directory_process_id(const wchar_t *name) {
  uint64_t process_id = 0;
  for (const wchar_t *digit = name + PREFIX_LENGTH; is_digit(*digit); digit++) {
    process_id = process_id * 10 + (uint64_t)(*digit - L'0');
  }
  return process_id;
}

bool compose_claimed_name(const wchar_t *name, uint32_t process_id, wchar_t *claimed, size_t capacity) {
  if (!is_target_directory_name(name)) {
    return false;
  }
  const wchar_t *rest = wcschr(name + PREFIX_LENGTH, L'_');
  int written = _snwprintf(claimed, capacity, L"%ls%lu%ls", TARGET_NAME_PREFIX, (unsigned long)process_id, rest);
  return written > 0 && (size_t)written < capacity;
}
