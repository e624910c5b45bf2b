// ombrix_bench.exe: the Windows side of the benchmarks. Built with the launcher's compile flags
// and linked against ombrix_launcher, so the reader, the entry walk and the extraction run are
// the launcher's own code, not copies.
//
//   ombrix_bench decode  BLOCK        decode floor: the payload reader and the entry walk, the
//                                     same read sizes as the extraction run, no file written
//   ombrix_bench write   BLOCK DIR    write floor: the same files below DIR, the same directory
//                                     walk, CreateFileW/WriteFile/CloseHandle calls and 32,768-
//                                     byte chunks, written from memory (decoded before timing)
//   ombrix_bench extract BLOCK DIR [--cleanup | --unchecked-delete | --session-window |
//                        --progress-window]
//                                     the launcher's extraction phase: open_payload_block,
//                                     unpack_into_target_directory, close_payload, target DIR;
//                                     then, timed on its own, the launcher's clean-up, or the
//                                     delete floor: a walk by path with FindFirstFileExW,
//                                     DeleteFileW and RemoveDirectoryW that checks nothing (it
//                                     would follow links out of the tree: never for the launcher).
//                                     --session-window / --progress-window: the parent's window
//                                     thread runs beside it, as in the exe packed with and without
//                                     --no-progress-window (start_parent_windows, then
//                                     note_unpack_finished; the session window alone is made
//                                     only once a child runs, which none does here);
//                                     progress_window_shown tells whether the progress window
//                                     was up at the end (it needs a display)
//   ombrix_bench cache-check EXE ENTRY
//                                     the verified cache's check on its own: the cache table of
//                                     the packed EXE (found through its placement record) against
//                                     the entry folder ENTRY, as a start checks and holds it
//                                     (descriptors not asked for: Wine keeps none)
//   ombrix_bench idle [MS]            a process that does nothing (sleeps MS milliseconds): the
//                                     Wine baseline for process start and memory
//   ombrix_bench spawn [--env N=V]... [--memory] [--runs N] [--warmup N] -- EXE [ARGS...]
//                                     starts EXE (a packed launcher) and times it from
//                                     CreateProcessW to its end; --memory polls the process's
//                                     memory counters every 2 ms instead (no timing then)
//
// Built as ombrix_bench_split.exe (OMBRIX_BENCH_SPLIT), the extract mode also reports how its
// time divides: the linker routes the launcher's calls of read_payload (made from other objects
// than the reader's) through the counter below (--wrap); the rest is directories, file
// creation, writing and closing.
//
// BLOCK is a payload block as the packer writes it (header, frame, trailer), read into memory
// before anything is timed: the launcher's payload section is mapped from the exe, which is in
// the page cache in every run, so the launcher too reads its payload from memory. One measurement per process,
// so every run starts cold like the launcher (empty created-directory list, fresh decoder).
// Output: "key=value" lines on standard output; times from QueryPerformanceCounter, seconds.
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "launcher/cache/cache_verify.h"
#include "launcher/held/tree_delete.h"
#include "launcher/per_run/cleanup.h"
#include "launcher/per_run/per_run.h"
#include "launcher/per_run/target_directory.h"
#include "common/command_line.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/unpack/parent_folders.h"
#include "launcher/unpack/unpack.h"
#include "launcher/windows/parent_windows.h"
#include "common/wide_buffer.h"
#include "payload/cache_table.h"
#include "payload/entry_stream.h"
#include "payload/payload_placement.h"
#include "payload/payload_reader.h"

extern "C" {
// Arguments are paths: no wildcard expansion by the runtime.
int _dowildcard = 0;
}

static LONGLONG counter_now(void) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

static LONGLONG counter_frequency(void) {
  static LARGE_INTEGER frequency;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

static double now_seconds(void) { return (double)counter_now() / (double)counter_frequency(); }

// The target directory the launcher's phases work on: directory's absolute form.
static void set_target_directory(const wchar_t *directory) {
  DWORD length = GetFullPathNameW(directory, PATH_CAPACITY, launcher_state.target_directory, NULL);
  if (length == 0 || length >= PATH_CAPACITY) {
    fprintf(stderr, "bench: no absolute form of the target directory\n");
    exit(1);
  }
}

#ifdef OMBRIX_BENCH_SPLIT
static LONGLONG read_counter, read_calls;

extern "C" void __real_read_payload(void *destination, uint64_t count);
extern "C" void __wrap_read_payload(void *destination, uint64_t count) {
  LONGLONG start = counter_now();
  __real_read_payload(destination, count);
  read_counter += counter_now() - start;
  read_calls++;
}

static void print_split(void) {
  printf("split_read_payload_s=%.6f\nsplit_read_payload_calls=%lld\n",
         (double)read_counter / (double)counter_frequency(), (long long)read_calls);
}
#else
static void print_split(void) {}
#endif

static void print_own_memory(const char *prefix) {
  PROCESS_MEMORY_COUNTERS_EX counters;
  ZeroMemory(&counters, sizeof counters);
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS *)&counters,
                               sizeof counters)) {
    printf("%s_memory_error=%lu\n", prefix, GetLastError());
    return;
  }
  printf("%s_peak_working_set=%llu\n%s_working_set=%llu\n%s_peak_pagefile=%llu\n%s_private=%llu\n",
         prefix, (unsigned long long)counters.PeakWorkingSetSize, prefix,
         (unsigned long long)counters.WorkingSetSize, prefix,
         (unsigned long long)counters.PeakPagefileUsage, prefix,
         (unsigned long long)counters.PrivateUsage);
}

static void fail(const char *what, const wchar_t *path) {
  fprintf(stderr, "ombrix_bench: %s '%ls' (error %lu)\n", what, path ? path : L"", GetLastError());
  exit(3);
}

// The whole block, read and touched before timing.
static unsigned char *read_block(const wchar_t *path, unsigned long long *size) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open", path);
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length)) fail("cannot size", path);
  unsigned long long total = (unsigned long long)length.QuadPart;
  unsigned char *block = (unsigned char *)malloc((size_t)total + 1);
  if (block == NULL) fail("out of memory for", path);
  unsigned long long done = 0;
  while (done < total) {
    unsigned long long left = total - done;
    DWORD want = left > (1u << 24) ? (1u << 24) : (DWORD)left;
    DWORD got = 0;
    if (!ReadFile(file, block + done, want, &got, NULL) || got == 0) fail("cannot read", path);
    done += got;
  }
  CloseHandle(file);
  *size = done;
  return block;
}

// Decode floor: the entry walk of the extraction run (names a unit at a time, an 8-byte size,
// content in reads of at most 32,768 bytes into a chunk buffer, the frame's end checked after
// the end marker) without any file system call.
static int run_decode(const wchar_t *block_path) {
  unsigned long long block_size = 0;
  const unsigned char *block = read_block(block_path, &block_size);
  static unsigned char chunk[WRITE_CHUNK_SIZE];
  static wchar_t name[ENTRY_NAME_CAPACITY];
  unsigned long long files = 0, bytes = 0;
  print_own_memory("before");
  double start = now_seconds();
  open_payload_block(block, block_size);
  while (read_entry_name(name)) {
    uint64_t size = read_entry_size();
    files++;
    bytes += size;
    while (size > 0) {
      uint64_t piece = size < (uint64_t)WRITE_CHUNK_SIZE ? size : (uint64_t)WRITE_CHUNK_SIZE;
      read_payload(chunk, piece);
      size -= piece;
    }
  }
  finish_payload();
  close_payload();
  double elapsed = now_seconds() - start;
  printf("decode_s=%.6f\nfiles=%llu\ncontent_bytes=%llu\nblock_bytes=%llu\n", elapsed, files, bytes,
         block_size);
  print_own_memory("after");
  return 0;
}

struct MemoryEntry {
  size_t name_offset;  // in units, into the name pool
  const unsigned char *content;
  uint64_t size;
};

// Write floor. Before timing: the whole entry stream is decoded into memory and split into
// entries. Timed: for each entry the path the extraction run composes, its directory walk
// (ensure_parent_directories, the launcher's own), then CreateFileW with the same arguments,
// WriteFile in pieces of at most 32,768 bytes straight from memory, CloseHandle.
static int run_write(const wchar_t *block_path, const wchar_t *directory) {
  unsigned long long block_size = 0;
  unsigned char *block = read_block(block_path, &block_size);
  unsigned long long stream_size =
      ZSTD_getFrameContentSize(block + PAYLOAD_HEADER_SIZE, block_size - PAYLOAD_HEADER_SIZE);
  if (stream_size == ZSTD_CONTENTSIZE_UNKNOWN || stream_size == ZSTD_CONTENTSIZE_ERROR) {
    fprintf(stderr, "ombrix_bench: the frame does not state its content size\n");
    return 3;
  }
  unsigned char *stream = (unsigned char *)malloc((size_t)stream_size);
  if (stream == NULL) fail("out of memory for the stream of", block_path);
  open_payload_block(block, block_size);
  read_payload(stream, stream_size);
  finish_payload();
  close_payload();
  free(block);

  size_t capacity = 1024, count = 0, pool_used = 0, pool_capacity = 1 << 20;
  MemoryEntry *entries = (MemoryEntry *)malloc(capacity * sizeof *entries);
  wchar_t *pool = (wchar_t *)malloc(pool_capacity * sizeof *pool);
  if (entries == NULL || pool == NULL) fail("out of memory for the entries of", block_path);
  const unsigned char *p = stream, *end = stream + stream_size;
  for (;;) {
    if (p + 2 > end) fail("entry stream ends early in", block_path);
    if (p[0] == 0 && p[1] == 0) break;
    if (count == capacity) {
      capacity *= 2;
      entries = (MemoryEntry *)realloc(entries, capacity * sizeof *entries);
      if (entries == NULL) fail("out of memory for the entries of", block_path);
    }
    entries[count].name_offset = pool_used;
    for (;;) {
      if (pool_used + 1 >= pool_capacity) {
        pool_capacity *= 2;
        pool = (wchar_t *)realloc(pool, pool_capacity * sizeof *pool);
        if (pool == NULL) fail("out of memory for the names of", block_path);
      }
      wchar_t unit = (wchar_t)(p[0] | (p[1] << 8));
      p += 2;
      pool[pool_used++] = unit;
      if (unit == 0) break;
    }
    uint64_t size = 0;
    for (int i = 7; i >= 0; i--) size = (size << 8) | p[i];
    p += 8;
    entries[count].content = p;
    entries[count].size = size;
    p += size;
    count++;
  }

  set_target_directory(directory);
  static wchar_t entry_path[PATH_CAPACITY];
  unsigned long long bytes = 0;
  print_own_memory("before");
  double start = now_seconds();
  for (size_t i = 0; i < count; i++) {
    bounded_copy(entry_path, PATH_CAPACITY, launcher_state.target_directory);
    bounded_append(entry_path, PATH_CAPACITY, L"\\");
    bounded_append(entry_path, PATH_CAPACITY, pool + entries[i].name_offset);
    ensure_parent_directories(entry_path);
    HANDLE file = CreateFileW(entry_path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL,
                              CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) fail("cannot create", entry_path);
    const unsigned char *content = entries[i].content;
    uint64_t size = entries[i].size;
    while (size > 0) {
      DWORD piece = size < (uint64_t)WRITE_CHUNK_SIZE ? (DWORD)size : (DWORD)WRITE_CHUNK_SIZE;
      DWORD written = 0;
      if (!WriteFile(file, content, piece, &written, NULL)) fail("cannot write", entry_path);
      content += piece;
      size -= piece;
    }
    CloseHandle(file);
    bytes += entries[i].size;
  }
  double elapsed = now_seconds() - start;
  printf("write_s=%.6f\nfiles=%llu\ncontent_bytes=%llu\n", elapsed, (unsigned long long)count, bytes);
  return 0;
}

// The delete floor: fewest calls per entry a Windows program can delete a tree with (one
// listing per directory, DeleteFileW per file, RemoveDirectoryW per directory), nothing
// checked. path holds the directory (length units, \\?\ form) and is cut back on return.
static void delete_unchecked(wchar_t *path, size_t length, size_t capacity) {
  if (length + 3 >= capacity) return;
  wcscpy(path + length, L"\\*");
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, NULL,
                                    FIND_FIRST_EX_LARGE_FETCH);
  path[length] = L'\0';
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t *name = found.cFileName;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    size_t name_length = wcslen(name);
    if (length + 1 + name_length >= capacity) continue;
    path[length] = L'\\';
    wmemcpy(path + length + 1, name, name_length + 1);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      delete_unchecked(path, length + 1 + name_length, capacity);
      RemoveDirectoryW(path);
    } else {
      DeleteFileW(path);
    }
    path[length] = L'\0';
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
}

enum AfterExtraction { KEEP_TREE, CLEAN_UP, DELETE_UNCHECKED, SESSION_WINDOW, PROGRESS_WINDOW };

// The longest \\?\ path, with its terminating zero.
static const size_t LONG_PATH_UNITS = 32768;

// "<kind>_s=<seconds>" and "<kind>_left=<1 when the target directory is still there>".
static void print_delete_result(const char *kind, double elapsed) {
  DWORD left = GetFileAttributesW(launcher_state.target_directory);
  printf("%s_s=%.6f\n%s_left=%d\n", kind, elapsed, kind, left != INVALID_FILE_ATTRIBUTES ? 1 : 0);
}

// The launcher's extraction phase on the same block: what launcher_main does from
// open_payload to the end marker, plus close_payload (the first step of the child launch).
static int run_extract(const wchar_t *block_path, const wchar_t *directory, AfterExtraction after) {
  unsigned long long block_size = 0;
  const unsigned char *block = read_block(block_path, &block_size);
  set_target_directory(directory);
  print_own_memory("before");
  double start = now_seconds();
  open_payload_block(block, block_size);
  if (after == SESSION_WINDOW || after == PROGRESS_WINDOW) {
    start_parent_windows(after == PROGRESS_WINDOW, payload_stream_size(), end_run_for_system_shutdown);
  }
  InterlockedExchange(&launcher_state.extraction_started, 1);
  unpack_into_target_directory(NULL);
  note_unpack_finished();
  close_payload();
  double elapsed = now_seconds() - start;
  printf("extract_s=%.6f\n", elapsed);
  if (after == SESSION_WINDOW || after == PROGRESS_WINDOW) {
    HWND shown = FindWindowW(PROGRESS_WINDOW_CLASS, NULL);
    printf("progress_window_shown=%d\n", shown != NULL && IsWindowVisible(shown) ? 1 : 0);
    end_parent_windows();
  }
  print_split();
  print_own_memory("after");
  if (after == CLEAN_UP) {
    // The parent's clean-up on the tree it has just written, as launch_child_and_wait calls it
    // once the child has ended (no child registered: only the delete and its check).
    start = now_seconds();
    cleanup_target();
    elapsed = now_seconds() - start;
    print_delete_result("cleanup", elapsed);
  } else if (after == DELETE_UNCHECKED) {
    static wchar_t path[LONG_PATH_UNITS];
    release_target_directory();  // the run's hold on it, as the clean-up lets it go first
    start = now_seconds();
    compose_long_path(path, LONG_PATH_UNITS, launcher_state.target_directory);
    delete_unchecked(path, wcslen(path), LONG_PATH_UNITS);
    RemoveDirectoryW(path);
    print_delete_result("unchecked_delete", now_seconds() - start);
  }
  return 0;
}

struct Peaks {
  unsigned long long peak_working_set, peak_pagefile, private_usage, polls, errors;
};

static void poll_memory(HANDLE process, Peaks *peaks) {
  PROCESS_MEMORY_COUNTERS_EX counters;
  ZeroMemory(&counters, sizeof counters);
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS *)&counters, sizeof counters)) {
    peaks->errors++;
    return;
  }
  peaks->polls++;
  if (counters.PeakWorkingSetSize > peaks->peak_working_set) peaks->peak_working_set = counters.PeakWorkingSetSize;
  if (counters.PeakPagefileUsage > peaks->peak_pagefile) peaks->peak_pagefile = counters.PeakPagefileUsage;
  if (counters.PrivateUsage > peaks->private_usage) peaks->private_usage = counters.PrivateUsage;
}

static int run_spawn(int argc, wchar_t **argv) {
  bool memory = false;
  int runs = 1, warmup = 0, i = 2;
  for (; i < argc; i++) {
    if (wcscmp(argv[i], L"--") == 0) {
      i++;
      break;
    } else if (wcscmp(argv[i], L"--memory") == 0) {
      memory = true;
    } else if (wcscmp(argv[i], L"--runs") == 0 && i + 1 < argc) {
      runs = _wtoi(argv[++i]);
    } else if (wcscmp(argv[i], L"--warmup") == 0 && i + 1 < argc) {
      warmup = _wtoi(argv[++i]);
    } else if (wcscmp(argv[i], L"--env") == 0 && i + 1 < argc) {
      wchar_t *pair = argv[++i];
      wchar_t *equals = wcschr(pair, L'=');
      if (equals == NULL) return 124;
      *equals = 0;
      SetEnvironmentVariableW(pair, equals + 1);
    } else {
      fprintf(stderr, "ombrix_bench: unknown spawn option '%ls'\n", argv[i]);
      return 124;
    }
  }
  if (i >= argc) return 124;
  static wchar_t line[COMMAND_LINE_CAPACITY];
  for (int a = i; a < argc; a++) {
    if (a > i) bounded_append(line, COMMAND_LINE_CAPACITY, L" ");
    append_command_line_element(line, COMMAND_LINE_CAPACITY, argv[a]);
  }
  static wchar_t copy[COMMAND_LINE_CAPACITY];
  for (int run = 0; run < warmup + runs; run++) {
    bounded_copy(copy, COMMAND_LINE_CAPACITY, line);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    Peaks peaks;
    ZeroMemory(&peaks, sizeof peaks);
    LONGLONG start = counter_now();
    if (!CreateProcessW(NULL, copy, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
      fail("cannot start", argv[i]);
    if (memory) {
      while (WaitForSingleObject(process.hProcess, 2) == WAIT_TIMEOUT) poll_memory(process.hProcess, &peaks);
    } else {
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    LONGLONG end = counter_now();
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const char *kind = run < warmup ? "warmup" : "run";
    if (memory) {
      printf("%s parent_peak_working_set=%llu parent_peak_pagefile=%llu parent_private=%llu polls=%llu "
             "poll_errors=%llu exit=0x%08lx\n",
             kind, peaks.peak_working_set, peaks.peak_pagefile, peaks.private_usage, peaks.polls,
             peaks.errors, status);
    } else {
      printf("%s e2e_s=%.6f exit=0x%08lx start_qpc=%lld end_qpc=%lld qpc_frequency=%lld\n", kind,
             (double)(end - start) / (double)counter_frequency(), status, (long long)start,
             (long long)end, (long long)counter_frequency());
    }
    fflush(stdout);
    if (status != 0) return 4;
  }
  return 0;
}

// The table's bytes inside the exe file: the placement record gives its RVA, the section
// headers the file offset.
static const unsigned char *find_cache_table(const unsigned char *exe, unsigned long long size, uint32_t *table_size) {
  static const unsigned char signature[16] = OMBRIX_PLACEMENT_SIGNATURE;
  for (unsigned long long at = 0; at + sizeof(PayloadPlacement) <= size; at++) {
    if (memcmp(exe + at, signature, sizeof signature) != 0) continue;
    PayloadPlacement placement;
    memcpy(&placement, exe + at, sizeof placement);
    if (placement.cache_table_rva == 0) continue;
    const IMAGE_NT_HEADERS64 *headers = (const IMAGE_NT_HEADERS64 *)(exe + ((const IMAGE_DOS_HEADER *)exe)->e_lfanew);
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(headers);
    for (int i = 0; i < headers->FileHeader.NumberOfSections; i++, section++) {
      uint32_t rva = placement.cache_table_rva;
      if (rva >= section->VirtualAddress && rva - section->VirtualAddress < section->SizeOfRawData) {
        *table_size = placement.cache_table_size;
        return exe + section->PointerToRawData + (rva - section->VirtualAddress);
      }
    }
  }
  return NULL;
}

static int run_cache_check(const wchar_t *exe_path, const wchar_t *entry) {
  unsigned long long size = 0;
  unsigned char *exe = read_block(exe_path, &size);
  uint32_t table_size = 0;
  const unsigned char *bytes = find_cache_table(exe, size, &table_size);
  CacheTable table;
  if (bytes == NULL || !parse_cache_table(bytes, table_size, &table)) fail("no cache table in", exe_path);
  unsigned long long content = 0;
  uint32_t offset = 0;
  CacheRecord record;
  while (next_cache_record(&table, &offset, &record)) content += record.size;
  CacheCheckRequest request = {&table, entry, DESCRIPTORS_NOT_KEPT, NULL, false};
  double start = now_seconds();
  CacheEntryState state = check_cache_entry(&request);
  double elapsed = now_seconds() - start;
  // An entry that cannot be held for want of handles (Wine's open-file limit) is timed up to
  // the refused open and reported as not held.
  if (state != CACHE_ENTRY_MATCHES && state != CACHE_ENTRY_NOT_HELD) fail("the entry does not match", entry);
  printf("check_s=%.6f files=%u content_bytes=%llu light=%d held=%d\n", elapsed, table.entry_count, content,
         table.check == CACHE_CHECK_LIGHT ? 1 : 0, state == CACHE_ENTRY_MATCHES ? 1 : 0);
  print_own_memory("after");
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  if (argc >= 4 && wcscmp(argv[1], L"cache-check") == 0) return run_cache_check(argv[2], argv[3]);
  if (argc >= 3 && wcscmp(argv[1], L"decode") == 0) return run_decode(argv[2]);
  if (argc >= 4 && wcscmp(argv[1], L"write") == 0) return run_write(argv[2], argv[3]);
  if (argc >= 4 && wcscmp(argv[1], L"extract") == 0) {
    AfterExtraction after = KEEP_TREE;
    if (argc >= 5 && wcscmp(argv[4], L"--cleanup") == 0) after = CLEAN_UP;
    if (argc >= 5 && wcscmp(argv[4], L"--unchecked-delete") == 0) after = DELETE_UNCHECKED;
    if (argc >= 5 && wcscmp(argv[4], L"--session-window") == 0) after = SESSION_WINDOW;
    if (argc >= 5 && wcscmp(argv[4], L"--progress-window") == 0) after = PROGRESS_WINDOW;
    return run_extract(argv[2], argv[3], after);
  }
  if (argc >= 2 && wcscmp(argv[1], L"spawn") == 0) return run_spawn(argc, argv);
  if (argc >= 2 && wcscmp(argv[1], L"idle") == 0) {
    if (argc >= 3) Sleep((DWORD)_wtoi(argv[2]));
    return 0;
  }
  fprintf(stderr, "usage: ombrix_bench decode BLOCK | write BLOCK DIR | cache-check EXE ENTRY | extract BLOCK DIR [--cleanup | --unchecked-delete | --session-window | --progress-window] | idle [MS] | "
                  "spawn [--env N=V]... [--memory] [--runs N] [--warmup N] -- EXE [ARGS...]\n");
  return 124;
}
