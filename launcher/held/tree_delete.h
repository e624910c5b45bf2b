#pragma once
// Deleting a directory tree that the launcher made, without ever leaving it.
#include <windows.h>

#include "launcher/held/held_path.h"

// One pass over directory (absolute) and everything below it, in \\?\ form, so no MAX_PATH
// limit applies. What it deletes lies inside directory, always:
//   - the directory itself must be what its path names: not a reparse point, and its final path
//     (from a handle) is its parent's final path plus its own name; a reparse point there is
//     removed as a link, and nothing more is done;
//   - every entry is opened by handle without following a link (FILE_FLAG_OPEN_REPARSE_POINT)
//     and deleted through that handle (FileDispositionInfo), so a name swapped after the check
//     deletes nothing else; a directory is held open without delete sharing while the walk is
//     below it, so it cannot be renamed or replaced meanwhile;
//   - an entry whose handle is a reparse point (a symbolic link or junction, of a file or a
//     directory) is removed as a link; its target is never opened;
//   - any other entry is deleted, or descended into, only when the path the system reports for
//     its handle is exactly the walk's path of it below the directory's final path: a link the
//     system followed (Wine's view of a Unix symbolic link) is left as it is;
//   - a read-only attribute (as the listing shows it) is cleared, through the verified handle,
//     before the delete, but only on a directory or on a file of one name (its link count
//     through that handle is 1): a file with other names (a hard link into the tree) is one
//     item with what they name, maybe outside, so its attributes stay as they are and its name
//     goes by the disposition that ignores the attribute (Windows 10 1809 and later, and Wine);
//     where the system has none, the name stays.
// Silent: what cannot be deleted (a file held open without delete sharing, a link that cannot
// be removed as a link, a tree deeper than the walk's 512 levels) stays, and so do the
// directories above it. Two passes over the same directory at once are harmless: each skips
// what the other holds. Uses about 400 KiB of stack, and about 4.5 KiB per level below.
void delete_directory_tree(const wchar_t *directory);

// delete_directory_tree, but only when the directory that directory names, as the walk opens
// it, is the one identity names; anything else there is left alone, a link included.
void delete_directory_tree_of(const wchar_t *directory, const FileIdentity &identity);

// A judge of a claim's candidate, given the claim's own handle (with READ_CONTROL access);
// context is the claim's caller's.
typedef bool (*ClaimJudge)(HANDLE candidate, const void *context);

// Claims what path (absolute) names and deletes it, acting only on what it checked: one handle,
// opened without following a link, with delete access and without delete sharing (so the open
// fails while a live run holds it, and nobody can rename or delete it meanwhile), must be what
// the path names (not a reparse point, and its final path its parent's plus its own name: a
// link the system followed, as Wine follows a Unix symbolic link, is refused) and pass judge
// (NULL: any). A directory is then renamed through that handle to claimed (an absolute path in
// the same folder: a name of the claimer's own) and deleted there, by its identity, with the
// contained delete; a file is deleted through the handle, by the contained delete's rule for a
// read-only file. False, with nothing renamed or
// deleted, when any of that refuses.
bool claim_and_delete(const wchar_t *path, const wchar_t *claimed, ClaimJudge judge, const void *context);
