// In-place normalisation of file paths: final path, then short directory part.
#include "paths/path_normalize.h"

#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/wide_buffer.h"

typedef DWORD(WINAPI *FinalPathQuery)(HANDLE, LPWSTR, DWORD, DWORD);

static ShortPathQuery short_path_query = GetShortPathNameW;

// Test seam only; the launcher never calls it.
void set_short_path_query(ShortPathQuery query) {
  short_path_query = query != NULL ? query : GetShortPathNameW;
}

static const wchar_t LOCAL_PREFIX[] = L"\\\\?\\";
static const wchar_t UNC_PREFIX[] = L"\\\\?\\UNC\\";

// Unit by unit and with case, as the prefix rules demand; stops at the text's end.
static bool starts_with(const wchar_t *text, const wchar_t *prefix) {
  for (; *prefix != L'\0'; ++text, ++prefix) {
    if (*text != *prefix) {
      return false;
    }
  }
  return true;
}

// A volume GUID path has no ordinary spelling, so it keeps its prefix.
//
//   path                          result
//   \\?\C:\Apps\x.exe             C:\Apps\x.exe
//   \\?\UNC\server\share\x.exe    \\server\share\x.exe
//   \\?\Volume{...}\x.exe         unchanged
//   \\?\unc\server\share\x.exe    unchanged
//   \\?\C                         unchanged
void remove_final_path_prefix(wchar_t *path) {
  size_t local_length = wide_length(LOCAL_PREFIX);
  if (starts_with(path, LOCAL_PREFIX) && path[4] != L'\0' && path[5] == L':') {
    size_t length = wide_length(path);
    wmemmove(path, path + local_length, length - local_length + 1);
  }
  if (starts_with(path, UNC_PREFIX)) {
    size_t unc_length = wide_length(UNC_PREFIX);
    size_t length = wide_length(path);
    wmemmove(path + 2, path + unc_length, length - unc_length + 1);
  }
}

// Opened without any access right, so that a running image or a file another process holds
// open can still be asked for its name. The function is looked up on every call: it is not present on every system the launcher
// meets, and a missing one simply leaves the opened path as it was.
void resolve_final_path(wchar_t *path, size_t capacity) {
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  HMODULE kernel = GetModuleHandleA("Kernel32.dll");
  FinalPathQuery query = NULL;
  if (kernel != NULL) {
    query = (FinalPathQuery)(void *)GetProcAddress(kernel, "GetFinalPathNameByHandleW");
  }
  DWORD room = capacity > MAXDWORD ? MAXDWORD : (DWORD)capacity;
  DWORD result = query != NULL ? query(file, path, room, 0) : 0;
  CloseHandle(file);
  if (result >= capacity) {
    abort_on_overflow();
  }
  remove_final_path_prefix(path);
}

// Asks for the short form of the directory part alone and copies it over the path. A second
// query that fails (the directory went away after the first) leaves the directory part as it
// was; one that reports more than the first promised cannot be trusted and aborts.
static void shorten_in_place(wchar_t *path, size_t capacity) {
  DWORD size = short_path_query(path, NULL, 0);
  if (size == 0) {
    return;
  }
  wchar_t *short_form = (wchar_t *)malloc(((size_t)size + 1) * sizeof(wchar_t));
  if (short_form == NULL) {
    abort_on_platform_failure();
  }
  short_form[0] = L'\0';
  short_form[size] = L'\0';
  DWORD written = short_path_query(path, short_form, size);
  if (written > size) {
    abort_on_overflow();
  }
  if (written != 0) {
    bounded_copy(path, capacity, short_form);
  }
  free(short_form);
}

// The last component keeps its long form because the file name is what a user or a comparison
// expects to see.
//
//   path                                  result (volume with short names)
//   C:\Program Files\App\Long Name.exe    C:\PROGRA~1\App\Long Name.exe
//   C:\Program Files\                     C:\PROGRA~1\  (backslash kept)
//   Long Name.exe                         LONGNA~1.EXE
//   C:\Missing Dir\x.exe                  unchanged
//   (empty)                               (empty)
void shorten_directory_part(wchar_t *path, size_t capacity) {
  wchar_t *last_backslash = wcsrchr(path, L'\\');
  wchar_t *component = NULL;
  if (last_backslash != NULL) {
    component = _wcsdup(last_backslash + 1);
    if (component == NULL) {
      abort_on_platform_failure();
    }
    *last_backslash = L'\0';
  }
  shorten_in_place(path, capacity);
  if (component != NULL) {
    bounded_append(path, capacity, L"\\");
    bounded_append(path, capacity, component);
    free(component);
  }
}
