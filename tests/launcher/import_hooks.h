#pragma once
// A seam for the tests: the launcher is linked statically into the test program, so every Win32
// and C runtime function it calls goes through this program's import address table. Patching
// a slot there lets a test observe the calls (arguments, count, order) while the original
// function still does the work. Nothing in the launcher knows about it.
//
// Observed:
//   CreateDirectoryW  paths passed, and the security descriptor passed (see CreatedDirectory)
//   CreateFileW       paths, share modes and flags passed; opens of a path chosen by the test
//                     fail as with a full handle table; an action of the test's runs first
//   WriteFile         byte counts requested; writes to disk files fail as on a full disk once
//                     a budget chosen by the test is spent
//   Sleep             durations
//   TerminateProcess, WaitForSingleObject, GetExitCodeProcess, CloseHandle
//                     uses of one handle chosen by the test, in order
//   GetModuleFileNameW (own module), QueryFullProcessImageNameW
//                     answered with a path chosen by the test while one is set, with each
//                     one's rule for a name that does not fit; the capacities asked for are
//                     recorded; the image query fails with a code chosen by the test while
//                     one is set (as where a process's queries are refused)
//   ResumeThread      fails with a code chosen by the test while one is set
//   SetFileInformationByHandle
//                     the handle's final path, the class and the first value asked for
//   GetProcAddress    for "BCryptGenRandom", answered with a function chosen by the test while
//                     one is set; for "NtCreateFile", answered with a wrapper that records and
//                     refuses its opens as CreateFileW's (the root handle's path joined to the
//                     name, the disposition and flags in CreateFileW's terms)
//   GetSecurityInfo   answered for files and directories by a function chosen by the test while
//                     one is set (Wine keeps no descriptors on files to read back)
//   LoadLibraryExW    fails with a code chosen by the test while one is set (a load the system
//                     refuses, as code integrity or app control does)
//   VirtualUnlock, VirtualAlloc with MEM_RESET
//                     the ranges passed (the ways pages are let go of)
//   malloc, calloc, realloc, _wcsdup
//                     heap allocations made by code in this program (counted apart from the
//                     rest: the recording itself allocates)
#include <windows.h>

#include <string>
#include <vector>

// Patches the slots once per process; true when every function was found in the table.
bool install_import_hooks(void);

enum HandleUse { USE_WAIT, USE_TERMINATE, USE_EXIT_CODE, USE_CLOSE };

struct HandleEvent {
  HandleUse use;
  DWORD argument;  // the time-out of a wait, the exit code of a termination
};

// Starts a recording from nothing. Handle uses are recorded only for watched_handle, until a
// CreateFileW returns the same value (the handle was closed and its value reused).
void start_recording(HANDLE watched_handle = NULL);
void stop_recording(void);

std::vector<std::wstring> recorded_created_directories(void);

// A CreateDirectoryW call with what its security attributes asked for. Wine keeps no security
// descriptors on files, so this is where the launcher's request can be seen.
struct CreatedDirectory {
  std::wstring path;
  bool has_descriptor = false;
  std::wstring dacl;   // the DACL as SDDL text ("D:P(A;OICI;FA;;;SY)...")
  std::wstring label;  // the mandatory label ACEs, "ML;<OI><CI>;<NW NR NX>;<SID>" each, from
                       // the ACE itself (Wine's SDDL writer has no name for the label type)
};
std::vector<CreatedDirectory> recorded_directory_requests(void);

struct OpenedFile {
  std::wstring path;
  DWORD access;
  DWORD share_mode;
  DWORD disposition;
  DWORD flags;
};
std::vector<OpenedFile> recorded_opened_files(void);

// A SetFileInformationByHandle call: the handle's final path (\\?\ form, empty when it cannot
// be read) and what was asked: the class and its value (FileBasicInfo: the attributes;
// FileDispositionInfo: DeleteFile; the Ex disposition, class 21: its flags; others: 0).
struct FileInformationSet {
  std::wstring path;
  FILE_INFO_BY_HANDLE_CLASS type;
  DWORD value;
};
std::vector<FileInformationSet> recorded_information_sets(void);

// While set (not null), GetProcAddress(..., "BCryptGenRandom") returns generator.
typedef LONG(WINAPI *RandomGenerator)(void *, unsigned char *, ULONG, ULONG);
void set_random_generator_override(RandomGenerator generator);
std::vector<DWORD> recorded_write_sizes(void);

// While budget is not negative, a WriteFile to a disk file that would take the bytes written
// to disk files since this call past budget writes nothing and fails with ERROR_DISK_FULL, as
// on a disk that has filled; a negative budget lifts the limit. Returns how many writes failed
// so under the budget that was set before (0 when none was).
long set_disk_budget(long long budget);

// While suffix is not empty, a CreateFileW of a path that ends with it opens nothing and fails
// with ERROR_TOO_MANY_OPEN_FILES, as when the handle table is full; an empty suffix lifts it.
// Returns how many opens were refused so under the suffix set before.
long set_refused_open(const std::wstring &suffix);

// While set (not null), action runs before every CreateFileW (on the calling thread, before the
// open is recorded) with its path, access and flags, until it returns true: then it is cleared.
// It stands in for another process acting at that very moment.
typedef bool (*OpenAction)(const wchar_t *path, DWORD access, DWORD flags);
void set_open_action(OpenAction action);

// While code is not 0, every LoadLibraryExW loads nothing and fails with code; 0 lifts it.
void set_refused_library_load(DWORD code);

enum PageRelease { RELEASE_UNLOCK, RELEASE_RESET };
struct ReleasedPages {
  PageRelease call;
  uintptr_t start;
  size_t length;
};
std::vector<ReleasedPages> recorded_page_releases(void);
std::vector<DWORD> recorded_sleeps(void);
std::vector<HandleEvent> recorded_handle_uses(void);

// While set (not null), GetModuleFileNameW for the own module reports own (truncated as the
// system does when the buffer is too small) and QueryFullProcessImageNameW for any process
// reports marked (failing with ERROR_INSUFFICIENT_BUFFER when it does not fit). Nulls restore
// the real answers.
void set_module_path_override(const wchar_t *own, const wchar_t *marked);

// While code is not 0, every QueryFullProcessImageNameW fails with code; 0 lifts it.
void set_marked_image_query_failure(DWORD code);

// While code is not 0, every ResumeThread resumes nothing and fails with code; 0 lifts it.
// refused_resume_process_id gives the process of the last thread refused so since the call (0
// for none).
void set_refused_resume(DWORD code);
DWORD refused_resume_process_id(void);
std::vector<DWORD> recorded_module_path_capacities(void);

// While set (not null), GetSecurityInfo on a file handle asks answer with the handle's final
// path (\\?\ form): SDDL text with an owner and a DACL ("O:BAD:P(A;;FA;;;SY)") is what the
// call reports, an empty text makes it fail with ERROR_ACCESS_DENIED, null leaves it to the
// system.
typedef const wchar_t *(*SecurityAnswer)(const std::wstring &path);
void set_security_answer(SecurityAnswer answer);

// Counts the heap allocations made through this program's imports between the two calls.
void start_counting_allocations(void);
long stop_counting_allocations(void);
