#pragma once
// The check of a cache entry against the cache table, and the hold on everything it checked.
//
// An entry matches when it is a plain directory (no link) that its path names, its descriptor is
// what the launcher gives its directories where the platform keeps descriptors (a protected
// DACL and the expected owner), and it holds exactly the table's files and the folders above
// them: no other file or folder, no link anywhere, every file of the table's size, and of the
// table's SHA-256 (full check; the light check compares code files only). What is checked is
// held: the entry and every folder in it are opened without delete sharing, each folder relative
// to the held handle of the one above it (never by a path), (no rename or
// delete below a live run), every file with read sharing only (no write, rename or delete), and
// every file's size and digest are read through the very handle that stays open. Nothing is
// followed through a link: directories and files are opened without following a reparse point,
// and each handle's own path on its volume must be the one the walk named (Wine follows a Unix
// symbolic link even then; its path gives it away).
#include <windows.h>

#include "launcher/held/held_path.h"
#include "launcher/held/protection.h"
#include "payload/cache_table.h"

enum CacheEntryState {
  CACHE_ENTRY_MATCHES,      // complete and as packed; everything in it is held until the end
  CACHE_ENTRY_MISSING,      // nothing by that name
  CACHE_ENTRY_UNPROTECTED,  // descriptors unknown: a plain directory whose DACL reads unprotected
  CACHE_ENTRY_DIFFERS,      // anything else: no use as it is
  CACHE_ENTRY_NOT_HELD,     // an open failed for want of handles (ERROR_TOO_MANY_OPEN_FILES):
                            // what was met so far matched, and the rest cannot be held here
  CACHE_ENTRY_BUSY,         // the entry's own open met a sharing violation: another process acts
                            // on it this very moment (a publish's rename in its last step, a
                            // claim); nothing is held, and a look a moment later may tell
};

struct CacheCheckRequest {
  const CacheTable *table;
  const wchar_t *entry;         // the entry directory, absolute
  // DESCRIPTORS_UNKNOWN: a protected DACL with the expected owner passes, an unprotected one
  // gives CACHE_ENTRY_UNPROTECTED for the caller to decide; DESCRIPTORS_KEPT: anything but a
  // protected DACL with the expected owner differs; DESCRIPTORS_NOT_KEPT: not asked for.
  DescriptorState descriptors;
  const unsigned char *owner;   // the expected owner's SID
  bool sizes_only;              // names, kinds and sizes as the held folders' listings show
                                // them: no file opened, no digest (a staging folder this run
                                // has just written)
  HANDLE held_root;             // null: the entry is opened by its path; else the entry's own
                                // handle, held by the caller (a staging folder this run made),
                                // checked through it and never closed here; nothing stays
                                // held after such a check, whatever its result
  HANDLE folder;                // with no held_root: null, the entry is opened by its path; else
                                // the held folder the entry is in, from whose handle the entry
                                // is opened by its last name
};

// Checks and, on CACHE_ENTRY_MATCHES, holds (see above) until the process ends. Any other
// result holds nothing. Failures of the system's calls are answers too (CACHE_ENTRY_DIFFERS):
// a file another process has open for writing cannot be held, and so does not match; only an
// open refused for want of handles gives CACHE_ENTRY_NOT_HELD (under Wine the server's
// open-file limit, ulimit -n, bounds the files and folders one entry can hold).
CacheEntryState check_cache_entry(const CacheCheckRequest *request);

// Lets go of everything the last check holds.
void release_checked_entry(void);

// True while the held entry's path on its volume is the one checked: the load goes ahead
// only then. False when nothing is held.
bool cache_entry_in_place(void);

// The held entry's handle (opened without following a link, no delete sharing); null when
// nothing is held.
HANDLE held_cache_entry(void);

// The SHA-256 of the rest of a file through handle, and its length, into digest and *size; false
// when a read fails. Reads in pieces of a static buffer.
bool digest_open_file(HANDLE file, unsigned char *digest, unsigned long long *size);
