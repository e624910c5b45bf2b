#pragma once
// The target directory's protection: who may use it (a security descriptor built from the
// process token), the parent's creation of it as a new directory, and the handle that parent
// and child hold on it while they live.
//
// While a launcher process of this run lives, it holds the target directory open without
// delete sharing: the directory cannot be renamed, deleted or replaced (by a link, say) under
// it. The parent holds it from creation until clean-up calls release_target_directory; the child
// from before it loads the main library until it ends.
#include <stddef.h>

#include "launcher/launcher_state.h"
#include "launcher/tree_delete.h"

// What the token says about the process, as string SIDs.
struct TargetSecurityFacts {
  bool elevated;                  // the token is elevated
  const wchar_t *user_sid;        // the token's user
  const wchar_t *app_container;   // the AppContainer's SID, or null outside one
  const wchar_t *integrity_sid;   // the token's mandatory label (integrity level)
};

enum { TARGET_SDDL_CAPACITY = 1024, IDENTITY_TEXT_CAPACITY = 32 };

// The descriptor as SDDL, into sddl (capacity units): a protected DACL (nothing inherited from
// the folder above) granting full control, inherited by subfolders and files, to SYSTEM and
// Administrators when elevated, to the user when not, and to the AppContainer when there is one;
// a mandatory label at the token's own integrity level with no-write-up, also inherited.
// False when the text does not fit.
bool compose_target_sddl(const TargetSecurityFacts &facts, wchar_t *sddl, size_t capacity);

// The facts of this process's token (the strings live in static storage). Aborts when the token
// cannot be read.
void read_token_facts(TargetSecurityFacts *facts);

// Creates directory, which must not exist yet, with the descriptor for facts, and opens it as
// open_directory_unfollowed does. Returns that handle, or null with *error set: the directory
// exists already or cannot be made (CreateDirectoryW's error), or what was made is not a plain
// directory (as open_directory_unfollowed reports). The caller holds or closes the handle.
HANDLE create_protected_directory(const wchar_t *directory, const TargetSecurityFacts &facts,
                                  unsigned long *error);

// Opens path as a directory to hold: without following a reparse point, without delete sharing
// (so it cannot be renamed or deleted while the handle lives), with list access (a handle with
// attribute access only would take no part in the sharing check). Returns the handle, or null
// with *error: the open's error, ERROR_CANT_ACCESS_FILE for a reparse point, ERROR_DIRECTORY
// for anything but a directory.
HANDLE open_directory_unfollowed(const wchar_t *path, unsigned long *error);

// Creates target_directory, which must not exist yet, with the descriptor for facts, and holds
// it open. Anything else (it exists, it cannot be made, what was made is not a plain directory)
// ends the run with the open-error form naming it, status 2.
void create_target_directory_as(const TargetSecurityFacts &facts);

// create_target_directory_as with the facts of this process's token.
void create_target_directory(void);

// What a directory's security descriptor says: whether its DACL is protected, as
// create_target_directory_as makes it, and who owns it.
enum DirectoryProtection {
  PROTECTION_UNREADABLE,   // cannot be opened or read, a reparse point, no directory, no owner
  PROTECTION_UNPROTECTED,  // a plain directory whose DACL is not protected (inherited from the
                           // folder above, or a platform that keeps no descriptors on files)
  PROTECTION_PROTECTED,    // a plain directory whose DACL is protected (SE_DACL_PROTECTED)
};

enum { OWNER_SID_CAPACITY = SECURITY_MAX_SID_SIZE };

// Opens path without following a reparse point, sharing everything (it keeps no one from
// anything), and reads its owner and DACL control from that handle (GetSecurityInfo). For a
// plain directory, the owner is copied into owner (OWNER_SID_CAPACITY bytes).
DirectoryProtection read_directory_protection(const wchar_t *path, unsigned char *owner);

// The same read from a handle the caller holds (with READ_CONTROL access).
DirectoryProtection read_handle_protection(HANDLE directory, unsigned char *owner);

// A claim's judge (tree_delete.h) for where descriptors are kept: the candidate's own handle
// reads back a protected DACL and the owner that context points to (OWNER_SID_CAPACITY bytes).
bool is_protected_with_owner(HANDLE candidate, const void *owner);

// Child role: opens target_directory without following a reparse point and holds it. Returns 0,
// or the system error code that tells why it cannot be used (ERROR_CANT_ACCESS_FILE for a
// reparse point, ERROR_DIRECTORY for something that is not a directory).
unsigned long hold_existing_target_directory(void);

// The held handle, or null when none is held.
HANDLE held_target_directory(void);

// Closes the held handle, once, whichever thread comes first; later calls do nothing. Clean-up
// calls it right before the delete.
void release_target_directory(void);

// The identity (tree_delete.h) of the directory this process holds or held; false when it never
// held one.
bool held_target_identity(FileIdentity *identity);

// True while target_directory, opened now without following a link, is the directory this
// process holds: false once the name leads elsewhere (a folder above it renamed and replaced,
// say), and when nothing was held.
bool held_target_directory_is_at_its_path(void);

// The held directory's own final path, from its handle, into path (capacity units), in
// drive-letter form: it runs through no link (the system resolved every one on the way when the
// handle was opened), so a link on the way that is pointed elsewhere later changes nothing
// that this path names. Where the system cannot report it (Wine, past 260 units), the path on
// the volume the handle reports, below the drive of target_directory. False when nothing is
// held, neither query answers, the result does not fit, or it does not lead to the held
// directory.
bool held_target_final_path(wchar_t *path, size_t capacity);

// Where the held directory is, into path (capacity units): target_directory while that leads to
// it; otherwise the final path the system reports for the held handle, when that leads to it
// (not under Wine, which reports the name the handle was opened by). False when neither does, or
// when nothing is held: then the directory cannot be found, and nothing is to be deleted.
bool locate_held_target_directory(wchar_t *path, size_t capacity);

// Parent role: exports the held directory's identity (OMBRIX_ONEFILE_TARGET_IDENTITY), so that the
// child can tell the directory it opens by name from one put in its place. Aborts when nothing
// is held.
void export_target_identity(void);

// The same for a directory this process checked and holds otherwise (the verified cache's entry).
void export_directory_identity(const FileIdentity &identity);

// Child role: true when the directory this process holds is the one the parent exported.
bool held_target_directory_is_the_parents(void);
