// Path spec expansion: literal text with keys in braces that stand for run-time values.
#include "paths/path_spec.h"

#include <windows.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <wctype.h>

#include "common/abort.h"
#include "common/variables.h"
#include "paths/environment.h"
#include "common/wide_buffer.h"

enum { KEY_CAPACITY = 1024, NUMBER_CAPACITY = 32, FOLDER_CAPACITY = 4096 };

static const wchar_t TOKEN_ALPHABET[] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends a key's value. Keys are sized by the caller's buffer, which fits every well-formed
// run, so a value that does not fit aborts instead of making the expansion fail.
static void append_value(wchar_t *output, size_t capacity, const wchar_t *value) {
  bounded_append(output, capacity, value);
}

// Our own numbers are ASCII digits and a sign, so a plain widening is exact; wide needs
// room for the text and its terminator.
static void widen_ascii(const char *text, wchar_t *wide) {
  size_t index = 0;
  for (; text[index] != '\0'; ++index) {
    wide[index] = (wchar_t)(unsigned char)text[index];
  }
  wide[index] = L'\0';
}

// --- Random token ---------------------------------------------------------------------------

// xorshift32, eight steps, the low byte of each step in order; then base64url without padding
// over those 8 bytes: ten 6-bit groups from the top, and the last 4 bits shifted up by two.
//
//   seed  token
//   0     IQHFT9HQGrI   (0 would stay 0 for ever, so it acts as 1)
//   1     IQHFT9HQGrI
void make_random_token(uint32_t seed, wchar_t *token) {
  uint32_t state = seed == 0 ? 1 : seed;
  uint64_t bits = 0;
  for (int step = 0; step < 8; ++step) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bits = (bits << 8) | (state & 0xFFu);
  }
  for (int group = 0; group < 10; ++group) {
    token[group] = TOKEN_ALPHABET[(bits >> (58 - 6 * group)) & 0x3F];
  }
  token[10] = TOKEN_ALPHABET[(bits & 0x0F) << 2];
  token[RANDOM_TOKEN_LENGTH] = L'\0';
}

// A function of a system library that is not one of Windows' known libraries, which the
// loader would look for beside the exe first were it imported: the library is loaded from the
// system directory (with its own imports) when the function is first needed. Null when the
// library or the function cannot be had.
static FARPROC system_function(const wchar_t *library, const char *name) {
  HMODULE module = LoadLibraryExW(library, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module == NULL ? NULL : GetProcAddress(module, name);
}

// The seed comes from the system's cryptographic generator: a token that others could compute
// would let them plant the target directory before the launcher makes it. Without the
// generator there is no token worth its name, so its absence or failure aborts.
static uint32_t fresh_token_seed(void) {
  typedef LONG(WINAPI * GenerateRandom)(void *, unsigned char *, ULONG, ULONG);
  const ULONG SYSTEM_PREFERRED_GENERATOR = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
  GenerateRandom generate = (GenerateRandom)(void *)system_function(L"bcrypt.dll", "BCryptGenRandom");
  uint32_t seed = 0;
  if (generate == NULL ||
      generate(NULL, (unsigned char *)&seed, sizeof seed, SYSTEM_PREFERRED_GENERATOR) != 0) {
    abort_on_platform_failure();
  }
  return seed;
}

void make_fresh_random_token(wchar_t *token) {
  make_random_token(fresh_token_seed(), token);
}

// --- Clock values ---------------------------------------------------------------------------

// FILETIME taken as one signed 64-bit count, as the time keys define it.
static int64_t system_time(void) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

// Microseconds within the current second, six digits with leading zeros.
static void make_fresh_microseconds(wchar_t *value) {
  char text[NUMBER_CAPACITY];
  snprintf(text, sizeof text, "%06ld", (long)((system_time() / 10) % 1000000));
  widen_ascii(text, value);
}

// The whole count of 100 ns intervals since 1601, as a signed decimal.
static void make_fresh_start_time(wchar_t *value) {
  char text[NUMBER_CAPACITY];
  snprintf(text, sizeof text, "%" PRId64, system_time());
  widen_ascii(text, value);
}

// --- Inherited values -----------------------------------------------------------------------

// {RANDOM}, {TIME_US} and {TIME} become part of the directory that the child loads its main
// library from, and whoever starts the launcher controls the environment it inherits. So an
// inherited value is accepted only in the exact form that the launcher writes itself; anything
// else (say ..\..\elsewhere) would move the library load to another directory and ends the
// process instead.

// iswdigit also accepts digits of other scripts; the launcher writes ASCII digits only.
static bool is_ascii_digit(wchar_t unit) {
  return unit >= L'0' && unit <= L'9';
}

enum { PROCESS_ID_DIGITS_MAX = 10 };

const wchar_t *after_process_id_part(const wchar_t *at, uint64_t *process_id) {
  size_t digits = 0;
  *process_id = 0;
  for (; is_ascii_digit(at[digits]) && digits <= PROCESS_ID_DIGITS_MAX; digits++) {
    *process_id = *process_id * 10 + (uint64_t)(at[digits] - L'0');
  }
  if (digits == 0 || digits > PROCESS_ID_DIGITS_MAX || at[digits] != L'_') {
    return NULL;
  }
  return at + digits + 1;
}

bool is_random_token_character(wchar_t unit) {
  return unit != L'\0' && wcschr(TOKEN_ALPHABET, unit) != NULL;
}

//   value            accepted
//   IQHFT9HQGrI      yes
//   IQHFT9HQGr       no  (10 units)
//   IQHFT9HQGrI0     no  (12 units)
//   IQHFT9HQG.I      no  (outside the token alphabet)
bool is_random_token(const wchar_t *value) {
  size_t length = wide_length(value);
  if (length != RANDOM_TOKEN_LENGTH) {
    return false;
  }
  for (size_t index = 0; index < length; ++index) {
    if (!is_random_token_character(value[index])) {
      return false;
    }
  }
  return true;
}

//   value     accepted
//   000042    yes
//   42        no  (not six digits)
//   -00042    no
static bool is_microseconds_form(const wchar_t *value) {
  if (wide_length(value) != 6) {
    return false;
  }
  for (size_t index = 0; index < 6; ++index) {
    if (!is_ascii_digit(value[index])) {
      return false;
    }
  }
  return true;
}

//   value                  accepted
//   133500000000000000     yes
//   -5                     yes
//   -                      no
//   12 / +12 / 1e5         no
static bool is_start_time_form(const wchar_t *value) {
  if (*value == L'-') {
    ++value;
  }
  if (*value == L'\0') {
    return false;
  }
  for (; *value != L'\0'; ++value) {
    if (!is_ascii_digit(*value)) {
      return false;
    }
  }
  return true;
}

// A set variable supplies the value (so parent and child agree, and repeated keys agree within
// one process); an unset or empty one gets a fresh value, exported before it is used.
static void append_shared_value(wchar_t *output, size_t capacity, const char *variable,
                                bool (*is_launcher_form)(const wchar_t *),
                                void (*make_fresh)(wchar_t *)) {
  wchar_t *inherited = env_get(variable);
  if (inherited != NULL) {
    if (!is_launcher_form(inherited)) {
      abort_on_broken_form();
    }
    append_value(output, capacity, inherited);
    return;
  }
  wchar_t fresh[NUMBER_CAPACITY];
  make_fresh(fresh);
  env_set(variable, fresh);
  append_value(output, capacity, fresh);
}

// --- Keys -----------------------------------------------------------------------------------

// GetTempPathW writes straight into the free part of the output. A temporary folder that cannot
// be read (the call fails, or the folder does not fit) or that is a drive's root makes the
// expansion fail: an empty value would put the target directory at the root of the current
// drive, where other users may write. The output is terminated again where it ended before.
//
//   temporary folder                 result
//   C:\Users\u\AppData\Local\Temp\   true
//   C:\                              false (a root)
//   (300 units, or the call fails)   false
static bool append_temp(wchar_t *output, size_t capacity) {
  size_t length = wide_length(output);
  size_t remaining = capacity - length;
  DWORD room = remaining > MAXDWORD ? MAXDWORD : (DWORD)remaining;
  DWORD written = GetTempPathW(room, output + length);
  if (written == 0 || written >= room) {
    output[length] = L'\0';
    return false;
  }
  size_t end = length + written;
  while (end > length && output[end - 1] == L'\\') {
    end--;
  }
  size_t value_length = end - length;
  if (value_length == 0 || (value_length == 2 && output[length + 1] == L':')) {
    output[length] = L'\0';
    return false;
  }
  return true;
}

// argv[0] as the runtime's start-up parsed it; without one there is nothing to derive from.
static const wchar_t *program_argument(void) {
  if (__argc < 1 || __wargv == NULL || __wargv[0] == NULL) {
    abort_on_platform_failure();
  }
  return __wargv[0];
}

// argv[0] unchanged; too long a value aborts like every key value.
static bool append_program(wchar_t *output, size_t capacity) {
  append_value(output, capacity, program_argument());
  return true;
}

// Expands {PROGRAM} at the end of the output, bounded by what is left of the capacity, and
// returns where its value starts, so that only the value is cut afterwards.
static bool append_program_at_end(wchar_t *output, size_t capacity, wchar_t **value) {
  size_t length = wide_length(output);
  *value = output + length;
  return expand_path_spec(*value, L"{PROGRAM}", capacity - length);
}

// Key names fold A-Z only: other case mappings depend on the locale and must not make a
// name match.
static wchar_t fold_ascii(wchar_t unit) {
  return (unit >= L'a' && unit <= L'z') ? (wchar_t)(unit - L'a' + L'A') : unit;
}

// Whole-text comparison with fold_ascii.
static bool equal_ignoring_ascii_case(const wchar_t *left, const wchar_t *right) {
  for (; *left != L'\0' && *right != L'\0'; ++left, ++right) {
    if (fold_ascii(*left) != fold_ascii(*right)) {
      return false;
    }
  }
  return *left == *right;
}

//   argv[0]                  value
//   C:\Apps\Tool\Prog.EXE    C:\Apps\Tool\Prog
//   .exe                     (empty)
//   exe                      exe
static bool append_program_base(wchar_t *output, size_t capacity) {
  wchar_t *value = NULL;
  if (!append_program_at_end(output, capacity, &value)) {
    return false;
  }
  size_t length = wide_length(value);
  if (length >= 4 && equal_ignoring_ascii_case(value + length - 4, L".exe")) {
    value[length - 4] = L'\0';
  }
  return true;
}

//   argv[0]                  value
//   C:\Apps\Tool\Prog.EXE    C:\Apps\Tool
//   Prog.exe                 Prog.exe
static bool append_program_dir(wchar_t *output, size_t capacity) {
  wchar_t *value = NULL;
  if (!append_program_at_end(output, capacity, &value)) {
    return false;
  }
  wchar_t *last_backslash = wcsrchr(value, L'\\');
  if (last_backslash != NULL) {
    *last_backslash = L'\0';
  }
  return true;
}

// The marker is written by the parent as its process ID; a marker with anything but digits
// did not come from a launcher and must not reach a path. Leading zeros are kept as they are.
static bool append_pid(wchar_t *output, size_t capacity) {
  wchar_t *marker = env_get(PARENT_MARKER_VARIABLE);
  if (marker != NULL) {
    for (const wchar_t *unit = marker; *unit != L'\0'; ++unit) {
      if (!iswdigit(*unit)) {
        abort_on_broken_form();
      }
    }
    append_value(output, capacity, marker);
    return true;
  }
  char text[NUMBER_CAPACITY];
  wchar_t value[NUMBER_CAPACITY];
  snprintf(text, sizeof text, "%ld", (long)GetCurrentProcessId());
  widen_ascii(text, value);
  append_value(output, capacity, value);
  return true;
}

// The folders come from the user's profile (userenv, loaded from the system directory when a
// spec asks for one) and registry (advapi32), as the shell's folder query reads them, but
// without SHELL32, which loads USER32 and GDI32: a console parent that loaded USER32 would hear
// of no log-off or shutdown.
//
// The token's profile directory, as the system's profile list names it (not USERPROFILE of
// this process's environment).
static bool query_profile_directory(wchar_t *folder, DWORD capacity) {
  typedef BOOL(WINAPI * ProfileDirectoryQuery)(HANDLE, wchar_t *, DWORD *);
  ProfileDirectoryQuery query =
      (ProfileDirectoryQuery)(void *)system_function(L"userenv.dll", "GetUserProfileDirectoryW");
  HANDLE token = NULL;
  if (query == NULL || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  DWORD size = capacity;
  BOOL found = query(token, folder, &size);
  CloseHandle(token);
  return found && folder[0] != L'\0';
}

// The user's "Local AppData" shell folder: its registry value with the variables of the user's
// own profile expanded, by default the profile's AppData\Local.
static bool query_local_app_data(wchar_t *folder, DWORD capacity) {
  typedef BOOL(WINAPI * UserExpansion)(HANDLE, const wchar_t *, wchar_t *, DWORD);
  UserExpansion expand =
      (UserExpansion)(void *)system_function(L"userenv.dll", "ExpandEnvironmentStringsForUserW");
  if (expand == NULL) {
    return false;
  }
  wchar_t unexpanded[FOLDER_CAPACITY];
  DWORD size = sizeof unexpanded;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                   L"Local AppData", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, NULL, unexpanded,
                   &size) != ERROR_SUCCESS ||
      unexpanded[0] == L'\0') {
    bounded_copy(unexpanded, FOLDER_CAPACITY, L"%USERPROFILE%\\AppData\\Local");
  }
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, &token)) {
    return false;
  }
  BOOL expanded = expand(token, unexpanded, folder, capacity);
  CloseHandle(token);
  return expanded && folder[0] != L'\0';
}

// A failed folder query is the one key failure the caller can report with the spec's text.
static bool append_folder(wchar_t *output, size_t capacity, bool (*query)(wchar_t *, DWORD)) {
  wchar_t folder[FOLDER_CAPACITY];
  if (!query(folder, FOLDER_CAPACITY)) {
    return false;
  }
  append_value(output, capacity, folder);
  return true;
}

// The user profile folder.
static bool append_home(wchar_t *output, size_t capacity) {
  return append_folder(output, capacity, query_profile_directory);
}

// The local application data folder.
static bool append_cache_dir(wchar_t *output, size_t capacity) {
  return append_folder(output, capacity, query_local_app_data);
}

// The three shared keys: inherited value in the launcher's form, or a fresh exported one.
static bool append_random(wchar_t *output, size_t capacity) {
  append_shared_value(output, capacity, RANDOM_VARIABLE, is_random_token, make_fresh_random_token);
  return true;
}

static bool append_time_us(wchar_t *output, size_t capacity) {
  append_shared_value(output, capacity, TIME_US_VARIABLE, is_microseconds_form,
                      make_fresh_microseconds);
  return true;
}

static bool append_time(wchar_t *output, size_t capacity) {
  append_shared_value(output, capacity, START_VARIABLE, is_start_time_form,
                      make_fresh_start_time);
  return true;
}

// The keys in the order they are compared; "trimmed" keys are folders whose trailing
// backslashes go.
struct SpecKey {
  const wchar_t *name;
  bool (*append)(wchar_t *output, size_t capacity);
  bool trimmed;
};

static const SpecKey SPEC_KEYS[] = {
    {L"TEMP", append_temp, true},
    {L"PROGRAM", append_program, false},
    {L"PROGRAM_BASE", append_program_base, false},
    {L"PROGRAM_DIR", append_program_dir, false},
    {L"PID", append_pid, false},
    {L"HOME", append_home, true},
    {L"CACHE_DIR", append_cache_dir, true},
    {L"RANDOM", append_random, false},
    {L"TIME_US", append_time_us, false},
    {L"TIME", append_time, false},
};

// Names compare without regard to ASCII case only; anything else must match exactly.
static const SpecKey *find_key(const wchar_t *name) {
  for (const SpecKey &key : SPEC_KEYS) {
    if (equal_ignoring_ascii_case(name, key.name)) {
      return &key;
    }
  }
  return NULL;
}

// Folder values lose their trailing backslashes so that "{TEMP}\x" has one separator. The
// trimming looks at the whole output: an empty value trims the literal text before the key.
static size_t trim_backslashes(wchar_t *output, size_t length) {
  while (length > 0 && output[length - 1] == L'\\') {
    output[--length] = L'\0';
  }
  return length;
}

// Expands one key at the end of the output; false for an unknown or empty name, or a failed
// folder query. A name longer than the key buffer cannot be one of the keys, so it counts as
// unknown.
static bool expand_key(wchar_t *output, size_t capacity, const wchar_t *name, bool name_too_long,
                       size_t *length) {
  const SpecKey *key = name_too_long ? NULL : find_key(name);
  if (key == NULL || !key->append(output, capacity)) {
    return false;
  }
  *length = wide_length(output);
  if (key->trimmed) {
    *length = trim_backslashes(output, *length);
  }
  return true;
}

// Literal text that does not fit fails rather than aborts: the caller reports the spec.
//
//   spec            output              result
//   (empty)         (empty)             true
//   ab{TEMP         ab                  true
//   ab{A{TEMP}cd    ab<temp dir>cd      true
//   x{FOO}y         x                   false
//   {}              (empty)             false
//   abcd, cap. 4    abc                 false
bool expand_path_spec(wchar_t *output, const wchar_t *spec, size_t capacity) {
  if (capacity == 0) {
    abort_on_broken_form();
  }
  output[0] = L'\0';
  size_t length = 0;
  wchar_t key[KEY_CAPACITY];
  size_t key_length = 0;
  bool in_key = false;
  bool key_too_long = false;
  for (; *spec != L'\0'; ++spec) {
    wchar_t unit = *spec;
    if (unit == L'{') {
      in_key = true;
      key_length = 0;
      key_too_long = false;
    } else if (in_key && unit == L'}') {
      key[key_length] = L'\0';
      in_key = false;
      if (!expand_key(output, capacity, key, key_too_long, &length)) {
        return false;
      }
    } else if (in_key) {
      if (key_length < KEY_CAPACITY - 1) {
        key[key_length++] = unit;
      } else {
        key_too_long = true;
      }
    } else {
      if (capacity - length < 2) {
        return false;
      }
      output[length++] = unit;
      output[length] = L'\0';
    }
  }
  return true;
}
