// Long paths, identities, a handle's path on its volume and the held directory's listing.
#include "launcher/held/held_path.h"

#include <wchar.h>

#include "paths/path_normalize.h"

bool compose_long_path(wchar_t *long_path, size_t capacity, const wchar_t *directory) {
  const wchar_t *prefix = L"\\\\?\\";
  const wchar_t *rest = directory;
  if (wcsncmp(directory, L"\\\\?\\", 4) == 0) {
    prefix = L"";
  } else if (directory[0] == L'\\' && directory[1] == L'\\') {
    prefix = L"\\\\?\\UNC\\";
    rest = directory + 2;
  }
  size_t prefix_length = wcslen(prefix);
  size_t rest_length = wcslen(rest);
  long_path[0] = L'\0';
  if (prefix_length + rest_length >= capacity) {
    return false;
  }
  wmemcpy(long_path, prefix, prefix_length);
  wmemcpy(long_path + prefix_length, rest, rest_length + 1);
  return true;
}

bool same_name(const wchar_t *a, size_t a_length, const wchar_t *b, size_t b_length) {
  return a_length == b_length && a_length <= 0x7FFFFFFF &&
         CompareStringOrdinal(a, (int)a_length, b, (int)b_length, TRUE) == CSTR_EQUAL;
}

bool read_volume_path(HANDLE handle, VolumePathBuffer *buffer, const wchar_t **name, size_t *length) {
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer, sizeof *buffer)) {
    return false;
  }
  *name = buffer->info.FileName;
  *length = buffer->info.FileNameLength / sizeof(wchar_t);
  return true;
}

bool is_named_by_path(HANDLE handle, wchar_t *path, size_t length, wchar_t *volume_path, size_t capacity,
                      size_t *volume_length, VolumePathBuffer *scratch) {
  size_t cut = length;
  while (cut > 0 && path[cut - 1] != L'\\') {
    cut--;
  }
  if (cut < 2 || cut >= length) {
    return false;
  }
  const wchar_t *own = path + cut;
  size_t own_length = length - cut;
  // "\\?\C:\name" keeps the separator after the drive: the parent is the drive's root.
  size_t parent_length = path[cut - 2] == L':' ? cut : cut - 1;
  wchar_t saved = path[parent_length];
  path[parent_length] = L'\0';
  HANDLE parent = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  path[parent_length] = saved;
  if (parent == INVALID_HANDLE_VALUE) {
    return false;
  }
  const wchar_t *name = NULL;
  size_t name_length = 0;
  bool known = read_volume_path(parent, scratch, &name, &name_length) && name_length + 1 < capacity;
  CloseHandle(parent);
  if (!known) {
    return false;
  }
  wmemcpy(volume_path, name, name_length);
  if (name_length == 0 || volume_path[name_length - 1] != L'\\') {
    volume_path[name_length++] = L'\\';
  }
  if (name_length + own_length >= capacity) {
    return false;
  }
  wmemcpy(volume_path + name_length, own, own_length);
  *volume_length = name_length + own_length;
  return read_volume_path(handle, scratch, &name, &name_length) &&
         same_name(name, name_length, volume_path, *volume_length);
}

bool is_path_below(const wchar_t *reported, size_t reported_length, const wchar_t *root, size_t root_length,
                   const wchar_t *below, size_t below_length) {
  return reported_length == root_length + below_length && same_name(reported, root_length, root, root_length) &&
         same_name(reported + root_length, below_length, below, below_length);
}

// For when GetFinalPathNameByHandleW fails (Wine, past 260 units): the handle's path on its
// volume (read_volume_path), below opened_as's drive.
static bool volume_final_path(HANDLE directory, const wchar_t *opened_as, wchar_t *path, size_t capacity) {
  static VolumePathBuffer buffer;
  const wchar_t *name = NULL;
  size_t length = 0;
  if (!(opened_as[0] != L'\0' && opened_as[1] == L':' && opened_as[2] == L'\\') ||
      !read_volume_path(directory, &buffer, &name, &length) || length == 0 || name[0] != L'\\' ||
      length + 3 > capacity) {
    return false;
  }
  path[0] = opened_as[0];
  path[1] = L':';
  wmemcpy(path + 2, name, length);
  path[2 + length] = L'\0';
  return true;
}

bool read_final_path(HANDLE handle, const wchar_t *opened_as, wchar_t *path, size_t capacity) {
  DWORD length = GetFinalPathNameByHandleW(handle, path, (DWORD)capacity, VOLUME_NAME_DOS);
  if (length != 0 && length < capacity) {
    remove_final_path_prefix(path);
    return true;
  }
  return volume_final_path(handle, opened_as, path, capacity);
}

bool read_file_identity(HANDLE handle, FileIdentity *identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    return false;
  }
  identity->volume = information.dwVolumeSerialNumber;
  identity->index = ((unsigned long long)information.nFileIndexHigh << 32) | information.nFileIndexLow;
  return true;
}

void hold_directory(HeldDirectory *held, HANDLE directory) {
  held->handle = directory;
  if (read_file_identity(directory, &held->identity)) {
    InterlockedExchange(&held->identity_known, 1);
  }
}

bool same_identity(const FileIdentity &a, const FileIdentity &b) {
  return a.volume == b.volume && a.index == b.index;
}

bool path_leads_to(const wchar_t *path, const FileIdentity &identity) {
  wchar_t *long_path = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, LONG_PATH_CAPACITY * sizeof(wchar_t));
  if (long_path == NULL) {
    return false;
  }
  bool same = false;
  if (compose_long_path(long_path, LONG_PATH_CAPACITY, path)) {
    HANDLE handle = CreateFileW(long_path, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle != INVALID_HANDLE_VALUE) {
      FileIdentity found;
      same = read_file_identity(handle, &found) && same_identity(found, identity);
      CloseHandle(handle);
    }
  }
  HeapFree(GetProcessHeap(), 0, long_path);
  return same;
}

void begin_directory_listing(DirectoryListing *listing, HANDLE directory) {
  listing->directory = directory;
  listing->request = FileIdBothDirectoryRestartInfo;
  listing->next = NULL;
  listing->complete = false;
}

const FILE_ID_BOTH_DIR_INFO *next_directory_entry(DirectoryListing *listing) {
  for (;;) {
    if (listing->next == NULL) {
      if (!GetFileInformationByHandleEx(listing->directory, listing->request, &listing->buffer,
                                        sizeof listing->buffer)) {
        listing->complete = GetLastError() == ERROR_NO_MORE_FILES;
        return NULL;
      }
      listing->request = FileIdBothDirectoryInfo;
      listing->next = listing->buffer.bytes;
    }
    const FILE_ID_BOTH_DIR_INFO *entry = (const FILE_ID_BOTH_DIR_INFO *)listing->next;
    listing->next = entry->NextEntryOffset == 0 ? NULL : listing->next + entry->NextEntryOffset;
    const wchar_t *name = entry->FileName;
    size_t name_length = entry->FileNameLength / sizeof(wchar_t);
    bool dots = (name_length == 1 && name[0] == L'.') ||
                (name_length == 2 && name[0] == L'.' && name[1] == L'.');
    if (!dots) {
      return entry;
    }
  }
}
