// Names opened and made relative to a held directory's handle.
#include "launcher/held/open_below.h"

#include <winternl.h>

#include <string.h>
#include <wchar.h>

#ifndef FILE_OPEN_REPARSE_POINT
#define FILE_OPEN_REPARSE_POINT 0x00200000
#endif

typedef NTSTATUS(NTAPI *NtCreateFileFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef ULONG(NTAPI *StatusToErrorFn)(NTSTATUS);

// ntdll is in every process before the exe runs; its functions are looked up, not imported,
// so the images' import tables name only their list of known DLLs.
static FARPROC ntdll_function(const char *name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != NULL ? GetProcAddress(ntdll, name) : NULL;
}

static unsigned long error_of(NTSTATUS status) {
  StatusToErrorFn convert = (StatusToErrorFn)(void *)ntdll_function("RtlNtStatusToDosError");
  return convert != NULL ? convert(status) : ERROR_GEN_FAILURE;
}

// Synchronous, case-insensitive as CreateFileW's names are.
HANDLE open_below(const BelowRequest &request, unsigned long *error) {
  NtCreateFileFn create_file = (NtCreateFileFn)(void *)ntdll_function("NtCreateFile");
  if (create_file == NULL || request.length == 0 || request.length > 32767) {
    *error = create_file == NULL ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_NAME;
    return NULL;
  }
  UNICODE_STRING name;
  name.Buffer = (PWSTR)request.name;
  name.Length = (USHORT)(request.length * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, request.parent, NULL);
  IO_STATUS_BLOCK status_block;
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                  (request.directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
  HANDLE handle = NULL;
  NTSTATUS status = create_file(&handle, request.access | SYNCHRONIZE, &attributes, &status_block, NULL,
                                FILE_ATTRIBUTE_NORMAL, request.share, request.create ? FILE_CREATE : FILE_OPEN,
                                options, NULL, 0);
  if (status < 0) {
    *error = error_of(status);
    return NULL;
  }
  *error = 0;
  return handle;
}

typedef NTSTATUS(NTAPI *SetInformationFn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

enum { RENAME_NAME_CAPACITY = 256, FILE_RENAME_INFORMATION_CLASS = 10 };

// FILE_RENAME_INFORMATION, asked of the system directly: Wine's SetFileInformationByHandle
// takes no name relative to a folder handle (it makes a path of it).
struct RenameBelow {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG name_bytes;
  WCHAR name[RENAME_NAME_CAPACITY];
};

bool rename_below(HANDLE handle, HANDLE folder, const wchar_t *name) {
  SetInformationFn set_information = (SetInformationFn)(void *)ntdll_function("NtSetInformationFile");
  size_t length = wcslen(name);
  if (set_information == NULL || folder == NULL || length == 0 || length >= RENAME_NAME_CAPACITY) {
    return false;
  }
  RenameBelow rename;
  memset(&rename, 0, sizeof rename);
  rename.replace_if_exists = FALSE;
  rename.root_directory = folder;
  rename.name_bytes = (ULONG)(length * sizeof(wchar_t));
  wmemcpy(rename.name, name, length);
  IO_STATUS_BLOCK status_block;
  return set_information(handle, &status_block, &rename, sizeof rename,
                         (FILE_INFORMATION_CLASS)FILE_RENAME_INFORMATION_CLASS) >= 0;
}
