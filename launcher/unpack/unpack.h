#pragma once
// The unpack: the payload's entries become files below a root directory. One loop for both
// modes (per run into the target directory, and the cache's into its staging folder), with a
// request per run.
#include <windows.h>
#include <stdint.h>

#include "launcher/held/held_path.h"
#include "payload/payload_format.h"

enum {
  WRITE_CHUNK_SIZE = 32768,  // file content moves from the reader to WriteFile in such pieces
};


struct CacheTable;
struct TargetSecurityFacts;

struct UnpackRequest {
  const wchar_t *root;  // absolute: the directory every entry goes below, this run's own (its
                        // name serves the making of it and the failure's path only)
  // The root's hold, read before each entry is written. With make_root_as null, the caller made
  // the root and holds it there; otherwise the root is this run's to make at the first entry (a
  // payload without entries makes nothing): its parents (ensure_parent_directories), then the
  // root itself, new and protected with these facts (create_protected_directory), held here. A
  // root that cannot be made so ends with the open-error form naming it, status 2.
  HeldDirectory *root_hold;
  const TargetSecurityFacts *make_root_as;
  // Null for none; otherwise every entry must be the table's next record, of its size, and no
  // record may be left once the payload ends: anything else marks a damaged payload.
  const CacheTable *table;
};

enum EntryWrite { ENTRY_WRITTEN, ENTRY_NOT_CREATED, ENTRY_NOT_WRITTEN };

// Where an unpack stopped short, and why: the entry's path (valid until the next unpack) and
// the system error.
struct UnpackFailure {
  EntryWrite outcome;
  const wchar_t *path;
  unsigned long error;
};

// Counts the entry stream's bytes in launcher_state.unpacked_bytes (from 0) as it writes every entry of the open payload below the root, through
// its held handle: every folder and file is made relative to the handle of the folder above it,
// itself made so from the root's (never by a path, so a link above the root, pointed elsewhere
// meanwhile, changes nothing). Each is made new: a name that is taken already (another entry's
// reached through a second name, an 8.3 alias, a folder or link someone else put there) is never
// overwritten or written through. Returns true after the end marker, once finish_payload has
// verified the frame: only a frame that ends cleanly, checksum verified, proves the files are
// the ones packed. A name that would lead out of the root ends with "Error, couldn't decode
// attached data." A file or folder that cannot be made or written stops the unpack: false, with
// *failure saying which and why (the rest of the payload is not read; no root held counts as one
// not made, ERROR_INVALID_HANDLE). Between two entries and two pieces of content it stops for a
// run's end (run_end.h), holding nothing. The caller has opened the payload; the payload stays
// open.
bool unpack_payload(const UnpackRequest *request, UnpackFailure *failure);

// Makes the folders above name (a contained entry name) below root, each held until
// release_made_folders, creates the file new with no sharing, and writes the entry's next size
// bytes of content from the payload into it. ENTRY_NOT_CREATED when a folder or the file cannot
// be made (ERROR_ALREADY_EXISTS when its name is taken), ENTRY_NOT_WRITTEN when a write fails
// (the rest of the content is then not read), with the system error in *error; the file is
// closed in every case.
EntryWrite write_entry_file(HANDLE root, const wchar_t *name, uint64_t size, unsigned long *error);

// Lets go of the folders write_entry_file made and holds (unpack_payload does at its end).
void release_made_folders(void);
