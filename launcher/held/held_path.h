#pragma once
// What tells a held file or directory apart whatever its name: long paths, identities, a
// handle's own path on its volume, and the listing of a held directory (the one walk every
// directory operation of the launcher goes through).
#include <windows.h>
#include <stddef.h>

#include "common/capacities.h"

// Writes directory (an absolute path, drive or UNC form, or one with the \\?\ prefix already)
// with that prefix into long_path; false, with long_path empty, when it does not fit capacity.
bool compose_long_path(wchar_t *long_path, size_t capacity, const wchar_t *directory);

// True when the two names (a_length and b_length units) are the same, compared as the file
// system compares them: ordinal, without regard to case.
bool same_name(const wchar_t *a, size_t a_length, const wchar_t *b, size_t b_length);

// Room for a handle's path on its volume: FILE_NAME_INFO with up to 32,767 units.
union VolumePathBuffer {
  FILE_NAME_INFO info;
  unsigned char bytes[sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t)];
};

// The handle's final path on its volume, as the file system reports it (what
// GetFinalPathNameByHandleW gives with VOLUME_NAME_NONE; asked directly, because Wine's
// GetFinalPathNameByHandleW fails on paths of more than 260 units): *name points into buffer,
// *length units, not terminated. Under Wine a handle opened through a Unix symbolic link
// reports the link's target here. False when the system does not answer.
bool read_volume_path(HANDLE handle, VolumePathBuffer *buffer, const wchar_t **name, size_t *length);

// The check that a handle is what its path names, with no link at its last step: its path on
// its volume must be its parent's (opened by path, so the folders above may be links, as a
// redirected profile is) followed by its own last name. path: long form, length units, no
// trailing separator; it is cut and restored while the parent is opened. On success the
// handle's path on its volume is left in volume_path (capacity units, *volume_length of them,
// not terminated). scratch is the caller's buffer for the system's answers. The volume itself is
// not compared: on Windows every link is a reparse point, which callers refuse before asking.
bool is_named_by_path(HANDLE handle, wchar_t *path, size_t length, wchar_t *volume_path, size_t capacity,
                      size_t *volume_length, VolumePathBuffer *scratch);

// True when reported (a handle's path on its volume) is root (a checked directory's path on its
// volume) followed by below (the walk's path below it, starting with a separator): the handle
// is the item the walk named, reached through no link.
bool is_path_below(const wchar_t *reported, size_t reported_length, const wchar_t *root, size_t root_length,
                   const wchar_t *below, size_t below_length);

// The final path in drive-letter form of a directory held through handle and opened as
// opened_as (an absolute path), into path (capacity units): it runs through no link (the system
// resolved every one on the way when the handle was opened), so a link on the way that is
// pointed elsewhere later changes nothing that this path names. Where the system cannot report
// it (Wine, past 260 units), the path on the volume the handle reports, below the drive of
// opened_as. False when neither answers or the result does not fit; the caller checks that it
// leads to the held directory (path_leads_to).
bool read_final_path(HANDLE handle, const wchar_t *opened_as, wchar_t *path, size_t capacity);

// What tells one file from another whatever its name: its volume's serial number and its file
// index.
struct FileIdentity {
  unsigned long volume;
  unsigned long long index;
};

// The identity of the file or directory behind handle; false when it cannot be read.
bool read_file_identity(HANDLE handle, FileIdentity *identity);

bool same_identity(const FileIdentity &a, const FileIdentity &b);

// A directory this process holds open: the handle (null when none is held) and the directory's
// identity, read when the hold is taken and kept after the handle goes (valid once identity_known
// is set). The fields are read by other threads (a console handler's, the session window's).
struct HeldDirectory {
  HANDLE volatile handle;
  FileIdentity identity;
  volatile LONG identity_known;
};

// Takes directory as held's handle and reads its identity (identity_known stays clear when it
// cannot be read).
void hold_directory(HeldDirectory *held, HANDLE directory);

// True when path, opened without following a link, is the file or directory identity names.
// The open asks for attributes only and shares everything: it keeps nobody from anything, and a
// hold without delete sharing does not keep it from working.
bool path_leads_to(const wchar_t *path, const FileIdentity &identity);

// A held directory's listing, read from its handle (never from a path), one entry at a time.
// About 4 KiB: a walk keeps one per level on its stack.
struct DirectoryListing {
  HANDLE directory;
  FILE_INFO_BY_HANDLE_CLASS request;
  const unsigned char *next;  // the next entry in buffer; null when a read is due
  bool complete;              // the listing ended (not a failed read)
  union {
    FILE_ID_BOTH_DIR_INFO first;
    unsigned char bytes[4096];
  } buffer;
};

void begin_directory_listing(DirectoryListing *listing, HANDLE directory);

// The next entry of the listing, "." and ".." left out; valid until the next call. Null at the
// end, with listing->complete set, or when a read fails, with it clear.
const FILE_ID_BOTH_DIR_INFO *next_directory_entry(DirectoryListing *listing);
