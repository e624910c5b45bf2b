// The cache entry check (launcher/cache_verify.h) on entries the test lays out: what matches and
// what does not, the hold it keeps on what it checked (share modes asked for, seen through the
// import table, and what other openers then meet), and the descriptor check, whose answers come
// through the import table since Wine keeps no security descriptors on files. The whole run from
// a packed exe is in tests/e2e/cache_test.cpp.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <functional>

#include "import_hooks.h"
#include "launcher/cache/cache_verify.h"
#include "launcher_test_support.h"
#include "payload/cache_table.h"
#include "tests/support/cache_table_builder.h"

namespace {

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

std::wstring wide(const std::u16string &text) { return std::wstring(text.begin(), text.end()); }

const std::vector<PayloadEntry> ENTRIES = {
    {u"main.dll", bytes_of("MZ main library")},
    {u"dep.dll", bytes_of("MZ dependency")},
    {u"data\\table.bin", bytes_of(patterned_content(300000, 7))},
    {u"data\\deep\\empty.txt", {}},
    {u"data\\deep\\notes.txt", bytes_of("notes")},
};
const std::vector<bool> CODE = {true, true, false, false, false};

struct Entry {
  ScratchDirectory scratch{L"lt_cache"};
  std::wstring path = scratch / L"0123456789abcdef0123456789abcdef";
  Bytes table_bytes;
  CacheTable table{};

  explicit Entry(uint32_t check = CACHE_CHECK_FULL) {
    table_bytes = cache_table(ENTRIES, check, u"{TEMP}\\c", CODE);
    EXPECT_TRUE(parse_cache_table(table_bytes.data(), table_bytes.size(), &table));
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), NULL));
    for (const PayloadEntry &entry : ENTRIES) {
      std::wstring file = path + L"\\" + wide(entry.name);
      for (size_t at = path.size() + 1; (at = file.find(L'\\', at)) != std::wstring::npos; at++) {
        CreateDirectoryW(file.substr(0, at).c_str(), NULL);
      }
      EXPECT_TRUE(write_file(file, std::string(entry.content.begin(), entry.content.end())));
    }
  }
  ~Entry() { release(); }

  CacheEntryState check(DescriptorState descriptors = DESCRIPTORS_NOT_KEPT, const unsigned char *owner = NULL) {
    CacheCheckRequest request = {&table, path.c_str(), descriptors, owner, false};
    return check_cache_entry(&request);
  }
  // A check that finds nothing holds nothing: the hold of an earlier check goes.
  void release() {
    CacheCheckRequest request = {&table, L"Z:\\nonexistent\\ombrix-cache-entry", DESCRIPTORS_NOT_KEPT, NULL, false};
    check_cache_entry(&request);
  }
};

// The entry as laid out matches, with the full and the light check. Each change below makes it
// differ under the full check; the light check still compares names, sizes and code files, and
// lets a data file's content pass.
TEST(CacheCheck, AnEntryMatchesOnlyAsPacked) {
  struct Change {
    const char *label;
    std::function<void(const std::wstring &entry)> apply;
    bool light_matches;
  } changes[] = {
      {"none", [](const std::wstring &) {}, true},
      {"a byte of a code file", [](const std::wstring &e) { write_file(e + L"\\dep.dll", "MZ dependencY"); }, false},
      {"a byte of a data file",
       [](const std::wstring &e) {
         std::string content = patterned_content(300000, 7);
         content[150000] ^= 1;
         write_file(e + L"\\data\\table.bin", content);
       },
       true},
      {"a file longer", [](const std::wstring &e) { write_file(e + L"\\data\\deep\\notes.txt", "notes!"); }, false},
      {"a file missing", [](const std::wstring &e) { DeleteFileW((e + L"\\data\\deep\\empty.txt").c_str()); }, false},
      {"an extra file", [](const std::wstring &e) { write_file(e + L"\\plugin.dll", "MZ"); }, false},
      {"an extra empty folder", [](const std::wstring &e) { CreateDirectoryW((e + L"\\more").c_str(), NULL); },
       false},
      {"a name in another case",
       [](const std::wstring &e) {
         DeleteFileW((e + L"\\dep.dll").c_str());
         write_file(e + L"\\DEP.dll", "MZ dependency");
       },
       false},
      {"a folder where a file was",
       [](const std::wstring &e) {
         DeleteFileW((e + L"\\dep.dll").c_str());
         CreateDirectoryW((e + L"\\dep.dll").c_str(), NULL);
       },
       false},
      {"a file where a folder was",
       [](const std::wstring &e) {
         DeleteFileW((e + L"\\data\\deep\\empty.txt").c_str());
         DeleteFileW((e + L"\\data\\deep\\notes.txt").c_str());
         RemoveDirectoryW((e + L"\\data\\deep").c_str());
         write_file(e + L"\\data\\deep", "");
       },
       false},
  };
  for (const Change &change : changes) {
    for (uint32_t check : {CACHE_CHECK_FULL, CACHE_CHECK_LIGHT}) {
      SCOPED_TRACE(std::string(change.label) + (check == CACHE_CHECK_FULL ? ", full" : ", light"));
      Entry entry(check);
      change.apply(entry.path);
      bool matches = check == CACHE_CHECK_FULL ? std::string(change.label) == "none" : change.light_matches;
      EXPECT_EQ(entry.check(), matches ? CACHE_ENTRY_MATCHES : CACHE_ENTRY_DIFFERS);
      EXPECT_EQ(cache_entry_in_place(), matches);
    }
  }
  Entry entry;
  RemoveDirectoryW(entry.path.c_str());
  remove_tree(entry.path);
  EXPECT_EQ(entry.check(), CACHE_ENTRY_MISSING);
}

// What was checked stays held: every file opened with read sharing only and without following a
// link, every folder without delete sharing. So while the hold lasts nobody writes, deletes or
// renames a file, and no folder of the entry is renamed or deleted; readers (the loader) still
// open the files. A check that does not match holds nothing.
TEST(CacheCheck, EverythingCheckedIsHeldAgainstChange) {
  ASSERT_TRUE(install_import_hooks());
  Entry entry;
  start_recording();
  ASSERT_EQ(entry.check(), CACHE_ENTRY_MATCHES);
  stop_recording();
  int files = 0, folders = 0;
  for (const OpenedFile &open : recorded_opened_files()) {
    if (open.path.find(entry.path) == std::wstring::npos) continue;
    EXPECT_NE(open.flags & FILE_FLAG_OPEN_REPARSE_POINT, 0u) << narrow(open.path);
    EXPECT_EQ(open.share_mode & FILE_SHARE_DELETE, 0u) << narrow(open.path);
    if ((open.flags & FILE_FLAG_BACKUP_SEMANTICS) != 0) {
      folders++;
    } else {
      files++;
      EXPECT_EQ(open.share_mode, (DWORD)FILE_SHARE_READ) << narrow(open.path);
    }
  }
  EXPECT_EQ(files, 5);
  EXPECT_EQ(folders, 3);  // the entry, data, data\deep

  const std::wstring dep = entry.path + L"\\dep.dll";
  HANDLE writer = CreateFileW(dep.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(dep.c_str()));
  EXPECT_FALSE(MoveFileW(dep.c_str(), (entry.path + L"\\moved.dll").c_str()));
  EXPECT_FALSE(MoveFileW(entry.path.c_str(), (entry.scratch / L"moved").c_str()));
  EXPECT_FALSE(MoveFileW((entry.path + L"\\data\\deep").c_str(), (entry.path + L"\\deeper").c_str()));
  HANDLE reader = CreateFileW(dep.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  EXPECT_TRUE(cache_entry_in_place());

  // A file open for writing elsewhere cannot be held, so the entry does not match.
  entry.release();
  HANDLE other = CreateFileW(dep.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(entry.check(), CACHE_ENTRY_DIFFERS);
  CloseHandle(other);
  EXPECT_TRUE(MoveFileW(dep.c_str(), (entry.path + L"\\moved.dll").c_str())) << "a failed check left a hold";
}

std::wstring descriptor_answer_text;
const wchar_t *answer_entry_descriptor(const std::wstring &) { return descriptor_answer_text.c_str(); }

// Where the platform keeps descriptors, the entry must carry what the launcher gives its
// directories: a protected DACL and the expected owner. An inherited DACL (a folder made by
// code that is not a launcher) is reported as such when the platform is not yet known, and
// differs once it is; another owner or an unreadable descriptor always differs. The descriptor
// is read through a handle that follows no link.
TEST(CacheCheck, WhereDescriptorsAreKeptTheEntryMustBeTheLaunchers) {
  ASSERT_TRUE(install_import_hooks());
  PSID administrators = NULL;
  ASSERT_TRUE(ConvertStringSidToSidW(L"BA", &administrators));
  struct Case {
    const char *label;
    const wchar_t *descriptor;
    CacheEntryState unknown, kept, not_kept;
  } cases[] = {
      {"protected, expected owner", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", CACHE_ENTRY_MATCHES,
       CACHE_ENTRY_MATCHES, CACHE_ENTRY_MATCHES},
      {"inherited", L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1000)",
       CACHE_ENTRY_UNPROTECTED, CACHE_ENTRY_DIFFERS, CACHE_ENTRY_MATCHES},
      {"another owner", L"O:S-1-5-21-1-2-3-1000D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", CACHE_ENTRY_DIFFERS,
       CACHE_ENTRY_DIFFERS, CACHE_ENTRY_MATCHES},
      {"unreadable", L"", CACHE_ENTRY_DIFFERS, CACHE_ENTRY_DIFFERS, CACHE_ENTRY_MATCHES},
  };
  Entry entry;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    descriptor_answer_text = c.descriptor;
    set_security_answer(answer_entry_descriptor);
    start_recording();
    EXPECT_EQ(entry.check(DESCRIPTORS_UNKNOWN, (const unsigned char *)administrators), c.unknown);
    stop_recording();
    EXPECT_EQ(entry.check(DESCRIPTORS_KEPT, (const unsigned char *)administrators), c.kept);
    EXPECT_EQ(entry.check(DESCRIPTORS_NOT_KEPT, (const unsigned char *)administrators), c.not_kept);
    set_security_answer(NULL);
    bool read = false;
    for (const OpenedFile &open : recorded_opened_files()) {
      if ((open.access & READ_CONTROL) == 0) continue;
      read = true;
      EXPECT_NE(open.flags & FILE_FLAG_OPEN_REPARSE_POINT, 0u);
    }
    EXPECT_TRUE(read);
    entry.release();
  }
  LocalFree(administrators);
}

}  // namespace
