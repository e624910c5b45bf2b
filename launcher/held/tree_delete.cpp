// The contained delete: a walk by handle that removes a tree and nothing outside it.
#include "launcher/held/tree_delete.h"

#include <string.h>
#include <wchar.h>

enum {
  DEPTH_LIMIT = 512,  // below this many levels the walk does not descend
};

static const DWORD FILE_OPEN_FLAGS = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
// A held directory cannot be renamed, moved or deleted by others while the walk is below it.
static const DWORD DIRECTORY_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A file is opened without standing in anybody's way; it is gone once our handle closes.
static const DWORD FILE_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const DWORD DIRECTORY_ACCESS =
    DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
static const DWORD FILE_ACCESS = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
// The attributes SetFileInformationByHandle accepts that survive the clearing of read-only.
static const DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// One walk's buffers. path grows and shrinks as the walk goes down and up; root_name is the
// directory's own name, as its handle reports it.
struct TreeWalk {
  wchar_t path[LONG_PATH_CAPACITY];
  size_t root_length;
  wchar_t root_name[LONG_PATH_CAPACITY];  // the directory's final path on its volume
  size_t root_name_length;
  VolumePathBuffer name_info;
};

static bool read_attributes(HANDLE handle, DWORD *attributes) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  *attributes = basic.FileAttributes;
  return true;
}

// A file with more than one name is one item with whatever its other names lead to, which may
// lie outside the tree (a hard link made into it): its attributes are not the walk's to change.
// A directory has no other name. The link count is read through the handle the walk holds,
// and only for a read-only entry, the one whose attributes the walk would change; a count that
// cannot be read counts as more than one.
static bool has_other_names(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  FILE_STANDARD_INFO standard;
  return !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
         standard.NumberOfLinks != 1;
}

// Zero times leave the times as they are.
static void clear_read_only(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0 || has_other_names(handle, attributes)) {
    return;
  }
  FILE_BASIC_INFO basic;
  memset(&basic, 0, sizeof basic);
  DWORD kept = attributes & KEPT_ATTRIBUTES;
  basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

// FILE_DISPOSITION_INFO_EX and its flags (Windows 10 1809 and later), which the launcher's
// target version does not declare.
struct DispositionFlags {
  DWORD Flags;
};
static const FILE_INFO_BY_HANDLE_CLASS DISPOSITION_INFO_EX = (FILE_INFO_BY_HANDLE_CLASS)21;  // FileDispositionInfoEx
static const DWORD DISPOSITION_DELETE = 0x00000001;
static const DWORD DISPOSITION_IGNORE_READONLY_ATTRIBUTE = 0x00000010;

// The entry goes when the handle closes; a directory that is not empty refuses. A read-only
// file whose attribute stayed (it has other names) is refused too: its name goes by the
// disposition that ignores the attribute, where the system has one, and stays where not.
static void delete_on_close(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    return;
  }
  DispositionFlags ignoring_read_only = {DISPOSITION_DELETE | DISPOSITION_IGNORE_READONLY_ATTRIBUTE};
  SetFileInformationByHandle(handle, DISPOSITION_INFO_EX, &ignoring_read_only, sizeof ignoring_read_only);
}

// True when reported is the directory's own name followed by the walk's path below it: the
// handle is the entry the walk named, reached through no link.
static bool is_walk_path(const TreeWalk *walk, const wchar_t *reported, size_t reported_length,
                         size_t length) {
  return is_path_below(reported, reported_length, walk->root_name, walk->root_name_length,
                       walk->path + walk->root_length, length - walk->root_length);
}

static bool volume_path(TreeWalk *walk, HANDLE handle, const wchar_t **name, size_t *length) {
  return read_volume_path(handle, &walk->name_info, name, length);
}

static void empty_directory(TreeWalk *walk, HANDLE directory, size_t length, int depth);

// A directory the walk reached by name: entered only when its handle is the directory of that
// name below the root, removed once empty. A link is removed as a link.
static void remove_directory_entry(TreeWalk *walk, size_t length, int depth) {
  HANDLE directory = CreateFileW(walk->path, DIRECTORY_ACCESS, DIRECTORY_SHARE, NULL,
                                 OPEN_EXISTING, FILE_OPEN_FLAGS, NULL);
  if (directory == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD attributes = 0;
  if (read_attributes(directory, &attributes)) {
    const wchar_t *name = NULL;
    size_t name_length = 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      clear_read_only(directory, attributes);
      delete_on_close(directory);
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && depth < DEPTH_LIMIT &&
               volume_path(walk, directory, &name, &name_length) &&
               is_walk_path(walk, name, name_length, length)) {
      clear_read_only(directory, attributes);
      empty_directory(walk, directory, length, depth + 1);
      delete_on_close(directory);
    }
  }
  CloseHandle(directory);
}

// A file (or what the listing called one), with the attributes the listing gave: deleted
// through its own handle when that handle is the entry the walk named. No attributes are read
// from the handle, as a file is the bulk of every tree: opened without following a link, the
// handle is the entry itself, a link as a link, so the name check passes and the delete takes
// exactly that entry; a link that the system followed anyway (Wine) fails the name check and
// stays. An entry that became a directory since the listing goes only if empty, as the system
// refuses to delete a directory that is not.
static void remove_file_entry(TreeWalk *walk, size_t length, DWORD listed_attributes) {
  HANDLE file = CreateFileW(walk->path, FILE_ACCESS, FILE_SHARE, NULL, OPEN_EXISTING,
                            FILE_OPEN_FLAGS, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  const wchar_t *name = NULL;
  size_t name_length = 0;
  if (volume_path(walk, file, &name, &name_length) &&
      is_walk_path(walk, name, name_length, length)) {
    clear_read_only(file, listed_attributes);
    delete_on_close(file);
  }
  CloseHandle(file);
}

static void empty_directory(TreeWalk *walk, HANDLE directory, size_t length, int depth) {
  DirectoryListing listing;
  begin_directory_listing(&listing, directory);
  while (const FILE_ID_BOTH_DIR_INFO *entry = next_directory_entry(&listing)) {
    size_t name_length = entry->FileNameLength / sizeof(wchar_t);
    size_t entry_length = length + 1 + name_length;
    if (name_length > 0 && entry_length < LONG_PATH_CAPACITY) {
      walk->path[length] = L'\\';
      wmemcpy(walk->path + length + 1, entry->FileName, name_length);
      walk->path[entry_length] = L'\0';
      if ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_directory_entry(walk, entry_length, depth);
      } else {
        remove_file_entry(walk, entry_length, entry->FileAttributes);
      }
      walk->path[length] = L'\0';
    }
  }
}

// The directory must be what its path names (is_named_by_path): the parent may be reached
// through links (a redirected temp folder); the directory itself may not. Leaves its path on
// its volume in walk->root_name.
static bool verify_root(TreeWalk *walk, HANDLE root) {
  return is_named_by_path(root, walk->path, walk->root_length, walk->root_name, LONG_PATH_CAPACITY,
                          &walk->root_name_length, &walk->name_info);
}

// The identity is compared on the walk's own handle of the root: a name swapped between a
// caller's check and this open deletes nothing.
static void delete_tree(const wchar_t *directory, const FileIdentity *identity) {
  TreeWalk walk;
  if (!compose_long_path(walk.path, LONG_PATH_CAPACITY, directory)) {
    return;
  }
  walk.root_length = wcslen(walk.path);
  while (walk.root_length > 0 && walk.path[walk.root_length - 1] == L'\\') {
    walk.path[--walk.root_length] = L'\0';
  }
  HANDLE root = CreateFileW(walk.path, DIRECTORY_ACCESS, DIRECTORY_SHARE, NULL, OPEN_EXISTING,
                            FILE_OPEN_FLAGS, NULL);
  if (root == INVALID_HANDLE_VALUE) {
    return;
  }
  FileIdentity found;
  if (identity != NULL && (!read_file_identity(root, &found) || !same_identity(found, *identity))) {
    CloseHandle(root);
    return;
  }
  DWORD attributes = 0;
  if (read_attributes(root, &attributes)) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Not the directory this run made: at most the link goes.
      clear_read_only(root, attributes);
      delete_on_close(root);
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && verify_root(&walk, root)) {
      clear_read_only(root, attributes);
      empty_directory(&walk, root, walk.root_length, 1);
      delete_on_close(root);
    }
  }
  CloseHandle(root);
}

void delete_directory_tree(const wchar_t *directory) {
  delete_tree(directory, NULL);
}

// The rename goes through the handle, to the claimed name in its long form (both platforms take
// a full path there, Wine none relative to a folder handle).
static bool rename_through_handle(HANDLE handle, const wchar_t *long_path) {
  static const size_t NAME_CAPACITY = LONG_PATH_CAPACITY;
  size_t length = wcslen(long_path);
  size_t size = sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t);
  if (length >= NAME_CAPACITY) {
    return false;
  }
  FILE_RENAME_INFO *rename = (FILE_RENAME_INFO *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (rename == NULL) {
    return false;
  }
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = NULL;
  rename->FileNameLength = (DWORD)(length * sizeof(wchar_t));
  wmemcpy(rename->FileName, long_path, length);
  bool renamed = SetFileInformationByHandle(handle, FileRenameInfo, rename, (DWORD)size) != 0;
  HeapFree(GetProcessHeap(), 0, rename);
  return renamed;
}

bool claim_and_delete(const wchar_t *path, const wchar_t *claimed, ClaimJudge judge, const void *context) {
  TreeWalk walk;
  if (!compose_long_path(walk.path, LONG_PATH_CAPACITY, path)) {
    return false;
  }
  walk.root_length = wcslen(walk.path);
  while (walk.root_length > 0 && walk.path[walk.root_length - 1] == L'\\') {
    walk.path[--walk.root_length] = L'\0';
  }
  HANDLE candidate = CreateFileW(walk.path, DIRECTORY_ACCESS | (judge != NULL ? READ_CONTROL : 0), DIRECTORY_SHARE,
                                 NULL, OPEN_EXISTING, FILE_OPEN_FLAGS, NULL);
  if (candidate == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD attributes = 0;
  FileIdentity identity;
  bool checked = read_attributes(candidate, &attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                 verify_root(&walk, candidate) && (judge == NULL || judge(candidate, context)) &&
                 read_file_identity(candidate, &identity);
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool claimed_it = false;
  if (checked && directory) {
    // walk.path is free again: it takes the claimed name's long form.
    claimed_it = compose_long_path(walk.path, LONG_PATH_CAPACITY, claimed) && rename_through_handle(candidate, walk.path);
  } else if (checked) {
    clear_read_only(candidate, attributes);
    delete_on_close(candidate);
    claimed_it = true;
  }
  CloseHandle(candidate);
  if (claimed_it && directory) {
    delete_tree(claimed, &identity);
  }
  return claimed_it;
}

void delete_directory_tree_of(const wchar_t *directory, const FileIdentity &identity) {
  delete_tree(directory, &identity);
}
