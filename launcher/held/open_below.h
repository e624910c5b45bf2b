#pragma once
// Opening and making names below a held directory. The system resolves the name from the
// directory's handle (NtCreateFile with that handle as the root of the name), never from a
// path: a link above the directory, pointed elsewhere after the hold was taken, changes nothing
// that is opened or made here.
#include <windows.h>
#include <stddef.h>

struct BelowRequest {
  HANDLE parent;         // the held directory the name is below
  const wchar_t *name;   // relative: one name, or names joined by '\' (no "." or ".." steps)
  size_t length;         // units of name
  DWORD access;          // as CreateFileW takes it (GENERIC_WRITE, FILE_LIST_DIRECTORY | ...)
  DWORD share;
  bool create;           // made new: fails when anything has the name already (a file, a folder,
                         // a link, a link that leads nowhere), in any letter case; else opened
  bool directory;        // a directory, else a file
};

// Opens or makes what request names, without following a link at its last step where the
// platform allows (Wine follows a Unix symbolic link to a directory even so). Returns the
// handle, or null with the system error in *error (ERROR_ALREADY_EXISTS when a made name is
// taken, ERROR_DIRECTORY when the kind differs).
HANDLE open_below(const BelowRequest &request, unsigned long *error);

// Renames what handle (opened with delete access) is to name (one name, no separator) in the
// directory held through folder, named relative to that handle (FileRenameInformation with it
// as the root): never to a path, so a link above folder, pointed elsewhere, moves nothing out of
// it. A name that is taken already is not replaced: false, as for any other refusal.
bool rename_below(HANDLE handle, HANDLE folder, const wchar_t *name);
