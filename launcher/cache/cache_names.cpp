// The cache's folder name forms.
#include "launcher/cache/cache_names.h"

#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "paths/path_spec.h"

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
  wchar_t token[RANDOM_TOKEN_LENGTH + 1];
  make_fresh_random_token(token);
  int written = _snwprintf(name, capacity, L"%.32ls_%lu_%ls", entry_name, (unsigned long)GetCurrentProcessId(), token);
  return written > 0 && (size_t)written < capacity;
}

bool is_cache_staging_name(const wchar_t *name, uint64_t *process_id) {
  if (!starts_with_entry_name(name) || name[CACHE_ENTRY_NAME_LENGTH] != L'_') {
    return false;
  }
  const wchar_t *at = after_process_id_part(name + CACHE_ENTRY_NAME_LENGTH + 1, process_id);
  return at != NULL && is_random_token(at);
}
