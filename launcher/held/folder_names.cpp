// The directory name forms.
#include "launcher/held/folder_names.h"

#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/variables.h"
#include "paths/environment.h"
#include "paths/path_spec.h"

#define TARGET_NAME_PREFIX L"onefile_"

const wchar_t TARGET_DIRECTORY_SPEC[] = L"{TEMP}\\" TARGET_NAME_PREFIX L"{PID}_{TIME_US}_{RANDOM}";
const wchar_t TARGET_DIRECTORY_SEARCH_PATTERN[] = TARGET_NAME_PREFIX L"*";

enum { PROCESS_ID_DIGITS_MAX = 10, TIME_US_DIGITS = 6 };

static const size_t PREFIX_LENGTH = sizeof TARGET_NAME_PREFIX / sizeof(wchar_t) - 1;

static bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// A process ID of 1 to PROCESS_ID_DIGITS_MAX digits and the "_" after it, from at: the rest, or
// null when at does not start so. The digits' value into *process_id.
static const wchar_t *after_process_id(const wchar_t *at, uint64_t *process_id) {
  size_t digits = 0;
  *process_id = 0;
  for (; is_digit(at[digits]) && digits <= PROCESS_ID_DIGITS_MAX; digits++) {
    *process_id = *process_id * 10 + (uint64_t)(at[digits] - L'0');
  }
  if (digits == 0 || digits > PROCESS_ID_DIGITS_MAX || at[digits] != L'_') {
    return NULL;
  }
  return at + digits + 1;
}

// Exactly one random token from at, and nothing after it.
static bool is_random_token(const wchar_t *at) {
  for (int i = 0; i < RANDOM_TOKEN_LENGTH; i++) {
    if (!is_random_token_character(at[i])) {
      return false;
    }
  }
  return at[RANDOM_TOKEN_LENGTH] == L'\0';
}

bool is_target_directory_name(const wchar_t *name) {
  uint64_t process_id = 0;
  if (wcsncmp(name, TARGET_NAME_PREFIX, PREFIX_LENGTH) != 0) {
    return false;
  }
  const wchar_t *at = after_process_id(name + PREFIX_LENGTH, &process_id);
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

static bool is_hex_digit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

static bool starts_with_entry_name(const wchar_t *name) {
  for (int i = 0; i < CACHE_ENTRY_NAME_LENGTH; i++) {
    if (!is_hex_digit(name[i])) {
      return false;
    }
  }
  return true;
}

void compose_cache_entry_name(const unsigned char *digest, wchar_t *name) {
  static const wchar_t digits[] = L"0123456789abcdef";
  for (int i = 0; i < CACHE_ENTRY_NAME_LENGTH / 2; i++) {
    name[2 * i] = digits[digest[i] >> 4];
    name[2 * i + 1] = digits[digest[i] & 15];
  }
  name[CACHE_ENTRY_NAME_LENGTH] = L'\0';
}

bool is_cache_entry_name(const wchar_t *name) {
  return starts_with_entry_name(name) && name[CACHE_ENTRY_NAME_LENGTH] == L'\0';
}

bool compose_cache_staging_name(const wchar_t *entry_name, wchar_t *name, size_t capacity) {
  wchar_t token[RANDOM_TOKEN_LENGTH + 8];
  env_unset(RANDOM_VARIABLE);
  if (!expand_path_spec(token, L"{RANDOM}", RANDOM_TOKEN_LENGTH + 8)) {
    abort_on_platform_failure();
  }
  env_unset(RANDOM_VARIABLE);
  int written = _snwprintf(name, capacity, L"%.32ls_%lu_%ls", entry_name, (unsigned long)GetCurrentProcessId(), token);
  return written > 0 && (size_t)written < capacity;
}

bool is_cache_staging_name(const wchar_t *name, uint64_t *process_id) {
  if (!starts_with_entry_name(name) || name[CACHE_ENTRY_NAME_LENGTH] != L'_') {
    return false;
  }
  const wchar_t *at = after_process_id(name + CACHE_ENTRY_NAME_LENGTH + 1, process_id);
  return at != NULL && is_random_token(at);
}
