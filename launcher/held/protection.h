#pragma once
// The protection of the directories the launcher makes: the security descriptor it gives them
// (built from the process token), their creation as new directories, the open that holds one
// without following a link, and the read-back of a directory's descriptor and owner.
#include <windows.h>
#include <stddef.h>

// What the token says about the process, as string SIDs.
struct TargetSecurityFacts {
  bool elevated;                  // the token is elevated
  const wchar_t *user_sid;        // the token's user
  const wchar_t *app_container;   // the AppContainer's SID, or null outside one
  const wchar_t *integrity_sid;   // the token's mandatory label (integrity level)
};

enum { TARGET_SDDL_CAPACITY = 1024 };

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
// open_directory_unfollowed does. A directory there already was not made by this run: nothing
// in it is trusted. Returns that handle, or null with *error set: the directory
// exists already or cannot be made (CreateDirectoryW's error), or what was made is not a plain
// directory (as open_directory_unfollowed reports). extra_access is asked for besides
// (DELETE for a rename through the handle; 0 for none). The caller holds or closes the handle.
HANDLE create_protected_directory(const wchar_t *directory, const TargetSecurityFacts &facts, DWORD extra_access,
                                  unsigned long *error);

// Opens path as a directory to hold: without following a reparse point, without delete sharing
// (so it cannot be renamed or deleted while the handle lives), with list access (a handle with
// attribute access only would take no part in the sharing check). Returns the handle, or null
// with *error: the open's error, ERROR_CANT_ACCESS_FILE for a reparse point, ERROR_DIRECTORY
// for anything but a directory.
HANDLE open_directory_unfollowed(const wchar_t *path, unsigned long *error);

// open_directory_unfollowed with extra_access asked for besides.
HANDLE open_directory_unfollowed_with(const wchar_t *path, DWORD extra_access, unsigned long *error);

// The owner a directory this process creates gets: the token's default owner, into owner
// (OWNER_SID_CAPACITY bytes). Aborts when the token cannot be read.
void read_default_owner(unsigned char *owner);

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

// True when the two owner SIDs are the same.
bool same_owner(const unsigned char *a, const void *b);

// A claim's judge (tree_delete.h) for where descriptors are kept: the candidate's own handle
// reads back a protected DACL and the owner that context points to (OWNER_SID_CAPACITY bytes).
bool is_protected_with_owner(HANDLE candidate, const void *owner);

// Whether the platform keeps descriptors on files, as far as a run knows it.
enum DescriptorState {
  DESCRIPTORS_UNKNOWN,   // not told yet, or the answer could not be read
  DESCRIPTORS_KEPT,      // a directory's descriptor reads back as it was made
  DESCRIPTORS_NOT_KEPT,  // the platform keeps none (Wine)
};

// The platform's answer rather than its name: directory was made by this process with the
// protected descriptor, and reads back protected only where descriptors are kept (not under
// Wine); DESCRIPTORS_UNKNOWN when it cannot be read. Its owner goes into owner
// (OWNER_SID_CAPACITY bytes).
DescriptorState probe_descriptor_support(const wchar_t *directory, unsigned char *owner);
