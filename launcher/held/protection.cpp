// The launcher's directory descriptor, the creation and hold of its directories, and the
// read-back of a descriptor.
#include "launcher/held/protection.h"

#include <aclapi.h>
#include <sddl.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/wide_buffer.h"

enum { SID_TEXT_CAPACITY = 256, TOKEN_BUFFER_SIZE = 512 };

bool compose_target_sddl(const TargetSecurityFacts &facts, wchar_t *sddl, size_t capacity) {
  int length;
  const wchar_t *container_open = facts.app_container != NULL ? L"(A;OICI;FA;;;" : L"";
  const wchar_t *container_sid = facts.app_container != NULL ? facts.app_container : L"";
  const wchar_t *container_close = facts.app_container != NULL ? L")" : L"";
  if (facts.elevated) {
    length = swprintf(sddl, capacity, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)%ls%ls%lsS:(ML;OICI;NW;;;%ls)",
                      container_open, container_sid, container_close, facts.integrity_sid);
  } else {
    length = swprintf(sddl, capacity, L"D:P(A;OICI;FA;;;%ls)%ls%ls%lsS:(ML;OICI;NW;;;%ls)",
                      facts.user_sid, container_open, container_sid, container_close,
                      facts.integrity_sid);
  }
  return length > 0 && (size_t)length < capacity;
}

// The string form of sid into text; aborts when there is none.
static void copy_sid_text(PSID sid, wchar_t *text) {
  wchar_t *converted = NULL;
  if (!ConvertSidToStringSidW(sid, &converted)) {
    abort_on_platform_failure();
  }
  bounded_copy(text, SID_TEXT_CAPACITY, converted);
  LocalFree(converted);
}

// An AppContainer token says so; a system that does not know the question has no AppContainers.
static bool read_app_container(HANDLE token, wchar_t *text) {
  DWORD is_container = 0;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenIsAppContainer, &is_container, sizeof is_container, &size) ||
      is_container == 0) {
    return false;
  }
  static unsigned char buffer[TOKEN_BUFFER_SIZE];
  if (!GetTokenInformation(token, TokenAppContainerSid, buffer, sizeof buffer, &size) ||
      ((TOKEN_APPCONTAINER_INFORMATION *)buffer)->TokenAppContainer == NULL) {
    abort_on_platform_failure();
  }
  copy_sid_text(((TOKEN_APPCONTAINER_INFORMATION *)buffer)->TokenAppContainer, text);
  return true;
}

// Without the token no descriptor can be made that is right for this process.
static HANDLE open_own_token(void) {
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    abort_on_platform_failure();
  }
  return token;
}

// Without the token's facts no descriptor can be made that is right for this process.
void read_token_facts(TargetSecurityFacts *facts) {
  static wchar_t user[SID_TEXT_CAPACITY], container[SID_TEXT_CAPACITY], integrity[SID_TEXT_CAPACITY];
  static unsigned char buffer[TOKEN_BUFFER_SIZE];
  HANDLE token = open_own_token();
  DWORD size = 0;
  TOKEN_ELEVATION elevation;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    abort_on_platform_failure();
  }
  facts->elevated = elevation.TokenIsElevated != 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    abort_on_platform_failure();
  }
  copy_sid_text(((TOKEN_USER *)buffer)->User.Sid, user);
  facts->user_sid = user;
  if (!GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &size)) {
    abort_on_platform_failure();
  }
  copy_sid_text(((TOKEN_MANDATORY_LABEL *)buffer)->Label.Sid, integrity);
  facts->integrity_sid = integrity;
  facts->app_container = read_app_container(token, container) ? container : NULL;
  CloseHandle(token);
}

// FILE_LIST_DIRECTORY is asked for on purpose: a handle with attribute access only is not
// counted in the sharing check, so it would not keep anyone from deleting or renaming the
// directory. The share mode leaves out FILE_SHARE_DELETE; FILE_FLAG_OPEN_REPARSE_POINT opens a
// link itself instead of where it points, so it can be recognised and refused.
HANDLE open_directory_unfollowed(const wchar_t *path, unsigned long *error) {
  return open_directory_unfollowed_with(path, 0, error);
}

HANDLE open_directory_unfollowed_with(const wchar_t *path, DWORD extra_access, unsigned long *error) {
  HANDLE directory = CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | extra_access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (directory == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return NULL;
  }
  // The attributes alone: GetFileInformationByHandle would also ask for the volume's serial
  // number, which is slow under Wine, and the cache's check opens every folder of an entry so.
  FILE_BASIC_INFO information;
  if (!GetFileInformationByHandleEx(directory, FileBasicInfo, &information, sizeof information)) {
    *error = GetLastError();
  } else if ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *error = ERROR_CANT_ACCESS_FILE;
  } else if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = ERROR_DIRECTORY;
  } else {
    *error = 0;
    return directory;
  }
  CloseHandle(directory);
  return NULL;
}

// The token's default owner: what CreateDirectoryW gives a new directory.
void read_default_owner(unsigned char *owner) {
  static unsigned char buffer[OWNER_SID_CAPACITY + sizeof(TOKEN_OWNER)];
  HANDLE token = open_own_token();
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) ||
      !CopySid(OWNER_SID_CAPACITY, owner, ((TOKEN_OWNER *)buffer)->Owner)) {
    abort_on_platform_failure();
  }
  CloseHandle(token);
}

HANDLE create_protected_directory(const wchar_t *directory, const TargetSecurityFacts &facts, DWORD extra_access,
                                  unsigned long *error) {
  wchar_t sddl[TARGET_SDDL_CAPACITY];
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (!compose_target_sddl(facts, sddl, TARGET_SDDL_CAPACITY) ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, NULL)) {
    abort_on_platform_failure();
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  BOOL created = CreateDirectoryW(directory, &attributes);
  *error = created ? 0 : GetLastError();
  LocalFree(descriptor);
  if (!created) {
    return NULL;
  }
  return open_directory_unfollowed_with(directory, extra_access, error);
}

DirectoryProtection read_directory_protection(const wchar_t *path, unsigned char *owner) {
  // READ_CONTROL and attribute access take part in no sharing check: a live run's hold does not
  // keep this open from working, and this open keeps nobody from renaming or deleting.
  HANDLE directory = CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                 NULL);
  if (directory == INVALID_HANDLE_VALUE) {
    return PROTECTION_UNREADABLE;
  }
  DirectoryProtection protection = read_handle_protection(directory, owner);
  CloseHandle(directory);
  return protection;
}

DirectoryProtection read_handle_protection(HANDLE directory, unsigned char *owner) {
  DirectoryProtection protection = PROTECTION_UNREADABLE;
  BY_HANDLE_FILE_INFORMATION information;
  PSID found_owner = NULL;
  PACL dacl = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetFileInformationByHandle(directory, &information) &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      GetSecurityInfo(directory, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &found_owner, NULL, &dacl, NULL, &descriptor) == ERROR_SUCCESS &&
      found_owner != NULL && IsValidSid(found_owner) &&
      CopySid(OWNER_SID_CAPACITY, owner, found_owner) &&
      GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    protection = (control & SE_DACL_PROTECTED) != 0 ? PROTECTION_PROTECTED : PROTECTION_UNPROTECTED;
  }
  if (descriptor != NULL) {
    LocalFree(descriptor);
  }
  return protection;
}

bool same_owner(const unsigned char *a, const void *b) { return EqualSid((PSID)a, (PSID)b) != FALSE; }

bool is_protected_with_owner(HANDLE candidate, const void *owner) {
  static unsigned char found[OWNER_SID_CAPACITY];
  return read_handle_protection(candidate, found) == PROTECTION_PROTECTED && same_owner(found, owner);
}

DescriptorState probe_descriptor_support(const wchar_t *directory, unsigned char *owner) {
  switch (read_directory_protection(directory, owner)) {
    case PROTECTION_PROTECTED:
      return DESCRIPTORS_KEPT;
    case PROTECTION_UNPROTECTED:
      return DESCRIPTORS_NOT_KEPT;
    default:
      return DESCRIPTORS_UNKNOWN;
  }
}
