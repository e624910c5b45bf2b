// Import address table patching for the tests; see import_hooks.h.
#include "import_hooks.h"

#include <aclapi.h>
#include <shellapi.h>
#include <sddl.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <mutex>

namespace {

std::mutex record_lock;
volatile LONG recording;
volatile LONG counting;
volatile LONG allocations;
HANDLE watched;
std::vector<std::wstring> created_directories;
std::vector<CreatedDirectory> directory_requests;
std::vector<OpenedFile> opened_files;
RandomGenerator random_generator;
std::vector<DWORD> write_sizes;
std::vector<ReleasedPages> page_releases;
std::vector<DWORD> sleeps;
std::vector<HandleEvent> handle_uses;
const wchar_t *own_module_path;
const wchar_t *marked_module_path;
DWORD marked_query_failure;
std::vector<DWORD> module_path_capacities;
volatile LONG refused_resume_code;
std::vector<FileInformationSet> information_sets;
DWORD refused_resume_process;
SecurityAnswer security_answer;
volatile LONG64 disk_budget = -1;
volatile LONG64 disk_written;
volatile LONG disk_full_failures;
std::wstring refused_suffix;
OpenAction open_action;
long refused_opens;
volatile LONG refused_load_code;

typedef BOOL(WINAPI *CreateDirectoryFn)(LPCWSTR, LPSECURITY_ATTRIBUTES);
typedef HANDLE(WINAPI *CreateFileFn)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
typedef FARPROC(WINAPI *ProcAddressFn)(HMODULE, LPCSTR);
typedef BOOL(WINAPI *WriteFileFn)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef void(WINAPI *SleepFn)(DWORD);
typedef BOOL(WINAPI *UnlockFn)(LPVOID, SIZE_T);
typedef LPVOID(WINAPI *VirtualAllocFn)(LPVOID, SIZE_T, DWORD, DWORD);
typedef BOOL(WINAPI *TerminateFn)(HANDLE, UINT);
typedef DWORD(WINAPI *WaitFn)(HANDLE, DWORD);
typedef BOOL(WINAPI *ExitCodeFn)(HANDLE, LPDWORD);
typedef BOOL(WINAPI *CloseFn)(HANDLE);
typedef DWORD(WINAPI *ModuleNameFn)(HMODULE, LPWSTR, DWORD);
typedef BOOL(WINAPI *ImageNameFn)(HANDLE, DWORD, LPWSTR, PDWORD);
typedef DWORD(WINAPI *ResumeFn)(HANDLE);
typedef BOOL(WINAPI *SetInformationFn)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
typedef DWORD(WINAPI *SecurityInfoFn)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID *, PSID *, PACL *,
                                      PACL *, PSECURITY_DESCRIPTOR *);
typedef HMODULE(WINAPI *LoadLibraryExFn)(LPCWSTR, HANDLE, DWORD);
typedef void *(__cdecl *MallocFn)(size_t);
typedef void *(__cdecl *CallocFn)(size_t, size_t);
typedef void *(__cdecl *ReallocFn)(void *, size_t);
typedef wchar_t *(__cdecl *WcsdupFn)(const wchar_t *);

CreateDirectoryFn real_create_directory;
CreateFileFn real_create_file;
ProcAddressFn real_proc_address;
WriteFileFn real_write_file;
SleepFn real_sleep;
UnlockFn real_unlock;
VirtualAllocFn real_virtual_alloc;
TerminateFn real_terminate;
WaitFn real_wait;
ExitCodeFn real_exit_code;
CloseFn real_close;
ModuleNameFn real_module_name;
ImageNameFn real_image_name;
ResumeFn real_resume;
SetInformationFn real_set_information;
SecurityInfoFn real_security_info;
LoadLibraryExFn real_load_library;
MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
WcsdupFn real_wcsdup;

bool on() { return recording != 0; }

// Called before the real function, so a use is listed even when the call itself then fails, and
// events stand in the order the calls were begun.
void note_handle(HANDLE handle, HandleUse use, DWORD argument) {
  if (!on() || handle == NULL) return;
  std::lock_guard<std::mutex> guard(record_lock);
  if (handle == watched) handle_uses.push_back(HandleEvent{use, argument});
}

// The converted text comes from LocalAlloc and is copied before it is freed. A SID that cannot be
// converted shows as "?" so the label text keeps its shape.
std::wstring sid_text(PSID sid) {
  wchar_t *text = NULL;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

// The label ACEs of the SACL, from the ACE structures themselves.
std::wstring label_text(PSECURITY_DESCRIPTOR descriptor) {
  // A descriptor without a SACL, or with a null one, gives an empty text, the same as a SACL that
  // holds no label ACE.
  BOOL present = FALSE, defaulted = FALSE;
  PACL sacl = NULL;
  if (!GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) || !present || sacl == NULL)
    return L"";
  std::wstring text;
  for (DWORD i = 0; i < sacl->AceCount; i++) {
    ACE_HEADER *header = NULL;
    if (!GetAce(sacl, i, (void **)&header) || header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    // The SID is stored inline from SidStart on, so that member's address serves as the SID
    // pointer. An ACE with both inherit flags, no-write-up and SID S-1-16-4096 becomes
    // "ML;OICI;NW;S-1-16-4096"; several ACEs follow one another without a separator.
    SYSTEM_MANDATORY_LABEL_ACE *ace = (SYSTEM_MANDATORY_LABEL_ACE *)header;
    text += L"ML;";
    if (header->AceFlags & OBJECT_INHERIT_ACE) text += L"OI";
    if (header->AceFlags & CONTAINER_INHERIT_ACE) text += L"CI";
    text += L";";
    if (ace->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) text += L"NW";
    if (ace->Mask & SYSTEM_MANDATORY_LABEL_NO_READ_UP) text += L"NR";
    if (ace->Mask & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP) text += L"NX";
    text += L";" + sid_text((PSID)&ace->SidStart);
  }
  return text;
}

// Without a descriptor only the path is filled in and has_descriptor stays false, which tells
// "none passed" from a descriptor whose DACL text is empty.
CreatedDirectory describe_request(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
  CreatedDirectory request;
  request.path = path;
  if (attributes == NULL || attributes->lpSecurityDescriptor == NULL) return request;
  request.has_descriptor = true;
  wchar_t *text = NULL;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(attributes->lpSecurityDescriptor, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text, NULL)) {
    request.dacl = text;
    LocalFree(text);
  }
  request.label = label_text(attributes->lpSecurityDescriptor);
  return request;
}

BOOL WINAPI hooked_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
  if (on()) {
    // Described before the lock is taken, so the conversions do not hold up other hooks. Both
    // lists then grow under one lock, which keeps entry n of one matching entry n of the other.
    // The request is listed whether or not the creation succeeds.
    CreatedDirectory request = describe_request(path, attributes);
    std::lock_guard<std::mutex> guard(record_lock);
    created_directories.push_back(path);
    directory_requests.push_back(request);
  }
  return real_create_directory(path, attributes);
}

HANDLE WINAPI hooked_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE template_file) {
  OpenAction action = open_action;
  if (action != NULL && action(path, access, flags)) {
    open_action = NULL;
  }
  if (on()) {
    std::lock_guard<std::mutex> guard(record_lock);
    opened_files.push_back(OpenedFile{path, access, share, disposition, flags});
  }
  {
    std::lock_guard<std::mutex> guard(record_lock);
    size_t length = wcslen(path);
    size_t suffix = refused_suffix.size();
    if (suffix > 0 && length >= suffix && refused_suffix.compare(0, suffix, path + length - suffix) == 0) {
      refused_opens++;
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return INVALID_HANDLE_VALUE;
    }
  }
  HANDLE opened = real_create_file(path, access, share, security, disposition, flags, template_file);
  if (on() && opened != NULL && opened == watched) {
    // The system gave the watched handle's value to a new open: the watched handle is closed,
    // and what follows under that value is another object's.
    std::lock_guard<std::mutex> guard(record_lock);
    watched = NULL;
  }
  return opened;
}

// NtCreateFile as the launcher asks for it (through GetProcAddress): its opens and makes below
// a held handle are recorded as CreateFileW's are, with the root's path joined to the name and
// the CreateFileW terms for what it asked (CREATE_NEW for FILE_CREATE, OPEN_EXISTING for
// FILE_OPEN; FILE_FLAG_BACKUP_SEMANTICS for a directory, FILE_FLAG_OPEN_REPARSE_POINT), and are
// subject to the open action and the refused suffix.
typedef LONG(NTAPI *NtCreateFileFn)(PHANDLE, ACCESS_MASK, void *, void *, PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG,
                                    PVOID, ULONG);
NtCreateFileFn real_nt_create_file;

struct NtName {
  USHORT length, maximum;
  PWSTR buffer;
};
struct NtAttributes {
  ULONG size;
  HANDLE root;
  NtName *name;
};

std::wstring path_below(HANDLE root, const NtName *name) {
  std::wstring path;
  if (root != NULL) {
    wchar_t buffer[32768];
    DWORD length = GetFinalPathNameByHandleW(root, buffer, 32768, VOLUME_NAME_DOS);
    if (length > 0 && length < 32768) path.assign(buffer, length);
    if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
    path += L"\\";
  }
  if (name != NULL) path.append(name->buffer, name->length / sizeof(wchar_t));
  return path;
}

LONG NTAPI hooked_nt_create_file(PHANDLE handle, ACCESS_MASK access, void *attributes, void *status, PLARGE_INTEGER size,
                                 ULONG file_attributes, ULONG share, ULONG disposition, ULONG options, PVOID ea,
                                 ULONG ea_length) {
  const NtAttributes *object = (const NtAttributes *)attributes;
  OpenAction action = open_action;
  bool refusing = false;
  {
    std::lock_guard<std::mutex> guard(record_lock);
    refusing = !refused_suffix.empty();
  }
  // The path is composed only when something asks for it: composing allocates, and the
  // allocation counts are of the launcher's own.
  if (action == NULL && !on() && !refusing) {
    return real_nt_create_file(handle, access, attributes, status, size, file_attributes, share, disposition, options,
                               ea, ea_length);
  }
  std::wstring path = path_below(object->root, object->name);
  DWORD flags = ((options & 0x00200000) != 0 ? FILE_FLAG_OPEN_REPARSE_POINT : 0) |
                ((options & 0x00000001) != 0 ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  if (action != NULL && action(path.c_str(), access, flags)) {
    open_action = NULL;
  }
  DWORD as_disposition = disposition == 2 ? CREATE_NEW : disposition == 1 ? OPEN_EXISTING : disposition;
  if (on()) {
    std::lock_guard<std::mutex> guard(record_lock);
    opened_files.push_back(OpenedFile{path, access, share, as_disposition, flags});
  }
  {
    std::lock_guard<std::mutex> guard(record_lock);
    size_t suffix = refused_suffix.size();
    if (suffix > 0 && path.size() >= suffix && path.compare(path.size() - suffix, suffix, refused_suffix) == 0) {
      refused_opens++;
      return (LONG)0xC000011F;  // STATUS_TOO_MANY_OPENED_FILES
    }
  }
  LONG result = real_nt_create_file(handle, access, attributes, status, size, file_attributes, share, disposition,
                                    options, ea, ea_length);
  if (on() && result >= 0 && *handle == watched) {
    std::lock_guard<std::mutex> guard(record_lock);
    watched = NULL;
  }
  return result;
}

FARPROC WINAPI hooked_proc_address(HMODULE module, LPCSTR name) {
  bool by_name = ((ULONG_PTR)name >> 16) != 0;
  if (by_name && random_generator != NULL && strcmp(name, "BCryptGenRandom") == 0) {
    return (FARPROC)(void *)random_generator;
  }
  if (by_name && strcmp(name, "NtCreateFile") == 0) {
    FARPROC real = real_proc_address(module, name);
    if (real != NULL) {
      real_nt_create_file = (NtCreateFileFn)(void *)real;
      return (FARPROC)(void *)hooked_nt_create_file;
    }
    return real;
  }
  return real_proc_address(module, name);
}

HMODULE WINAPI hooked_load_library(LPCWSTR path, HANDLE file, DWORD flags) {
  DWORD code = (DWORD)refused_load_code;
  if (code != 0) {
    SetLastError(code);
    return NULL;
  }
  return real_load_library(path, file, flags);
}

BOOL WINAPI hooked_write_file(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                              LPOVERLAPPED overlapped) {
  if (on()) {
    std::lock_guard<std::mutex> guard(record_lock);
    // The size asked for is noted before the budget is checked, so writes that fail for lack of
    // budget are listed as well.
    write_sizes.push_back(size);
  }
  // The file type check keeps pipes and consoles out of the budget, so output to them still works
  // on the "full" disk.
  if (disk_budget >= 0 && GetFileType(file) == FILE_TYPE_DISK) {
    // A write that does not fit fails whole and uses up nothing. With budget 100 and 60 written, a
    // write of 50 fails (110 > 100), while a following one of 40 still passes, since 100 is not
    // past the budget.
    if (disk_written + (LONG64)size > disk_budget) {
      InterlockedIncrement(&disk_full_failures);
      if (written != NULL) *written = 0;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    // Counts the requested size before the real write runs, so a write that the system then fails
    // has still used budget.
    InterlockedExchangeAdd64(&disk_written, (LONG64)size);
  }
  return real_write_file(file, data, size, written, overlapped);
}

void note_release(PageRelease call, LPVOID start, SIZE_T length) {
  if (!on()) return;
  std::lock_guard<std::mutex> guard(record_lock);
  page_releases.push_back(ReleasedPages{call, (uintptr_t)start, length});
}

BOOL WINAPI hooked_unlock(LPVOID start, SIZE_T length) {
  note_release(RELEASE_UNLOCK, start, length);
  return real_unlock(start, length);
}

LPVOID WINAPI hooked_virtual_alloc(LPVOID start, SIZE_T length, DWORD type, DWORD protection) {
  // MEM_RESET is tested as a flag; ordinary reserve and commit calls pass through unlisted.
  if ((type & MEM_RESET) != 0) note_release(RELEASE_RESET, start, length);
  return real_virtual_alloc(start, length, type, protection);
}

void WINAPI hooked_sleep(DWORD milliseconds) {
  if (on()) {
    // The guard's scope ends before the real sleep; otherwise other threads' hooks would wait out
    // the whole duration.
    std::lock_guard<std::mutex> guard(record_lock);
    sleeps.push_back(milliseconds);
  }
  real_sleep(milliseconds);
}

BOOL WINAPI hooked_terminate(HANDLE process, UINT code) {
  note_handle(process, USE_TERMINATE, code);
  return real_terminate(process, code);
}

DWORD WINAPI hooked_wait(HANDLE handle, DWORD milliseconds) {
  note_handle(handle, USE_WAIT, milliseconds);
  return real_wait(handle, milliseconds);
}

BOOL WINAPI hooked_exit_code(HANDLE process, LPDWORD code) {
  note_handle(process, USE_EXIT_CODE, 0);
  return real_exit_code(process, code);
}

BOOL WINAPI hooked_close(HANDLE handle) {
  // Noted while the handle is still open: once closed, its value may be given to another object at
  // any moment.
  note_handle(handle, USE_CLOSE, 0);
  return real_close(handle);
}

// The text is cut to capacity - 1 units and terminated; the result is the capacity when it
// did not fit, as the system reports a truncated name.
DWORD answer_module_path(const wchar_t *path, LPWSTR buffer, DWORD capacity) {
  {
    // Capacities are collected whenever an override answers, with or without a recording, so a
    // test can see how a caller grows its buffer.
    std::lock_guard<std::mutex> guard(record_lock);
    module_path_capacities.push_back(capacity);
  }
  size_t length = wcslen(path);
  // Without this return, capacity - 1 would wrap around and there would be no room for the
  // terminator.
  if (capacity == 0) return 0;
  // For a path of 10 units, capacity 8 keeps 7 and returns 8; capacity 10 keeps 9 and returns 10,
  // because the terminator needs a unit too; capacity 11 keeps all 10 and returns 10.
  size_t kept = length < capacity ? length : capacity - 1;
  wmemcpy(buffer, path, kept);
  buffer[kept] = L'\0';
  return length < capacity ? (DWORD)length : capacity;
}

DWORD WINAPI hooked_module_name(HMODULE module, LPWSTR buffer, DWORD capacity) {
  if (own_module_path != NULL && module == NULL) return answer_module_path(own_module_path, buffer, capacity);
  return real_module_name(module, buffer, capacity);
}

// The system's rule for a process's image name: a name that does not fit fails
// (ERROR_INSUFFICIENT_BUFFER) rather than being cut.
BOOL WINAPI hooked_image_name(HANDLE process, DWORD flags, LPWSTR buffer, PDWORD size) {
  DWORD failure = marked_query_failure;
  if (failure != 0) {
    SetLastError(failure);
    return FALSE;
  }
  if (marked_module_path == NULL) return real_image_name(process, flags, buffer, size);
  {
    std::lock_guard<std::mutex> guard(record_lock);
    module_path_capacities.push_back(*size);
  }
  size_t length = wcslen(marked_module_path);
  if (length >= *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wmemcpy(buffer, marked_module_path, length + 1);
  *size = (DWORD)length;
  return TRUE;
}

// The handle's path is read before the call: a delete's disposition does not change it.
BOOL WINAPI hooked_set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID data, DWORD size) {
  if (on()) {
    FileInformationSet set;
    set.type = type;
    set.value = 0;
    if (type == FileBasicInfo && size >= sizeof(FILE_BASIC_INFO)) set.value = ((FILE_BASIC_INFO *)data)->FileAttributes;
    if (type == FileDispositionInfo && size >= 1) set.value = *(BOOLEAN *)data;
    if (type == (FILE_INFO_BY_HANDLE_CLASS)21 && size >= sizeof(DWORD)) set.value = *(DWORD *)data;  // the Ex disposition
    wchar_t path[1024];
    DWORD length = GetFinalPathNameByHandleW(file, path, 1024, FILE_NAME_NORMALIZED);
    if (length > 0 && length < 1024) set.path = path;
    std::lock_guard<std::mutex> guard(record_lock);
    information_sets.push_back(set);
  }
  return real_set_information(file, type, data, size);
}

// The thread's process is noted before the refusal, so that the test can see what became of it.
DWORD WINAPI hooked_resume(HANDLE thread) {
  DWORD code = (DWORD)refused_resume_code;
  if (code == 0) return real_resume(thread);
  refused_resume_process = GetProcessIdOfThread(thread);
  SetLastError(code);
  return (DWORD)-1;
}

// The answer's descriptor comes from LocalAlloc, as the system's does, and the owner and DACL
// pointers point into it, so the caller's LocalFree releases all of it.
DWORD WINAPI hooked_security_info(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                                  PSID *owner, PSID *group, PACL *dacl, PACL *sacl,
                                  PSECURITY_DESCRIPTOR *descriptor) {
  // Read once, so the null test and the call below use the same function.
  SecurityAnswer answer = security_answer;
  wchar_t path[1024];
  DWORD length = answer != NULL && type == SE_FILE_OBJECT
                     ? GetFinalPathNameByHandleW(handle, path, 1024, FILE_NAME_NORMALIZED)
                     : 0;
  // A length of 0 means the path was not asked for or not found, and 1024 or more that it did not
  // fit. In these cases text stays null and the real function answers.
  const wchar_t *text = length > 0 && length < 1024 ? answer(path) : NULL;
  if (text == NULL) return real_security_info(handle, type, information, owner, group, dacl, sacl, descriptor);
  PSECURITY_DESCRIPTOR made = NULL;
  // GetSecurityInfo reports errors through its return value, so the code is returned and not set
  // as last error. Text that does not parse as SDDL fails the same way as an empty one.
  if (*text == L'\0' || !ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &made, NULL))
    return ERROR_ACCESS_DENIED;
  BOOL present = FALSE, defaulted = FALSE;
  if (owner != NULL) GetSecurityDescriptorOwner(made, owner, &defaulted);
  // Group and SACL are reported as absent even if the answer's text names them.
  if (group != NULL) *group = NULL;
  if (dacl != NULL) {
    *dacl = NULL;
    // Leaves the null set above in place when the text has no DACL part.
    GetSecurityDescriptorDacl(made, &present, dacl, &defaulted);
  }
  if (sacl != NULL) *sacl = NULL;
  if (descriptor != NULL) *descriptor = made;
  else LocalFree(made);
  return ERROR_SUCCESS;
}

// The allocation hooks only count: they must not allocate or lock themselves.
void *__cdecl hooked_malloc(size_t size) {
  // An interlocked counter needs no lock and no memory. The request is counted before it is tried,
  // so a failed allocation counts as well.
  if (counting) InterlockedIncrement(&allocations);
  return real_malloc(size);
}
void *__cdecl hooked_calloc(size_t count, size_t size) {
  if (counting) InterlockedIncrement(&allocations);
  return real_calloc(count, size);
}
void *__cdecl hooked_realloc(void *block, size_t size) {
  if (counting) InterlockedIncrement(&allocations);
  return real_realloc(block, size);
}
wchar_t *__cdecl hooked_wcsdup(const wchar_t *text) {
  // Needs its own hook because the allocation inside _wcsdup happens within the runtime library
  // and does not pass through this program's import table.
  if (counting) InterlockedIncrement(&allocations);
  return real_wcsdup(text);
}

// Replaces every slot importing function (by name, from any library) with replacement and
// returns what the first slot held, or null when there is none.
void *patch_import(const char *function, void *replacement) {
  // The base of the running program's own image. The offsets in its headers are relative to it,
  // and only this module's table is changed: calls made by other loaded libraries go straight to
  // the system.
  BYTE *base = (BYTE *)GetModuleHandleW(NULL);
  IMAGE_NT_HEADERS *headers = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
  IMAGE_DATA_DIRECTORY directory =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  void *original = NULL;
  for (IMAGE_IMPORT_DESCRIPTOR *library = (IMAGE_IMPORT_DESCRIPTOR *)(base + directory.VirtualAddress);
       library->Name != 0; library++) {
    // At load time the FirstThunk slots are overwritten with function addresses, while
    // OriginalFirstThunk keeps the names. The two tables run in parallel, so they are walked in
    // step: name n belongs to slot n.
    DWORD name_table = library->OriginalFirstThunk ? library->OriginalFirstThunk : library->FirstThunk;
    IMAGE_THUNK_DATA *names = (IMAGE_THUNK_DATA *)(base + name_table);
    IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; names++, slots++) {
      // An import by ordinal has no name entry, and its value is not an offset that could be
      // followed.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      IMAGE_IMPORT_BY_NAME *entry = (IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
      if (strcmp((const char *)entry->Name, function) != 0) continue;
      DWORD protection = 0;
      // The table may be read-only once the program is loaded, so the slot is made writable for
      // the change and gets its former protection back afterwards.
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
      // The search goes on after a match, since the function may be imported under more than one
      // library entry, but only the first address is kept.
      if (original == NULL) original = (void *)slots->u1.Function;
      slots->u1.Function = (ULONG_PTR)replacement;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
    }
  }
  return original;
}

// The slots change before *real is set, so installation belongs at a point where no other thread
// is calling these functions. False means that no slot imports the function, and then its hook is
// not reached through the table either.
template <typename F>
bool patch(F *real, const char *function, F replacement) {
  *real = (F)patch_import(function, (void *)replacement);
  return *real != NULL;
}

}  // namespace

bool install_import_hooks(void) {
  static bool installed = false;
  static bool complete = false;
  if (installed) return complete;
  installed = true;
  complete = patch(&real_create_directory, "CreateDirectoryW", hooked_create_directory) &
             patch(&real_create_file, "CreateFileW", hooked_create_file) &
             patch(&real_proc_address, "GetProcAddress", hooked_proc_address) &
             patch(&real_write_file, "WriteFile", hooked_write_file) &
             patch(&real_sleep, "Sleep", hooked_sleep) &
             patch(&real_unlock, "VirtualUnlock", hooked_unlock) &
             patch(&real_virtual_alloc, "VirtualAlloc", hooked_virtual_alloc) &
             patch(&real_terminate, "TerminateProcess", hooked_terminate) &
             patch(&real_wait, "WaitForSingleObject", hooked_wait) &
             patch(&real_exit_code, "GetExitCodeProcess", hooked_exit_code) &
             patch(&real_close, "CloseHandle", hooked_close) &
             patch(&real_module_name, "GetModuleFileNameW", hooked_module_name) &
             patch(&real_image_name, "QueryFullProcessImageNameW", hooked_image_name) &
             patch(&real_resume, "ResumeThread", hooked_resume) &
             patch(&real_set_information, "SetFileInformationByHandle", hooked_set_information) &
             patch(&real_security_info, "GetSecurityInfo", hooked_security_info) &
             patch(&real_load_library, "LoadLibraryExW", hooked_load_library) &
             patch(&real_malloc, "malloc", hooked_malloc) &
             patch(&real_calloc, "calloc", hooked_calloc) &
             patch(&real_realloc, "realloc", hooked_realloc) &
             patch(&real_wcsdup, "_wcsdup", hooked_wcsdup);
  return complete;
}

void start_recording(HANDLE watched_handle) {
  std::lock_guard<std::mutex> guard(record_lock);
  created_directories.clear();
  directory_requests.clear();
  opened_files.clear();
  write_sizes.clear();
  page_releases.clear();
  sleeps.clear();
  handle_uses.clear();
  information_sets.clear();
  watched = watched_handle;
  InterlockedExchange(&recording, 1);
}

// The lists stay readable until the next start_recording. A hook that had already passed its check
// may still add one entry.
void stop_recording(void) { InterlockedExchange(&recording, 0); }

void set_module_path_override(const wchar_t *own, const wchar_t *marked) {
  std::lock_guard<std::mutex> guard(record_lock);
  own_module_path = own;
  marked_module_path = marked;
  // Lifting the override with nulls empties this list too, so a test reads the capacities first.
  module_path_capacities.clear();
}

void set_marked_image_query_failure(DWORD code) { marked_query_failure = code; }

void set_refused_resume(DWORD code) {
  refused_resume_process = 0;
  InterlockedExchange(&refused_resume_code, (LONG)code);
}

DWORD refused_resume_process_id(void) { return refused_resume_process; }

std::vector<DWORD> recorded_module_path_capacities(void) {
  std::lock_guard<std::mutex> guard(record_lock);
  return module_path_capacities;
}

void set_security_answer(SecurityAnswer answer) { security_answer = answer; }

long set_refused_open(const std::wstring &suffix) {
  std::lock_guard<std::mutex> guard(record_lock);
  long refused = refused_opens;
  refused_opens = 0;
  refused_suffix = suffix;
  return refused;
}

void set_open_action(OpenAction action) { open_action = action; }

void set_refused_library_load(DWORD code) { InterlockedExchange(&refused_load_code, (LONG)code); }

long set_disk_budget(long long budget) {
  // The failures are collected and the written bytes zeroed before the new budget is stored, so
  // the new budget starts from nothing.
  long failures = InterlockedExchange(&disk_full_failures, 0);
  InterlockedExchange64(&disk_written, 0);
  InterlockedExchange64(&disk_budget, budget);
  return failures;
}

void start_counting_allocations(void) {
  // Zeroed before the flag goes up, so no counted allocation is lost.
  allocations = 0;
  InterlockedExchange(&counting, 1);
}

long stop_counting_allocations(void) {
  // Switched off before the count is read, so building the caller's checks on the result adds
  // nothing to it.
  InterlockedExchange(&counting, 0);
  return allocations;
}

std::vector<std::wstring> recorded_created_directories(void) {
  // The result is copied under the lock, as in the other recorded_ functions, so it can be taken
  // during a recording and does not change afterwards.
  std::lock_guard<std::mutex> guard(record_lock);
  return created_directories;
}
std::vector<DWORD> recorded_write_sizes(void) {
  std::lock_guard<std::mutex> guard(record_lock);
  return write_sizes;
}
std::vector<ReleasedPages> recorded_page_releases(void) {
  std::lock_guard<std::mutex> guard(record_lock);
  return page_releases;
}
std::vector<DWORD> recorded_sleeps(void) {
  std::lock_guard<std::mutex> guard(record_lock);
  return sleeps;
}
std::vector<HandleEvent> recorded_handle_uses(void) {
  std::lock_guard<std::mutex> guard(record_lock);
  return handle_uses;
}

std::vector<CreatedDirectory> recorded_directory_requests(void) {
  std::lock_guard<std::mutex> guard(record_lock);
  return directory_requests;
}
std::vector<FileInformationSet> recorded_information_sets(void) {
  std::lock_guard<std::mutex> guard(record_lock);
  return information_sets;
}
std::vector<OpenedFile> recorded_opened_files(void) {
  std::lock_guard<std::mutex> guard(record_lock);
  return opened_files;
}
void set_random_generator_override(RandomGenerator generator) { random_generator = generator; }
